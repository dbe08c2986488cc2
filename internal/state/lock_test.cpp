#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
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
        std::shared_lock lk(s.lock_);
        std::lock_guard j(s.joinMu_);
        return s.waiters_.size() + s.joining_.size();
    }
    // Of those, the tasks that joined a running lease and are not yet in
    // its queue.
    static size_t joiningHere(State& s) {
        std::lock_guard j(s.joinMu_);
        return s.joining_.size();
    }
    static std::vector<std::string> peers(State& s) {
        std::shared_lock lk(s.lock_);
        return s.table_.Peers();
    }
    static bool initLock(State& s, const Context& ctx) { return !s.initLock(ctx); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using statetest::Bus;
using statetest::TempDir;
using testsupport::CaptureLog;

constexpr const char* kTimeoutKey = "brevanto/service/tarnvale/state/mq/timeout";
constexpr const char* kRetryKey = "brevanto/service/tarnvale/state/lock_retry_delay";

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const errors::Error* record(const Err& e) { return errors::AsRecord(e); }

std::string lockText(const std::string& key, int64_t t) {
    return EncodeLocks(Locks{{key, Lock{key, t}}});
}
StateData L(const std::string& key, int64_t t) { return StateData{{"lock", lockText(key, t)}}; }
StateData U(const std::string& key) {
    return StateData{{"unlock", lockText(key, 0)}};
}

Context withToken(const std::string& t) {
    return request::WithValue(Context::Background(), request::CtxKeyLock, t);
}

// Polls cond (bounded) until it holds.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A Lock in a thread of its own, under a context without a deadline (a
// deadline would lengthen the hold) that ends when the waiter goes.
class Waiter {
  public:
    explicit Waiter(State& s, Context ctx = Context::Background()) {
        auto [wctx, cancel] = platform::WithCancel(ctx);
        cancel_ = cancel;
        t_ = std::thread([this, &s, wctx = wctx] {
            auto [got, err] = s.Lock(wctx);
            std::lock_guard lk(mu_);
            ctx_ = got;
            err_ = err;
            done_ = true;
        });
    }
    ~Waiter() {
        cancel_();
        t_.join();
    }
    bool Done() {
        std::lock_guard lk(mu_);
        return done_;
    }
    // The lock context once it holds the lock; fails the test when it does
    // not within a generous bound.
    Context Held() {
        if (!eventually([&] { return Done(); })) {
            ADD_FAILURE() << "the lock never came";
            return Context::Background();
        }
        std::lock_guard lk(mu_);
        EXPECT_FALSE(err_) << err_.Text();
        return ctx_;
    }
    // The failure once Lock has given up.
    Err Failure() {
        EXPECT_TRUE(eventually([&] { return Done(); }));
        std::lock_guard lk(mu_);
        return err_;
    }

  private:
    platform::CancelFunc cancel_;
    std::thread t_;
    std::mutex mu_;
    bool done_ = false;
    Context ctx_;
    Err err_;
};

std::set<std::string> keys(const Locks& l) {
    std::set<std::string> out;
    for (const auto& [k, r] : l) out.insert(k);
    return out;
}

// States on the unit tests' bus, each in a directory of its own; the
// clocks are the test's unless a case gives its own.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::Set(kTimeoutKey, "60s");
        log_ = std::make_shared<CaptureLog>();
    }
    void TearDown() override {
        states_.clear();
        bus_.reset();
        config::ResetForTest();
    }

    struct Instance {
        std::shared_ptr<State> state;
        std::shared_ptr<Bus::Publisher> all;
        fs::path dir;
        State* operator->() const { return state.get(); }
    };

    // A state with no peers to wait for and no keep-alive, unless opts say.
    Instance add(Options o = {}, std::function<void(const fs::path&)> before = {}) {
        o.FlushWorker = false;
        const fs::path dir = fs::path(tmp_.Path()) / ("s" + std::to_string(states_.size()));
        if (before) before(dir);
        auto s = NewState(dir.string(), std::make_shared<statetest::NoDB>(), log_, std::move(o));
        EXPECT_TRUE(s);
        states_.push_back(*s);
        return {*s, bus_->Attach(*s), dir};
    }
    static Options lone() {
        Options o;
        o.KeepAlive = 0ns;
        return o;
    }
    // Instances that take part in a cluster: a short keep-alive, no join
    // time, and the given clocks (the system's when null).
    static Options member(std::atomic<int64_t>* mono = nullptr, Duration silence = 2500ms) {
        Options o;
        o.KeepAlive = 40ms;
        o.JoinTime = 0ns;
        o.PeerSilence = silence;
        if (mono) o.Monotonic = [mono] { return mono->load(); };
        return o;
    }
    // Waits until each instance has heard of each other (moving the fake
    // clock, when there is one, so that they keep publishing).
    void acquainted(const std::vector<Instance>& in, std::atomic<int64_t>* mono = nullptr) {
        ASSERT_TRUE(eventually([&] {
            if (mono) *mono += 50 * kMs;
            for (const auto& i : in) {
                if (StateTestPeer::peers(*i.state).size() + 1 < in.size()) return false;
            }
            return true;
        }));
    }
    Locks lockFile(const Instance& in) {
        return DecodeLocks(readFile(in.dir / "lock")).value_or(Locks{{"undecodable", {}}});
    }

    TempDir tmp_;
    std::shared_ptr<CaptureLog> log_;
    // A fake monotonic clock for the cases that step time; it outlives the
    // states, which read it until they are gone.
    std::atomic<int64_t> mono_{0};
    std::unique_ptr<Bus> bus_ = std::make_unique<Bus>();
    std::vector<std::shared_ptr<State>> states_;
};

// ---- One instance ----

TEST_F(LockTest, WireTextsOfLockUnlockAndWithdrawal) {
    std::atomic<int> keys{0};
    Options o = lone();
    o.Now = [] { return T0; };
    o.NewKey = [&]() -> Result<std::string> { return "K" + std::to_string(++keys); };
    auto in = add(o);
    auto [ctx, err] = in->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(*request::ContextLock(ctx), "K1");
    EXPECT_FALSE(in->IsLock(ctx));
    ASSERT_EQ(in.all->Bodies().size(), 1u);
    EXPECT_EQ(in.all->Bodies()[0], "{\"lock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":" +
                                       std::to_string(T0) + "}}}\n");

    // A second Lock waits here behind K1, without a request of its own,
    // until its context ends.
    auto [wctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
    auto [same, werr] = in->Lock(wctx);
    cancel();
    ASSERT_TRUE(werr);
    EXPECT_EQ(record(werr)->Msg, "unable to lock shared state");
    EXPECT_FALSE(request::ContextLock(same));
    EXPECT_TRUE(log_->WithMsg("unable to lock shared state").empty());
    EXPECT_EQ(in.all->Bodies().size(), 1u);
    ASSERT_TRUE(bus_->Settle());
    EXPECT_EQ(readFile(in.dir / "lock"), lockText("K1", T0) + "\n");

    auto [uctx, uerr] = in->Unlock(ctx);
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(in.all->Bodies().back(),
              "{\"unlock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":0}}}\n");
    ASSERT_TRUE(request::ContextLock(uctx));
    EXPECT_EQ(*request::ContextLock(uctx), "");
    Err after = in->IsLock(uctx);
    ASSERT_TRUE(after);
    EXPECT_EQ(record(after)->Msg, "shared state is unlocked");
    ASSERT_TRUE(bus_->Settle());
    EXPECT_EQ(readFile(in.dir / "lock"), "{}\n");

    // A request withdrawn before it came to hold: a lock file that names an
    // earlier holder keeps it waiting until its context ends.
    ASSERT_FALSE(in->Write(Context::Background(), L("elsewhere", 1)));
    auto [xctx, xcancel] = platform::WithTimeout(Context::Background(), 300ms);
    auto [none, xerr] = in->Lock(xctx);
    xcancel();
    ASSERT_TRUE(xerr);
    EXPECT_EQ(in.all->Bodies().back(),
              "{\"unlock\":{\"K3\":{\"lock_key\":\"K3\",\"lock_time\":0}}}\n");

    // Every message names its publisher and a stamp that grows with each,
    // on a clock that stands still; the request's time is its stamp.
    auto sent = in.all->Sent();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].AppId, sent[0].AppId);
        EXPECT_EQ(sent[i].MessageId, std::to_string(T0 + static_cast<int64_t>(i)));
    }
    EXPECT_FALSE(sent[0].AppId.empty());
}

TEST_F(LockTest, IsLock) {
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
        auto in = add(lone());
        if (!c.holder.empty()) {
            ASSERT_FALSE(in->Write(Context::Background(), L(c.holder, T0)));
        }
        Context ctx = c.token ? withToken(*c.token) : Context::Background();
        Err e = in->IsLock(ctx);
        if (c.want.empty()) {
            EXPECT_FALSE(e) << e.Text();
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(record(e)->Msg, c.want);
            EXPECT_EQ(record(e)->Name, "State");
        }
    }
}

TEST_F(LockTest, FailuresOfLockAndUnlock) {
    Options o = lone();
    o.NewKey = [] { return Result<std::string>(platform::Fail(Err::Text("no entropy"))); };
    auto in = add(o);
    auto [c1, e1] = in->Lock(Context::Background());
    ASSERT_TRUE(e1);
    EXPECT_EQ(record(e1)->Msg, "unable to generate shared state lock key");

    for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
        Context ctx = token ? withToken(*token) : Context::Background();
        auto [c2, e2] = in->Unlock(ctx);
        ASSERT_TRUE(e2);
        EXPECT_EQ(record(e2)->Msg, "unable to unlock shared state: state is not locked");
    }
    EXPECT_TRUE(in.all->Bodies().empty());

    in.all->FailWith(Err::Text("client close in progress"));
    auto [c3, e3] = in->Unlock(withToken("K"));
    ASSERT_TRUE(e3);
    EXPECT_EQ(record(e3)->Msg, "unable to publish shared state unlock");
    EXPECT_EQ(*request::ContextLock(c3), "K");

    in->AddQueue("all", nullptr);
    auto [c4, e4] = in->Lock(Context::Background());
    ASSERT_TRUE(e4);
    EXPECT_EQ(record(e4)->Name, "Unimplemented");
    EXPECT_EQ(record(e4)->Msg, "unable to lock shared state");
    auto [c5, e5] = in->Unlock(withToken("K"));
    ASSERT_TRUE(e5);
    EXPECT_EQ(record(e5)->Name, "Unimplemented");
    EXPECT_EQ(log_->WithMsg("unable to lock shared state").size(), 1u);
}

// A holder whose context has ended still publishes its release, so that
// its request does not block every instance.
TEST_F(LockTest, AHolderWhoseContextEndedStillReleases) {
    // Refuses, as the queue client does, to publish under an ended context.
    struct refusingMQ final : MQClient {
        std::shared_ptr<MQClient> inner;
        Err Pub(const Context& ctx, const mq::Message& m) override {
            if (ctx.Done()) return ctx.Err();
            return inner->Pub(ctx, m);
        }
    };
    auto in = add(lone());
    auto refusing = std::make_shared<refusingMQ>();
    refusing->inner = in.all;
    in->AddQueue("all", refusing);
    auto [bctx, cancel] = platform::WithCancel(Context::Background());
    auto [held, err] = in->Lock(bctx);
    ASSERT_FALSE(err) << err.Text();
    const std::string token = *request::ContextLock(held);
    cancel();
    auto [u, uerr] = in->Unlock(held);
    EXPECT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(in.all->Bodies().back(), "{\"unlock\":{\"" + token + "\":{\"lock_key\":\"" + token +
                                           "\",\"lock_time\":0}}}\n");
    ASSERT_TRUE(bus_->Settle());
    EXPECT_EQ(readFile(in.dir / "lock"), "{}\n");
    EXPECT_EQ(in->GetLock(Context::Background()).value_or("?"), "");
}

// The waits end on events: with a retry delay far longer than the test's
// bound, only the release (here, or of another instance's holder) wakes
// the waiter in time.
TEST_F(LockTest, AWaiterWakesOnTheRelease) {
    config::Set(kRetryKey, "1h");
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "released elsewhere" : "released here");
        auto in = add(lone());
        Context held;
        if (elsewhere) {
            ASSERT_FALSE(in->Write(Context::Background(), L("elsewhere", 1)));
        } else {
            auto [h, err] = in->Lock(Context::Background());
            ASSERT_FALSE(err) << err.Text();
            held = h;
        }
        Waiter w(*in.state);
        ASSERT_TRUE(eventually([&] {
            return elsewhere ? lockFile(in).size() == 2 : StateTestPeer::waitingHere(*in.state) == 1;
        }));
        EXPECT_FALSE(w.Done());
        if (elsewhere) {
            EXPECT_FALSE(in->Write(Context::Background(), U("elsewhere")));
        } else {
            auto [u, uerr] = in->Unlock(held);
            EXPECT_FALSE(uerr) << uerr.Text();
        }
        Context got = w.Held();
        EXPECT_FALSE(in->IsLock(got));
        in->Unlock(got);
    }
}

// ---- The lock file ----

// A lock file that does not decode (a full disk cut it short) is logged
// and rewritten from what the instance knows; it blocks nothing.
TEST_F(LockTest, ALockFileThatDoesNotDecodeIsRewrittenAndBlocksNothing) {
    auto in = add(lone(), [](const fs::path& dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "lock") << "{\"K\":{\"lock_key\":\"K\",\"lock_ti";
    });
    auto [ctx, err] = in->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string token = *request::ContextLock(ctx);
    EXPECT_EQ(log_->WithMsg("unable to decode shared state lock file").size(), 1u);
    EXPECT_TRUE(lockFile(in).contains(token));
    EXPECT_FALSE(in->Unlock(ctx).second);
    ASSERT_TRUE(bus_->Settle());
    EXPECT_EQ(readFile(in.dir / "lock"), "{}\n");
}

// The lock file only mirrors the lock table: a state message that would
// write or delete it as a plain file is refused, and the next change of the
// requests writes it whole again.
TEST_F(LockTest, TheLockFileIsTheLockTablesAlone) {
    auto in = add(lone());
    ASSERT_FALSE(in->Write(Context::Background(), L("A", T0)));
    const std::string want = lockText("A", T0) + "\n";
    struct Case {
        std::string name;
        StateData msg;
        std::string wantFailure;
    };
    const std::vector<Case> cases = {
        {"written as a plain key", StateData{{"./lock", "\"garbage\""}},
         "unable to write shared state"},
        {"deleted", StateData{{"delete", "[\"lock\"]"}}, "unable to delete shared state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Err e = in->Write(Context::Background(), c.msg);
        ASSERT_TRUE(e);
        ASSERT_EQ(record(e)->Errors.size(), 1u);
        EXPECT_EQ(record(e)->Errors[0]->Msg, c.wantFailure);
        EXPECT_EQ(readFile(in.dir / "lock"), want);
    }
    std::ofstream(in.dir / "lock") << "changed from outside";
    EXPECT_EQ(in->GetLock(Context::Background()).value_or("?"), "A");
    ASSERT_FALSE(in->Write(Context::Background(), L("B", T0 + 1)));
    EXPECT_EQ(lockFile(in), (Locks{{"A", {"A", T0}}, {"B", {"B", T0 + 1}}}));
}

// ---- The lease: the lock passes among the tasks of one instance ----

// One instance on the bus whose monotonic clock stands still unless a case
// moves it (so that no lease runs out by itself), with keys K1, K2, ...
class LeaseTest : public LockTest {
protected:
    void SetUp() override {
        LockTest::SetUp();
        Options o = lone();
        o.Monotonic = [this] { return mono_.load(); };
        o.NewKey = [this]() -> Result<std::string> { return "K" + std::to_string(++keys_); };
        in_ = add(o);
    }

    // Sets key to value under ctx; fails the test when the Set does.
    void set(const Context& ctx, const std::string& key, const std::string& value) {
        StateData d;
        ASSERT_FALSE(d.SetEncoded(key, value));
        Err e = in_->Set(ctx, d);
        ASSERT_FALSE(e) << e.Text();
    }
    std::string get(const Context& ctx, const std::string& key) {
        auto d = in_->Get(ctx, key);
        EXPECT_TRUE(d) << d.error().Text();
        const std::string* raw = d ? d->Raw(key) : nullptr;
        return raw ? std::string(platform::TrimSpace(*raw)) : std::string();
    }
    // Starts n tasks that each, once they hold the lock, note their turn,
    // set their own key and read the key of the task before them, then
    // unlock; the Unlock's failure, if any, is kept.
    void startTasks(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            tasks_.emplace_back([this, i] {
                auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
                auto [held, err] = in_->Lock(ctx);
                cancel();
                ASSERT_FALSE(err) << err.Text();
                {
                    std::lock_guard lk(mu_);
                    order_.push_back(i);
                    seen_.push_back(i == 0 ? "-" : get(held, "task" + std::to_string(i - 1)));
                }
                set(held, "task" + std::to_string(i), std::to_string(i));
                auto [u, uerr] = in_->Unlock(held);
                std::lock_guard lk(mu_);
                unlocked_.push_back({i, uerr, in_.all->Bodies().size()});
            });
            ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in_.state) == i + 1; }));
        }
    }
    void join() {
        for (auto& t : tasks_) t.join();
        tasks_.clear();
    }

    struct unlocked {
        size_t task;
        Err err;
        size_t published;  // messages published when its Unlock returned
    };
    std::atomic<int> keys_{0};
    Instance in_;
    std::vector<std::thread> tasks_;
    std::mutex mu_;
    std::vector<size_t> order_;
    std::vector<std::string> seen_;
    std::vector<unlocked> unlocked_;
};

// Tasks waiting while the lock is held here get it one after another in
// their order of arrival, without requests of their own; each sees what
// those before it set, and all their changes go out in one message before
// the one release, which every Unlock waits for.
TEST_F(LeaseTest, TheLockPassesInOrderAndTheChangesGoOutTogether) {
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NO_FATAL_FAILURE(startTasks(3));
    ASSERT_EQ(in_.all->Bodies().size(), 1u);
    auto [u, uerr] = in_->Unlock(held);
    ASSERT_FALSE(uerr) << uerr.Text();
    join();
    EXPECT_EQ(order_, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(seen_, (std::vector<std::string>{"-", "0", "1"}));
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(bodies[0].starts_with("{\"lock\":{\"K1\":")) << bodies[0];
    EXPECT_EQ(bodies[1], "{\"task0\":0,\"task1\":1,\"task2\":2}\n");
    EXPECT_EQ(bodies[2], "{\"unlock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":0}}}\n");
    for (const auto& x : unlocked_) {
        EXPECT_FALSE(x.err) << x.task << ": " << x.err.Text();
        EXPECT_GE(x.published, 2u) << "task " << x.task << " returned before its change went out";
    }
    ASSERT_TRUE(bus_->Settle());
    EXPECT_EQ(readFile(in_.dir / "task2"), "2\n");
    EXPECT_EQ(readFile(in_.dir / "lock"), "{}\n");
}

// The lease hands on no further once it has lasted its limit, nor once
// another instance's request has waited its bound: the release goes out,
// and the tasks still waiting here are served by a new request.
TEST_F(LeaseTest, ALeaseEndsAfterItsLimit) {
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    set(held, "first", "1");
    ASSERT_NO_FATAL_FAILURE(startTasks(1));
    mono_ += std::chrono::nanoseconds(kLeaseLimit).count();
    auto [u, uerr] = in_->Unlock(held);
    ASSERT_FALSE(uerr) << uerr.Text();
    join();
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_EQ(bodies[1], "{\"first\":1}\n");
    EXPECT_EQ(bodies[2], "{\"unlock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":0}}}\n");
    EXPECT_TRUE(bodies[3].starts_with("{\"lock\":{\"K2\":")) << bodies[3];
    EXPECT_EQ(bodies[4], "{\"task0\":0}\n");
    EXPECT_EQ(bodies[5], "{\"unlock\":{\"K2\":{\"lock_key\":\"K2\",\"lock_time\":0}}}\n");
}

// After a lease whose handover was slow, its group slow to go out (a large
// window) or its release slow to come back from the broker (a slow network),
// the next lease goes on past the usual limit, up to a fixed multiple of
// that time and never past kLeaseLongest; after a quick one the usual limit
// holds again.
TEST_F(LeaseTest, ALeaseAfterASlowHandoverLastsLonger) {
    const int64_t usual = std::chrono::nanoseconds(kLeaseLimit).count();
    const int64_t longest = std::chrono::nanoseconds(kLeaseLongest).count();
    int64_t slow = 0;  // how slow the handover of a slow lease is
    size_t seen = 0;
    // The messages published since the last call, with lock requests and
    // releases as "lock" and "unlock".
    auto published = [&] {
        std::vector<std::string> out;
        auto bodies = in_.all->Bodies();
        for (size_t i = seen; i < bodies.size(); ++i) {
            const std::string& b = bodies[i];
            out.push_back(b.starts_with("{\"lock\":")     ? "lock"
                          : b.starts_with("{\"unlock\":") ? "unlock"
                                                          : b);
        }
        seen = bodies.size();
        return out;
    };
    using Bodies = std::vector<std::string>;
    // Ways of taking slow to hand the lock over, each run beside the Unlock.
    auto groupSlowToGoOut = [&] {
        in_.all->Stall(true);
        std::thread publishing([&] {
            in_.all->WaitForStalledPub();
            mono_ += slow;
            in_.all->Stall(false);
        });
        return publishing;
    };
    auto releaseSlowToComeBack = [&] {
        bus_->Hold(0, 0);
        std::thread coming([&] {
            // Once the release has gone out, it comes back late.
            ASSERT_TRUE(eventually([&] { return in_.all->Bodies().size() == seen + 3; }));
            mono_ += slow;
            bus_->Release(0, 0);
        });
        return coming;
    };
    const struct {
        const char* name;
        std::function<std::thread()> slowly;
    } cases[] = {
        {"its group slow to go out", groupSlowToGoOut},
        {"its release slow to come back", releaseSlowToComeBack},
    };
    // A lease that sets key and hands the lock over slowly.
    auto slowLease = [&](const auto& c, const std::string& key) {
        auto [held, err] = in_->Lock(Context::Background());
        ASSERT_FALSE(err) << err.Text();
        set(held, key, "1");
        std::thread slowly = c.slowly();
        EXPECT_FALSE(in_->Unlock(held).second);
        slowly.join();
        ASSERT_TRUE(bus_->Settle());
        EXPECT_EQ(published(), (Bodies{"lock", "{\"" + key + "\":1}\n", "unlock"}));
    };
    // Holds the lock, sets key, lets one task wait, and lets go after step.
    auto leaseWithTask = [&](const std::string& key, int64_t step) {
        auto [held, err] = in_->Lock(Context::Background());
        ASSERT_FALSE(err) << err.Text();
        set(held, key, "1");
        ASSERT_NO_FATAL_FAILURE(startTasks(1));
        mono_ += step;
        EXPECT_FALSE(in_->Unlock(held).second);
        join();
    };
    const Bodies oneLease{"lock", "{\"b\":1,\"task0\":0}\n", "unlock"};
    const Bodies twoLeases{"lock", "{\"b\":1}\n", "unlock", "lock", "{\"task0\":0}\n", "unlock"};
    // The lease after a slow one, held for step: whether the task ran in it.
    auto ranInOne = [&](const auto& c, int64_t step) -> std::optional<bool> {
        slowLease(c, "a");
        leaseWithTask("b", step);
        const Bodies got = published();
        if (got == oneLease) return true;
        if (got == twoLeases) return false;
        ADD_FAILURE() << testing::PrintToString(got);
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slow = 10 * kMs;
        ASSERT_GT(kLeaseCostShare * slow, usual);
        EXPECT_EQ(ranInOne(c, usual), true);
        EXPECT_EQ(ranInOne(c, kLeaseCostShare * slow), false);
        leaseWithTask("b", usual);
        EXPECT_EQ(published(), twoLeases) << "after a quick handover";

        // However slow the handover, a worker of another instance that asks
        // for the lock within a pass of one second still has its turn.
        slow = longest;
        EXPECT_EQ(ranInOne(c, longest - kMs), true);
        EXPECT_EQ(ranInOne(c, longest), false);
    }
}

TEST_F(LockTest, ALeaseEndsOnceAnotherInstanceHasWaitedItsBound) {
    std::atomic<int64_t>& mono = mono_;
    auto a = add(member(&mono));
    auto b = add(member(&mono));
    acquainted({a, b}, &mono);
    auto [held, err] = a->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    std::mutex mu;
    std::vector<std::string> turns;
    auto turn = [&](State& s, std::string name) {
        return std::thread([&, name, st = &s] {
            auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
            auto [got, gerr] = st->Lock(ctx);
            cancel();
            ASSERT_FALSE(gerr) << gerr.Text();
            {
                std::lock_guard lk(mu);
                turns.push_back(name);
            }
            st->Unlock(got);
        });
    };
    std::thread here = turn(*a.state, "a again");
    ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*a.state) == 1; }));
    std::thread there = turn(*b.state, "b");
    ASSERT_TRUE(eventually([&] { return lockFile(a).size() == 2; }));
    // Within the bound the lock would stay here; past it, b goes first.
    mono += std::chrono::nanoseconds(kLeasePeerWait).count();
    EXPECT_FALSE(a->Unlock(held).second);
    here.join();
    there.join();
    EXPECT_EQ(turns, (std::vector<std::string>{"b", "a again"}));
}

// A lease's changes that cannot be published are applied nowhere: every
// task that made them is told so, and its delivery is offered again.
TEST_F(LeaseTest, AGroupThatCannotGoOutFailsEveryTaskOfIt) {
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    set(held, "first", "1");
    ASSERT_NO_FATAL_FAILURE(startTasks(1));
    in_.all->FailWith(Err::Text("connection closed"));
    auto [u, uerr] = in_->Unlock(held);
    join();
    ASSERT_TRUE(uerr);
    EXPECT_TRUE(errors::WantsRequeue(uerr)) << uerr.Text();
    EXPECT_TRUE(errors::ErrorHas(uerr, "unable to publish shared state"));
    ASSERT_EQ(unlocked_.size(), 1u);
    EXPECT_TRUE(errors::WantsRequeue(unlocked_[0].err)) << unlocked_[0].err.Text();
    EXPECT_FALSE(fs::exists(in_.dir / "first"));
    EXPECT_FALSE(fs::exists(in_.dir / "task0"));
    // Once the broker is back (and the release, which did not go out
    // either, is sent again, as the keeper of an instance among others
    // does), the next holder sees none of it.
    in_.all->FailWith(Err());
    ASSERT_FALSE(in_->Write(Context::Background(), U("K1")));
    auto [again, aerr] = in_->Lock(Context::Background());
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_EQ(get(again, "first"), "");
    EXPECT_FALSE(in_->Unlock(again).second);
}

// What a lease has set is what later holders of the lease read, an index
// it changed included; a Set that cannot join the group (a deletion) goes
// out after it, in the order the holder made them.
TEST_F(LeaseTest, HoldersReadTheLeasesChangesAndOrderIsKept) {
    ASSERT_FALSE(in_->Write(Context::Background(),
                            StateData{{"timers", "{\"5\":{},\"6\":{}}"},
                                      {"timer/5/aggregator", "{\"1\":null}"},
                                      {"timer/6/aggregator", "{\"2\":null}"}}));
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    set(held, "timers", "{\"5\":{}}");
    EXPECT_EQ(get(held, "timers"), "{\"5\":{}}");
    EXPECT_EQ(get(held, "timer/5/aggregator"), "{\"1\":null}");
    EXPECT_EQ(get(held, "timer/6/aggregator"), "");
    // An item written without its index after the index changed: alone it
    // stays, so the group goes out first.
    set(held, "timer/7/aggregator", "{\"3\":null}");
    StateData del;
    ASSERT_FALSE(del.Delete("timer/5"));
    ASSERT_FALSE(in_->Set(held, del));
    EXPECT_FALSE(in_->Unlock(held).second);
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[1], "{\"timers\":{\"5\":{}}}\n");
    EXPECT_EQ(bodies[2], "{\"timer/7/aggregator\":{\"3\":null}}\n");
    EXPECT_EQ(bodies[3], "{\"delete\":[\"timer/5\"]}\n");
    EXPECT_TRUE(bodies[4].starts_with("{\"unlock\":"));
    ASSERT_TRUE(bus_->Settle());
    EXPECT_FALSE(fs::exists(in_.dir / "timer" / "6"));
    EXPECT_FALSE(fs::exists(in_.dir / "timer" / "5"));
    EXPECT_TRUE(fs::exists(in_.dir / "timer" / "7" / "aggregator"));
}

// A task that still waits after the lease its token keyed has ended (a task
// that goes first took the lease, and the lease reached its limit) is
// served by a request of a fresh key: a released key is ignored everywhere,
// so a request of the same key again would never hold.
TEST_F(LeaseTest, ATaskWaitingPastTheLeaseOfItsKeyGetsAFreshKey) {
    bus_->Hold(0, 0);
    std::mutex mu;
    std::vector<std::string> turns;
    auto task = [&](Context base, std::string name, bool longLease) {
        return std::thread([&, base, name, longLease] {
            auto [ctx, cancel] = platform::WithTimeout(base, 10s);
            auto [held, err] = in_->Lock(ctx);
            cancel();
            ASSERT_FALSE(err) << name << ": " << err.Text();
            {
                std::lock_guard lk(mu);
                turns.push_back(name);
            }
            if (longLease) mono_ += std::chrono::nanoseconds(kLeaseLimit).count();
            EXPECT_FALSE(in_->Unlock(held).second) << name;
        });
    };
    std::thread later = task(Context::Background(), "later", false);
    ASSERT_TRUE(eventually([&] { return in_.all->Bodies().size() == 1; }));
    std::thread first = task(WithLockFirst(Context::Background()), "first", true);
    ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in_.state) == 2; }));
    bus_->Release(0, 0);
    first.join();
    later.join();
    EXPECT_EQ(turns, (std::vector<std::string>{"first", "later"}));
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_TRUE(bodies[0].starts_with("{\"lock\":{\"K1\":")) << bodies[0];
    EXPECT_EQ(bodies[1], "{\"unlock\":{\"K1\":{\"lock_key\":\"K1\",\"lock_time\":0}}}\n");
    EXPECT_TRUE(bodies[2].starts_with("{\"lock\":{\"K3\":")) << bodies[2];
    EXPECT_EQ(bodies[3], "{\"unlock\":{\"K3\":{\"lock_key\":\"K3\",\"lock_time\":0}}}\n");
}

// A group on its way out is still what the key holds: a task of the holder
// that reads while another one's Set publishes the group (the broker slow
// to take it) reads the group's values, not the files they replace.
TEST_F(LeaseTest, AGroupBeingPublishedIsStillRead) {
    ASSERT_FALSE(in_->Write(Context::Background(),
                            StateData{{"timers", "{\"5\":{},\"6\":{}}"},
                                      {"timer/6/aggregator", "{\"2\":null}"}}));
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    set(held, "timers", "{\"5\":{}}");
    in_.all->Stall(true);
    std::thread deleting([&] {
        StateData del;
        ASSERT_FALSE(del.Delete("timer/5"));
        EXPECT_FALSE(in_->Set(held, del));
    });
    in_.all->WaitForStalledPub();
    EXPECT_EQ(get(held, "timers"), "{\"5\":{}}");
    EXPECT_EQ(get(held, "timer/6/aggregator"), "");
    in_.all->Stall(false);
    deleting.join();
    EXPECT_EQ(get(held, "timers"), "{\"5\":{}}");
    EXPECT_FALSE(in_->Unlock(held).second);
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[1], "{\"timers\":{\"5\":{}}}\n");
    EXPECT_EQ(bodies[2], "{\"delete\":[\"timer/5\"]}\n");
}

// Tasks that hand their work to the lock (Exclusive) while it is held here:
// the task that gets the lock runs theirs after its own, on its thread, in
// their order of arrival, each alone under its own task's token. Each task
// returns once its body has run and its changes have gone out together
// with the others', before the one release.
TEST_F(LeaseTest, TheHolderRunsTheBodiesWaitingBehindIt) {
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    struct ran {
        size_t task;
        std::thread::id thread;
        std::string token;
        std::string before;  // what the task before it set
        bool holds, othersHold;
    };
    std::vector<ran> runs;
    std::vector<Exclusively> outcomes(3);
    std::vector<size_t> publishedAtReturn(3);
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < 3; ++i) {
        tasks.emplace_back([&, i] {
            const LockedBody body = [&, i](const Context& c) -> Err {
                ran r{i, std::this_thread::get_id(), request::ContextLock(c).value_or(""),
                      i == 0 ? "-" : get(c, "task" + std::to_string(i - 1)), !in_->IsLock(c),
                      !in_->IsLock(withToken(runs.empty() ? "none" : runs.back().token))};
                runs.push_back(r);
                StateData d;
                EXPECT_FALSE(d.SetEncoded("task" + std::to_string(i), std::to_string(i)));
                return in_->Set(c, d);
            };
            auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
            outcomes[i] = in_->Exclusive(ctx, body);
            cancel();
            publishedAtReturn[i] = in_.all->Bodies().size();
        });
        ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in_.state) == i + 1; }));
    }
    ASSERT_FALSE(in_->Unlock(held).second);
    for (auto& t : tasks) t.join();
    ASSERT_EQ(runs.size(), 3u);
    std::set<std::string> tokens;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].task, i);
        EXPECT_EQ(runs[i].thread, runs[0].thread) << "a body ran on a thread of its own";
        EXPECT_TRUE(runs[i].holds);
        EXPECT_FALSE(runs[i].othersHold) << "the token of the body before still held";
        tokens.insert(runs[i].token);
        EXPECT_FALSE(outcomes[i].lock) << outcomes[i].lock.Text();
        EXPECT_FALSE(outcomes[i].result) << outcomes[i].result.Text();
        EXPECT_FALSE(outcomes[i].unlock) << outcomes[i].unlock.Text();
        EXPECT_EQ(request::ContextLock(outcomes[i].locked).value_or(""), runs[i].token);
        EXPECT_GE(publishedAtReturn[i], 2u) << "returned before its change went out";
    }
    EXPECT_EQ(tokens.size(), 3u);
    EXPECT_EQ(runs[1].before, "0");
    EXPECT_EQ(runs[2].before, "1");
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1], "{\"task0\":0,\"task1\":1,\"task2\":2}\n");
    EXPECT_TRUE(bodies[2].starts_with("{\"unlock\":")) << bodies[2];
}

// A task whose time runs out while it waits never has its body run: it
// gets the lock's failure, and the tasks behind it go on. A group that
// cannot go out fails every task whose changes it held, and asks for
// their deliveries to be offered again.
TEST_F(LeaseTest, BodiesOfTasksThatGaveUpDoNotRunAndAFailedGroupReachesEachTask) {
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    std::mutex mu;
    std::vector<std::string> ran;
    std::vector<Exclusively> outcomes(3);
    std::vector<std::thread> tasks;
    auto [lateCtx, cancelLate] = platform::WithCancel(Context::Background());
    for (size_t i = 0; i < 3; ++i) {
        tasks.emplace_back([&, i, lateCtx = lateCtx] {
            const LockedBody body = [&, i](const Context& c) -> Err {
                {
                    std::lock_guard lk(mu);
                    ran.push_back("task" + std::to_string(i));
                }
                StateData d;
                EXPECT_FALSE(d.SetEncoded("task" + std::to_string(i), "1"));
                return in_->Set(c, d);
            };
            outcomes[i] = in_->Exclusive(i == 1 ? lateCtx : Context::Background(), body);
        });
        ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in_.state) == i + 1; }));
    }
    cancelLate();
    ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in_.state) == 2; }));
    in_.all->FailWith(Err::Text("connection closed"));
    auto [u, uerr] = in_->Unlock(held);
    for (auto& t : tasks) t.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"task0", "task2"}));
    ASSERT_TRUE(outcomes[1].lock);
    EXPECT_EQ(record(outcomes[1].lock)->Msg, "unable to lock shared state");
    for (size_t i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(outcomes[i].lock);
        EXPECT_FALSE(outcomes[i].result);
        ASSERT_TRUE(outcomes[i].unlock);
        EXPECT_TRUE(errors::WantsRequeue(outcomes[i].unlock)) << outcomes[i].unlock.Text();
    }
    EXPECT_FALSE(fs::exists(in_.dir / "task0"));
    EXPECT_FALSE(fs::exists(in_.dir / "task2"));
}

// A burst of tasks that come while the holder runs a body. The first task's
// body holds the lock until release; the others each set a key of their own,
// and with quitters every fourth of them gives up while it waits.
class JoiningBurst {
  public:
    static constexpr size_t kTasks = 40;

    JoiningBurst(State& s, bool quitters) : s_(s), quitters_(quitters) {}
    bool givesUp(size_t i) const { return quitters_ && i % 4 == 1; }
    size_t staying() const { return quitters_ ? kTasks * 3 / 4 : kTasks; }
    ~JoiningBurst() { finish(); }

    // Starts the first task and, once its body runs, the others.
    void start() {
        tasks_.emplace_back([this] {
            first_ = s_.Exclusive(Context::Background(), [this](const Context&) -> Err {
                firstThread_ = std::this_thread::get_id();
                firstIn_.count_down();
                go_.wait();
                return {};
            });
        });
        firstIn_.wait();
        for (size_t i = 0; i < kTasks; ++i) {
            auto [ctx, cancel] = platform::WithCancel(Context::Background());
            cancels_.push_back(cancel);
            tasks_.emplace_back([this, i, ctx = ctx] {
                outcomes_[i] = s_.Exclusive(ctx, [this, i](const Context& c) -> Err {
                    if (inBody_.fetch_add(1) != 0) overlaps_++;
                    runs_[i]++;
                    threads_[i] = std::this_thread::get_id();
                    StateData d;
                    Err e = d.SetEncoded("task" + std::to_string(i), "1");
                    if (!e) e = s_.Set(c, d);
                    inBody_--;
                    return e;
                });
            });
        }
    }
    void giveUp() {
        for (size_t i = 0; i < kTasks; ++i) {
            if (givesUp(i)) cancels_[i]();
        }
    }
    void release() {
        if (!std::exchange(released_, true)) go_.count_down();
    }
    void finish() {
        release();
        for (auto& t : tasks_) t.join();
        tasks_.clear();
    }
    // Every task that stayed ran its body once, alone, and went out; the
    // others ran none and failed to lock.
    void expectServed() {
        EXPECT_EQ(overlaps_.load(), 0) << "two bodies ran at once";
        for (size_t i = 0; i < kTasks; ++i) {
            SCOPED_TRACE(i);
            if (givesUp(i)) {
                EXPECT_EQ(runs_[i].load(), 0);
                ASSERT_TRUE(outcomes_[i].lock);
                EXPECT_EQ(errors::AsRecord(outcomes_[i].lock)->Msg, "unable to lock shared state");
                continue;
            }
            EXPECT_EQ(runs_[i].load(), 1);
            EXPECT_FALSE(outcomes_[i].lock) << outcomes_[i].lock.Text();
            EXPECT_FALSE(outcomes_[i].result) << outcomes_[i].result.Text();
            EXPECT_FALSE(outcomes_[i].unlock) << outcomes_[i].unlock.Text();
        }
    }
    // The threads other than the first task's that ran a body.
    size_t otherThreads() const {
        std::set<std::thread::id> others;
        for (size_t i = 0; i < kTasks; ++i) {
            if (runs_[i] && threads_[i] != firstThread_) others.insert(threads_[i]);
        }
        return others.size();
    }
    size_t ran() const {
        size_t n = 0;
        for (const auto& r : runs_) n += r.load();
        return n;
    }
    Exclusively first_;

  private:
    State& s_;
    const bool quitters_;
    std::latch firstIn_{1}, go_{1};
    bool released_ = false;
    std::vector<std::thread> tasks_;
    std::vector<platform::CancelFunc> cancels_;
    std::array<Exclusively, kTasks> outcomes_;
    std::array<std::atomic<int>, kTasks> runs_{};
    std::array<std::thread::id, kTasks> threads_{};
    std::thread::id firstThread_;
    std::atomic<int> inBody_{0}, overlaps_{0};
};

// Tasks that come while the holder runs a body join its lease without a
// request of their own, and without a turn at the state's lock; one that
// gives up before its turn leaves the queue, and the rest run after the
// holder, on its thread, in the same lease, their changes in its one group.
TEST_F(LeaseTest, TasksJoiningARunningLeaseAreServedInItAndThoseThatGiveUpLeave) {
    for (bool quitters : {false, true}) {
        SCOPED_TRACE(quitters ? "some give up" : "none gives up");
        const size_t before = in_.all->Bodies().size();
        JoiningBurst burst(*in_.state, quitters);
        burst.start();
        ASSERT_TRUE(eventually(
            [&] { return StateTestPeer::waitingHere(*in_.state) == JoiningBurst::kTasks; }));
        EXPECT_EQ(StateTestPeer::joiningHere(*in_.state), JoiningBurst::kTasks);
        burst.giveUp();
        ASSERT_TRUE(
            eventually([&] { return StateTestPeer::waitingHere(*in_.state) == burst.staying(); }));
        burst.finish();
        burst.expectServed();
        EXPECT_EQ(burst.otherThreads(), 0u) << "the holder did not run the bodies that joined";
        EXPECT_EQ(StateTestPeer::waitingHere(*in_.state), 0u);
        auto bodies = in_.all->Bodies();
        ASSERT_EQ(bodies.size(), before + 3) << "more than one lease";
        auto group = nlohmann::json::parse(bodies[before + 1]);
        EXPECT_EQ(group.size(), burst.staying()) << bodies[before + 1];
        for (size_t i = 0; i < JoiningBurst::kTasks; ++i) {
            EXPECT_EQ(group.contains("task" + std::to_string(i)), !burst.givesUp(i)) << i;
        }
        EXPECT_TRUE(bodies[before + 2].starts_with("{\"unlock\":")) << bodies[before + 2];
    }
}

// A Lock that comes after tasks have joined the running lease waits behind
// them: they run in the lease first, then it holds the lock.
TEST_F(LeaseTest, ALockThatComesAfterTasksJoinedTheLeaseWaitsBehindThem) {
    JoiningBurst burst(*in_.state, false);
    burst.start();
    ASSERT_TRUE(
        eventually([&] { return StateTestPeer::joiningHere(*in_.state) == JoiningBurst::kTasks; }));
    Waiter late(*in_.state);
    ASSERT_TRUE(eventually(
        [&] { return StateTestPeer::waitingHere(*in_.state) == JoiningBurst::kTasks + 1; }));
    burst.release();
    Context held = late.Held();
    EXPECT_EQ(burst.ran(), JoiningBurst::kTasks) << "it went ahead of tasks that came before it";
    EXPECT_FALSE(in_->Unlock(held).second);
    burst.finish();
    burst.expectServed();
    EXPECT_EQ(burst.otherThreads(), 0u);
}

// A holder that keeps the lock past its time loses it while its body still
// runs: the tasks that had joined its lease go on in the next one at once,
// without waiting for that body to end.
TEST_F(LockTest, TasksThatJoinedALeaseWhoseHolderOverranGoOnInTheNext) {
    config::Set(kTimeoutKey, "1s");
    auto in = add(member(&mono_));
    JoiningBurst burst(*in.state, false);
    burst.start();
    ASSERT_TRUE(
        eventually([&] { return StateTestPeer::joiningHere(*in.state) == JoiningBurst::kTasks; }));
    mono_ += 2'000 * kMs;
    ASSERT_TRUE(eventually([&] { return burst.ran() == burst.staying(); }, 20s));
    burst.release();
    burst.finish();
    burst.expectServed();
    EXPECT_EQ(StateTestPeer::waitingHere(*in.state), 0u);
    EXPECT_FALSE(
        log_->WithMsg("shared state lock released after its holder kept it too long").empty());
}

// A task that comes once the keeper has taken the lock from a holder kept
// past its time does not wait for that holder's body to end.
TEST_F(LockTest, ATaskThatComesAfterAnOverrunHolderLostTheLockDoesNotWaitForIt) {
    config::Set(kTimeoutKey, "1s");
    auto in = add(member(&mono_));
    std::latch firstIn{1}, go{1};
    std::thread first([&] {
        (void)in.state->Exclusive(Context::Background(), [&](const Context&) -> Err {
            firstIn.count_down();
            go.wait();
            return {};
        });
    });
    firstIn.wait();
    mono_ += 2'000 * kMs;
    ASSERT_TRUE(eventually([&] {
        return !log_->WithMsg("shared state lock released after its holder kept it too long")
                    .empty();
    }));
    std::atomic<bool> ran{false};
    Exclusively second;
    std::thread later([&] {
        second = in.state->Exclusive(Context::Background(), [&](const Context& c) -> Err {
            ran = true;
            return in.state->IsLock(c);
        });
    });
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 20s));
    go.count_down();
    first.join();
    later.join();
    EXPECT_FALSE(second.lock) << second.lock.Text();
    EXPECT_FALSE(second.result) << second.result.Text();
    EXPECT_FALSE(second.unlock) << second.unlock.Text();
}

// A window whose file holds white space inside its entries goes out with the
// group as compact as a whole encoding of it, and is written so.
TEST_F(LeaseTest, AFiledWindowGoesOutCompactWhateverItsFileHeld) {
    const std::string key = AggregatorKey(300);
    ASSERT_FALSE(in_->Write(
        Context::Background(),
        StateData{{"timers", "{\"300\":{}}\n"},
                  {key, "{\"1\":{ \"ts\": 300,\n \"contact_group_id\": 1, \"account_id\": 5,"
                        " \"alerts\": [ {\"alert_id\": \"a b\"} ] }}\n"}}));
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const AggregateMessage m1{300, 1, 5, DecodeAlerts(R"([{"alert_id":"a b"}])").value(), false};
    const AggregateMessage m2{300, 2, 5, DecodeAlerts(R"([{"alert_id":"c"}])").value(), false};
    auto e1 = in_->GetWindowEntry(held, 300, 1);
    ASSERT_TRUE(e1 && *e1) << (e1 ? "not held" : e1.error().Text());
    EXPECT_EQ((*e1)->entry, m1);
    ASSERT_FALSE(in_->SetWindowEntry(held, 300, 2, &m2));
    ASSERT_FALSE(in_->Unlock(held).second);
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const std::string whole = EncodeAggregator({{1, m1}, {2, m2}}).value();
    EXPECT_EQ(bodies[1], "{\"" + key + "\":" + whole + "}\n");
    EXPECT_EQ(readFile(in_.dir / "timer" / "300" / "aggregator"), whole + "\n");
}

// A window filed into one entry at a time under a lease reads as the whole
// value would, goes out once with the group, whole, and is read afresh once
// another writer changed it or its group did not go out.
TEST_F(LeaseTest, AWindowFiledEntryByEntryGoesOutWholeWithTheGroup) {
    auto msg = [](int32_t group, const char* id) {
        AggregateMessage m{300, group, 5, DecodeAlerts(std::string("[{\"alert_id\":\"") + id + "\"}]").value(), false};
        return m;
    };
    const std::string key = AggregatorKey(300);
    const AggregateMessage m1 = msg(1, "a"), m2 = msg(2, "b"), m3 = msg(3, "c");
    ASSERT_FALSE(in_->Write(Context::Background(),
                            StateData{{"timers", "{\"300\":{}}\n"},
                                      {key, EncodeAggregator({{1, m1}}).value() + "\n"}}));
    auto [held, err] = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    auto e2 = in_->GetWindowEntry(held, 300, 2);
    ASSERT_TRUE(e2 && *e2) << (e2 ? "not held" : e2.error().Text());
    EXPECT_EQ((*e2)->entry, std::nullopt);
    EXPECT_TRUE((*e2)->others);
    ASSERT_FALSE(in_->SetWindowEntry(held, 300, 2, &m2));
    EXPECT_EQ(get(held, key), EncodeAggregator({{1, m1}, {2, m2}}).value()) << "read whole";
    ASSERT_FALSE(in_->SetWindowEntry(held, 300, 1, nullptr));
    ASSERT_FALSE(in_->SetWindowEntry(held, 300, 3, &m3));
    e2 = in_->GetWindowEntry(held, 300, 2);
    ASSERT_TRUE(e2 && *e2);
    EXPECT_EQ((*e2)->entry, m2);
    EXPECT_TRUE((*e2)->others);
    // Only the entry of its own second goes in.
    AggregateMessage stray = m3;
    stray.TS = 301;
    EXPECT_TRUE(in_->SetWindowEntry(held, 300, 3, &stray));
    ASSERT_FALSE(in_->Unlock(held).second);
    auto bodies = in_.all->Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const std::string whole = EncodeAggregator({{2, m2}, {3, m3}}).value();
    EXPECT_EQ(bodies[1], "{\"" + key + "\":" + whole + "}\n");
    EXPECT_EQ(readFile(in_.dir / "timer" / "300" / "aggregator"), whole + "\n");

    // Another writer's window is what the next filing starts from.
    ASSERT_FALSE(in_->Write(Context::Background(),
                            StateData{{key, EncodeAggregator({{1, m1}}).value() + "\n"}}));
    std::tie(held, err) = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    e2 = in_->GetWindowEntry(held, 300, 2);
    ASSERT_TRUE(e2 && *e2);
    EXPECT_EQ((*e2)->entry, std::nullopt);
    ASSERT_FALSE(in_->SetWindowEntry(held, 300, 2, &m2));
    // A group that does not go out leaves the window as the file has it.
    in_.all->FailWith(Err::Text("connection closed"));
    EXPECT_TRUE(in_->Unlock(held).second);
    in_.all->FailWith(Err());
    ASSERT_FALSE(in_->Write(Context::Background(), U("K2")));
    std::tie(held, err) = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    e2 = in_->GetWindowEntry(held, 300, 2);
    ASSERT_TRUE(e2 && *e2);
    EXPECT_EQ((*e2)->entry, std::nullopt);
    EXPECT_TRUE((*e2)->others);
    // A window whose second the group's index leaves out holds nothing.
    set(held, "timers", "{}");
    auto e1 = in_->GetWindowEntry(held, 300, 1);
    ASSERT_TRUE(e1 && *e1);
    EXPECT_EQ((*e1)->entry, std::nullopt);
    EXPECT_FALSE((*e1)->others);
    // One that is not laid out as written here is read whole.
    ASSERT_FALSE(in_->Unlock(held).second);
    ASSERT_FALSE(in_->Write(Context::Background(),
                            StateData{{"timers", "{\"300\":{}}\n"}, {key, "{ \"1\": null}\n"}}));
    std::tie(held, err) = in_->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    e1 = in_->GetWindowEntry(held, 300, 1);
    ASSERT_TRUE(e1);
    EXPECT_FALSE(*e1);
    EXPECT_FALSE(in_->Unlock(held).second);
}

// ---- Several instances ----

// A Lock that gives up after publishing its request (here beside a lock
// file that does not decode) withdraws it: no instance keeps it.
TEST_F(LockTest, ALockThatGivesUpLeavesNoRequestAnywhere) {
    auto a = add(member());
    auto b = add(member(), [](const fs::path& dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "lock") << "{\"cut\":";
    });
    acquainted({a, b});
    auto [held, err] = a->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string holder = *request::ContextLock(held);
    auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
    auto [same, berr] = b->Lock(bctx);
    cancel();
    ASSERT_TRUE(berr);
    EXPECT_EQ(record(berr)->Msg, "unable to lock shared state");
    ASSERT_TRUE(bus_->Settle());
    for (const auto& in : {a, b}) EXPECT_EQ(keys(lockFile(in)), std::set<std::string>{holder});
    // Beside a holder that releases, the other instance gets the lock at once.
    EXPECT_FALSE(a->Unlock(held).second);
    auto [bheld, berr2] = b->Lock(Context::Background());
    ASSERT_FALSE(berr2) << berr2.Text();
    EXPECT_FALSE(b->Unlock(bheld).second);
}

// A request that reaches one instance late, after that instance has made a
// later request of its own, never gives the lock to both.
TEST_F(LockTest, ARequestThatArrivesLateNeverMakesTwoHolders) {
    auto a = add(member(nullptr, 60s));
    auto b = add(member(nullptr, 60s));
    acquainted({a, b});
    // Nothing of b reaches a for now.
    bus_->Hold(0, 1);
    auto [bheld, berr] = b->Lock(Context::Background());
    ASSERT_FALSE(berr) << berr.Text();
    Waiter w(*a.state);
    // a hears nothing later than its request from b, so it waits, well past
    // any settle time.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(w.Done());
    EXPECT_FALSE(b->IsLock(bheld));
    EXPECT_FALSE(b->Unlock(bheld).second);
    EXPECT_FALSE(w.Done());
    bus_->Release(0, 1);
    Context aheld = w.Held();
    EXPECT_FALSE(a->IsLock(aheld));
    a->Unlock(aheld);
}

// An instance that starts while another holds the lock learns of that
// request from its renewals and waits for it, even when its own request is
// stamped earlier (its clock runs behind) and never reached the holder.
TEST_F(LockTest, AJoiningInstanceWaitsForTheRequestsItFoundThere) {
    auto a = add(member());
    auto [aheld, err] = a->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    Options o = member();
    o.JoinTime = 300ms;
    o.Now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch() - 10s)
            .count();
    };
    auto b = add(o);
    bus_->Hold(0, 1);
    Waiter w(*b.state);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(w.Done());
    EXPECT_FALSE(a->IsLock(aheld));
    EXPECT_FALSE(a->Unlock(aheld).second);
    bus_->Release(0, 1);
    Context bheld = w.Held();
    EXPECT_FALSE(b->IsLock(bheld));
    b->Unlock(bheld);
}

// An initialisation erases no request that an instance keeps and brings
// back none that was released, whatever each instance had applied before
// the initialiser's lock file reached it; afterwards every instance names
// the same holder.
TEST_F(LockTest, AnInitialisationLeavesEveryInstanceNamingTheSameHolder) {
    auto a = add(member());  // the initialiser
    auto b = add(member());
    auto c = add(member());
    acquainted({a, b, c});
    auto [init, err] = a->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();

    // c's request reaches b, but a only after a sent its lock file.
    bus_->Hold(0, 2);
    auto [wctx, cancelW] = platform::WithCancel(Context::Background());
    Waiter kept(*c.state, wctx);
    ASSERT_TRUE(eventually([&] { return lockFile(b).size() == 2; }));
    // And a withdrawn request of b's: withdrawn at b and c before a's lock
    // file reaches them, which still holds it.
    bus_->Hold(0, 1);
    auto [shortCtx, cancelShort] = platform::WithCancel(Context::Background());
    Waiter withdrawn(*b.state, shortCtx);
    ASSERT_TRUE(eventually([&] { return lockFile(c).size() == 3; }));
    // a applies b's messages one by one until it has the request.
    ASSERT_TRUE(eventually([&] {
        bus_->Pass(0, 1, 1);
        return lockFile(a).size() == 2;
    }));
    cancelShort();
    EXPECT_TRUE(withdrawn.Failure());
    ASSERT_TRUE(eventually([&] { return lockFile(c).size() == 2; }));

    ASSERT_TRUE(StateTestPeer::initLock(*a.state, init));
    bus_->Release(0, 1);
    bus_->Release(0, 2);
    ASSERT_TRUE(bus_->Settle());
    EXPECT_FALSE(a->Unlock(init).second);
    Context held = kept.Held();
    ASSERT_TRUE(bus_->Settle());
    const std::string token = *request::ContextLock(held);
    for (const auto& in : {a, b, c}) {
        EXPECT_EQ(in->GetLock(Context::Background()).value_or("?"), token);
        EXPECT_EQ(lockFile(in).size(), 1u);
    }
    EXPECT_FALSE(c->Unlock(held).second);
    ASSERT_TRUE(bus_->Settle());
    for (const auto& in : {a, b, c}) EXPECT_EQ(readFile(in.dir / "lock"), "{}\n");
    cancelW();
}

// A holder keeps the lock for the timeout counted from when it became
// holder, however long it waited, and for as long as the contexts it works
// under allow; one that never releases loses it after that.
TEST_F(LockTest, AHolderKeepsTheLockForItsTimeFromWhenItBecameHolder) {
    config::Set(kTimeoutKey, "1s");
    std::atomic<int64_t>& mono = mono_;
    auto in = add(member(&mono));
    auto [first, err] = in->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    Waiter second(*in.state);
    ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in.state) == 1; }));
    mono += 900 * kMs;
    EXPECT_FALSE(in->Unlock(first).second);
    Context held = second.Held();
    // Its wait is older than the timeout now, its hold is not.
    mono += 600 * kMs;
    Waiter third(*in.state);
    ASSERT_TRUE(eventually([&] { return StateTestPeer::waitingHere(*in.state) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(third.Done());
    EXPECT_FALSE(in->IsLock(held));
    // Work under a context of five more seconds keeps it that long.
    {
        auto [wctx, cancel] = platform::WithTimeout(held, 5s);
        EXPECT_FALSE(in->IsLock(wctx));
        cancel();
    }
    mono += 4 * 1000 * kMs;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(third.Done());
    // Past both, the holder that never released loses it.
    mono += 2 * 1000 * kMs;
    Context last = third.Held();
    EXPECT_FALSE(
        log_->WithMsg("shared state lock released after its holder kept it too long").empty());
    Err lost = in->IsLock(held);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(errors::ErrorHas(lost, "shared state is locked ("));
    in->Unlock(last);
}

// An instance killed while it holds the lock, with a request of its own
// waiting, stalls the others for the silence time only, not for the
// timeout.
TEST_F(LockTest, AKilledInstanceStallsTheOthersForTheSilenceOnly) {
    config::Set(kTimeoutKey, "10m");
    std::atomic<int64_t>& mono = mono_;
    auto a = add(member(&mono));
    auto b = add(member(&mono));
    auto c = add(member(&mono));
    acquainted({a, b, c}, &mono);
    auto [cheld, err] = c->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    Waiter cwaits(*c.state);
    Waiter awaits(*a.state);
    Waiter bwaits(*b.state);
    // c's waiter waits behind its holder, within c: one request of each.
    ASSERT_TRUE(eventually([&] {
        return lockFile(a).size() == 3 && lockFile(b).size() == 3 &&
               StateTestPeer::waitingHere(*c.state) == 1;
    }));
    bus_->Kill(2);
    // The clock moves in steps shorter than the keep-alive, so that the
    // live instances hear each other all along.
    auto advance = [&](int64_t by) {
        for (int64_t t = 0; t < by; t += 20 * kMs) {
            mono += 20 * kMs;
            std::this_thread::sleep_for(5ms);
        }
    };
    advance(2000 * kMs);
    EXPECT_FALSE(awaits.Done());
    EXPECT_FALSE(bwaits.Done());
    advance(1000 * kMs);
    // Both go on, one after the other, well within the timeout.
    ASSERT_TRUE(eventually([&] { return awaits.Done() || bwaits.Done(); }, 30s));
    const bool aFirst = awaits.Done();
    Waiter& first = aFirst ? awaits : bwaits;
    Waiter& next = aFirst ? bwaits : awaits;
    Context got = first.Held();
    EXPECT_FALSE(next.Done());
    EXPECT_FALSE((aFirst ? a : b)->Unlock(got).second);
    Context then = next.Held();
    EXPECT_FALSE((aFirst ? b : a)->Unlock(then).second);
}

// Close stops new requests and says farewell: the others wait for the
// closed instance no longer.
TEST_F(LockTest, ACloseSaysFarewellAndRefusesNewRequests) {
    config::Set(kTimeoutKey, "10m");
    std::atomic<int64_t>& mono = mono_;
    auto a = add(member(&mono));
    auto b = add(member(&mono));
    acquainted({a, b}, &mono);
    b->Close();
    Err refused = b->Lock(Context::Background()).second;
    ASSERT_TRUE(refused);
    EXPECT_EQ(record(refused)->Msg, "unable to lock shared state");
    EXPECT_TRUE(errors::WantsRequeue(refused));
    ASSERT_TRUE(eventually([&] { return StateTestPeer::peers(*a.state).empty(); }));
    // b's messages no longer reach a: a decides alone, at once.
    bus_->Kill(1);
    auto [held, err] = a->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    a->Unlock(held);
}

// A task that still holds the lock when its instance closes keeps the
// farewell back; once it is done, Farewell says it at once rather than
// leaving it to the keeper, whose next round may find "all" closed.
TEST_F(LockTest, FarewellAfterTheLastHolderIsSaidAtOnceAndOnce) {
    Options o = member();
    o.KeepAlive = std::chrono::hours(1);  // the keeper stays out of it
    auto in = add(o);
    auto [held, err] = in->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string farewell = "{\"unlock\":{}}\n";
    in->Close();
    in->Farewell();
    ASSERT_FALSE(in.all->Bodies().empty());
    EXPECT_NE(in.all->Bodies().back(), farewell) << "said while a task held the lock";
    ASSERT_FALSE(in->Unlock(held).second);
    const size_t released = in.all->Bodies().size();
    EXPECT_NE(in.all->Bodies().back(), farewell);
    in->Farewell();
    ASSERT_EQ(in.all->Bodies().size(), released + 1);
    EXPECT_EQ(in.all->Bodies().back(), farewell);
    in->Farewell();
    in->Close();
    EXPECT_EQ(in.all->Bodies().size(), released + 1);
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

    // Closes the cluster when it leaves scope. A test whose observer uses
    // its own locals makes it after them: the instances keep publishing
    // (renewals, heartbeats) until they are closed, and no delivery may
    // reach the observer once those locals are gone.
    auto closingFirst() {
        struct guard {
            std::unique_ptr<statetest::Cluster>& cluster;
            ~guard() { cluster.reset(); }
        };
        return guard{cluster_};
    }

    // Waits (bounded) until pred holds for every instance's directory.
    bool everywhere(const std::function<bool(const fs::path&)>& pred) {
        return eventually([&] {
            for (size_t k = 0; k < cluster_->size(); ++k) {
                if (!pred(dir(k))) return false;
            }
            return true;
        });
    }

    std::string name_;
    std::shared_ptr<CaptureLog> log_;
    std::unique_ptr<statetest::Cluster> cluster_;
    statetest::Observer observer_;
};

TEST_F(StateLockIntegration, MutualExclusionAcrossInstances) {
    constexpr size_t kInstances = 3, kTasks = 4, kRounds = 10;
    ASSERT_NO_FATAL_FAILURE(start(kInstances));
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
    EXPECT_TRUE(everywhere([&](const fs::path& d) {
        return platform::TrimSpace(readFile(d / "counter")) == want;
    })) << readFile(dir(0) / "counter");
    size_t n = statetest::Overlaps(sections);
    std::cout << "overlapping critical sections: " << n << " of " << sections.size() << "\n";
    EXPECT_EQ(n, 0u);
}

// A burst of tasks on one instance: every task gets the lock alone, and the
// instance has one request out at a time, which serves many tasks.
TEST_F(StateLockIntegration, ABurstIsServedByOneRequestAtATime) {
    constexpr size_t kTasks = 200;
    std::mutex mu;
    std::set<std::string> outstanding;
    size_t most = 0, requests = 0;
    auto closing = closingFirst();
    observer_ = [&](size_t, const std::string& body) {
        auto d = DecodeMessage(body);
        if (!d) return;
        std::lock_guard lk(mu);
        if (const std::string* raw = d->Raw("lock")) {
            for (const auto& [k, l] : DecodeLocks(*raw).value_or(Locks{})) {
                requests += outstanding.insert(k).second;
            }
        }
        if (const std::string* raw = d->Raw("unlock")) {
            for (const auto& [k, l] : DecodeLocks(*raw).value_or(Locks{})) outstanding.erase(k);
        }
        most = std::max(most, outstanding.size());
    };
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::vector<statetest::Section> sections;
    std::atomic<int> failures{0};
    std::vector<std::thread> tasks;
    // They all ask at once, as the handlers of a burst do (threads that
    // start one by one would each find the lease over).
    std::latch ready(kTasks);
    for (size_t t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&] {
            ready.arrive_and_wait();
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
    EXPECT_EQ(most, 1u);
    std::cout << "requests published for " << kTasks << " tasks: " << requests << "\n";
    EXPECT_LT(requests, kTasks / 2);
}

// A holder that never releases keeps the lock for the timeout counted from
// when it became holder; then the others get it, and its token no longer
// passes.
TEST_F(StateLockIntegration, AHolderThatNeverUnlocksLosesTheLockAfterTheTimeout) {
    config::Set(kTimeoutKey, "1500ms");
    ASSERT_NO_FATAL_FAILURE(start(2));
    auto [held, err] = (*cluster_)[0].state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const auto heldSince = std::chrono::steady_clock::now();
    auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
    auto [ctx, werr] = (*cluster_)[1].state->Lock(bctx);
    const auto gotAfter = std::chrono::steady_clock::now() - heldSince;
    cancel();
    ASSERT_FALSE(werr) << werr.Text();
    EXPECT_GE(gotAfter, 1500ms);
    Err e = (*cluster_)[0].state->IsLock(held);
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::ErrorHas(e, "shared state is locked ("));
    (*cluster_)[1].state->Unlock(ctx);
}

TEST_F(StateLockIntegration, AWaiterWhoseContextEndsWithdrawsEverywhere) {
    ASSERT_NO_FATAL_FAILURE(start(3, [](size_t i) {
        Options o;
        if (i == 2) o.NewKey = [] { return Result<std::string>("waiter-key"); };
        return o;
    }));
    auto [held, err] = (*cluster_)[0].state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    const std::string holder = *request::ContextLock(held);
    auto [wctx, cancel] = platform::WithCancel(Context::Background());
    std::thread stopper([&, c = cancel] {
        everywhere([](const fs::path& d) {
            return readFile(d / "lock").find("waiter-key") != std::string::npos;
        });
        c();
    });
    auto [same, e] = (*cluster_)[2].state->Lock(wctx);
    stopper.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(record(e)->Msg, "unable to lock shared state");
    EXPECT_TRUE(everywhere([&](const fs::path& d) {
        std::string f = readFile(d / "lock");
        return f.find("waiter-key") == std::string::npos && f.find(holder) != std::string::npos;
    }));
    auto [u, uerr] = (*cluster_)[0].state->Unlock(held);
    EXPECT_FALSE(uerr) << uerr.Text();
}

// A restarted instance's former requests are in its lock file at start,
// and in the others'; nobody renews them, so they are dropped within the
// silence time, far below the timeout, and nobody waits for them longer.
TEST_F(StateLockIntegration, RequestsOfAFormerRunAreDroppedWithinTheSilence) {
    config::Set(kTimeoutKey, "10m");
    ASSERT_NO_FATAL_FAILURE(start(2));
    const int64_t t = (*cluster_)[0].state->Now();
    StateData stale{{"lock", lockText("former-run", t - 1)}};
    auto msg = NewStateMessage(stale);
    ASSERT_TRUE(msg);
    ASSERT_FALSE((*cluster_)[0].all->Pub(Context::Background(), *msg));
    ASSERT_TRUE(everywhere([](const fs::path& d) {
        return readFile(d / "lock").find("former-run") != std::string::npos;
    }));
    auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
    auto [held, err] = (*cluster_)[1].state->Lock(bctx);
    cancel();
    ASSERT_FALSE(err) << err.Text();
    (*cluster_)[1].state->Unlock(held);
    EXPECT_TRUE(everywhere([](const fs::path& d) {
        return readFile(d / "lock").find("former-run") == std::string::npos;
    }));
}

// Two publishers interleave lock, write and unlock messages; every instance
// applies each publisher's messages in their order, so no release comes
// before its request and the last value of each key wins everywhere.
TEST_F(StateLockIntegration, MessagesAreAppliedInArrivalOrder) {
    std::mutex mu;
    std::vector<std::vector<std::string>> applied(3);
    auto closing = closingFirst();
    observer_ = [&](size_t i, const std::string& body) {
        std::lock_guard lk(mu);
        applied[i].push_back(body);
    };
    ASSERT_NO_FATAL_FAILURE(start(3));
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
    // Every message of both publishers seen by every instance (beside the
    // instances' own renewals), and the last of them applied: the observer
    // sees a body just before it is applied.
    std::set<std::string> all(sent[0].begin(), sent[0].end());
    all.insert(sent[1].begin(), sent[1].end());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < applied.size(); ++i) {
            size_t n = 0;
            for (const auto& b : applied[i]) n += all.contains(b);
            if (n < all.size()) return false;
            for (int p = 0; p < 2; ++p) {
                if (readFile(dir(i) / ("value" + std::to_string(p))) != std::to_string(kRounds - 1))
                    return false;
            }
            if (readFile(dir(i) / "lock") != "{}\n") return false;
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
