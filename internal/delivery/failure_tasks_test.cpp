/*
 * Checks which contexts end the failure tasks and whom Close waits for. The tasks write into
 * locals of the test through references, so each test calls Close before it reads the final
 * results. Timing is kept coarse: the limits under test lie far apart, so that a slow machine
 * doesn't change the outcome.
 */
#include "internal/delivery/failure_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/request/request.h"

namespace tarnvale::delivery {
namespace {

using namespace std::chrono_literals;

// Gives a context one request value, by which a test can see whether the task's context kept them.
Context traced(const std::string& id) {
    return request::WithValue(Context::Background(), request::CtxKeyTraceID, id);
}

TEST(FailureTasks, TheTasksContextKeepsTheValuesButNotTheCallersEnd) {
    FailureTasks tasks;
    // The caller's 50ms run out during the task's wait of 200ms, while the task's own 10s do not.
    auto [ctx, cancel] = platform::WithTimeout(traced("t-1"), 50ms);
    std::optional<std::string> trace;
    std::optional<platform::TimePoint> deadline;
    bool liveAfterTheCaller = false;
    tasks.Go(ctx, 10s, [&](const Context& fctx) {
        trace = request::ContextTraceID(fctx).value_or("");
        deadline = fctx.Deadline();
        // The caller's limit passes; the task's own does not.
        liveAfterTheCaller = !fctx.WaitFor(200ms);
    });
    tasks.Close();
    cancel();
    EXPECT_EQ(trace, "t-1");
    ASSERT_TRUE(deadline.has_value());
    // Of the task's 10s little more than 200ms should be gone, so over 5s must remain; the
    // caller's deadline would already lie in the past.
    EXPECT_GT(*deadline, platform::Clock::now() + 5s);
    EXPECT_TRUE(liveAfterTheCaller);
}

TEST(FailureTasks, WithoutALimitTheContextEndsAtClose) {
    FailureTasks tasks;
    std::atomic<bool> started{false}, ended{false};
    // Preset to a time that fails the 24-hour check below, so the test can't pass unless the task
    // overwrites it.
    std::optional<platform::TimePoint> deadline = platform::Clock::now();
    tasks.Go(Context::Background(), 0s, [&](const Context& fctx) {
        deadline = fctx.Deadline();
        started = true;
        ended = fctx.WaitFor(1h);
    });
    // Waits up to 2000 * 10ms = 20s for the task to start. Closing earlier would end its context
    // from the start, which is the separate case further down.
    for (int i = 0; i < 2000 && !started; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
    tasks.Close();  // returns only because it ends the task's context
    EXPECT_TRUE(ended);
    // No limit of its own that anyone would wait for.
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GT(*deadline, platform::Clock::now() + 24h);

    // A task started after Close has its context ended from the start.
    bool done = true;
    tasks.Go(Context::Background(), 0s, [&](const Context& fctx) { done = fctx.Done(); });
    tasks.Close();
    EXPECT_TRUE(done);
}

TEST(FailureTasks, AStoppedDeliveryRecordsNothing) {
    struct Case {
        const char* name;
        bool cancel;  // the caller's context cancelled; else its time ran out
        bool runs;
    };
    const Case cases[] = {{"stopped: back to its queue", true, false},
                          {"time ran out: a failure", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unwanted end is kept out of reach: an hour can't run out before the cancel, while
        // 1ms runs out without one.
        auto [ctx, cancel] = platform::WithTimeout(Context::Background(), c.cancel ? 1h : 1ms);
        if (c.cancel) cancel();
        // Returns once the context has ended, so that Go sees the final state in both cases.
        ctx.WaitFor(1h);
        EXPECT_EQ(Stopped(ctx), c.cancel);
        FailureTasks tasks;
        std::atomic<bool> ran{false};
        tasks.Go(ctx, 1s, [&](const Context&) { ran = true; });
        tasks.Close();
        EXPECT_EQ(ran, c.runs);
        cancel();
    }
    EXPECT_FALSE(Stopped(Context::Background()));
}

TEST(FailureTasks, CloseWaitsForEveryTaskOfItsOwnerAlone) {
    platform::TaskPool pool(2, 100);
    // Two owners on one pool: the count of running tasks belongs to the owner, not to the pool.
    FailureTasks mine(&pool), other(&pool);
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    for (int i = 0; i < 10; i++) {
        // The function ignores its context and spins until release, so none of the ten can finish
        // before the first check, even past its 1s limit.
        mine.Go(Context::Background(), 1s, [&](const Context&) {
            while (!release) std::this_thread::sleep_for(1ms);
            done++;
        });
    }
    other.Close();  // its owner has no task: it waits for none of mine
    EXPECT_EQ(done, 0);
    release = true;
    mine.Close();
    EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace tarnvale::delivery
