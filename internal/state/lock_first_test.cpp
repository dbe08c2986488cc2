// A Lock under WithLockFirst takes the first free place among the Locks of
// its instance that wait for one; only its first Lock does.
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
        std::lock_guard lk(s.gateMu_);
        return s.gateWaiters_.size();
    }
};

namespace {

using namespace std::chrono_literals;

constexpr int64_t T0 = 1'700'000'000'000'000'000;

StateData U(const std::string& key) {
    return StateData{{"unlock", EncodeLocks(Locks{{key, Lock{key, 0}}})}};
}

// Every place of one loop-back instance taken by tokens whose requests were
// released at once (the cluster lock is free, the places stay taken).
class LockFirstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::Set("brevanto/service/tarnvale/state/mq/timeout", "60s");
        Options o;
        o.Now = [] { return T0; };
        o.NewKey = [this]() -> Result<std::string> { return "K" + std::to_string(++keys_); };
        lb_ = statetest::NewLoopbackState(tmp_.Path() + "/s", std::make_shared<testsupport::CaptureLog>(), o);
        for (size_t i = 0; i < kMaxLockRequests; ++i) {
            auto [ctx, err] = lb_.state->Lock(Context::Background());
            ASSERT_FALSE(err) << err.Text();
            leaked_.push_back(request::ContextLock(ctx).value_or(""));
            lb_.state->Write(Context::Background(), U(leaked_.back()));
        }
    }
    void TearDown() override {
        for (auto& t : waiters_) t.join();
        config::ResetForTest();
    }

    // Starts a Lock under ctx in a thread of its own and waits until it
    // waits here; once admitted and holding the lock, it records its name and
    // releases the cluster lock (its place stays taken).
    void startWaiter(std::string name, Context ctx) {
        const size_t before = StateTestPeer::waitingHere(*lb_.state);
        waiters_.emplace_back([this, name, ctx] {
            auto [lctx, cancel] = platform::WithTimeout(ctx, 60s);
            auto [got, err] = lb_.state->Lock(lctx);
            cancel();
            EXPECT_FALSE(err) << name << ": " << err.Text();
            lb_.state->Write(Context::Background(),
                             U(request::ContextLock(got).value_or("")));
            std::lock_guard lk(mu_);
            admitted_.push_back(name);
        });
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) <= before; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(StateTestPeer::waitingHere(*lb_.state), before + 1);
    }

    // Gives back one leaked place and waits until one more waiter holds it.
    std::string admitOne() {
        const size_t before = [&] {
            std::lock_guard lk(mu_);
            return admitted_.size();
        }();
        auto [u, e] = lb_.state->Unlock(
            request::WithValue(Context::Background(), request::CtxKeyLock, leaked_[next_++]));
        EXPECT_FALSE(e) << e.Text();
        for (int k = 0; k < 6000; ++k) {
            {
                std::lock_guard lk(mu_);
                if (admitted_.size() > before) return admitted_.back();
            }
            std::this_thread::sleep_for(10ms);
        }
        return "(none)";
    }

    statetest::TempDir tmp_;
    std::atomic<int> keys_{0};
    statetest::Loopback lb_;
    std::vector<std::string> leaked_;
    size_t next_ = 0;
    std::vector<std::thread> waiters_;
    std::mutex mu_;
    std::vector<std::string> admitted_;
};

TEST_F(LockFirstTest, AFirstLockTakesTheNextPlaceBeforeEarlierWaiters) {
    startWaiter("plain1", Context::Background());
    startWaiter("plain2", Context::Background());
    startWaiter("first", WithLockFirst(Context::Background()));
    startWaiter("plain3", Context::Background());
    EXPECT_EQ(admitOne(), "first");
    EXPECT_EQ(admitOne(), "plain1");
    EXPECT_EQ(admitOne(), "plain2");
    EXPECT_EQ(admitOne(), "plain3");
}

TEST_F(LockFirstTest, OnlyTheFirstLockUnderTheContextGoesFirst) {
    // The context a first Lock was given, and the lock context it returns
    // (which the holder's later work carries), queue like any other.
    const Context first = WithLockFirst(Context::Background());
    startWaiter("first", first);
    EXPECT_EQ(admitOne(), "first");
    startWaiter("plain", Context::Background());
    startWaiter("same context again", first);
    EXPECT_EQ(admitOne(), "plain");
    EXPECT_EQ(admitOne(), "same context again");
}

}  // namespace
}  // namespace tarnvale::state
