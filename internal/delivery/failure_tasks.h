// The background tasks in which a delivery dispatcher records a failed
// delivery: each runs on a bounded pool shared by the dispatchers (in the
// caller's thread when the pool has no thread to give) under a fresh
// context that keeps the delivery's request values but not its end, so that
// the record outlives the delivery.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

#include "internal/platform/context.h"
#include "internal/platform/task_pool.h"

namespace tarnvale::delivery {

using platform::Context;

class FailureTasks {
  public:
    // pool: none for the shared one, whose user this is until it ends.
    explicit FailureTasks(platform::TaskPool* pool = nullptr);
    ~FailureTasks();  // Close
    FailureTasks(const FailureTasks&) = delete;
    FailureTasks& operator=(const FailureTasks&) = delete;

    // Runs fn with a context made, when the task starts, from ctx's request
    // values and the limit; a limit of 0 or less sets none, and the context
    // then ends at Close instead. A delivery that its stop cancelled (ctx
    // cancelled, not timed out) goes back to its queue to be offered again:
    // its failure is not one, and fn does not run.
    void Go(const Context& ctx, platform::Duration limit, std::function<void(const Context&)> fn);

    // Ends the contexts of the tasks without a limit of their own (also of
    // those started later) and waits for every task started so far.
    void Close();

  private:
    void run(const Context& ctx, platform::Duration limit,
             const std::function<void(const Context&)>& fn);

    platform::TaskPool& pool_;
    std::stop_source closing_;
    std::mutex mu_;
    std::condition_variable idle_;
    size_t running_ = 0;
};

// Whether ctx was cancelled rather than timed out: the stop of the queue
// that gave the delivery, which then goes back to it.
bool Stopped(const Context& ctx);

}  // namespace tarnvale::delivery
