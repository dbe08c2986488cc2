// Two instances of the service in one process, as a cluster runs them: each
// with its own state directory and "all" queue on the shared broker, its own
// database connection, format dispatcher, timer worker and webhook consumer,
// and one database and one webhook stand-in for both. Whatever falls due is
// seen by both workers and must be sent exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/format/dispatcher.h"
#include "internal/format/dispatcher_test_util.h"
#include "internal/format/timers.h"
#include "internal/mq/mq.h"
#include "internal/platform/pg/pg.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "internal/webhook/dispatcher.h"
#include "internal/webhook/message.h"
#include "testing/httpmock/server.h"
#include "testing/postgres/database.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"

namespace tarnvale::format {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using state::statetest::TempDir;

constexpr int64_t kNoon = 1700006400;  // a multiple of 60
constexpr int32_t kAccount = 5;

// Waits, polling, until cond holds or a generous bound has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The file of a state key in a state directory ("" when there is none).
std::string stateFile(const std::string& dir, const std::string& key) {
    std::ifstream in(dir + "/" + key);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A state file's value: an instance's own change is written with a closing
// newline and the echo of it, applied later, without one.
std::string stateValue(const std::string& dir, const std::string& key) {
    std::string s = stateFile(dir, key);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The seconds of the "timers" file of a state directory.
std::vector<int64_t> timerSeconds(const std::string& dir) {
    std::vector<int64_t> out;
    auto j = nlohmann::json::parse(stateFile(dir, "timers"), nullptr, false);
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) out.push_back(std::stoll(k));
    }
    return out;
}

// The format accessor of one instance; counts the locks it was given, so
// that a test can wait for ticks that held the lock.
class LockCounting final : public StateAccessor {
  public:
    explicit LockCounting(std::shared_ptr<StateAccessor> s) : s_(std::move(s)) {}
    void Close() override { s_->Close(); }
    Result<state::StateData> Get(const Context& ctx, const std::string& key) override {
        return s_->Get(ctx, key);
    }
    Result<state::Error> InsertError(const Context& ctx, state::Error r) override {
        return s_->InsertError(ctx, std::move(r));
    }
    Result<state::NotificationAlert> InsertNotificationAlert(const Context& ctx,
                                                             state::NotificationAlert r) override {
        return s_->InsertNotificationAlert(ctx, std::move(r));
    }
    Result<state::NotificationAttempt> InsertNotificationAttempt(
        const Context& ctx, state::NotificationAttempt r) override {
        return s_->InsertNotificationAttempt(ctx, std::move(r));
    }
    Result<state::NotificationError> InsertNotificationError(const Context& ctx,
                                                             state::NotificationError r) override {
        return s_->InsertNotificationError(ctx, std::move(r));
    }
    Err IsLock(const Context& ctx) override { return s_->IsLock(ctx); }
    std::pair<Context, Err> Lock(const Context& ctx) override {
        auto r = s_->Lock(ctx);
        if (!r.second) ++locks;
        return r;
    }
    Err Set(const Context& ctx, const state::StateData& d) override { return s_->Set(ctx, d); }
    std::pair<Context, Err> Unlock(const Context& ctx) override { return s_->Unlock(ctx); }
    Err Write(const Context& ctx, const state::StateData& d) override { return s_->Write(ctx, d); }

    std::atomic<int> locks{0};

  private:
    std::shared_ptr<StateAccessor> s_;
};

// What every instance of one test shares.
struct Cluster {
    std::string name;        // unique to the test
    std::string stateKey;    // the routing key of the state messages
    std::string hookQueue;   // the webhook queue of every instance
    // The queues stay while their instance is stopped, as the service's do,
    // so that a restarted instance finds what was published meanwhile; the
    // test deletes them. Otherwise the broker drops them (and the test's
    // exchange) once the instances are gone.
    bool keep = false;
    // How long each publish to the webhook queue takes at least (a slow
    // broker).
    std::chrono::milliseconds slowPublish{0};
    std::atomic<int64_t> now{kNoon};  // the timers' clock, Unix seconds
    std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
};

std::shared_ptr<mq::Config> queueConfig(const Cluster& cl, const std::string& queue,
                                        const std::string& key) {
    auto c = std::make_shared<mq::Config>();
    c->Host = rabbitmq::Host();
    c->User = "tarnvale";
    c->Password = "tarnvale-test";
    c->MaxWorkers = 64;
    c->Timeout = 30s;
    c->ReconnectDelay = 200ms;
    c->Exchange = cl.keep ? "amq.direct" : cl.name;
    c->ExchangeType = "direct";
    c->Queue = queue;
    c->BindingKey = key;
    c->Durable = true;
    c->AutoDelete = !cl.keep;
    return c;
}

// One instance. Its directory and "all" queue outlive a Stop, so that Start
// again is a restart.
class Instance {
  public:
    Instance(Cluster& c, std::string queue) : c_(c), queue_(std::move(queue)) {}
    ~Instance() { Stop(); }

    const std::string& Dir() const { return dir_.Path(); }
    const std::string& Queue() const { return queue_; }

    // The shared state: database, "all" queue consumed in arrival order.
    void StartState() {
        auto cli = mq::NewClient(queueConfig(c_, queue_, c_.stateKey), c_.log, nullptr);
        ASSERT_TRUE(cli) << cli.error().Text();
        stateMQ_ = *cli;
        db_ = sqldb::NewSQLConn("tarnvale", c_.log, nullptr);
        ASSERT_FALSE(db_->Connect());
        auto st = state::NewState(dir_.Path(), state::DBFrom(db_), c_.log);
        ASSERT_TRUE(st) << st.error().Text();
        state_ = *st;
        state_->AddQueue("all", state::MQClientFrom(stateMQ_));
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        stop_ = cancel;
        std::weak_ptr<state::State> weak = state_;
        sub_ = std::make_shared<mq::SubOptions>();
        sub_->ConsumerTag = queue_;
        sub_->InOrder = true;
        sub_->Handler = [weak](const Context& dctx, const mq::Delivery& d) -> Err {
            auto s = weak.lock();
            if (!s) return Err::Text("instance stopped");
            auto data = state::DecodeMessage(d.Body);
            if (!data) return data.error();
            return s->Write(dctx, *data);
        };
        ASSERT_FALSE(stateMQ_->Sub(ctx, sub_.get()));
    }

    // The format dispatcher with its timer worker on the cluster's clock,
    // and the webhook queue: published to by the dispatcher, consumed by a
    // webhook dispatcher. The worker ticks once the queue is handed over.
    void StartDelivery() {
        acc_ = std::make_shared<LockCounting>(StateAccessorFrom(state_));
        auto d = NewDispatcher(
            acc_, c_.log,
            [this](std::shared_ptr<logger::Logger> log,
                   Dispatcher* disp) -> Result<std::shared_ptr<AggregationTimers>> {
                TimersOptions o;
                o.Now = [this] {
                    return std::chrono::system_clock::time_point(std::chrono::seconds(c_.now));
                };
                o.Ready = [disp] { return disp->Queue("webhook") != nullptr; };
                auto t = NewTimers(std::move(log), disp, o);
                if (!t) return platform::Fail(t.error());
                return std::shared_ptr<AggregationTimers>(*t);
            });
        ASSERT_TRUE(d) << d.error().Text();
        format_ = *d;
        auto h = webhook::NewDispatcher(webhook::StateAccessorFrom(state_), c_.log);
        ASSERT_TRUE(h) << h.error().Text();
        hook_ = *h;
        auto cli = mq::NewClient(queueConfig(c_, c_.hookQueue, c_.hookQueue), c_.log, nullptr);
        ASSERT_TRUE(cli) << cli.error().Text();
        hookMQ_ = *cli;
        hookSub_ = std::make_shared<mq::SubOptions>();
        hookSub_->ConsumerTag = c_.hookQueue + "." + queue_;
        std::weak_ptr<webhook::Dispatcher> weak = hook_;
        hookSub_->Handler = [weak](const Context& dctx, const mq::Delivery& d) -> Err {
            auto h = weak.lock();
            if (!h) return Err::Text("instance stopped");
            auto m = webhook::Message::UnmarshalJSON(d.Body);
            if (!m) return m.error();
            return h->Send(dctx, &*m);
        };
        auto [hctx, hcancel] = platform::WithCancel(Context::Background());
        hookStop_ = hcancel;
        ASSERT_FALSE(hookMQ_->Sub(hctx, hookSub_.get()));
        std::shared_ptr<MQClient> pub = state::MQClientFrom(hookMQ_);
        if (c_.slowPublish.count() > 0) pub = std::make_shared<SlowPub>(pub, c_.slowPublish);
        format_->AddQueue("webhook", pub);
    }

    void Start() {
        StartState();
        if (::testing::Test::HasFatalFailure()) return;
        StartDelivery();
    }

    // Stops everything of the instance in the service's order: the worker
    // first, the state (whose flush worker may still withdraw a lock
    // request) before its queue. Each subscription ends before its client
    // closes, so that a client that is redialling a lost broker gives way.
    void Stop() {
        if (format_) format_->Close();
        if (hookStop_) hookStop_();
        if (hookMQ_) hookMQ_->Close();
        if (hook_) hook_->Close();
        if (state_) state_->Close();
        if (stop_) stop_();
        if (stateMQ_) stateMQ_->Close();
        if (db_) db_->Close();
        format_.reset();
        acc_.reset();
        hookStop_ = nullptr;
        hookMQ_.reset();
        hook_.reset();
        stop_ = nullptr;
        stateMQ_.reset();
        state_.reset();
        db_.reset();
    }

    // Files one message without attempt (the window or clear of its group).
    Err File(const std::string& body) {
        auto m = Message::UnmarshalJSON(body);
        if (!m) return m.error();
        if (!m->has_value()) return Err::Text("null message");
        auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
        Err e = format_->Send(ctx, &**m);
        cancel();
        return e;
    }

    // Publishes keys (encoded values) under the cluster lock.
    Err Put(const std::vector<std::pair<std::string, std::string>>& kv) {
        auto [bctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
        auto [lctx, err] = state_->Lock(bctx);
        if (err) {
            cancel();
            return err;
        }
        state::StateData data;
        Err e;
        for (const auto& [k, v] : kv) {
            if (!e) e = data.SetEncoded(k, v);
        }
        if (!e) e = state_->Set(lctx, data);
        state_->Unlock(lctx);
        cancel();
        return e;
    }

    // Waits until the worker has held the lock n more times.
    bool WaitLocks(int n) {
        int from = acc_->locks;
        return eventually([&] { return acc_->locks >= from + n; });
    }

  private:
    Cluster& c_;
    std::string queue_;
    TempDir dir_;
    std::shared_ptr<mq::Client> stateMQ_;
    std::shared_ptr<sqldb::SQLConn> db_;
    std::shared_ptr<state::State> state_;
    std::shared_ptr<mq::SubOptions> sub_;
    platform::CancelFunc stop_;
    std::shared_ptr<LockCounting> acc_;
    std::shared_ptr<Dispatcher> format_;
    std::shared_ptr<webhook::Dispatcher> hook_;
    std::shared_ptr<mq::Client> hookMQ_;
    std::shared_ptr<mq::SubOptions> hookSub_;
    platform::CancelFunc hookStop_;
};

class WindowsClusterIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.Error()) << db_.Error().Text();
        config::ResetForTest();
        config::Set("brevanto/db/connection", db_.DSN());
        const std::string u = rabbitmq::UniqueName("windows");
        c_.name = u;
        c_.stateKey = u + ".state";
        c_.hookQueue = u + ".webhook";
        auto srv = httpmock::Server::Start();
        ASSERT_TRUE(srv) << srv.error().Text();
        srv_ = std::move(*srv);
        a_ = std::make_unique<Instance>(c_, u + ".all.a");
        b_ = std::make_unique<Instance>(c_, u + ".all.b");
    }

    void TearDown() override {
        if (!a_ || !b_ || !srv_) return;
        a_->Stop();
        b_->Stop();
        if (c_.keep) {
            for (const auto& q : {a_->Queue(), b_->Queue(), c_.hookQueue}) {
                EXPECT_FALSE(rabbitmq::Node::Shared().DeleteQueue(q)) << q;
            }
        }
        srv_->Close();
        config::ResetForTest();
        if (HasFailure()) {
            for (const auto& e : c_.log->Entries()) {
                if (e.level <= logger::LvlWarn) {
                    ADD_FAILURE() << "log: " << e.msg << " " << e.err.Text();
                }
            }
        }
    }

    void StartBoth() {
        a_->Start();
        ASSERT_FALSE(HasFatalFailure());
        b_->Start();
    }

    // The account and the groups (each with window seconds and one webhook
    // contact to the stand-in), published by a; and every alert identifier
    // the database must know for the alert rows.
    void Groups(const std::map<int32_t, int32_t>& windows, const std::vector<std::string>& ids) {
        state::Account acct;
        acct.AccountID = kAccount;
        acct.AccountName = "Acme";
        std::set<int32_t> idSet;
        std::vector<std::pair<std::string, std::string>> kv;
        const std::string info = R"({"url":")" + srv_->URL() + R"(/hook","method":"POST","format":"json"})";
        for (const auto& [id, window] : windows) {
            state::ContactGroup g;
            g.ContactGroupID = id;
            g.AccountID = kAccount;
            g.AggregationWindow = window;
            g.Contacts.push_back({id * 10, "custom", "http", info});
            kv.emplace_back(state::ContactGroupKey(id), state::EncodeContactGroup(g));
            idSet.insert(id);
        }
        kv.emplace_back("accounts", state::EncodeAccounts({{kAccount, acct}}));
        kv.emplace_back("contact_groups", state::EncodeIDSet(idSet));
        ASSERT_FALSE(a_->Put(kv));
        for (const auto& id : ids) {
            ASSERT_EQ(db_.Exec("INSERT INTO q8_alerts VALUES ($1)", {id}), "");
        }
    }

    // A message of the group with one alert of each identifier.
    static std::string Message(int32_t group, const std::vector<std::string>& ids,
                               const std::string& extra = "") {
        std::string alerts;
        for (const auto& id : ids) {
            if (!alerts.empty()) alerts += ",";
            alerts += R"({"alert_id":")" + id + R"(","case_id":"c-)" + id +
                      R"(","rule_type":"opensearch","agent":"probe")" + extra + "}";
        }
        return R"({"account_id":5,"contact_group_id":)" + std::to_string(group) +
               R"(,"alerts":[)" + alerts + "]}";
    }

    int64_t Count(const std::string& query) { return db_.Count(query); }
    int64_t Attempts() { return Count("SELECT count(*) FROM notification_attempts"); }

    // Every alert of every request the stand-in received, by identifier:
    // how often each came and its "status" the last time.
    struct Seen {
        int times = 0;
        std::string status;
    };
    std::map<std::string, Seen> Delivered() {
        std::map<std::string, Seen> out;
        for (const auto& r : srv_->Requests()) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body["alerts"].is_array()) {
                ADD_FAILURE() << "unexpected body " << r.body;
                continue;
            }
            for (const auto& a : body["alerts"]) {
                Seen& s = out[a.value("alert_id", "")];
                ++s.times;
                s.status = a.value("status", "");
            }
        }
        return out;
    }

    // Both instances' workers hold the lock twice more (a tick after the
    // one that may still be running), then every identifier was delivered
    // once, in as many attempts and alert rows as there are identifiers.
    void ExpectOnce(const std::vector<std::string>& ids, int attempts) {
        ASSERT_TRUE(eventually([&] { return srv_->Requests().size() >= size_t(attempts); }))
            << "requests: " << srv_->Requests().size();
        ASSERT_TRUE(a_->WaitLocks(2));
        ASSERT_TRUE(b_->WaitLocks(2));
        EXPECT_EQ(Attempts(), attempts);
        EXPECT_EQ(srv_->Requests().size(), size_t(attempts));
        auto seen = Delivered();
        for (const auto& id : ids) {
            EXPECT_EQ(seen[id].times, 1) << id;
        }
    }

    testing::TestDatabase db_{"format_windows"};
    Cluster c_;
    std::unique_ptr<httpmock::Server> srv_;
    std::unique_ptr<Instance> a_, b_;
};

TEST_F(WindowsClusterIntegration, WindowDueOnBothInstancesIsSentOnce) {
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    // Six groups filed through either instance into one window second, and
    // two into a later one: both workers see each of them due at once.
    std::map<int32_t, int32_t> windows;
    std::vector<std::string> ids;
    for (int32_t g = 11; g <= 18; ++g) {
        windows[g] = g <= 16 ? 60 : 120;
        ids.push_back("w" + std::to_string(g) + "a");
        ids.push_back("w" + std::to_string(g) + "b");
    }
    Groups(windows, ids);
    ASSERT_FALSE(HasFatalFailure());
    c_.now = kNoon + 1;
    for (int32_t g = 11; g <= 18; ++g) {
        Instance& via = g % 2 ? *a_ : *b_;
        std::string s = std::to_string(g);
        // The group's second alert comes in a message of its own, through
        // the other instance: both are held in one window.
        ASSERT_FALSE(via.File(Message(g, {"w" + s + "a"})));
        ASSERT_FALSE((g % 2 ? *b_ : *a_).File(Message(g, {"w" + s + "b"})));
    }
    for (auto* in : {a_.get(), b_.get()}) {
        ASSERT_TRUE(eventually([&] {
            return timerSeconds(in->Dir()) == std::vector<int64_t>{kNoon + 60, kNoon + 120};
        })) << stateFile(in->Dir(), "timers");
    }

    c_.now = kNoon + 60;
    ExpectOnce({ids.begin(), ids.begin() + 12}, 6);
    for (auto* in : {a_.get(), b_.get()}) {
        EXPECT_EQ(timerSeconds(in->Dir()), (std::vector<int64_t>{kNoon + 120})) << in->Dir();
    }
    c_.now = kNoon + 120;
    ExpectOnce(ids, 8);
    EXPECT_EQ(Count("SELECT count(*) FROM notification_q8_alerts"), int64_t(ids.size()));
    EXPECT_EQ(Count("SELECT count(DISTINCT alert_id) FROM notification_q8_alerts"),
              int64_t(ids.size()));
    // Each request names its own attempt, with both alerts of its group.
    std::set<int64_t> attemptIDs;
    for (const auto& r : srv_->Requests()) {
        auto body = nlohmann::json::parse(r.body);
        attemptIDs.insert(body.value("notification_attempt_id", int64_t(0)));
        EXPECT_EQ(body["alerts"].size(), 2u) << r.body;
    }
    EXPECT_EQ(attemptIDs.size(), 8u);
    EXPECT_FALSE(attemptIDs.contains(0));
    for (auto* in : {a_.get(), b_.get()}) {
        EXPECT_TRUE(timerSeconds(in->Dir()).empty()) << stateFile(in->Dir(), "timers");
    }
}

TEST_F(WindowsClusterIntegration, BacklogOfDueWindowsIsSentOnceAcrossBothInstances) {
    // Sending them all takes longer than one tick may.
    c_.slowPublish = 40ms;
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    std::map<int32_t, int32_t> windows;
    std::vector<std::string> ids;
    for (int32_t g = 100; g < 140; ++g) {
        windows[g] = 60;
        ids.push_back("k" + std::to_string(g));
    }
    Groups(windows, ids);
    ASSERT_FALSE(HasFatalFailure());
    // Forty windows in ten seconds that passed while no worker ran, written
    // straight into the timer records: they take several ticks, and both
    // workers take turns at them.
    state::Timers timers;
    std::map<int64_t, nlohmann::json> held;
    for (int32_t g = 100; g < 140; ++g) {
        const int64_t ts = kNoon + 1 + g % 10;
        timers.insert(ts);
        held[ts][std::to_string(g)] = {
            {"ts", ts},
            {"contact_group_id", g},
            {"account_id", kAccount},
            {"alerts", {{{"alert_id", "k" + std::to_string(g)}, {"rule_type", "opensearch"}}}}};
    }
    std::vector<std::pair<std::string, std::string>> kv{{"timers", state::EncodeTimers(timers)}};
    for (const auto& [ts, agg] : held) kv.emplace_back(state::AggregatorKey(ts), agg.dump());
    ASSERT_FALSE(a_->Put(kv));

    c_.now = kNoon + 30;
    ExpectOnce(ids, 40);
    for (const auto& r : srv_->Requests()) {
        EXPECT_EQ(nlohmann::json::parse(r.body)["alerts"].size(), 1u) << r.body;
    }
    EXPECT_EQ(Count("SELECT count(DISTINCT alert_id) FROM notification_q8_alerts"), 40);
    for (auto* in : {a_.get(), b_.get()}) {
        EXPECT_TRUE(timerSeconds(in->Dir()).empty()) << stateFile(in->Dir(), "timers");
    }
}

TEST_F(WindowsClusterIntegration, ClearDueOnBothInstancesIsSentOnce) {
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    Groups({{21, 60}, {22, 60}}, {"o1", "o2"});
    ASSERT_FALSE(HasFatalFailure());
    c_.now = kNoon + 1;
    // Two groups whose clears fall on the same second: one event each.
    const std::string clearAt = R"(,"agent":"opensearch","clear_at":)" + std::to_string(kNoon + 20);
    auto opensearch = [&](int32_t g, const std::string& id) {
        return R"({"account_id":5,"contact_group_id":)" + std::to_string(g) +
               R"(,"alerts":[{"alert_id":")" + id + R"(","rule_type":"opensearch")" + clearAt +
               "}]}";
    };
    ASSERT_FALSE(a_->File(opensearch(21, "o1")));
    ASSERT_FALSE(b_->File(opensearch(22, "o2")));
    for (auto* in : {a_.get(), b_.get()}) {
        ASSERT_TRUE(eventually([&] {
            return timerSeconds(in->Dir()) == std::vector<int64_t>{kNoon + 20, kNoon + 60};
        })) << stateFile(in->Dir(), "timers");
    }

    c_.now = kNoon + 20;
    ExpectOnce({"o1", "o2"}, 2);
    for (const auto& [id, seen] : Delivered()) EXPECT_EQ(seen.status, "recovered") << id;
    for (auto* in : {a_.get(), b_.get()}) {
        auto clears = nlohmann::json::parse(stateFile(in->Dir(), "clears"), nullptr, false);
        EXPECT_TRUE(clears.is_object() && clears.empty()) << stateFile(in->Dir(), "clears");
        EXPECT_EQ(timerSeconds(in->Dir()), (std::vector<int64_t>{kNoon + 60})) << in->Dir();
    }

    // The window that held the alerts the first time is sent once as well.
    c_.now = kNoon + 60;
    ASSERT_TRUE(eventually([&] { return srv_->Requests().size() >= 4; }));
    ASSERT_TRUE(a_->WaitLocks(2));
    ASSERT_TRUE(b_->WaitLocks(2));
    EXPECT_EQ(Attempts(), 4);
    EXPECT_EQ(srv_->Requests().size(), 4u);
    auto seen = Delivered();
    EXPECT_EQ(seen["o1"].times, 2);
    EXPECT_EQ(seen["o2"].times, 2);
}

TEST_F(WindowsClusterIntegration, DueWindowsAreSentOnceAcrossRestarts) {
    c_.keep = true;
    StartBoth();
    ASSERT_FALSE(HasFatalFailure());
    Groups({{41, 10}, {42, 10}, {43, 60}, {44, 60}}, {"r41", "r42", "r43", "r44"});
    ASSERT_FALSE(HasFatalFailure());
    c_.now = kNoon + 1;
    ASSERT_FALSE(a_->File(Message(41, {"r41"})));
    ASSERT_FALSE(b_->File(Message(42, {"r42"})));
    ASSERT_FALSE(a_->File(Message(43, {"r43"})));
    ASSERT_FALSE(b_->File(Message(44, {"r44"})));

    // a stops with windows pending; b sends those that fall due.
    a_->Stop();
    c_.now = kNoon + 10;
    ASSERT_TRUE(eventually([&] { return srv_->Requests().size() >= 2; }));
    ASSERT_TRUE(b_->WaitLocks(2));
    EXPECT_EQ(Attempts(), 2);

    // b stops too; the rest falls due while nothing runs. a starts again:
    // once it has applied what b published meanwhile, it sends the rest.
    b_->Stop();
    const std::string left = stateValue(b_->Dir(), "timers");
    c_.now = kNoon + 60;
    a_->StartState();
    ASSERT_FALSE(HasFatalFailure());
    // A restarted instance catches up with its queue's backlog; on a loaded
    // machine under a sanitizer that once took just over a minute.
    ASSERT_TRUE(eventually([&] { return stateValue(a_->Dir(), "timers") == left; }, 180s))
        << stateFile(a_->Dir(), "timers") << " / " << left;
    a_->StartDelivery();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return srv_->Requests().size() >= 4; }));
    // The requests may come before the tick's change set is written.
    ASSERT_TRUE(eventually([&] { return timerSeconds(a_->Dir()).empty(); }))
        << stateFile(a_->Dir(), "timers");

    // b starts again with what a published meanwhile: nothing is sent twice.
    b_->StartState();
    ASSERT_FALSE(HasFatalFailure());
    const std::string now = stateValue(a_->Dir(), "timers");
    ASSERT_TRUE(eventually([&] { return stateValue(b_->Dir(), "timers") == now; }, 180s))
        << stateFile(b_->Dir(), "timers") << " / " << now;
    b_->StartDelivery();
    ASSERT_FALSE(HasFatalFailure());
    ExpectOnce({"r41", "r42", "r43", "r44"}, 4);
    EXPECT_EQ(Count("SELECT count(DISTINCT alert_id) FROM notification_q8_alerts"), 4);
    for (auto* in : {a_.get(), b_.get()}) {
        EXPECT_TRUE(timerSeconds(in->Dir()).empty()) << stateFile(in->Dir(), "timers");
    }
}

}  // namespace
}  // namespace tarnvale::format
