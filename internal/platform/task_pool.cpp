#include "internal/platform/task_pool.h"

namespace tarnvale::platform {

namespace {

void runGuarded(std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (...) {
        // A task reports its own failures; nothing of it may end a thread.
    }
}

}  // namespace

TaskPool::TaskPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads), maxQueued_(maxQueued) {}

TaskPool::~TaskPool() {
    std::unique_lock lk(mu_);
    closed_ = true;
    endThreads(lk);
}

void TaskPool::endThreads(std::unique_lock<std::mutex>& lk) {
    generation_++;
    std::vector<std::thread> threads;
    threads.swap(threads_);
    lk.unlock();
    cv_.notify_all();
    for (auto& t : threads) {
        // A pool thread that drops the last user cannot wait for itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    lk.lock();
}

void TaskPool::Attach() {
    std::lock_guard lk(mu_);
    users_++;
}

void TaskPool::Detach() {
    std::unique_lock lk(mu_);
    if (users_ > 0 && --users_ == 0) endThreads(lk);
}

TaskPool& TaskPool::Shared() {
    // Failure tasks mostly wait for the cluster lock, one after another:
    // a few threads keep up with many deliveries, and the queue absorbs a
    // storm of failures before their callers are slowed down.
    static TaskPool pool(16, 4096);
    return pool;
}

size_t TaskPool::Threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

void TaskPool::Run(std::function<void()> fn) noexcept {
    {
        std::unique_lock lk(mu_);
        if (!closed_ && queue_.size() < maxQueued_) {
            bool queued = false;
            try {
                queue_.push_back(std::move(fn));
                queued = true;
                if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
                    threads_.emplace_back([this, gen = generation_] { work(gen); });
                }
            } catch (...) {
                // No room for the task, or no thread to be had: a thread
                // that runs takes the task in its turn; without one the
                // caller runs it.
            }
            if (queued && !threads_.empty()) {
                lk.unlock();
                cv_.notify_one();
                return;
            }
            if (queued) {
                fn = std::move(queue_.back());
                queue_.pop_back();
            }
        }
    }
    if (fn) runGuarded(fn);
}

void TaskPool::work(uint64_t gen) {
    std::unique_lock lk(mu_);
    for (;;) {
        while (queue_.empty() && gen == generation_) {
            idle_++;
            cv_.wait(lk);
            idle_--;
        }
        if (queue_.empty()) return;
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        runGuarded(fn);
        fn = nullptr;  // what it holds goes before the lock is taken again
        lk.lock();
    }
}

}  // namespace tarnvale::platform
