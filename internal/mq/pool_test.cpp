// The delivery workers: every task runs once, none waits for another, and
// Stop waits for what runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/mq/mq.h"

namespace tarnvale::mq {
namespace {

using namespace std::chrono_literals;

// Tasks held until Open, counting how many have started.
class Gate {
public:
    void Enter() {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait_for(lk, 60s, [&] { return open_; });
    }
    void Open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Bounded: true once n tasks are inside at once.
    bool WaitEntered(size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 60s, [&] { return entered_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t entered_ = 0;
    bool open_ = false;
};

// Waits (bounded) until count reaches n.
bool reaches(const std::atomic<size_t>& count, size_t n) {
    for (int i = 0; i < 6000 && count.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return count.load() >= n;
}

// Pools of a few workers, which keep their memory, and of more than 64, whose
// idle workers give it back: every round's tasks all run at once (no task
// waits for another to end, whether it gets an idle worker or a new one),
// each exactly once.
TEST(TaskPool, EveryTaskRunsOnceAndNoneWaitsForAnother) {
    for (size_t width : {4, 100}) {
        SCOPED_TRACE(width);
        detail::TaskPool pool;
        std::atomic<size_t> done{0};
        std::vector<std::atomic<int>> runs(3 * width);
        for (size_t round = 0; round < 3; ++round) {
            Gate gate;
            // Between rounds: at once, and once idle workers have waited
            // past their linger (a crowded pool's give back memory then).
            if (round == 2) std::this_thread::sleep_for(100ms);
            for (size_t i = 0; i < width; ++i) {
                pool.Run([&, id = round * width + i] {
                    gate.Enter();
                    ++runs[id];
                    ++done;
                });
            }
            ASSERT_TRUE(gate.WaitEntered(width));
            gate.Open();
            ASSERT_TRUE(reaches(done, (round + 1) * width));
        }
        pool.Stop();
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

// Threads of this process, as the kernel counts them.
size_t processThreads() {
    namespace fs = std::filesystem;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// After a burst of 300 tasks at once, the workers beyond the 64 a pool keeps
// end within about a second; those 64 stay for the next burst.
TEST(TaskPool, AfterABurstOnlyTheFewWorkersAPoolKeepsStay) {
    const size_t before = processThreads();
    detail::TaskPool pool;
    Gate gate;
    std::atomic<size_t> done{0};
    for (size_t i = 0; i < 300; ++i) {
        pool.Run([&] {
            gate.Enter();
            ++done;
        });
    }
    ASSERT_TRUE(gate.WaitEntered(300));
    EXPECT_EQ(processThreads(), before + 300);
    gate.Open();
    ASSERT_TRUE(reaches(done, 300));
    for (int i = 0; i < 500 && processThreads() > before + 64; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(processThreads(), before + 64);
    pool.Stop();
    EXPECT_EQ(processThreads(), before);
}

// A task handed over by many threads at once, while workers keep going idle
// and being claimed: nothing lost, nothing run twice.
TEST(TaskPool, ConcurrentHandOversLoseNothing) {
    detail::TaskPool pool;
    constexpr size_t kSenders = 8, kEach = 2000;
    std::vector<std::atomic<int>> runs(kSenders * kEach);
    std::atomic<size_t> done{0};
    std::vector<std::thread> senders;
    for (size_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (size_t i = 0; i < kEach; ++i) {
                pool.Run([&, id = s * kEach + i] {
                    ++runs[id];
                    ++done;
                });
            }
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_TRUE(reaches(done, runs.size()));
    pool.Stop();
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

// The worker that went idle last takes the next task: with one task at a
// time, a few threads serve them all.
TEST(TaskPool, AnIdleWorkerIsReusedBeforeANewThreadStarts) {
    detail::TaskPool pool;
    std::mutex mu;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> ran{false};
        pool.Run([&] {
            std::lock_guard lk(mu);
            threads.insert(std::this_thread::get_id());
            ran = true;
        });
        for (int k = 0; k < 6000 && !ran; ++k) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(ran);
        // Let the worker go idle before the next task, most of the time.
        std::this_thread::sleep_for(1ms);
    }
    pool.Stop();
    EXPECT_LT(threads.size(), 50u);
}

// Stop waits for running tasks, ends idle workers, and afterwards a task
// runs on the caller.
TEST(TaskPool, StopWaitsForRunningTasksAndLaterTasksRunOnTheCaller) {
    detail::TaskPool pool;
    Gate gate;
    std::atomic<size_t> done{0};
    for (int i = 0; i < 10; ++i) pool.Run([&] { ++done; });  // these go idle
    ASSERT_TRUE(reaches(done, 10));
    for (int i = 0; i < 5; ++i) {
        pool.Run([&] {
            gate.Enter();
            ++done;
        });
    }
    ASSERT_TRUE(gate.WaitEntered(5));
    std::thread stopper([&] { pool.Stop(); });
    std::this_thread::sleep_for(50ms);
    gate.Open();
    stopper.join();
    EXPECT_EQ(done.load(), 15u);
    std::thread::id ranOn;
    pool.Run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarnvale::mq
