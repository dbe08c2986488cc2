// A bounded pool of threads for short background tasks (the failure
// records of the deliveries): at most a set number of threads, started as
// tasks come and kept for later ones, and a bounded queue of tasks that
// wait for a thread. A task that finds the queue full, or no thread when
// none can be started, runs in the caller's thread instead: a burst of
// tasks slows its callers down and never ends the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvale::platform {

class TaskPool {
  public:
    TaskPool(size_t maxThreads, size_t maxQueued);
    // Runs the tasks still queued, then joins every thread.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs fn on a thread of the pool, or in the calling thread before Run
    // returns when the queue is full or no thread can be had. Nothing that
    // fn or the pool throws leaves Run or a pool thread.
    void Run(std::function<void()> fn) noexcept;

    // The pool's users: while none is attached the pool keeps no thread.
    // The last Detach ends the threads, which it expects idle (each user
    // waits for its own tasks before it detaches), so that no thread of a
    // long-lived pool outlives the parts of the process that used it.
    void Attach();
    void Detach();

    // The threads that run now.
    size_t Threads() const;

    // The pool the delivery packages share for their failure tasks.
    static TaskPool& Shared();

  private:
    void work(uint64_t gen);
    void endThreads(std::unique_lock<std::mutex>& lk);

    const size_t maxThreads_, maxQueued_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;  // threads waiting for a task
    size_t users_ = 0;
    // The threads of an earlier generation end once the queue is empty.
    uint64_t generation_ = 0;
    bool closed_ = false;  // the pool is being destroyed
};

}  // namespace tarnvale::platform
