// A mutex for a lock that many threads take for a moment each.
#pragma once

#include <mutex>
#include <thread>

namespace tarnvale::platform {

// For a lock held a few hundred nanoseconds at a time by many threads. A
// caller that finds it taken tries again for about as long before it sleeps,
// since a sleep and its wake-up cost tens of microseconds on a busy machine
// and the holder is about to let go. A caller that sleeps wakes behind those
// already asleep on the lock, which in a burst are thousands.
class SpinThenSleepMutex {
  public:
    void lock() {
        for (int i = 0; i < kTries; ++i) {
            if (mu_.try_lock()) return;
            pause();
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

  private:
    static constexpr int kTries = 100;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    std::mutex mu_;
};

}  // namespace tarnvale::platform
