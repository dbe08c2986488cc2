#include "internal/platform/hand_off.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvale::platform {
namespace {

// Polls pred for up to thirty seconds.
bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Item {
    int producer;
    int seq;
};

TEST(HandOff, FirstAndQueuedFigures) {
    HandOff<std::unique_ptr<int>> h(8);
    auto a = h.Push(std::make_unique<int>(1));
    auto b = h.Push(std::make_unique<int>(2));
    EXPECT_TRUE(a.ok && a.first);
    EXPECT_EQ(a.queued, 1u);
    EXPECT_TRUE(b.ok && !b.first);
    EXPECT_EQ(b.queued, 2u);

    std::vector<std::unique_ptr<int>> got;
    EXPECT_EQ(h.Collect(got), 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(*got[0], 1);
    EXPECT_EQ(*got[1], 2);
    EXPECT_TRUE(h.Empty());
    // Taken but not released still counts against the room.
    EXPECT_EQ(h.Counted(), 2u);
    auto c = h.Push(std::make_unique<int>(3));
    EXPECT_TRUE(c.first);
    EXPECT_EQ(c.queued, 3u);
    h.Release(3);
    EXPECT_EQ(h.Counted(), 0u);
    EXPECT_EQ(h.Collect(got), 1u);
    EXPECT_EQ(h.Collect(got), 0u);
    // What is never collected is freed with the queue (the sanitizer build
    // reports a leak otherwise).
    h.Push(std::make_unique<int>(4));
}

// Items pushed one after another by different threads come out in that order.
TEST(HandOff, OrderOfHandOverAcrossThreads) {
    HandOff<int> h(1000);
    for (int i = 0; i < 200; ++i) std::thread([&, i] { h.Push(int(i)); }).join();
    std::vector<int> got;
    h.Collect(got);
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

// Many producers through a small queue: nothing lost, each producer's items
// in its order, never more counted than the room, and waiting producers all
// get through.
TEST(HandOff, ManyProducersKeepTheirOrderAndTheBound) {
    constexpr size_t kCap = 16;
    constexpr int kProducers = 8, kEach = 4000;
    HandOff<Item> h(kCap);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(h.Push(Item{p, i}).ok);
        });
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    size_t mostCounted = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<Item> got;
    while (total < kProducers * kEach && std::chrono::steady_clock::now() < until) {
        mostCounted = std::max(mostCounted, h.Counted());
        got.clear();
        size_t k = h.Collect(got);
        for (const Item& it : got) {
            ASSERT_EQ(it.seq, next[it.producer]) << "producer " << it.producer;
            ++next[it.producer];
        }
        total += int(k);
        h.Release(k);
        if (k == 0) std::this_thread::yield();
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_LE(mostCounted, kCap);
    EXPECT_EQ(h.Counted(), 0u);
}

// Close returns every producer waiting for room; later pushes are refused
// but forced ones, which neither wait nor are refused.
TEST(HandOff, CloseReleasesWaitingProducers) {
    HandOff<int> h(1);
    ASSERT_TRUE(h.Push(1).ok);
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) {
        producers.emplace_back([&] {
            if (!h.Push(2).ok) ++refused;
        });
    }
    ASSERT_TRUE(eventually([&] { return h.Blocked() == 4; }));
    EXPECT_TRUE(h.Push(3, true).ok);  // over the room
    EXPECT_EQ(h.Counted(), 2u);
    h.Close();
    for (auto& t : producers) t.join();
    EXPECT_EQ(refused.load(), 4);
    EXPECT_FALSE(h.Push(4).ok);
    EXPECT_TRUE(h.Push(5, true).ok);
    std::vector<int> got;
    h.Collect(got);
    EXPECT_EQ(got, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(h.Counted(), 3u);
}

// The waiting pattern the queue is made for: a consumer says it sleeps, then
// looks once more; a producer pushes, then looks whether to wake it. Over
// many rounds in which the consumer runs dry and sleeps, it never sleeps
// while an item waits: every item is taken without any later push.
TEST(HandOff, ConsumerSayingItSleepsIsNeverMissed) {
    HandOff<int> h(64);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        std::vector<int> got;
        std::unique_lock lk(mu);
        while (!stop.load()) {
            got.clear();
            size_t k = h.Collect(got);
            if (k > 0) {
                h.Release(k);
                taken += int(k);
                continue;
            }
            sleeping.store(true);
            if (h.Empty() && !stop.load()) cv.wait(lk);
            sleeping.store(false);
        }
    });
    constexpr int kProducers = 4, kRounds = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                h.Push(int(i));
                if (sleeping.load()) {
                    { std::lock_guard lk(mu); }
                    cv.notify_one();
                }
                // Now and then let the consumer run dry.
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers) t.join();
    // No push follows: a missed wake-up leaves items here for good.
    EXPECT_TRUE(eventually([&] { return taken.load() == kProducers * kRounds; }))
        << taken.load();
    stop.store(true);
    {
        std::lock_guard lk(mu);
        cv.notify_all();
    }
    consumer.join();
}

}  // namespace
}  // namespace tarnvale::platform
