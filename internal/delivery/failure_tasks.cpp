/*
 * Hands functions to a task pool and counts them from Go to their end, so that Close can wait
 * until none is left. The count and its condition variable share one mutex. The stop source
 * reaches only tasks without a limit, whose contexts would otherwise last for kNoLimit.
 */
#include "internal/delivery/failure_tasks.h"

#include <chrono>
#include <optional>

#include "internal/request/request.h"

namespace tarnvale::delivery {

namespace {

// A task without a limit of its own still ends: Close cancels it.
constexpr platform::Duration kNoLimit = std::chrono::hours(24 * 365);

}  // namespace

bool Stopped(const Context& ctx) {
    platform::Err e = ctx.Err();
    return e && e.Is(platform::ContextCanceledErr());
}

FailureTasks::FailureTasks(platform::TaskPool* pool)
    : pool_(pool ? *pool : platform::TaskPool::Shared()) {
    pool_.Attach();
}

// Close comes first because running tasks still use this object and the pool.
FailureTasks::~FailureTasks() {
    Close();
    pool_.Detach();
}

void FailureTasks::Go(const Context& ctx, platform::Duration limit,
                      std::function<void(const Context&)> fn) {
    if (Stopped(ctx)) return;
    {
        // Counted before the pool gets the task, or Close could see 0 while it is still queued.
        // The lock ends before Run, since a task run in this thread takes the same mutex.
        std::lock_guard lk(mu_);
        running_++;
    }
    pool_.Run([this, ctx, limit, fn = std::move(fn)] {
        run(ctx, limit, fn);
        std::lock_guard lk(mu_);
        if (--running_ == 0) idle_.notify_all();
    });
}

void FailureTasks::run(const Context& ctx, platform::Duration limit,
                       const std::function<void(const Context&)>& fn) {
    const bool limited = limit > platform::Duration::zero();
    auto [fctx, cancel] = request::ContextReplaceTimeout(ctx, limited ? limit : kNoLimit);
    {
        // A stop_callback made after the stop was requested runs cancel at once; that covers tasks
        // started after Close.
        std::optional<std::stop_callback<platform::CancelFunc>> onClose;
        if (!limited) onClose.emplace(closing_.get_token(), cancel);
        fn(fctx);
    }
    cancel();
}

void FailureTasks::Close() {
    // Must precede the wait: a task without a limit may end only through this stop.
    closing_.request_stop();
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace tarnvale::delivery
