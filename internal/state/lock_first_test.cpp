// A Lock under WithLockFirst waits ahead of the Locks of its instance that
// are waiting already; only its first Lock does.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/request/request.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {

struct StateTestPeer {
    static size_t waitingHere(State& s) {
        std::shared_lock lk(s.lock_);
        std::lock_guard j(s.joinMu_);
        return s.waiters_.size() + s.joining_.size();
    }
};

namespace {

using namespace std::chrono_literals;

constexpr int64_t T0 = 1'700'000'000'000'000'000;

// One loop-back instance whose lock the test holds while waiters line up.
class LockFirstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::Set("brevanto/service/tarnvale/state/mq/timeout", "60s");
        Options o;
        o.Now = [] { return T0; };
        lb_ = statetest::NewLoopbackState(tmp_.Path() + "/s",
                                          std::make_shared<testsupport::CaptureLog>(), o);
        auto [ctx, err] = lb_.state->Lock(Context::Background());
        ASSERT_FALSE(err) << err.Text();
        held_ = ctx;
    }
    void TearDown() override {
        for (auto& t : waiters_) t.join();
        config::ResetForTest();
    }

    // Starts a Lock under ctx in a thread of its own and waits until it
    // waits here; once it holds the lock it records its name and unlocks,
    // which hands the lock to the next waiter.
    void startWaiter(std::string name, Context ctx) {
        const size_t before = StateTestPeer::waitingHere(*lb_.state);
        waiters_.emplace_back([this, name, ctx] {
            auto [lctx, cancel] = platform::WithTimeout(ctx, 60s);
            auto [got, err] = lb_.state->Lock(lctx);
            cancel();
            EXPECT_FALSE(err) << name << ": " << err.Text();
            {
                std::lock_guard lk(mu_);
                admitted_.push_back(name);
            }
            lb_.state->Unlock(got);
        });
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) <= before; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(StateTestPeer::waitingHere(*lb_.state), before + 1);
    }

    // Lets the lock go and gives the names in the order the waiters held it.
    std::vector<std::string> release(size_t waiters) {
        auto [u, e] = lb_.state->Unlock(held_);
        EXPECT_FALSE(e) << e.Text();
        for (int k = 0; k < 6000; ++k) {
            {
                std::lock_guard lk(mu_);
                if (admitted_.size() >= waiters) return admitted_;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lk(mu_);
        return admitted_;
    }

    statetest::TempDir tmp_;
    statetest::Loopback lb_;
    Context held_;
    std::vector<std::thread> waiters_;
    std::mutex mu_;
    std::vector<std::string> admitted_;
};

TEST_F(LockFirstTest, AFirstLockGoesBeforeEarlierWaiters) {
    startWaiter("plain1", Context::Background());
    startWaiter("plain2", Context::Background());
    startWaiter("first", WithLockFirst(Context::Background()));
    startWaiter("plain3", Context::Background());
    EXPECT_EQ(release(4), (std::vector<std::string>{"first", "plain1", "plain2", "plain3"}));
}

TEST_F(LockFirstTest, OnlyTheFirstLockUnderTheContextGoesFirst) {
    // The context a first Lock was given, and the lock context it returns
    // (which the holder's later work carries), wait like any other.
    const Context first = WithLockFirst(Context::Background());
    startWaiter("plain", Context::Background());
    startWaiter("first", first);
    startWaiter("same context again", first);
    EXPECT_EQ(release(3), (std::vector<std::string>{"first", "plain", "same context again"}));
}

}  // namespace
}  // namespace tarnvale::state
