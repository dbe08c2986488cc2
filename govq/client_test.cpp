/*
 * Exercises the vq client from the outside, first alone or against a port where nothing answers,
 * then against a fake broker. Hook calls arrive in the client's threads and are collected by a
 * Recorder, whose mutex and condition variable let the test thread wait for a state instead of
 * sleeping. What reached the other side is read from the broker's State, so many tests compare
 * both views of one event. The fixture starts a broker, start() gives the client its hooks and
 * credentials before Connect launches the threads, and teardown ends the client before the broker.
 * Pauses replaces the redial waits, so the back-off can be checked by its exact values.
 */
#include "govq/client.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "testing/vqbroker/broker.h"

namespace tarnvale::govq {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using vqbroker::AuthMode;
using vqbroker::Broker;
using vqbroker::State;

// An upper bound, not a delay: the waits return as soon as their condition holds, so only a
// failing test spends the whole time.
constexpr auto kWait = 20s;

// Records every hook call. In AuthHook it queues the bind set by BindOnAuth,
// as the service's owner does.
class Recorder final : public Hooks {
public:
    void AuthHook(Client& c, const Err& err) override {
        std::optional<BindReq> bind;
        // The bind is copied out under the lock so that it can be used after the lock is released.
        change([&] {
            auths.push_back(err.Text());
            bind = bindOnAuth;
        });
        // Has to stay outside change(): a refused Bind is reported through ErrorLogHook in the
        // calling thread, which locks mu again and would deadlock on this non-recursive mutex.
        if (!err && bind) c.Bind(*bind);
    }
    void BindHook(Client&, const BindReq& r) override { change([&] { binds.push_back(r); }); }
    void DisconnectHook(Client&) override { change([&] { ++disconnects; }); }
    void ErrorLogHook(Client&, const std::string& text) override {
        change([&] { errors.push_back(text); });
    }
    bool MessageHook(Client&, Message& m) override {
        // Read once, so that the recorded list and the returned answer agree even if the test
        // flips the flag in between.
        bool take = consume;
        change([&] {
            if (take) messages.push_back(m);
        });
        return take;
    }
    void StatusHook(Client&, const std::map<std::string, uint32_t>& s) override {
        change([&] { statuses.push_back(s); });
    }
    void UnbindHook(Client&, const UnbindReq& r) override { change([&] { unbinds.push_back(r); }); }

    // Evaluates pred with mu held, so pred reads the fields directly and must not call Locked or
    // Wait. The result is false when the timeout passes with pred still false.
    bool Wait(const std::function<bool()>& pred, std::chrono::nanoseconds timeout = kWait) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, pred);
    }
    // Takes no lock itself. Callers hold mu already by calling it inside a Wait predicate or a
    // Locked function.
    bool HasError(const std::string& text) {
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
    // Runs f under mu and returns its result by value, so a text taken from errors stays valid
    // after the lock is gone. An ASSERT inside f leaves only f, not the test.
    template <class F>
    auto Locked(F f) {
        std::lock_guard lk(mu);
        return f();
    }

    // Guards the recorded fields and bindOnAuth; consume is atomic instead, so a test can change
    // it without the lock while the data thread runs.
    std::mutex mu;
    std::condition_variable cv;
    // Empty means that a successful authentication queues no bind.
    std::optional<BindReq> bindOnAuth;
    std::atomic<bool> consume{true};
    // One entry for each AuthHook call; an empty text stands for success.
    std::vector<std::string> auths;
    std::vector<std::string> errors;
    std::vector<BindReq> binds;
    std::vector<UnbindReq> unbinds;
    std::vector<Message> messages;
    std::vector<std::map<std::string, uint32_t>> statuses;
    int disconnects = 0;

private:
    // Applies f under the lock and notifies after releasing it, so a woken waiter does not run
    // straight into a mutex that is still held.
    template <class F>
    void change(F f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
};

// Takes the client's redial pauses in place of waiting them out. Past the
// first `limit` it waits a little, so that the redials do not spin.
class Pauses {
public:
    explicit Pauses(size_t limit) : limit_(limit) {}
    Options With(std::chrono::milliseconds jitter) {
        return Options{.Jitter = jitter, .Sleep = [this](Duration d) { take(d); }};
    }
    // n must not exceed limit_: the list stops growing there, so a larger n would run into the
    // timeout.
    bool Wait(size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kWait, [&] { return taken_.size() >= n; });
    }
    std::vector<Duration> Taken() {
        std::lock_guard lk(mu_);
        return taken_;
    }

private:
    // Returns at once while there is room in the list, which lets a back-off of many seconds pass
    // in moments. The later sleep happens outside the lock, so Wait and Taken are not held up by
    // it.
    void take(Duration d) {
        {
            std::lock_guard lk(mu_);
            if (taken_.size() < limit_) {
                taken_.push_back(d);
                cv_.notify_all();
                return;
            }
        }
        std::this_thread::sleep_for(5ms);
    }

    const size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Duration> taken_;
};

// The first pauses of the redial back-off: 17 ms, then a sixteenth more each
// time (in whole nanoseconds).
const std::vector<Duration> kFirstBackoffs = {17ms, 18062500ns, 19191406ns, 20390868ns};
// Where the back-off stops growing, after 68 pauses.
constexpr Duration kBackoffTop = 1049099261ns;
// The pause at index 67 is the last one under a second, about 987 ms. One more sixteenth gives
// kBackoffTop, about 1049 ms, and that value then repeats.
constexpr size_t kPausesToTop = 68;

// Gives each test its own broker and recorder, while the client is made by start(), so that a test
// can set the broker's behaviour before the first connection.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = Broker::Start();
        ASSERT_TRUE(b.has_value()) << b.error().Text();
        broker = std::move(*b);
    }
    // The client goes first: its destructor joins the threads that still call into rec and talk to
    // the broker. Closing the broker earlier would add connection errors to the record.
    void TearDown() override {
        client.reset();
        broker->Close();
    }

    // Settings, hooks and credentials come before Connect, because Connect starts the threads that
    // use them. The sender gives the user "tarnvale", an empty queue name and the type "mem".
    // Without jitter the redial pauses are the bare back-off, and the heartbeat also sets the dead
    // limit, so 200 ms means dead after 600 ms.
    Client& start(Duration heartbeat = 1s, Options opts = {.Jitter = 0ms}) {
        client = NewClient(std::move(opts));
        client->SetNonBlocking(true);
        client->SetHooks(&rec);
        client->SetHeartBeat(heartbeat);
        EXPECT_FALSE(client->Creds("127.0.0.1", broker->Port(), "tarnvale//mem", "secret"));
        EXPECT_FALSE(client->Connect());
        return *client;
    }
    bool waitBroker(const std::function<bool(const State&)>& pred) {
        return broker->Wait(pred, kWait);
    }
    // An accepted data connection implies that authentication has succeeded, since the client does
    // not open one before that.
    void waitReady() {
        ASSERT_TRUE(waitBroker([](const State& s) { return s.dataConns >= 1; }));
    }

    std::unique_ptr<Broker> broker;
    // Declared before client: members are destroyed in reverse order, so the hooks outlive the
    // client's threads even without TearDown.
    Recorder rec;
    std::unique_ptr<Client> client;
};

// --- without a broker ---

TEST(ClientTest, CredsSplitsTheSender) {
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name is terminated even if it was
    // cut.
    gethostname(host, sizeof host - 1);
    // Keeps the part before the first dot; without a dot find gives npos and substr keeps the
    // whole name.
    std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    struct Case {
        std::string sender, user, queue, type;
    };
    // Only the first two slashes split, so "u/q/type/extra" has the type "type/extra". A missing
    // or empty type becomes "mem", while an empty queue between two slashes stays empty.
    const std::vector<Case> cases = {
        {"tarnvale//mem:drop,private,backlog=4096", "tarnvale", "", "mem:drop,private,backlog=4096"},
        {"u/q", "u", "q", "mem"},
        {"u/q/", "u", "q", "mem"},
        {"u/q/type/extra", "u", "q", "type/extra"},
        {"/q/t", "", "q", "t"},
    };
    for (const auto& c : cases) {
        auto cl = NewClient();
        ASSERT_FALSE(cl->Creds("h", 1, c.sender, "")) << c.sender;
        EXPECT_EQ(cl->User(), c.user) << c.sender;
        EXPECT_EQ(cl->Queue(), c.queue) << c.sender;
        EXPECT_EQ(cl->QueueType(), c.type) << c.sender;
    }

    auto cl = NewClient();
    ASSERT_FALSE(cl->Creds("h", 1, "alone", ""));
    EXPECT_EQ(cl->User(), "alone");
    EXPECT_EQ(cl->QueueType(), "mem");
    // Without any slash the client makes up a queue name from the short host name, the process id
    // and eight lowercase hex digits.
    std::string prefix = "q-" + shortHost + "-" + std::to_string(getpid()) + "-";
    ASSERT_TRUE(cl->Queue().starts_with(prefix)) << cl->Queue();
    std::string tail = cl->Queue().substr(prefix.size());
    EXPECT_EQ(tail.size(), 8u) << cl->Queue();
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << cl->Queue();
    EXPECT_EQ(cl->Creds("h", 1, "other", "").Text(), "Creds already called");
}

TEST(ClientTest, ConnectRefusals) {
    // Declared before the clients, so it is destroyed after them and their threads never call a
    // dead hook object.
    Recorder rec;
    auto cl = NewClient();
    cl->SetHooks(&rec);
    EXPECT_EQ(cl->Connect().Text(), "Creds must be called before Connect");
    // A sender with an empty user part passes Creds and is refused here.
    ASSERT_FALSE(cl->Creds("127.0.0.1", 1, "/q/mem", ""));
    EXPECT_EQ(cl->Connect().Text(), "Creds must be called before Connect");
    EXPECT_EQ(cl->Error(), "Creds must be called before Connect");
    // Each refusal is returned, kept as the latest error and passed to the hook, hence two equal
    // entries for the two calls.
    EXPECT_EQ(rec.errors, std::vector<std::string>(2, "Creds must be called before Connect"));

    // A new client is needed because Creds has already succeeded on the first one and cannot be
    // called there again.
    auto c2 = NewClient(Options{.Jitter = 0ms});
    c2->SetHooks(&rec);
    ASSERT_FALSE(c2->Creds("127.0.0.1", 1, "u", ""));
    EXPECT_FALSE(c2->Connect()) << "an unreachable broker does not fail Connect";
    EXPECT_EQ(c2->Connect().Text(), "Already connected");
}

TEST(ClientTest, HeartBeatIntervalIsCappedAtOneSecond) {
    auto cl = NewClient();
    EXPECT_EQ(cl->HeartBeatInterval(), 1s);
    cl->SetHeartBeat(5s);
    EXPECT_EQ(cl->HeartBeatInterval(), 1s);
    // The dead limit follows the capped interval: 5 s becomes 1 s and gives 3 s, not 15 s.
    EXPECT_EQ(cl->HeartBeatMaxAge(), 3s);
    cl->SetHeartBeat(200ms);
    EXPECT_EQ(cl->HeartBeatInterval(), 200ms);
    EXPECT_EQ(cl->HeartBeatMaxAge(), 600ms);
}

TEST(ClientTest, NonBlockingPublishRefusesBeyondTheLimit) {
    auto cl = NewClient();
    cl->SetNonBlocking(true);
    // No connection exists, so nothing drains the queue and exactly kQueueMax messages fit. The
    // refused one leaves the count unchanged.
    for (size_t i = 0; i < kQueueMax; ++i) ASSERT_TRUE(cl->Publish(NewMessage("e", "r", "x")));
    EXPECT_FALSE(cl->Publish(NewMessage("e", "r", "x")));
    EXPECT_EQ(cl->Pending(), kQueueMax);
}

TEST(ClientTest, FullCommandQueueNeverWaits) {
    Recorder rec;
    auto cl = NewClient();
    cl->SetHooks(&rec);
    EXPECT_FALSE(cl->Bind(BindReq{})) << "nothing is queued before Creds";
    ASSERT_FALSE(cl->Creds("127.0.0.1", 1, "u", ""));
    // Fills the queue with 1000 heartbeat requests. The 1000 binds below then replace them one by
    // one, after which no heartbeat request is left to make room and the unbind is refused.
    for (size_t i = 0; i < kCmdQueueMax; ++i) cl->HeartBeat();
    // A bind displaces a waiting heartbeat request; another heartbeat request
    // is not needed.
    cl->HeartBeat();
    for (size_t i = 0; i < kCmdQueueMax; ++i) {
        ASSERT_TRUE(cl->Bind(BindReq{vq_rk("x"), VQ_BIND_TRANS, "p", 0})) << i;
    }
    // Also shows that the surplus heartbeat request was dropped without a report. Reading errors
    // without the lock is fine here, as Connect was never called and the hook runs in this thread.
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_FALSE(cl->Unbind(UnbindReq{vq_rk("x"), 3, 0}));
    EXPECT_THAT(rec.errors, ElementsAre("client command queue full: unbind request for route 3 dropped"));
}

TEST(ClientTest, UnreachableBrokerRedialsWithAGrowingBackoff) {
    auto run = [](std::chrono::milliseconds jitter) {
        // Ten pauses more than the growth needs, so that the constant top is seen repeatedly.
        Pauses pauses(kPausesToTop + 10);
        Recorder rec;
        auto cl = NewClient(pauses.With(jitter));
        cl->SetHooks(&rec);
        EXPECT_FALSE(cl->Creds("127.0.0.1", 1, "u", ""));
        EXPECT_FALSE(cl->Connect());
        EXPECT_TRUE(pauses.Wait(kPausesToTop + 10));
        cl.reset();
        return pauses.Taken();
    };
    std::vector<Duration> plain = run(0ms);
    ASSERT_EQ(plain.size(), kPausesToTop + 10);
    EXPECT_EQ(std::vector<Duration>(plain.begin(), plain.begin() + 4), kFirstBackoffs);
    // Indices 0 to 67 must grow strictly and end below a second; indices 68 to 77 must all equal
    // the top.
    for (size_t i = 1; i < kPausesToTop; ++i) ASSERT_GT(plain[i], plain[i - 1]) << i;
    EXPECT_LT(plain[kPausesToTop - 1], 1s);
    for (size_t i = kPausesToTop; i < plain.size(); ++i) ASSERT_EQ(plain[i], kBackoffTop) << i;

    // The jitter adds whole milliseconds, between -9 and +10 for a span of 10.
    std::vector<Duration> jittered = run(10ms);
    ASSERT_EQ(jittered.size(), plain.size());
    std::set<Duration> offsets;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Subtracting the plain run isolates the jitter. This works only because the jitter is not
        // carried into the next back-off step; otherwise the offsets would add up and leave the
        // range.
        Duration off = jittered[i] - plain[i];
        EXPECT_EQ(off % 1ms, Duration::zero()) << i;
        EXPECT_GE(off, -9ms) << i;
        EXPECT_LE(off, 10ms) << i;
        offsets.insert(off);
    }
    EXPECT_GT(offsets.size(), 1u) << "the jitter varies";
}

// --- against the fake broker ---

TEST_F(BrokerTest, AuthenticatesBindsAndPublishes) {
    // The broker hands out this route in its bind reply, and the unbind below names the same one.
    broker->SetNextRoute(9);
    rec.bindOnAuth = BindReq{vq_rk("logging"), VQ_BIND_TRANS, "prefix:", 0};
    Client& c = start(200ms);
    waitReady();
    ASSERT_TRUE(rec.Wait([&] { return rec.binds.size() == 1; }));
    EXPECT_EQ(rec.binds[0].OutRouteId, 9u);
    EXPECT_EQ(rec.binds[0].Exchange.View(), "logging");
    EXPECT_EQ(rec.auths, std::vector<std::string>{""});

    ASSERT_TRUE(c.Publish(NewMessage("logging", "logs.tarnvale.1", "one")));
    ASSERT_TRUE(c.Publish(NewMessage("logging", "logs.tarnvale.2", "")));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == 2; }));
    ASSERT_TRUE(c.Unbind(UnbindReq{vq_rk("logging"), 9, 0}));
    ASSERT_TRUE(c.Status());
    ASSERT_TRUE(rec.Wait([&] { return rec.unbinds.size() == 1 && rec.statuses.size() == 1; }));
    EXPECT_EQ(rec.unbinds[0].OutSuccess, 1u);

    State s = broker->Snapshot();
    ASSERT_EQ(s.auths.size(), 1u);
    EXPECT_EQ(s.auths[0].command, vq_PROTO_AUTH_CMD);
    EXPECT_EQ(s.auths[0].user, "tarnvale");
    // The queue name and the type travel in one field with a zero byte between them. The name is
    // empty here, so the field starts with that byte, and the explicit length 4 keeps it in the
    // string.
    EXPECT_EQ(s.auths[0].queue, std::string("\0mem", 4));
    EXPECT_EQ(s.auths[0].pass, "secret");
    // The bind precedes the heartbeat request because AuthHook queues it before the client queues
    // its own request. The 200 is the interval in milliseconds.
    EXPECT_THAT(s.commands, ElementsAre("bind logging", "hbreq 200", "unbind 9", "status"));
    ASSERT_EQ(s.binds.size(), 1u);
    EXPECT_EQ(s.binds[0].flags, VQ_BIND_TRANS);
    EXPECT_EQ(s.binds[0].program, "prefix:");
    EXPECT_EQ(s.messages[0].exchange, "logging");
    EXPECT_EQ(s.messages[0].route, "logs.tarnvale.1");
    EXPECT_EQ(s.messages[0].payload, "one");
    EXPECT_EQ(s.messages[1].payload, "");
    EXPECT_FALSE(s.messages[0].peer);
    EXPECT_EQ(s.commandConns, 1u);
    EXPECT_EQ(s.dataRejected, 0u);
    EXPECT_TRUE(rec.Locked([&] { return rec.errors.empty(); }));
}

TEST_F(BrokerTest, RefusedAuthenticationQueuesHeartbeatRequestsUntilAccepted) {
    broker->SetAuth(AuthMode::Refuse);
    rec.bindOnAuth = BindReq{vq_rk("logging"), VQ_BIND_TRANS, "prefix:", 0};
    start(200ms);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.auths.size() >= 3; }));
    broker->SetAuth(AuthMode::Accept);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.Count("bind") == 1; }));
    // Every authentication exchange queues one heartbeat request, refused or not, so the counts
    // meet once the queue has been written.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.Count("hbreq") == s.auths.size(); }));

    State s = broker->Snapshot();
    size_t refused = s.auths.size() - 1;
    // With three refusals the accepted connection first writes three leftover heartbeat requests,
    // then the bind from the successful AuthHook, then its own heartbeat request.
    std::vector<std::string> want(refused, "hbreq 200");
    want.push_back("bind logging");
    want.push_back("hbreq 200");
    EXPECT_EQ(s.commands, want);
    rec.Locked([&] {
        ASSERT_EQ(rec.auths.size(), s.auths.size());
        for (size_t i = 0; i < refused; ++i) EXPECT_EQ(rec.auths[i], "auth:proto_error");
        EXPECT_EQ(rec.auths.back(), "");
        EXPECT_GE(rec.disconnects, static_cast<int>(refused));
        EXPECT_THAT(rec.errors, Contains("auth:proto_error"));
    });
}

TEST_F(BrokerTest, AuthenticationReplyFailures) {
    struct Case {
        std::string name;
        std::function<void(Broker&)> setup;
        std::vector<std::string> errors;  // the first reports, in order
    };
    // The last two header bytes, 0x0080, announce 128 bytes, one over the limit. The key follows
    // in full, so the refusal comes from the length and not from a short read. The explicit 4
    // keeps the zero bytes.
    std::string key128 = std::string("\xAA\x00\x00\x80", 4) + std::string(128, 'k');
    const std::vector<Case> cases = {
        {"unknown reply code", [](Broker& b) { b.SetAuthReply(std::string("\x12\x34", 2)); },
         {"server auth response 0x1234 unknown", "auth:proto"}},
        {"key of 128 bytes", [&](Broker& b) { b.SetAuthReply(key128); },
         {"auth:key:key length 128 exceeds 127"}},
        {"reply cut short", [](Broker& b) { b.SetAuthReply(std::string("\xAA", 1)); },
         {"auth:response:EOF"}},
        // The broker answers nothing: the wait for the reply is bounded.
        {"no reply", [](Broker& b) { b.SetAuth(AuthMode::Withhold); },
         {"auth:response:i/o timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous client before the lists are cleared, so none of its late reports can
        // land in this case.
        client.reset();
        rec.Locked([&] {
            rec.errors.clear();
            rec.auths.clear();
        });
        c.setup(*broker);
        start(200ms);
        ASSERT_TRUE(rec.Wait([&] { return rec.errors.size() >= c.errors.size(); }));
        rec.Locked([&] {
            // The client goes on redialling and failing, so the list may already be longer; only
            // its beginning is fixed.
            std::vector<std::string> first(rec.errors.begin(),
                                           rec.errors.begin() + static_cast<long>(c.errors.size()));
            EXPECT_EQ(first, c.errors);
            // The hook gets the last of the expected texts. For the unknown code the detail is
            // logged first, and "auth:proto" is the result of the exchange.
            EXPECT_EQ(rec.auths.at(0), c.errors.back());
        });
        EXPECT_EQ(broker->Snapshot().dataConns, 0u);
    }
}

TEST_F(BrokerTest, StopDuringAuthenticationReportsNothing) {
    broker->SetAuth(AuthMode::Withhold);
    start(1s);
    // The broker has the credentials but sends no reply, so the client is now in the middle of the
    // exchange.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.auths.size() == 1; }));
    client.reset();
    // The exchange that the stop cut short is no failure of the broker.
    rec.Locked([&] {
        EXPECT_THAT(rec.auths, ::testing::IsEmpty());
        EXPECT_THAT(rec.errors, ::testing::IsEmpty());
    });
}

TEST_F(BrokerTest, MissingHeartbeatEndsTheConnectionAndRedials) {
    broker->SetHeartbeats(50ms);
    // The dead limit is 900 ms, far above the broker's 50 ms, so a late heartbeat or two does not
    // end the connection.
    start(300ms);
    waitReady();
    // Once the broker's heartbeats flow, the client answers each tick.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.Count("hb") >= 3; }));
    EXPECT_FALSE(rec.Locked([&] { return rec.HasError("dead: missing heartbeat"); }));
    broker->SetHeartbeats(0ms);
    ASSERT_TRUE(rec.Wait([&] { return rec.HasError("dead: missing heartbeat"); }));
    // The cause comes first, before the failed reads of the connections that
    // it closes.
    EXPECT_EQ(rec.Locked([&] { return rec.errors.front(); }), "dead: missing heartbeat");
    ASSERT_TRUE(waitBroker([](const State& s) { return s.commandConns >= 2; }));
    EXPECT_GE(rec.Locked([&] { return rec.disconnects; }), 1);

    // Once the broker has sent heartbeats, every later connection keeps the
    // dead check, also without a broker heartbeat on it.
    auto deaths = [&] {
        return std::count(rec.errors.begin(), rec.errors.end(), "dead: missing heartbeat");
    };
    ASSERT_TRUE(rec.Wait([&] { return deaths() >= 2; }));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.commandConns >= 3; }));
}

TEST_F(BrokerTest, DataConnectionLostAloneIsRedialledAndNothingQueuedIsLost) {
    Client& c = start(200ms);
    waitReady();
    auto publish = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(c.Publish(NewMessage("logging", "r", std::to_string(i))));
        }
    };
    publish(0, 100);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == 100; }));
    broker->DropData();
    // Publishing resumes only after the client has noticed the loss; a message written to the
    // dying connection could vanish with it.
    ASSERT_TRUE(rec.Wait([&] { return rec.HasError("EOF"); }));
    publish(100, 200);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == 200; }));

    State s = broker->Snapshot();
    // The payloads are numbered, so equality at each index rules out loss, duplicates and
    // reordering across the redial.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(s.messages[i].payload, std::to_string(i));
    EXPECT_EQ(s.dataConns, 2u);
    EXPECT_EQ(s.commandConns, 1u) << "the command connection stayed up";
}

TEST_F(BrokerTest, DataRedialsWhileTheCommandConnectionStaysUpArePaced) {
    Pauses pauses(20);
    broker->SetAcceptData(false);
    Client& c = start(200ms, pauses.With(0ms));
    ASSERT_TRUE(pauses.Wait(20));
    std::vector<Duration> taken = pauses.Taken();
    // The command connection is up all the while, so these pauses belong to the data connection
    // alone, and they grow by the same steps as those of the command connection.
    EXPECT_EQ(std::vector<Duration>(taken.begin(), taken.begin() + 4), kFirstBackoffs);
    State s = broker->Snapshot();
    EXPECT_EQ(s.commandConns, 1u);
    EXPECT_GE(s.dataRejected, 20u);

    // A message sent on a refused connection is lost with it, so publish
    // once one is accepted.
    broker->SetAcceptData(true);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.dataConns == 1; }));
    ASSERT_TRUE(c.Publish(NewMessage("logging", "r", "through")));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == 1; }));
    EXPECT_EQ(broker->Snapshot().commandConns, 1u);
}

TEST_F(BrokerTest, FullQueueRefusesAndKeepsWhatWaits) {
    // Messages travel on the data connection, which needs a successful authentication, so a
    // refusing broker keeps all of them in the queue.
    broker->SetAuth(AuthMode::Refuse);
    Client& c = start(200ms);
    for (size_t i = 0; i < kQueueMax; ++i) {
        ASSERT_TRUE(c.Publish(NewMessage("logging", "r", std::to_string(i))));
    }
    EXPECT_FALSE(c.Publish(NewMessage("logging", "r", "refused")));
    broker->SetAuth(AuthMode::Accept);
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == kQueueMax; }));
    EXPECT_TRUE(c.Publish(NewMessage("logging", "r", "after")));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == kQueueMax + 1; }));
    State s = broker->Snapshot();
    for (size_t i = 0; i < kQueueMax; ++i) ASSERT_EQ(s.messages[i].payload, std::to_string(i));
    // As the last of kQueueMax + 1 messages it also shows that the refused one was never sent.
    EXPECT_EQ(s.messages.back().payload, "after");
}

TEST_F(BrokerTest, BadInputFromTheBrokerEndsThatConnection) {
    struct Case {
        std::string name;
        bool data;  // on the data connection, else the command connection
        std::function<void(Broker&, Client&)> act;
        std::vector<std::string> errors;
    };
    std::string id(16, '\0');
    const std::vector<Case> cases = {
        {"truncated bind reply", false,
         [](Broker& b, Client& c) {
             // Keeps the broker from answering the bind itself, so the partial reply below is the
             // only one the client sees.
             b.SetAnswerBinds(false);
             c.Bind(BindReq{vq_rk("x"), VQ_BIND_TRANS, "p", 0});
             ASSERT_TRUE(b.Wait([](const State& s) { return s.Count("bind") > 0; }, kWait));
             // Half of the six bytes that the complete reply in a later case has, so the drop hits
             // the client in the middle of a reply.
             ASSERT_FALSE(b.SendCommandBytes(std::string("\xB1\x71\x00", 3)));
             b.DropCommand();
         },
         {"EOF", "reading on command channel terminated"}},
        {"unknown reply code", false,
         [](Broker& b, Client&) { ASSERT_FALSE(b.SendCommandBytes(std::string("\x12\x34", 2))); },
         {"protocol violation: 1234", "reading on command channel terminated"}},
        {"bind reply with nothing pending", false,
         [](Broker& b, Client&) {
             ASSERT_FALSE(b.SendCommandBytes(std::string("\xB1\x71\x00\x00\x00\x07", 6)));
         },
         {"protocol violation (exp bind, <nil>)", "reading on command channel terminated"}},
        {"oversized payload length", true,
         [&](Broker& b, Client&) {
             // The length field holds 0xFFFFFFFF and no payload follows, so the refusal must come
             // from the length alone. The literals are split because "\x01e" would be read as one
             // hex escape, e being a hex digit.
             ASSERT_FALSE(b.SendDataBytes(std::string("\x01" "e" "\x01" "r", 4) + id +
                                          std::string("\x00\x00\xFF\xFF\xFF\xFF", 6)));
         },
         {"message payload of 4294967295 bytes exceeds the limit of 16777216"}},
        {"truncated message", true,
         [&](Broker& b, Client&) {
             // The exchange is complete, but the route announces one byte that never comes, so the
             // EOF falls inside a message.
             ASSERT_FALSE(b.SendDataBytes(std::string("\x01" "e" "\x01", 3)));
             b.DropData();
         },
         {"EOF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new broker starts its counts at zero, which the checks for a second connection and a
        // single message below depend on.
        TearDown();
        SetUp();
        rec.Locked([&] { rec.errors.clear(); });
        Client& cl = start(200ms);
        waitReady();
        c.act(*broker, cl);
        ASSERT_TRUE(rec.Wait([&] { return rec.errors.size() >= c.errors.size(); }));
        rec.Locked([&] {
            EXPECT_EQ(std::vector<std::string>(rec.errors.begin(),
                                               rec.errors.begin() + static_cast<long>(c.errors.size())),
                      c.errors);
        });
        // The connection that failed is dialled again and works.
        if (c.data) {
            ASSERT_TRUE(waitBroker([](const State& s) { return s.dataConns >= 2; }));
            EXPECT_EQ(broker->Snapshot().commandConns, 1u);
        } else {
            ASSERT_TRUE(waitBroker([](const State& s) { return s.commandConns >= 2; }));
        }
        ASSERT_TRUE(cl.Publish(NewMessage("e", "r", "still works")));
        ASSERT_TRUE(waitBroker([](const State& s) { return s.messages.size() == 1; }));
        // The binds are never cleared between the cases, so this covers the earlier ones too:
        // neither a partial nor an unexpected reply reached BindHook.
        EXPECT_TRUE(rec.Locked([&] { return rec.binds.empty(); }));
    }
}

TEST_F(BrokerTest, WithheldBindRepliesDoNotStallHeartbeats) {
    broker->SetHeartbeats(50ms);
    broker->SetAnswerBinds(false);
    Client& c = start(300ms);
    waitReady();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.Bind(BindReq{vq_rk("x"), VQ_BIND_TRANS, "p", 0}));
    ASSERT_TRUE(waitBroker([](const State& s) { return s.Count("bind") >= 10; }));
    size_t hb = broker->Snapshot().Count("hb");
    // Five more heartbeats at 300 ms take about 1.5 s, longer than the 900 ms dead limit, so the
    // connection outlives that limit with its bind replies still missing.
    ASSERT_TRUE(waitBroker([&](const State& s) { return s.Count("hb") >= hb + 5; }));
    State s = broker->Snapshot();
    // The remaining binds stay in the client's queue until replies make room for them.
    EXPECT_LE(s.Count("bind"), 11u) << "only as many as can be matched to replies";
    EXPECT_EQ(s.commandConns, 1u);
}

TEST_F(BrokerTest, InboundMessagesGoToTheHookOrTheBackQueue) {
    Client& c = start(200ms);
    waitReady();
    vqbroker::Msg m;
    m.exchange = "ex";
    m.route = "rt";
    m.sender = "peer";
    // The four bytes of the second hop all differ, so a mistake in the byte order would show.
    m.hops = {5, 0x0A0B0C0D};
    m.payload = "hello";
    m.msgid[0] = 0x42;
    ASSERT_FALSE(broker->SendMessage(m));
    ASSERT_TRUE(rec.Wait([&] { return rec.messages.size() == 1; }));
    rec.Locked([&] {
        const Message& got = rec.messages[0];
        EXPECT_EQ(got.Exchange.View(), "ex");
        EXPECT_EQ(got.Route.View(), "rt");
        EXPECT_EQ(got.Sender.View(), "peer");
        EXPECT_EQ(got.Hops, m.hops);
        EXPECT_EQ(got.Sender_msgid[0], 0x42);
        EXPECT_EQ(got.Payload, "hello");
    });

    rec.consume = false;
    m.payload = "unclaimed";
    ASSERT_FALSE(broker->SendMessage(m));
    std::optional<Message> back;
    // Polled because no hook announces a message in the back queue; 2000 rounds of 10 ms make the
    // same 20 s as kWait.
    for (int i = 0; i < 2000 && !back; ++i) {
        back = c.NextBack();
        if (!back) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Payload, "unclaimed");
}

TEST_F(BrokerTest, StopDrainsWhatIsQueued) {
    Client& c = start(200ms);
    // Needed before Stop, which drains the queue only while a connection is authenticated.
    waitReady();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(c.Publish(NewMessage("e", "r", std::string(1000, 'x'))));
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
    c.Stop(ctx);
    cancel();
    EXPECT_EQ(c.Pending(), 0u);
    // An empty queue means that the messages were written, not that the broker has read them, so
    // its count still has to be waited for.
    ASSERT_TRUE(waitBroker([](const State& s) { return s.messageCount == 500; }));
}

}  // namespace
}  // namespace tarnvale::govq
