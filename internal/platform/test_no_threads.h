// For tests (header only): a scope in which the process cannot start a
// thread, as when it has run out of memory or of tasks.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace tarnvale::platform::platformtest {

// While it lives every new thread asks for a stack larger than the address
// space, so that pthread_create, and std::thread with it, fails for real.
class NoNewThreads {
  public:
    NoNewThreads() {
        pthread_attr_t a;
        if (pthread_getattr_default_np(&a) != 0) return;
        pthread_attr_getstacksize(&a, &saved_);
        pthread_attr_setstacksize(&a, size_t(1) << 46);
        ok_ = pthread_setattr_default_np(&a) == 0;
        pthread_attr_destroy(&a);
    }
    ~NoNewThreads() {
        if (!ok_) return;
        pthread_attr_t a;
        pthread_getattr_default_np(&a);
        pthread_attr_setstacksize(&a, saved_);
        pthread_setattr_default_np(&a);
        pthread_attr_destroy(&a);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

    // Whether the scope took effect.
    bool ok() const { return ok_; }

  private:
    size_t saved_ = 0;
    bool ok_ = false;
};

}  // namespace tarnvale::platform::platformtest
