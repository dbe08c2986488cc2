/*
 * Drives a TaskPool with real threads and checks where tasks run, how many threads stay, and what
 * is left when the pool or its last user goes. Gate holds pool threads inside a task, so queue
 * length and thread count stand still while a test looks at them; NoNewThreads makes thread starts
 * fail for one block. Results from another thread are polled in steps of 10 ms, 2000 times at
 * most, about 20 seconds.
 */
#include "internal/platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/platform/test_no_threads.h"

namespace tarnvale::platform {
namespace {

using namespace std::chrono_literals;
using platformtest::NoNewThreads;

// A gate that tasks wait at until it opens.
class Gate {
  public:
    void Wait() {
        std::unique_lock lk(mu_);
        // Counts arrivals and never goes down, so WaitWaiting(n) stays true after the gate has
        // opened. The notify below is for WaitWaiting, which sleeps on the same condition
        // variable.
        waiting_++;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    bool WaitWaiting(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 20s, [&] { return waiting_ >= n; });
    }
    void Open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(TaskPool, AtMostItsThreadsAndTheRestInTurn) {
    TaskPool pool(3, 100);
    Gate gate;
    std::atomic<int> running{0}, most{0}, done{0};
    for (int i = 0; i < 20; i++) {
        pool.Run([&] {
            int now = ++running;
            // Raises most to now unless it is already as high. A failed exchange reloads m: with
            // now = 3 and m = 1, another task storing 2 makes m 2 and the loop tries again;
            // storing 3 ends it.
            for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
            }
            gate.Wait();
            running--;
            done++;
        });
    }
    ASSERT_TRUE(gate.WaitWaiting(3));
    EXPECT_EQ(pool.Threads(), 3u);
    gate.Open();
    for (int i = 0; i < 2000 && done < 20; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 20);
    EXPECT_EQ(most, 3);
    // Threads are kept for later tasks.
    std::atomic<bool> later{false};
    pool.Run([&] { later = true; });
    for (int i = 0; i < 2000 && !later; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(later);
    EXPECT_EQ(pool.Threads(), 3u);
}

TEST(TaskPool, AFullQueueRunsTheTaskInTheCaller) {
    TaskPool pool(1, 2);
    Gate gate;
    pool.Run([&] { gate.Wait(); });
    // The first task must have left the queue before the next two are added. Still queued, it
    // would take one of the two places and the third task would run in the caller.
    ASSERT_TRUE(gate.WaitWaiting(1));
    std::atomic<int> queued{0};
    pool.Run([&] { queued++; });
    pool.Run([&] { queued++; });
    std::thread::id ranOn;
    pool.Run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(queued, 0);
    gate.Open();
    for (int i = 0; i < 2000 && queued < 2; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queued, 2);
}

TEST(TaskPool, WithoutAThreadToBeHadTheCallerRunsTheTask) {
    TaskPool pool(4, 100);
    std::thread::id ranOn;
    {
        NoNewThreads none;
        ASSERT_TRUE(none.ok());
        // The pool queues the task, fails to start a thread and has none running, so Run takes the
        // task back and calls it before returning.
        pool.Run([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_EQ(pool.Threads(), 0u);
        // Nothing a task throws leaves Run.
        pool.Run([] { throw std::runtime_error("task failed"); });
    }
    // Threads come again once they can be started.
    std::atomic<bool> ran{false};
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onAnother{false};
    pool.Run([&] {
        onAnother = std::this_thread::get_id() != caller;
        ran = true;
    });
    for (int i = 0; i < 2000 && !ran; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onAnother);
    EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, AThreadOfItsOwnIsNotNeededWhileOneRuns) {
    TaskPool pool(4, 100);
    Gate gate;
    pool.Run([&] { gate.Wait(); });
    ASSERT_TRUE(gate.WaitWaiting(1));
    std::atomic<bool> ran{false};
    {
        NoNewThreads none;
        ASSERT_TRUE(none.ok());
        // Queued behind the running task instead of run by the caller.
        pool.Run([&] { ran = true; });
        // The only thread is still held at the gate, and a failed start does not send the task to
        // the caller while threads_ has an entry.
        EXPECT_FALSE(ran);
    }
    gate.Open();
    for (int i = 0; i < 2000 && !ran; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, ThreadsEndWithTheLastUser) {
    TaskPool pool(4, 100);
    pool.Attach();
    pool.Attach();
    std::atomic<int> done{0};
    for (int i = 0; i < 8; i++) pool.Run([&] { done++; });
    for (int i = 0; i < 2000 && done < 8; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done, 8);
    // How many of the four possible threads were started depends on timing, so only the lower
    // bound is certain.
    EXPECT_GE(pool.Threads(), 1u);
    pool.Detach();
    EXPECT_GE(pool.Threads(), 1u);  // one user left
    pool.Detach();
    EXPECT_EQ(pool.Threads(), 0u);
    // A later user gets threads again.
    pool.Attach();
    std::thread::id caller = std::this_thread::get_id(), ranOn = caller;
    std::atomic<bool> ran{false};
    pool.Run([&] {
        ranOn = std::this_thread::get_id();
        // Set after ranOn, which is not atomic: whoever sees ran as true may read ranOn.
        ran = true;
    });
    for (int i = 0; i < 2000 && !ran; i++) std::this_thread::sleep_for(10ms);
    EXPECT_NE(ranOn, caller);
    pool.Detach();
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(TaskPool, TheEndRunsWhatIsQueued) {
    // Declared outside the block because queued tasks still count into it while the pool's
    // destructor runs.
    std::atomic<int> done{0};
    {
        TaskPool pool(1, 100);
        for (int i = 0; i < 50; i++) {
            pool.Run([&] {
                std::this_thread::sleep_for(1ms);
                done++;
                // Throws at 10, 20, 30, 40 and 50, after counting, so the total still reaches 50
                // if the one thread survives each throw.
                if (done % 10 == 0) throw std::runtime_error("ignored");
            });
        }
    }
    EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace tarnvale::platform
