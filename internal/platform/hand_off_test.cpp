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

// The waiting pattern the queue is made for, as a consumer thread: it takes
// what waits and, when nothing does, says it sleeps, looks once more and
// waits; a producer calls Wake after its push. onItem sees every item taken.
class SleepingConsumer {
public:
    SleepingConsumer(HandOff<int>& h, std::function<void(int)> onItem)
        : h_(h), onItem_(std::move(onItem)), thread_([this] { run(); }) {}
    ~SleepingConsumer() {
        stop_.store(true);
        {
            std::lock_guard lk(mu_);
            cv_.notify_all();
        }
        thread_.join();
    }
    void Wake() {
        if (!sleeping_.load()) return;
        { std::lock_guard lk(mu_); }
        cv_.notify_one();
    }

private:
    void run() {
        std::vector<int> got;
        std::unique_lock lk(mu_);
        while (!stop_.load()) {
            got.clear();
            size_t k = h_.Collect(got);
            if (k > 0) {
                h_.Release(k);
                for (int v : got) onItem_(v);
                continue;
            }
            sleeping_.store(true);
            if (h_.Empty() && !stop_.load()) cv_.wait(lk);
            sleeping_.store(false);
        }
    }

    HandOff<int>& h_;
    std::function<void(int)> onItem_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Over many rounds in which the consumer runs dry and sleeps, it never
// sleeps while an item waits: every item is taken without any later push.
TEST(HandOff, ConsumerSayingItSleepsIsNeverMissed) {
    HandOff<int> h(64);
    std::atomic<int> taken{0};
    SleepingConsumer consumer(h, [&](int) { ++taken; });
    constexpr int kProducers = 4, kRounds = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                h.Push(int(i));
                consumer.Wake();
                // Now and then let the consumer run dry.
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers) t.join();
    // No push follows: a missed wake-up leaves items here for good.
    EXPECT_TRUE(eventually([&] { return taken.load() == kProducers * kRounds; }))
        << taken.load();
}

// The same in turns: each producer hands over one item and waits until it
// is taken before the next, so that every item comes just as the consumer
// runs dry and goes to sleep, and a missed wake-up leaves the round waiting
// for good.
TEST(HandOff, ItemHandedOverAsTheConsumerGoesToSleepWakesIt) {
    constexpr int kProducers = 2, kRounds = 3000;
    HandOff<int> h(8);
    std::atomic<int> taken[kProducers] = {};
    SleepingConsumer consumer(h, [&](int p) { ++taken[p]; });
    std::atomic<int> stuck{-1};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int i = 0; i < kRounds; ++i) {
                h.Push(int(p));
                consumer.Wake();
                while (taken[p].load() != i + 1) {
                    if (std::chrono::steady_clock::now() > until) {
                        stuck.store(i);
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(stuck.load(), -1) << "an item waited untaken from round " << stuck.load();
}

}  // namespace
}  // namespace tarnvale::platform
