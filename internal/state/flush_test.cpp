// The database flush worker against a real database, with the cluster lock
// and the state messages going through a loop-back "all" (and, for its end,
// a real broker client).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/state/records.h"
#include "internal/state/records_test_support.h"
#include "internal/state/state.h"

namespace tarnvale::state {
namespace {

using statetest::Eventually;

bool isLockMessage(const std::string& body) {
    return body.starts_with("{\"lock\":{") && body.find("},\"") == std::string::npos;
}
bool isUnlockMessage(const std::string& body) {
    return body.starts_with("{\"unlock\":{") && body.find("},\"") == std::string::npos;
}

class FlushIntegration : public ::testing::Test {
  protected:
    // Starts the state, with its worker, on whatever files are in place.
    void start() {
        ds.Start();
        ASSERT_TRUE(ds.state);
    }
    Errors waitingErrors() {
        auto v = DecodeErrors(ds.File("errors"));
        return v ? *v : Errors{};
    }

    statetest::DatabaseState ds{"state_flush"};
};

TEST_F(FlushIntegration, NothingWaitingStillTakesAndReleasesTheLockEveryCycle) {
    start();
    ASSERT_TRUE(Eventually([&] { return ds.all->Bodies().size() >= 4; }));
    auto bodies = ds.all->Bodies();
    for (size_t i = 0; i + 1 < bodies.size(); i += 2) {
        EXPECT_TRUE(isLockMessage(bodies[i])) << bodies[i];
        EXPECT_TRUE(isUnlockMessage(bodies[i + 1])) << bodies[i + 1];
    }
    for (const char* key : {"errors", "sms_log", "notification_attempts", "notification_alerts",
                            "notification_errors"}) {
        EXPECT_EQ(ds.File(key), "") << key;
    }
}

TEST_F(FlushIntegration, AWaitingAttemptAndItsAlertAreWrittenInOnePass) {
    ds.Exec("INSERT INTO q8_alerts VALUES ('known')");
    ds.WriteFile("notification_attempts",
                 R"({"-2":{"notification_attempt_id":-2,"contact_group_id":7,"sent_on":1700000000,)"
                 R"("alerts":[{"id":"known"}]}})");
    ds.WriteFile(
        "notification_alerts",
        R"({"-2":[{"notification_attempt_id":-2,"alert_id":"known","rule_type":"opensearch"}]})");
    start();
    ASSERT_TRUE(Eventually([&] {
        return ds.File("notification_attempts") == "{}" && ds.File("notification_alerts") == "{}";
    }));
    const std::string id =
        ds.Query("SELECT notification_attempt_id::text FROM notification_attempts");
    EXPECT_EQ(ds.Query("SELECT notification_attempt_id::text || ' ' || alert_id "
                       "FROM notification_q8_alerts"),
              id + " known");
    // The attempt's publish and the alert's emptied list come in the same
    // pass: between one lock request and the next release (one message
    // when the lock's changes go out together).
    auto bodies = ds.all->Bodies();
    size_t attempt = 0;
    while (attempt < bodies.size() &&
           bodies[attempt].find("\"notification_attempts\":{}") == std::string::npos) {
        ++attempt;
    }
    ASSERT_LT(attempt, bodies.size());
    bool alertInPass = false;
    for (size_t i = attempt; i < bodies.size() && !isUnlockMessage(bodies[i]); ++i) {
        if (bodies[i].find("\"notification_alerts\":{}") != std::string::npos) alertInPass = true;
    }
    EXPECT_TRUE(alertInPass) << ::testing::PrintToString(bodies);
}

TEST_F(FlushIntegration, ServiceErrorsThatFailStayAlone) {
    ds.Exec("ALTER TABLE errors ADD CONSTRAINT refuse_bad CHECK (error <> 'bad')");
    ds.WriteFile(
        "errors",
        EncodeJSON(Errors{{"g", "ok1", 1, 1, {}}, {"g", "bad", 2, 1, {}}, {"g", "ok2", 3, 1, {}}})
            .value());
    start();
    ASSERT_TRUE(Eventually([&] {
        auto w = waitingErrors();
        return w.size() == 1 && w[0].Error == "bad";
    }));
    EXPECT_EQ(ds.Query("SELECT error FROM errors ORDER BY error"), "ok1|ok2");
    ds.Exec("ALTER TABLE errors DROP CONSTRAINT refuse_bad");
    ASSERT_TRUE(Eventually([&] { return ds.File("errors") == "[]"; }));
    EXPECT_EQ(ds.Query("SELECT error FROM errors ORDER BY error"), "bad|ok1|ok2");
    EXPECT_FALSE(ds.log->WithMsg("unable to insert error").empty());
}

TEST_F(FlushIntegration, APassThatOutrunsItsSecondStillPublishesWhatItWrote) {
    // The database takes longer than the pass for one record: that write
    // is cancelled at the deadline, and the one after it has no time left.
    ds.Exec(R"(CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.error = 'slow' THEN PERFORM pg_sleep(5); END IF;
            RETURN NEW;
        END $$)");
    ds.Exec(
        "CREATE TRIGGER slow_insert BEFORE INSERT ON errors "
        "FOR EACH ROW EXECUTE FUNCTION slow_insert()");
    ds.WriteFile("errors", EncodeJSON(Errors{{"g", "fast1", 1, 1, {}},
                                             {"g", "slow", 2, 1, {}},
                                             {"g", "fast2", 3, 1, {}}})
                               .value());
    start();
    ASSERT_TRUE(Eventually([&] {
        auto w = waitingErrors();
        return w.size() == 2 && w[0].Error == "slow" && w[1].Error == "fast2";
    }));
    EXPECT_EQ(ds.Query("SELECT error FROM errors"), "fast1");
    ds.Exec("DROP TRIGGER slow_insert ON errors");
    ASSERT_TRUE(Eventually([&] { return ds.File("errors") == "[]"; }));
    // Every record is written exactly once.
    EXPECT_EQ(ds.Query("SELECT error || ' ' || count(*) FROM errors GROUP BY error ORDER BY error"),
              "fast1 1|fast2 1|slow 1");
}

TEST_F(FlushIntegration, SMSLogsAreWrittenAndTheListEmptied) {
    ds.WriteFile("sms_log",
                 EncodeJSON(SMSLogs{{0, 1, 2, "user", "+1", 5, "0.1", "twilio"}}).value());
    start();
    ASSERT_TRUE(Eventually([&] { return ds.File("sms_log") == "[]"; }));
    EXPECT_EQ(ds.Query("SELECT phone_number || ' ' || sms_provider || ' ' || rate FROM sms_log"),
              "+1 twilio 0.1");
}

TEST_F(FlushIntegration, ALockFailureOtherThanACloseIsLoggedAndTheWorkerGoesOn) {
    start();
    // Before the worker's first cycle, a second after the start.
    ds.all->FailWith(Err::Text("broker down"));
    ASSERT_TRUE(Eventually(
        [&] { return ds.log->WithMsg("unable to lock database shared state").size() >= 2; }));
    for (const auto& e : ds.log->WithMsg("unable to lock database shared state")) {
        EXPECT_EQ(e.level, logger::LvlDebug);
    }
}

// A database whose queries wait until their context ends; it counts them.
class StuckDB final : public DB {
  public:
    Result<sqldb::SQLResult> ExecContext(const Context& ctx, std::string_view,
                                         const sqldb::Args&) override {
        return platform::Fail(stuck(ctx));
    }
    Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context& ctx, std::string_view,
                                                         const sqldb::Args&) override {
        return platform::Fail(stuck(ctx));
    }
    std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context& ctx, std::string_view,
                                                   const sqldb::Args&) override {
        struct row final : sqldb::SQLRow {
            StuckDB& db;
            Context ctx;
            row(StuckDB& d, Context c) : db(d), ctx(std::move(c)) {}
            Err Scan(std::initializer_list<sqldb::Dest>) override { return db.stuck(ctx); }
        };
        return std::make_unique<row>(*this, ctx);
    }
    std::atomic<int> queries{0};

  private:
    Err stuck(const Context& ctx) {
        ++queries;
        ctx.WaitFor(std::chrono::hours(1));
        return ctx.Err();
    }
};

// A stop while the worker holds the lock, with the state's own queue
// already stopped by the host: the release is published and Close returns,
// without waiting for that release to come back.
TEST(FlushWorkerTest, ACloseWaitsForNoEchoOnAStoppedQueue) {
    config::Set("brevanto/service/tarnvale/state/mq/timeout", "2m");
    statetest::TempDir dir;
    std::ofstream(dir.Path() + "/errors") << EncodeJSON(Errors{{"g", "e", 1, 1, {}}}).value();
    auto db = std::make_shared<StuckDB>();
    Options o;
    o.KeepAlive = Duration(0);
    auto made = NewState(dir.Path(), db, nullptr, o);
    ASSERT_TRUE(made);
    statetest::Bus bus;
    auto all = bus.Attach(*made);
    // The worker holds the lock and waits on the database.
    ASSERT_TRUE(Eventually([&] { return db->queries.load() > 0; }));
    bus.Stop(0);
    const auto before = std::chrono::steady_clock::now();
    (*made)->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_TRUE(isUnlockMessage(all->Bodies().back())) << all->Bodies().back();
    config::ResetForTest();
}

// The worker ends at its first lock attempt after the "all" client has been
// closed; the broker is real.
TEST(FlushWorkerIntegration, EndsOnceTheAllClientIsClosed) {
    const char* host = std::getenv("TARNVALE_TEST_AMQP_HOST");
    ASSERT_NE(host, nullptr);
    statetest::DatabaseState ds("state_flush_close");
    auto cfg = std::make_shared<mq::Config>();
    cfg->Host = host;
    cfg->User = "tarnvale";
    cfg->Password = "tarnvale-test";
    cfg->Timeout = std::chrono::seconds(5);
    cfg->ReconnectDelay = std::chrono::milliseconds(200);
    cfg->Exchange = "amq.direct";
    cfg->ExchangeType = "direct";
    cfg->Durable = true;
    cfg->BindingKey = "tarnvale-flush-test-" + std::to_string(getpid());
    auto client = mq::NewClient(cfg, ds.log, nullptr);
    ASSERT_TRUE(client) << client.error().Text();
    ds.Start();
    ASSERT_TRUE(ds.state);
    // Lock requests go to the broker and never come back: each pass runs out
    // of its second without a log line.
    ds.state->AddQueue("all", MQClientFrom(*client));
    (*client)->Close();
    auto closeFailures = [&] {
        size_t n = 0;
        for (const auto& e : ds.log->WithMsg("unable to publish shared state lock")) {
            if (errors::ErrorHas(e.err, "client close in progress")) ++n;
        }
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return closeFailures() >= 1; }));
    // Ended: no further attempt is made (a worker that went on would try
    // again within this wait; a loaded machine can only hide that, never
    // fail the test).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(closeFailures(), 1u);
}

}  // namespace
}  // namespace tarnvale::state
