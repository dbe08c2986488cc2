// Short background tasks whose owner waits for them: each Go runs one
// function in a thread of its own; Wait (and the destructor) joins every
// task started so far. Threads of ended tasks are joined as new ones start,
// so the group stays small while tasks come and go.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnvale::platform {

class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { Wait(); }

    void Go(std::function<void()> fn) {
        std::lock_guard lk(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                          }),
                          done});
    }

    // Joins every task started before the call; tasks may still be started
    // afterwards.
    void Wait() {
        std::list<task> tasks;
        {
            std::lock_guard lk(mu_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.thread.join();
    }

  private:
    struct task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<task> tasks_;
};

}  // namespace tarnvale::platform
