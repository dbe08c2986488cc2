#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/request/request.h"
#include "internal/state/test_cluster.h"
#include "internal/state/test_support.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {

struct StateTestPeer {
    static size_t waitingHere(State& s) {
        std::lock_guard lk(s.gateMu_);
        return s.gateWaiters_.size();
    }
    // Makes key a request of this instance, as Lock does before publishing.
    static void own(State& s, const std::string& key) {
        std::lock_guard lk(s.gateMu_);
        s.gateSlots_.emplace(key, State::gateSlot{});
    }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using statetest::TempDir;
using testsupport::CaptureLog;

constexpr const char* kTimeoutKey = "brevanto/service/tarnvale/state/mq/timeout";
constexpr const char* kRetryKey = "brevanto/service/tarnvale/state/lock_retry_delay";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const errors::Error* record(const Err& e) { return errors::AsRecord(e); }

std::string lockText(const std::string& key, int64_t t) {
    return EncodeLocks(Locks{{key, Lock{key, t}}});
}
StateData L(const std::string& key, int64_t t) { return StateData{{"lock", lockText(key, t)}}; }
StateData U(const std::string& key) { return StateData{{"unlock", lockText(key, 0)}}; }
StateData I(const std::string& raw) { return StateData{{"lock_init", raw}}; }

Context withToken(const std::string& t) {
    return request::WithValue(Context::Background(), request::CtxKeyLock, t);
}

// ---- The holder decision on a fake clock ----

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

struct Step {
    int64_t at;            // the clock when the step's GetLock runs
    StateData apply;       // applied with Write first (may be empty)
    std::string want;      // the holder, or "!" and the failure's message
    std::string wantFile;  // the lock file afterwards, unless "-"
    std::string wantWrite = "";  // a sub-error of the Write, if any
};

struct HolderCase {
    std::string name;
    Duration settle;
    std::vector<Step> steps;
    std::vector<std::string> own = {};  // requests of this instance; the others come from elsewhere
};

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::Set(kTimeoutKey, "1s");
        log_ = std::make_shared<CaptureLog>();
    }
    void TearDown() override { config::ResetForTest(); }

    statetest::Loopback state(std::function<int64_t()> now, Duration settle,
                              std::function<Result<std::string>()> keys = {}) {
        Options o;
        o.Now = std::move(now);
        o.SettleTime = settle;
        o.NewKey = std::move(keys);
        return statetest::NewLoopbackState(tmp_.Path() + "/s" + std::to_string(++n_), log_, o);
    }

    TempDir tmp_;
    int n_ = 0;
    std::shared_ptr<CaptureLog> log_;
};

TEST_F(LockTest, HolderDecision) {
    const std::string both = "{\"A\":{\"lock_key\":\"A\",\"lock_time\":" + std::to_string(T0 + 10) +
                             "},\"B\":{\"lock_key\":\"B\",\"lock_time\":" + std::to_string(T0 + 5) +
                             "}}\n";
    const std::vector<HolderCase> cases = {
        {"expiry at exactly the timeout",
         0ns,
         {{T0, L("A", T0), "A", "-"},
          {T0 + kSecond, {}, "A", "-"},
          {T0 + kSecond + 1, {}, "", "{}\n"}}},
        {"earliest wins", 0ns,
         {{T0 + 20, L("A", T0 + 10), "A", "-"}, {T0 + 20, U("A"), "", "{}\n"},
          {T0 + 20, L("A", T0 + 10), "A", "-"}, {T0 + 20, U("A"), "", "-"},
          {T0 + 20, StateData{{"lock", both}}, "B", "-"}}},
        {"the remembered holder stays until any unlock",
         0ns,
         {{T0 + 20, L("A", T0 + 10), "A", "-"},
          {T0 + 30, L("B", T0 + 5), "A", both},
          {T0 + 40, U("C"), "B", both}}},
        {"an unlock clears the holder and rewrites the file",
         0ns,
         {{T0, L("A", T0), "A", "-"}, {T0, U("A"), "", "{}\n"}}},
        {"lock_init replaces the file and keeps the holder",
         0ns,
         {{T0, L("A", T0), "A", "-"},
          {T0 + 1, I(lockText("B", T0 - 5)), "A", lockText("B", T0 - 5)},
          {T0 + 2, U("X"), "B", "-"}}},
        {"an empty file gives no holder and keeps the remembered one",
         0ns,
         {{T0, L("A", T0), "A", "-"},
          {T0 + 1, I(""), "", ""},
          {T0 + 2, I(lockText("B", T0 - 5)), "A", "-"}}},
        {"only old requests are dropped and the file rewritten",
         0ns,
         {{T0, L("A", T0), "A", "-"},
          {T0 + 2 * kSecond, L("B", T0 + 1), "", "{}\n"}}},
        {"equal times: the first met",
         0ns,
         {{T0, StateData{{"lock", "{\"B\":{\"lock_key\":\"B\",\"lock_time\":" + std::to_string(T0) +
                                      "},\"A\":{\"lock_key\":\"A\",\"lock_time\":" +
                                      std::to_string(T0) + "}}"}},
           "A", "-"},
          {T0 + 1, {}, "A", "-"}}},
        {"an undecodable file blocks all but lock_init",
         0ns,
         {{T0, I("garbage"), "!unable to decode shared state lock", "garbage"},
          {T0, L("A", T0), "!unable to decode shared state lock", "garbage",
           "unable to decode shared state lock file"},
          {T0, U("A"), "!unable to decode shared state lock", "garbage",
           "unable to decode shared state lock file"},
          {T0, I(lockText("A", T0)), "A", "-"}}},
        {"a young request waits for the settle time",
         5ms,
         {{T0 + 2 * kMs, L("A", T0), "", "-"},
          // An earlier request from elsewhere arrives late, but in time.
          {T0 + 3 * kMs, L("B", T0 - kMs), "", "-"},
          {T0 + 4 * kMs, {}, "B", "-"},
          {T0 + 5 * kMs, {}, "B", "-"}}},
        // Alone (no request of another instance applied for the timeout),
        // the settle time is the short one.
        {"alone: an own request settles for the short time",
         50ms,
         {{T0 + 9 * kMs, L("A", T0), "", "-"}, {T0 + 10 * kMs, {}, "A", "-"}},
         {"A"}},
        {"another instance's request brings the whole settle time back",
         50ms,
         {{T0, L("F", T0 - kSecond), "F", "-"},
          {T0, U("F"), "", "-"},
          {T0 + 11 * kMs, L("A", T0 + kMs), "", "-"},
          {T0 + 50 * kMs, {}, "", "-"},
          {T0 + 51 * kMs, {}, "A", "-"}},
         {"A"}},
        {"and takes it away once it is older than the timeout",
         50ms,
         {{T0, L("F", T0 - kSecond / 2), "F", "-"},
          {T0, U("F"), "", "-"},
          {T0 + kSecond + 1, L("A", T0 + kSecond - 10 * kMs), "A", "-"}},
         {"A"}},
        {"a young request does not replace an expired holder",
         5ms,
         {{T0, L("A", T0 - 6 * kMs), "A", "-"},
          {T0 + kSecond - 6 * kMs + 1, L("B", T0 + kSecond - 7 * kMs), "", "-"},
          {T0 + kSecond - 2 * kMs, {}, "B", "-"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int64_t> now{T0};
        auto lb = state([&] { return now.load(); }, c.settle);
        ASSERT_TRUE(lb.state);
        for (const auto& k : c.own) StateTestPeer::own(*lb.state, k);
        const fs::path file = fs::path(lb.state->Path()) / "lock";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            now = st.at;
            Err we = st.apply.empty() ? Err() : lb.state->Write(Context::Background(), st.apply);
            if (st.wantWrite.empty()) {
                EXPECT_FALSE(we) << we.Text();
            } else {
                ASSERT_TRUE(we);
                ASSERT_EQ(record(we)->Errors.size(), 1u);
                EXPECT_EQ(record(we)->Errors[0]->Msg, st.wantWrite);
            }
            auto h = lb.state->GetLock(Context::Background());
            if (st.want.starts_with("!")) {
                ASSERT_FALSE(h);
                EXPECT_EQ(record(h.error())->Msg, st.want.substr(1));
            } else {
                ASSERT_TRUE(h) << h.error().Text();
                EXPECT_EQ(*h, st.want);
            }
            if (st.wantFile != "-") {
                EXPECT_EQ(readFile(file), st.wantFile);
            }
        }
    }
}

// The holder is decided from what the lock file holds, also when it was
// changed other than by this instance's lock commands.
TEST_F(LockTest, ChangesOfTheLockFileFromElsewhereAreSeen) {
    std::atomic<int64_t> now{T0};
    const std::string earlier = lockText("B", T0 - 5) + "\n";
    struct Case {
        std::string name;
        std::function<void(State&, const fs::path&)> change;
        std::string want;  // the holder after an unlock of another key, or "!" and the failure
    };
    const std::vector<Case> cases = {
        {"deleted by a state message",
         [](State& s, const fs::path&) {
             s.Write(Context::Background(), StateData{{"delete", "[\"lock\"]"}});
         },
         ""},
        {"written as a plain key",
         [](State& s, const fs::path&) {
             s.Write(Context::Background(), StateData{{"./lock", "garbage"}});
         },
         "!unable to decode shared state lock"},
        {"replaced from outside",
         [&](State&, const fs::path& file) {
             std::ofstream(file.string() + ".new") << earlier;
             fs::rename(file.string() + ".new", file);
         },
         "B"},
        {"rewritten from outside",
         [](State&, const fs::path& file) { std::ofstream(file) << "{}\n"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lb = state([&] { return now.load(); }, 0ns);
        const fs::path file = fs::path(lb.state->Path()) / "lock";
        ASSERT_FALSE(lb.state->Write(Context::Background(), L("A", T0)));
        ASSERT_EQ(lb.state->GetLock(Context::Background()).value(), "A");
        c.change(*lb.state, file);
        // An unlock of a key the file lacks leaves the file's requests.
        lb.state->Write(Context::Background(), U("X"));
        auto h = lb.state->GetLock(Context::Background());
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(h);
            EXPECT_EQ(record(h.error())->Msg, c.want.substr(1));
        } else {
            ASSERT_TRUE(h) << h.error().Text();
            EXPECT_EQ(*h, c.want);
        }
    }
}

TEST_F(LockTest, IsLock) {
    std::atomic<int64_t> now{T0};
    auto lb = state([&] { return now.load(); }, 0ns);
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::string holder;  // applied first when not empty
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no token, nobody holds", std::nullopt, "", "shared state is unlocked"},
        {"empty token", "", "", "shared state is unlocked"},
        {"any token, nobody holds", "anything", "", ""},
        {"the holder's token", "A", "A", ""},
        {"another token", "Z", "A", "shared state is locked (Z) by A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lb.state->Write(Context::Background(), U("*"));
        if (!c.holder.empty()) lb.state->Write(Context::Background(), L(c.holder, T0));
        Context ctx = c.token ? withToken(*c.token) : Context::Background();
        Err e = lb.state->IsLock(ctx);
        if (c.want.empty()) {
            EXPECT_FALSE(e) << e.Text();
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(record(e)->Msg, c.want);
            EXPECT_EQ(record(e)->Name, "State");
        }
        lb.state->Write(Context::Background(), U(c.holder));
    }
}

TEST_F(LockTest, WireTextsOfLockUnlockAndWithdrawal) {
    std::atomic<int64_t> now{T0};
    std::atomic<int> keys{0};
    auto lb = state([&] { return now.load(); }, 0ns,
                    [&]() -> Result<std::string> { return "K" + std::to_string(++keys); });
    auto [ctx, err] = lb.state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*request::ContextLock(ctx), "K1");
    EXPECT_FALSE(lb.state->IsLock(ctx));
    ASSERT_EQ(lb.all->Bodies().size(), 1u);
    EXPECT_EQ(lb.all->Bodies()[0],
              "{\"lock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":" + std::to_string(T0) + "}}}\n");

    // A second request waits behind K1 until its context ends, then withdraws.
    auto [wctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
    auto [same, werr] = lb.state->Lock(wctx);
    cancel();
    ASSERT_TRUE(werr);
    EXPECT_EQ(record(werr)->Msg, "unable to lock shared state");
    EXPECT_FALSE(request::ContextLock(same));
    EXPECT_TRUE(log_->WithMsg("unable to lock shared state").empty());
    auto bodies = lb.all->Bodies();
    EXPECT_EQ(bodies.back(), "{\"unlock\":{\"K2\":{\"lock_key\":\"K2\",\"lock_time\":0}}}\n");
    EXPECT_EQ(readFile(fs::path(lb.state->Path()) / "lock"),
              lockText("K1", T0) + "\n");

    auto [uctx, uerr] = lb.state->Unlock(ctx);
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(lb.all->Bodies().back(),
              "{\"unlock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":0}}}\n");
    ASSERT_TRUE(request::ContextLock(uctx));
    EXPECT_EQ(*request::ContextLock(uctx), "");
    Err after = lb.state->IsLock(uctx);
    ASSERT_TRUE(after);
    EXPECT_EQ(record(after)->Msg, "shared state is unlocked");
}

TEST_F(LockTest, FailuresOfLockAndUnlock) {
    auto lb = state({}, 0ns, [] { return Result<std::string>(platform::Fail(Err::Text("no entropy"))); });
    auto [c1, e1] = lb.state->Lock(Context::Background());
    ASSERT_TRUE(e1);
    EXPECT_EQ(record(e1)->Msg, "unable to generate shared state lock key");

    for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
        Context ctx = token ? withToken(*token) : Context::Background();
        auto [c2, e2] = lb.state->Unlock(ctx);
        ASSERT_TRUE(e2);
        EXPECT_EQ(record(e2)->Msg, "unable to unlock shared state: state is not locked");
    }
    EXPECT_TRUE(lb.all->Bodies().empty());

    lb.all->FailWith(Err::Text("client close in progress"));
    auto [c3, e3] = lb.state->Unlock(withToken("K"));
    ASSERT_TRUE(e3);
    EXPECT_EQ(record(e3)->Msg, "unable to publish shared state unlock");
    EXPECT_EQ(*request::ContextLock(c3), "K");

    lb.state->AddQueue("all", nullptr);
    auto [c4, e4] = lb.state->Lock(Context::Background());
    ASSERT_TRUE(e4);
    EXPECT_EQ(record(e4)->Name, "Unimplemented");
    EXPECT_EQ(record(e4)->Msg, "unable to lock shared state");
    auto [c5, e5] = lb.state->Unlock(withToken("K"));
    ASSERT_TRUE(e5);
    EXPECT_EQ(record(e5)->Name, "Unimplemented");
    EXPECT_EQ(log_->WithMsg("unable to lock shared state").size(), 1u);
}

// A holder whose context has ended still publishes its release, so that
// its request does not block every instance until it expires.
TEST_F(LockTest, AHolderWhoseContextEndedStillReleases) {
    // Refuses, as the queue client does, to publish under an ended context.
    struct refusingMQ final : MQClient {
        std::shared_ptr<MQClient> inner;
        Err Pub(const Context& ctx, const mq::Message& m) override {
            if (ctx.Done()) return ctx.Err();
            return inner->Pub(ctx, m);
        }
    };
    std::atomic<int64_t> now{T0};
    auto lb = state([&] { return now.load(); }, 0ns);
    auto refusing = std::make_shared<refusingMQ>();
    refusing->inner = lb.all;
    lb.state->AddQueue("all", refusing);
    auto [bctx, cancel] = platform::WithCancel(Context::Background());
    auto [held, err] = lb.state->Lock(bctx);
    ASSERT_FALSE(err) << err.Text();
    const std::string token = *request::ContextLock(held);
    cancel();
    auto [u, uerr] = lb.state->Unlock(held);
    EXPECT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(lb.all->Bodies().back(),
              "{\"unlock\":{\"" + token + "\":{\"lock_key\":\"" + token + "\",\"lock_time\":0}}}\n");
    EXPECT_EQ(readFile(fs::path(lb.state->Path()) / "lock"), "{}\n");
    auto h = lb.state->GetLock(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, "");
}

// The waits end on events: with a retry delay and a re-publish interval far
// longer than the test's bound, only the applied unlock (or the request
// growing old enough) can wake a waiter in time; a release applied from the
// "all" queue (another instance's holder) wakes the waiter it makes holder.
TEST_F(LockTest, WaitersWakeOnAppliedCommands) {
    config::Set(kRetryKey, "1h");
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "released elsewhere" : "released here");
        Options o;
        o.Republish = std::chrono::hours(1);
        o.SettleTime = 20ms;
        TempDir dir;
        auto lb = statetest::NewLoopbackState(dir.Path(), log_, o);
        auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
        Context held;
        if (elsewhere) {
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            ASSERT_FALSE(lb.state->Write(bctx, L("elsewhere", now - 30 * kMs)));
            ASSERT_EQ(lb.state->GetLock(bctx).value_or(""), "elsewhere");
        } else {
            auto [h, err] = lb.state->Lock(bctx);
            ASSERT_FALSE(err) << err.Text();
            held = h;
        }
        Result<std::string> got = std::string();
        std::thread waiter([&, ctx = bctx] {
            auto [c, e] = lb.state->Lock(ctx);
            got = e ? Result<std::string>(platform::Fail(e)) : request::ContextLock(c);
        });
        // Release once the waiter's request is in the lock file (and, from
        // elsewhere, old enough to count, so that only the release wakes it).
        for (int i = 0; i < 6000; ++i) {
            if (readFile(fs::path(dir.Path()) / "lock").find("},\"") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        if (elsewhere) {
            std::this_thread::sleep_for(40ms);
            EXPECT_FALSE(lb.state->Write(bctx, U("elsewhere")));
        } else {
            auto [u, uerr] = lb.state->Unlock(held);
            EXPECT_FALSE(uerr) << uerr.Text();
        }
        waiter.join();
        cancel();
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_FALSE(got->empty());
    }
}

// ---- The bound on one instance's outstanding requests ----

// Instances whose every place is taken by tokens that never unlock: each
// token's request is released by an unlock applied directly, so the cluster
// lock is free while the tokens keep their places.
class LockBoundTest : public LockTest {
protected:
    void SetUp() override {
        LockTest::SetUp();
        lb_ = state([this] { return now_.load(); }, 0ns,
                    [this]() -> Result<std::string> { return "K" + std::to_string(++keys_); });
    }

    std::string leak() {
        auto [ctx, err] = lb_.state->Lock(Context::Background());
        EXPECT_FALSE(err) << err.Text();
        std::string token = request::ContextLock(ctx).value_or("");
        lb_.state->Write(Context::Background(), U(token));
        return token;
    }

    std::vector<std::string> fill() {
        std::vector<std::string> tokens;
        for (size_t i = 0; i < kMaxLockRequests; ++i) tokens.push_back(leak());
        return tokens;
    }

    // A Lock whose context ends within 300 ms: the failure, or none.
    Err shortLock() {
        auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
        auto [got, err] = lb_.state->Lock(ctx);
        cancel();
        if (!err) lb_.state->Unlock(got);
        return err;
    }

    std::atomic<int64_t> now_{T0};
    std::atomic<int> keys_{0};
    statetest::Loopback lb_;
};

TEST_F(LockBoundTest, ALockBeyondTheBoundWaitsHereAndPublishesNothing) {
    fill();
    const size_t published = lb_.all->Bodies().size();
    EXPECT_EQ(published, kMaxLockRequests);
    Err e = shortLock();
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Name, "State");
    EXPECT_EQ(record(e)->Msg, "unable to lock shared state");
    EXPECT_TRUE(log_->WithMsg("unable to lock shared state").empty());
    EXPECT_EQ(lb_.all->Bodies().size(), published);
    EXPECT_EQ(StateTestPeer::waitingHere(*lb_.state), 0u);
}

TEST_F(LockBoundTest, PlacesComeBackOnUnlockFailureAndWithdrawal) {
    // More failed publishes than places: each gives its place back.
    lb_.all->FailWith(Err::Text("client close in progress"));
    for (size_t i = 0; i <= kMaxLockRequests; ++i) {
        auto [c, e] = lb_.state->Lock(Context::Background());
        ASSERT_TRUE(e);
        EXPECT_EQ(record(e)->Msg, "unable to publish shared state lock");
    }
    lb_.all->FailWith(Err());

    // One place left while the cluster lock is held: a waiter whose context
    // ends withdraws its request, and the next one gets the place again.
    std::vector<std::string> tokens;
    for (size_t i = 2; i < kMaxLockRequests; ++i) tokens.push_back(leak());
    auto [held, herr] = lb_.state->Lock(Context::Background());
    ASSERT_FALSE(herr) << herr.Text();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t before = lb_.all->Bodies().size();
        ASSERT_TRUE(shortLock());
        auto bodies = lb_.all->Bodies();
        ASSERT_EQ(bodies.size(), before + 2);
        EXPECT_TRUE(bodies[before].starts_with("{\"lock\":"));
        EXPECT_TRUE(bodies[before + 1].starts_with("{\"unlock\":"));
    }

    // Every place taken: an Unlock that fails still gives its place back.
    const std::string heldToken = *request::ContextLock(held);
    lb_.state->Write(Context::Background(), U(heldToken));
    tokens.push_back(leak());
    ASSERT_TRUE(shortLock());
    lb_.all->FailWith(Err::Text("client close in progress"));
    auto [same, uerr] = lb_.state->Unlock(held);
    ASSERT_TRUE(uerr);
    EXPECT_EQ(record(uerr)->Msg, "unable to publish shared state unlock");
    lb_.all->FailWith(Err());
    EXPECT_FALSE(shortLock());

    // So does the Unlock of a token whose request is already gone.
    tokens.push_back(leak());
    ASSERT_TRUE(shortLock());
    auto [u, e] = lb_.state->Unlock(withToken(tokens.front()));
    EXPECT_FALSE(e) << e.Text();
    EXPECT_FALSE(shortLock());
}

TEST_F(LockBoundTest, TheWaitersHereAreAdmittedInArrivalOrder) {
    std::vector<std::string> leaked = fill();
    constexpr size_t kWaiters = 3;
    std::mutex mu;
    std::vector<std::string> admitted;
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
            auto [got, err] = lb_.state->Lock(ctx);
            cancel();
            EXPECT_FALSE(err) << err.Text();
            std::string token = request::ContextLock(got).value_or("");
            lb_.state->Write(Context::Background(), U(token));
            std::lock_guard lk(mu);
            admitted.push_back(token);
        });
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) <= i; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(StateTestPeer::waitingHere(*lb_.state), i + 1);
    }
    // One place at a time: the first waiter left takes it.
    for (size_t i = 0; i < kWaiters; ++i) {
        auto [u, e] = lb_.state->Unlock(withToken(leaked[i]));
        EXPECT_FALSE(e) << e.Text();
        for (int k = 0; k < 6000; ++k) {
            {
                std::lock_guard lk(mu);
                if (admitted.size() > i) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lk(mu);
        ASSERT_EQ(admitted.size(), i + 1);
        EXPECT_EQ(admitted[i], "K" + std::to_string(kMaxLockRequests + 1 + i));
    }
    for (auto& t : waiters) t.join();
}

// A token that never unlocks keeps its place only while its request lives.
TEST_F(LockBoundTest, ALeakedTokensPlaceComesBackOnceItsRequestExpires) {
    fill();
    now_ = T0 + kSecond;  // exactly the timeout: the requests still live
    ASSERT_TRUE(shortLock());
    now_ = T0 + kSecond + 1;
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
    auto [got, err] = lb_.state->Lock(ctx);
    cancel();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(lb_.state->IsLock(got));
    // Every expired place came back, not only the one taken.
    lb_.state->Write(Context::Background(), U(*request::ContextLock(got)));
    for (size_t i = 1; i < kMaxLockRequests; ++i) leak();
    ASSERT_TRUE(shortLock());
    auto [u, uerr] = lb_.state->Unlock(got);
    EXPECT_FALSE(uerr) << uerr.Text();
}

// The waiter that watches for expired places may leave the line, by giving
// up or by being admitted; another then watches, so that a place whose token
// never unlocks still comes back to the line once its request expires.
TEST_F(LockBoundTest, TheWatchForExpiredPlacesPassesOnWhenItsWaiterLeaves) {
    for (bool admitted : {false, true}) {
        SCOPED_TRACE(admitted ? "the watching waiter is admitted" : "it gives up");
        const int64_t base = now_.load();
        std::vector<std::string> leaked = fill();
        auto [first, cancelFirst] = platform::WithCancel(Context::Background());
        Err firstErr;
        std::thread watcher([&, ctx = first] {
            auto [got, err] = lb_.state->Lock(ctx);
            firstErr = err;
            if (!err) lb_.state->Write(Context::Background(), U(*request::ContextLock(got)));
        });
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) < 1; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        std::vector<std::thread> later;
        std::atomic<size_t> later_ok{0};
        for (int i = 0; i < 3; ++i) {
            later.emplace_back([&] {
                auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 30s);
                auto [got, err] = lb_.state->Lock(ctx);
                cancel();
                EXPECT_FALSE(err) << err.Text();
                if (err) return;
                lb_.state->Write(Context::Background(), U(*request::ContextLock(got)));
                ++later_ok;
            });
        }
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) < 4; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(StateTestPeer::waitingHere(*lb_.state), 4u);
        if (admitted) {
            auto [u, e] = lb_.state->Unlock(withToken(leaked.front()));
            EXPECT_FALSE(e) << e.Text();
        } else {
            cancelFirst();
        }
        watcher.join();
        EXPECT_EQ(static_cast<bool>(firstErr), !admitted);
        // No token unlocks again: only the expiry of the leaked requests
        // lets the others in.
        now_ = base + kSecond + 1;
        for (auto& t : later) t.join();
        EXPECT_EQ(later_ok.load(), 3u);
        cancelFirst();
        // The places the later waiters keep expire too, for the next case.
        now_ = base + 3 * kSecond;
        ASSERT_FALSE(shortLock());
    }
}

// ---- On the broker ----

class StateLockIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = rabbitmq::UniqueName("state-lock");
        log_ = std::make_shared<CaptureLog>();
    }
    void TearDown() override {
        cluster_.reset();
        config::ResetForTest();
    }

    void start(size_t n, std::function<Options(size_t)> opts = {}) {
        cluster_ = std::make_unique<statetest::Cluster>(
            statetest::BrokerAccount{rabbitmq::Host()}, name_, log_);
        if (observer_) cluster_->Observe(observer_);
        for (size_t i = 0; i < n; ++i) {
            Err e = cluster_->Add(opts ? opts(i) : Options{});
            ASSERT_FALSE(e) << e.Text();
        }
    }

    fs::path dir(size_t i) { return (*cluster_)[i].state->Path(); }

    // Waits (bounded) until pred holds for every instance's directory.
    bool eventually(const std::function<bool(const fs::path&)>& pred) {
        for (int i = 0; i < 3000; ++i) {
            bool all = true;
            for (size_t k = 0; k < cluster_->size(); ++k) all = all && pred(dir(k));
            if (all) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string name_;
    std::shared_ptr<CaptureLog> log_;
    std::unique_ptr<statetest::Cluster> cluster_;
    statetest::Observer observer_;
};

// Settle time for this run: TARNVALE_STATE_SETTLE_MS, when set, replaces
// the built-in one (used to show what the check catches without it).
std::optional<Duration> settleOverride() {
    if (const char* v = std::getenv("TARNVALE_STATE_SETTLE_MS")) {
        return std::chrono::milliseconds(std::atoll(v));
    }
    return std::nullopt;
}

TEST_F(StateLockIntegration, MutualExclusionAcrossInstances) {
    constexpr size_t kInstances = 3, kTasks = 4, kRounds = 10;
    start(kInstances, [](size_t) {
        Options o;
        o.SettleTime = settleOverride();
        return o;
    });
    std::mutex mu;
    std::vector<statetest::Section> sections;
    std::atomic<int> failures{0};
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < kInstances; ++i) {
        for (size_t t = 0; t < kTasks; ++t) {
            tasks.emplace_back([&, i] {
                State& s = *(*cluster_)[i].state;
                for (size_t r = 0; r < kRounds; ++r) {
                    auto sec = statetest::LockedIncrement(s);
                    if (!sec) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard lk(mu);
                    sections.push_back(*sec);
                }
            });
        }
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string want = std::to_string(kInstances * kTasks * kRounds);
    EXPECT_TRUE(eventually([&](const fs::path& d) {
        return platform::TrimSpace(readFile(d / "counter")) == want;
    })) << readFile(dir(0) / "counter");
    size_t n = statetest::Overlaps(sections);
    std::cout << "overlapping critical sections: " << n << " of " << sections.size() << "\n";
    EXPECT_EQ(n, 0u);
}

// A burst of far more tasks than one instance may have requests: every task
// gets the lock alone, and the instance never has more than the bound of
// requests in its lock file.
TEST_F(StateLockIntegration, ABurstBeyondTheBoundCompletesAndStaysWithinIt) {
    constexpr size_t kTasks = 200;
    std::mutex mu;
    std::set<std::string> outstanding;
    size_t most = 0;
    observer_ = [&](size_t, const std::string& body) {
        auto d = DecodeMessage(body);
        if (!d) return;
        std::lock_guard lk(mu);
        if (const std::string* raw = d->Raw("lock")) {
            for (const auto& [k, l] : DecodeLocks(*raw).value_or(Locks{})) outstanding.insert(k);
        }
        if (const std::string* raw = d->Raw("unlock")) {
            for (const auto& [k, l] : DecodeLocks(*raw).value_or(Locks{})) outstanding.erase(k);
        }
        most = std::max(most, outstanding.size());
    };
    start(1);
    std::vector<statetest::Section> sections;
    std::atomic<int> failures{0};
    std::vector<std::thread> tasks;
    for (size_t t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&] {
            auto sec = statetest::LockedIncrement(*(*cluster_)[0].state);
            if (!sec) {
                ++failures;
                return;
            }
            std::lock_guard lk(mu);
            sections.push_back(*sec);
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(platform::TrimSpace(readFile(dir(0) / "counter")), std::to_string(kTasks));
    EXPECT_EQ(statetest::Overlaps(sections), 0u);
    std::lock_guard lk(mu);
    EXPECT_LE(most, kMaxLockRequests);
    EXPECT_GT(most, 1u);
}

TEST_F(StateLockIntegration, AHolderThatNeverUnlocksBlocksUntilItsRequestExpires) {
    config::Set(kTimeoutKey, "1500ms");
    start(2);
    // The request is stamped after this, so it expires after heldSince + 1.5 s.
    const int64_t heldSince = (*cluster_)[0].state->Now();
    auto [held, err] = (*cluster_)[0].state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
    auto [ctx, werr] = (*cluster_)[1].state->Lock(bctx);
    const int64_t gotAt = (*cluster_)[1].state->Now();
    cancel();
    ASSERT_FALSE(werr) << werr.Text();
    EXPECT_GE(gotAt - heldSince, 1'500'000'000);
    // The abandoned holder's token no longer passes on the new holder's instance.
    Err e = (*cluster_)[1].state->IsLock(held);
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::ErrorHas(e, "shared state is locked ("));
    (*cluster_)[1].state->Unlock(ctx);
}

TEST_F(StateLockIntegration, AWaiterWhoseContextEndsWithdrawsEverywhere) {
    start(3, [](size_t i) {
        Options o;
        if (i == 2) o.NewKey = [] { return Result<std::string>("waiter-key"); };
        return o;
    });
    auto [held, err] = (*cluster_)[0].state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string holder = *request::ContextLock(held);
    std::thread waiter([&] {
        auto [wctx, cancel] = platform::WithCancel(Context::Background());
        std::thread stopper([&, c = cancel] {
            eventually([](const fs::path& d) {
                return readFile(d / "lock").find("waiter-key") != std::string::npos;
            });
            c();
        });
        auto [same, e] = (*cluster_)[2].state->Lock(wctx);
        stopper.join();
        EXPECT_TRUE(e);
        if (e) {
            EXPECT_EQ(record(e)->Msg, "unable to lock shared state");
        }
    });
    waiter.join();
    EXPECT_TRUE(eventually([&](const fs::path& d) {
        std::string f = readFile(d / "lock");
        return f.find("waiter-key") == std::string::npos && f.find(holder) != std::string::npos;
    }));
    auto [u, uerr] = (*cluster_)[0].state->Unlock(held);
    EXPECT_FALSE(uerr) << uerr.Text();
}

// Counts the lock requests an instance publishes.
class countingMQ final : public MQClient {
public:
    explicit countingMQ(std::shared_ptr<MQClient> inner) : inner_(std::move(inner)) {}
    Err Pub(const Context& ctx, const mq::Message& m) override {
        if (m.Body.starts_with("{\"lock\":{\"")) ++requests;
        return inner_->Pub(ctx, m);
    }
    std::atomic<int> requests{0};

private:
    std::shared_ptr<MQClient> inner_;
};

TEST_F(StateLockIntegration, ARequestErasedByLockInitIsRestoredByItsRepublish) {
    start(2, [](size_t) {
        Options o;
        o.Republish = 300ms;
        o.NewKey = [] {
            static std::atomic<int> n{0};
            return Result<std::string>("key-" + std::to_string(++n));
        };
        return o;
    });
    auto counting = std::make_shared<countingMQ>((*cluster_)[1].all);
    (*cluster_)[1].state->AddQueue("all", counting);

    auto [held, err] = (*cluster_)[0].state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string holder = *request::ContextLock(held);
    Result<std::string> got = std::string();
    std::thread waiter([&] {
        auto [wctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
        auto [c, e] = (*cluster_)[1].state->Lock(wctx);
        got = e ? Result<std::string>(platform::Fail(e)) : request::ContextLock(c);
        if (!e) (*cluster_)[1].state->Unlock(c);
        cancel();
    });
    // Once every instance knows the waiter's request, replace every lock file
    // with one that holds only the holder's request, then release.
    ASSERT_TRUE(eventually([&](const fs::path& d) {
        Locks l = DecodeLocks(readFile(d / "lock")).value_or(Locks{});
        return l.size() == 2;
    }));
    const int before = counting->requests.load();
    StateData init{{"lock_init", lockText(holder, (*cluster_)[0].state->Now())}};
    auto msg = NewStateMessage(init);
    ASSERT_TRUE(msg);
    ASSERT_FALSE((*cluster_)[0].all->Pub(Context::Background(), *msg));
    ASSERT_TRUE(eventually([&](const fs::path& d) {
        Locks l = DecodeLocks(readFile(d / "lock")).value_or(Locks{});
        return l.size() == 1 || counting->requests.load() > before;
    }));
    auto [u, uerr] = (*cluster_)[0].state->Unlock(held);
    EXPECT_FALSE(uerr) << uerr.Text();
    waiter.join();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_NE(*got, holder);
    EXPECT_GT(counting->requests.load(), before);
}

// Two publishers interleave lock, write and unlock messages; every instance
// applies each publisher's messages in their order, so no release comes
// before its request and the last value of each key wins everywhere.
TEST_F(StateLockIntegration, MessagesAreAppliedInArrivalOrder) {
    std::mutex mu;
    std::vector<std::vector<std::string>> applied(3);
    observer_ = [&](size_t i, const std::string& body) {
        std::lock_guard lk(mu);
        applied[i].push_back(body);
    };
    start(3);
    constexpr int kRounds = 150;
    std::vector<std::vector<std::string>> sent(2);
    std::vector<std::thread> pubs;
    for (int p = 0; p < 2; ++p) {
        pubs.emplace_back([&, p] {
            MQClient& all = *(*cluster_)[p].all;
            const int64_t now = (*cluster_)[p].state->Now();
            for (int r = 0; r < kRounds; ++r) {
                std::string key = "p" + std::to_string(p) + "-" + std::to_string(r);
                StateData value{{"value" + std::to_string(p), std::to_string(r)}};
                for (const StateData& d : {L(key, now + r), value, U(key)}) {
                    auto m = NewStateMessage(d);
                    sent[p].push_back(m->Body);
                    if (Err e = all.Pub(Context::Background(), *m)) ADD_FAILURE() << e.Text();
                }
            }
        });
    }
    for (auto& t : pubs) t.join();
    ASSERT_TRUE(eventually([&](const fs::path&) {
        std::lock_guard lk(mu);
        for (auto& a : applied) {
            if (a.size() < 6 * kRounds) return false;
        }
        return true;
    }));
    std::lock_guard lk(mu);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        for (int p = 0; p < 2; ++p) {
            std::vector<std::string> mine;
            std::set<std::string> ofP(sent[p].begin(), sent[p].end());
            for (const auto& b : applied[i]) {
                if (ofP.contains(b)) mine.push_back(b);
            }
            EXPECT_EQ(mine, sent[p]);
            EXPECT_EQ(readFile(dir(i) / ("value" + std::to_string(p))),
                      std::to_string(kRounds - 1));
        }
        EXPECT_EQ(readFile(dir(i) / "lock"), "{}\n");
    }
}

}  // namespace
}  // namespace tarnvale::state
