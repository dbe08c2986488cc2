#include "internal/sqldb/sqldb.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/tracer.h"
#include "testing/postgres/cluster.h"
#include "testing/support/capture_log.h"
#include "testing/support/test_telemetry.h"

namespace tarnvale::sqldb {
namespace {

using namespace std::chrono_literals;
using platform::Err;
namespace pg = platform::pg;
using testsupport::CaptureLog;
using testsupport::TagText;
using testsupport::TestTelemetry;

const Context bg;

namespace tr = stats::tracer;
namespace ot = stats::tracer::opentracing;

// Settings from the built-in defaults plus the given ones, for one test.
class SQLConnTest : public ::testing::Test {
  protected:
    void SetUp() override { config::ResetForTest(); }
    void TearDown() override { config::ResetForTest(); }

    std::shared_ptr<SQLConn> newConn(const std::string& dsn = "",
                                     std::shared_ptr<stats::Telemetry> tel = nullptr) {
        if (!dsn.empty()) config::Set("brevanto/db/connection", dsn);
        return NewSQLConn("tarnvale", log, std::move(tel));
    }

    std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
};

std::string testDSN(const std::string& appName = "") {
    const char* d = std::getenv("TARNVALE_TEST_PG_DSN");
    std::string dsn = d ? d : "postgresql://tarnvale@127.0.0.1:25432/tarnvale?sslmode=disable";
    if (!appName.empty()) dsn += "&application_name=" + appName;
    return dsn;
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

int freePort() {
    int port = 0;
    close(testing::BindLoopback(port, false));
    return port;
}

// A loopback server that cuts the connections it is told to cut as soon as
// it accepts them (the client meets a network failure) and holds every
// other one unanswered.
class CuttingServer {
  public:
    CuttingServer() : fd_(testing::BindLoopback(port_, true)) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard g(mu_);
                ++accepted_;
                if (cut_ > 0) {
                    --cut_;
                    close(c);
                } else {
                    held_.push_back(c);
                }
                cv_.notify_all();
            }
        });
    }
    ~CuttingServer() {
        thread_.request_stop();
        shutdown(fd_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        close(fd_);
        for (int c : held_) close(c);
    }
    CuttingServer(const CuttingServer&) = delete;
    CuttingServer& operator=(const CuttingServer&) = delete;

    int Port() const { return port_; }
    void CutNext(int n) {
        std::lock_guard g(mu_);
        cut_ += n;
    }
    int Accepted() {
        std::lock_guard g(mu_);
        return accepted_;
    }
    // Waits up to 10 s for n accepted connections.
    bool WaitAccepted(int n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 10s, [&] { return accepted_ >= n; });
    }

  private:
    int port_ = 0;
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    int accepted_ = 0;
    int cut_ = 0;
    std::vector<int> held_;
    std::jthread thread_;
};

// ---- without a server --------------------------------------------------------

TEST(SQLTags, FromConnectionStrings) {
    struct Case {
        std::string dsn, user, inst;
    };
    const Case cases[] = {
        {"postgres://divirezer@localhost:5432/brevanto?sslmode=disable&binary_parameters=yes&"
         "connect_timeout=1",
         "divirezer", "brevanto"},
        {"postgres://alice:s3cr3t@db.example:5432/alerts", "alice", "alerts"},
        {"postgres://bob@h/db?options=a/b", "bob", "db"},
        {"user@x postgres://h/db", "divirezer", "db"},  // "@" before "//"
        {"postgres://h", "divirezer", "brevanto"},      // the only "/" is part of "//"
        {"host=h user=u dbname=d", "divirezer", "brevanto"},
        {"/var/run/db", "divirezer", "db"},
        {"/db", "divirezer", "brevanto"},  // without "//", a leading "/" does not count
        {"postgres://carol:@h/", "carol", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserTag(c.dsn), c.user) << c.dsn;
        EXPECT_EQ(InstanceTag(c.dsn), c.inst) << c.dsn;
    }
}

// The tags go out with every span; a password may not reach them, whatever
// the form of the connection string. Where the literal rules would take text
// from where the password is written, the default tag stands instead.
TEST(SQLTags, NeverCarryThePassword) {
    struct Case {
        std::string dsn, user, inst;
    };
    const Case cases[] = {
        {"host=/var/run/postgresql user=u password=s3cr3t dbname=d", "divirezer",
         "brevanto"},  // socket directory
        {"host=h user=u password=a/s3cr3t dbname=d", "divirezer", "brevanto"},
        {"postgres://h/db?user=u&password=s3cr3t@x", "divirezer", "db"},  // "@" only in the query
        {"host=h password=a//s3cr3t@b/s3cr3t dbname=d", "divirezer", "brevanto"},
        {R"(host=h password='x\' //s3cr3t@y' dbname=d)", "divirezer", "brevanto"},  // quoted
        {"h/db?pass%77ord=a//s3cr3t@b", "divirezer", "db"},  // parameter name percent-encoded
        {"postgres://u:s3/cr3t@h", "divirezer", "brevanto"},  // "/" inside the password
        {"postgres://alice:s3cr3t@h/alerts?password=s3cr3t", "alice", "alerts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserTag(c.dsn), c.user) << c.dsn;
        EXPECT_EQ(InstanceTag(c.dsn), c.inst) << c.dsn;
        EXPECT_EQ(UserTag(c.dsn).find("cr3t"), std::string::npos) << c.dsn;
        EXPECT_EQ(InstanceTag(c.dsn).find("cr3t"), std::string::npos) << c.dsn;
    }
}

TEST_F(SQLConnTest, WithoutPool) {
    auto db = newConn();
    const std::string want = "database connection pool is not started";
    auto rows = db->QueryContext(bg, "SELECT 1", {});
    ASSERT_FALSE(rows);
    EXPECT_TRUE(errors::Has(rows.error(), errors::ErrDatabase));
    EXPECT_TRUE(errors::ErrorHas(rows.error(), want));
    int64_t v = 0;
    EXPECT_TRUE(errors::ErrorHas(db->QueryRowContext(bg, "SELECT 1", {})->Scan({&v}), want));
    EXPECT_TRUE(errors::ErrorHas(db->Test(), want));
    EXPECT_FALSE(db->Reconnect(bg));
    DBStats s = db->Stats();
    EXPECT_EQ(s.MaxOpenConnections, 0);
    EXPECT_EQ(s.OpenConnections, 0);
    EXPECT_EQ(s.WaitCount, 0);
    EXPECT_FALSE(db->Close());
    EXPECT_FALSE(db->Close());
    EXPECT_TRUE(log->Entries().empty());
}

TEST_F(SQLConnTest, MaxConnections) {
    struct Case {
        std::string setting;
        int want;
        bool warns;
    };
    const Case cases[] = {{"0", 20, false}, {"-5", 20, false}, {"40", 40, false}, {"41", 40, true}};
    for (const auto& c : cases) {
        log = std::make_shared<CaptureLog>();
        config::Set("brevanto/db/max_connections", c.setting);
        auto db = newConn();
        ASSERT_FALSE(db->Connect());  // the default string: opening connects nothing
        EXPECT_EQ(db->Stats().MaxOpenConnections, c.want) << c.setting;
        auto entries = log->Entries();
        ASSERT_EQ(entries.size(), c.warns ? 1u : 0u) << c.setting;
        if (c.warns) {
            EXPECT_EQ(entries[0].level, logger::LvlWarn);
            EXPECT_EQ(entries[0].msg,
                      "unable to configure 41 max db connections, the limit is 40 connections");
            EXPECT_EQ(entries[0].fields.at("service"), "tarnvale");
            EXPECT_EQ(entries[0].fields.at("operation"), "SQLConn.Connect()");
        }
        EXPECT_FALSE(db->Close());
    }
}

TEST_F(SQLConnTest, ConnectDerivesTagsAndFailsForUnknownDriver) {
    auto db = newConn();
    ASSERT_FALSE(db->Connect());
    EXPECT_EQ(db->User(), "divirezer");
    EXPECT_EQ(db->Inst(), "brevanto");
    EXPECT_EQ(db->Svc(), "tarnvale");

    config::Set("brevanto/db/type", "mysql");
    Err e = db->Connect();
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Has(e, errors::ErrDatabase));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to open database for service tarnvale");
    EXPECT_TRUE(errors::ErrorHas(e, "unknown driver"));
    // After a failed open there is no pool; the tags stay.
    EXPECT_TRUE(errors::ErrorHas(db->Test(), "database connection pool is not started"));
    EXPECT_EQ(db->User(), "divirezer");

    // A later Connect opens a new pool.
    config::Set("brevanto/db/type", "postgres");
    EXPECT_FALSE(db->Connect());
    EXPECT_EQ(db->Stats().MaxOpenConnections, 20);
}

TEST_F(SQLConnTest, StatsWithoutPoolStillTraced) {
    TestTelemetry tel;
    auto db = newConn("", tel.Tel);
    EXPECT_EQ(db->Stats().OpenConnections, 0);
    EXPECT_EQ(tel.Latencies("sql", "stats"), 1u);
    auto spans = tel.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Operation, "stats");
    EXPECT_EQ(TagText(spans[0], "db.statement"), "<none>");
    EXPECT_EQ(TagText(spans[0], "span.kind"), "client");
    // A query without pool makes no span.
    EXPECT_FALSE(db->QueryContext(bg, "SELECT 1", {}));
    EXPECT_EQ(tel.Spans().size(), 1u);
}

TEST_F(SQLConnTest, NullLoggerIsReplaced) {
    auto db = NewSQLConn("tarnvale", nullptr, nullptr);
    ASSERT_NE(db->Log(), nullptr);
    config::Set("brevanto/db/max_connections", "99");
    EXPECT_FALSE(db->Connect());  // logs its warning somewhere harmless
}

// ---- against the test server ---------------------------------------------------

class SQLConnIntegration : public SQLConnTest {};

TEST_F(SQLConnIntegration, QueryRowsAndSingleRow) {
    auto db = newConn(testDSN());
    ASSERT_FALSE(db->Connect());
    EXPECT_FALSE(db->Test());
    EXPECT_EQ(db->User(), "tarnvale");
    EXPECT_EQ(db->Inst(), "tarnvale");

    auto rows =
        db->QueryContext(bg, "SELECT n, $1::text FROM generate_series(1, $2) AS n", {"x'--", 3});
    ASSERT_TRUE(rows) << rows.error().Text();
    int32_t n = 0, sum = 0;
    std::string t;
    while ((*rows)->Next()) {
        ASSERT_FALSE((*rows)->Scan({&n, &t}));
        sum += n;
        EXPECT_EQ(t, "x'--");
    }
    EXPECT_FALSE((*rows)->Err());
    EXPECT_FALSE((*rows)->Close());
    EXPECT_EQ(sum, 6);

    std::vector<int32_t> list;
    EXPECT_FALSE(
        db->QueryRowContext(bg, "SELECT $1::int[]", {std::vector<int32_t>{4, 5}})->Scan({&list}));
    EXPECT_EQ(list, (std::vector<int32_t>{4, 5}));
    // The driver's failures come back unchanged, not as records.
    std::string s;
    Err e = db->QueryRowContext(bg, "SELECT NULL::text", {})->Scan({&s});
    EXPECT_EQ(errors::AsRecord(e), nullptr);
    EXPECT_NE(e.Text().find("converting NULL to string is unsupported"), std::string::npos);
    e = db->QueryRowContext(bg, "SELECT 1 WHERE false", {})->Scan({&n});
    EXPECT_TRUE(e.Is(pg::NoRowsErr()));
    EXPECT_FALSE(db->Close());
}

TEST_F(SQLConnIntegration, SpansAndMetrics) {
    TestTelemetry tel;
    auto db = newConn(testDSN(), tel.Tel);
    ASSERT_FALSE(db->Connect());
    auto parent = tel.Tel->Tracer->StartSpan("parent");
    Context pctx = ot::ContextWithSpan(bg, parent);
    ot::SpanContextPtr parentCtx = parent->Context();
    const auto* pc = tr::AsSpanContext(parentCtx);

    const std::string q = "SELECT generate_series(1, 2)";
    auto rows = db->QueryContext(pctx, q, {});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(tel.Spans().empty());  // finished when the rows are closed
    while ((*rows)->Next()) {
    }
    EXPECT_FALSE((*rows)->Close());
    auto spans = tel.Spans();
    ASSERT_EQ(spans.size(), 1u);
    const auto& s = spans[0];
    EXPECT_EQ(s.Operation, "query");
    EXPECT_EQ(s.ParentSpanID, pc->SpanID);
    EXPECT_EQ(s.Context.TraceID, pc->TraceID);
    const std::pair<std::string, std::string> want[] = {
        {"span.kind", "client"}, {"db.type", "sql"},  {"db.instance", "tarnvale"},
        {"db.user", "tarnvale"}, {"db.statement", q}, {"error", "<none>"},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(TagText(s, k), v) << k;
    EXPECT_EQ(tel.Latencies("sql", "query"), 1u);
    EXPECT_EQ(tel.Count("errors", "sql", "query"), 0u);

    // A failing query: its span carries "error" and "errors" counts it.
    EXPECT_FALSE(db->QueryContext(bg, "SELECT nonsense", {}));
    // A scan failure finishes the span once, not again at Close.
    rows = db->QueryContext(bg, "SELECT NULL::int", {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE((*rows)->Next());
    int32_t v = 0;
    EXPECT_TRUE((*rows)->Scan({&v}));
    EXPECT_FALSE((*rows)->Close());
    spans = tel.Spans();
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(TagText(spans[1], "error"), "true");
    EXPECT_EQ(TagText(spans[2], "error"), "true");
    EXPECT_EQ(tel.Count("errors", "sql", "query"), 2u);
    EXPECT_EQ(tel.Latencies("sql", "query"), 3u);

    // Single rows: "query_row", finished by Scan.
    EXPECT_FALSE(db->QueryRowContext(bg, "SELECT 1", {})->Scan({&v}));
    EXPECT_TRUE(db->QueryRowContext(bg, "SELECT 1 WHERE false", {})->Scan({&v}));
    spans = tel.Spans();
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[3].Operation, "query_row");
    EXPECT_EQ(TagText(spans[3], "error"), "<none>");
    EXPECT_EQ(TagText(spans[4], "error"), "true");
    EXPECT_EQ(tel.Count("errors", "sql", "query_row"), 1u);
    EXPECT_EQ(tel.Latencies("sql", "query_row"), 2u);

    // Rows never closed and a row never scanned finish their spans when
    // dropped, once each.
    {
        auto dropped = db->QueryContext(bg, "SELECT 1", {});
        ASSERT_TRUE(dropped);
        auto unread = db->QueryRowContext(bg, "SELECT 1", {});
    }
    spans = tel.Spans();
    ASSERT_EQ(spans.size(), 7u);
    EXPECT_EQ(TagText(spans[5], "error"), "<none>");
    EXPECT_EQ(TagText(spans[6], "error"), "<none>");
    EXPECT_EQ(tel.Latencies("sql", "query"), 4u);
    EXPECT_EQ(tel.Latencies("sql", "query_row"), 3u);
    parent->Finish();
    EXPECT_FALSE(db->Close());
}

TEST_F(SQLConnIntegration, TestTimesOutAgainstSilentServer) {
    testing::SilentServer silent;
    auto db = newConn("postgres://tarnvale@127.0.0.1:" + std::to_string(silent.Port()) +
                      "/tarnvale?sslmode=disable");
    ASSERT_FALSE(db->Connect());
    auto start = platform::Clock::now();
    Err e = db->Test();
    auto took = platform::Clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Has(e, errors::ErrDatabase));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "timeout connecting to database for service tarnvale");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(db->Close());
}

TEST_F(SQLConnIntegration, TestReportsFailure) {
    auto db = newConn("postgres://tarnvale@127.0.0.1:" + std::to_string(freePort()) +
                      "/tarnvale?sslmode=disable");
    ASSERT_FALSE(db->Connect());
    Err e = db->Test();
    ASSERT_TRUE(e);
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to connect to database for service tarnvale");
    EXPECT_NE(e.Find<pg::NetworkFailure>(), nullptr) << e.Text();
}

TEST_F(SQLConnIntegration, NetworkFailureWhileServerStaysDown) {
    testing::PrivateCluster cluster("sqldb-netfail");
    ASSERT_TRUE(cluster.Start());
    std::string dsn = cluster.DSN();
    dsn.insert(dsn.find('@'), ":s3cr3t-pw");
    auto db = newConn(dsn);
    ASSERT_FALSE(db->Connect());
    ASSERT_FALSE(db->Test());  // one idle connection in the pool

    ASSERT_TRUE(cluster.Stop());
    auto rows = db->QueryContext(bg, "SELECT 1", {});
    ASSERT_FALSE(rows);
    // The query's own first failure: the broken connection, not the refusal
    // that the reconnect met.
    EXPECT_NE(rows.error().Find<pg::NetworkFailure>(), nullptr);
    EXPECT_EQ(errors::AsRecord(rows.error()), nullptr);
    EXPECT_EQ(rows.error().Text().find("refused"), std::string::npos) << rows.error().Text();

    auto warn = log->WithMsg("unable to connect to database, attempting to reestablish connection");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, logger::LvlWarn);
    EXPECT_EQ(warn[0].fields.at("operation"), "TestReconnect");
    EXPECT_EQ(warn[0].fields.at("service"), "tarnvale");
    auto reopen = log->WithMsg("unable to reestablish database connection");
    ASSERT_EQ(reopen.size(), 1u);
    EXPECT_EQ(reopen[0].level, logger::LvlError);
    EXPECT_EQ(log->Entries().size(), 2u);
    EXPECT_EQ(log->AllText().find("s3cr3t"), std::string::npos) << log->AllText();
    EXPECT_EQ(rows.error().Text().find("s3cr3t"), std::string::npos);

    // The reconnect left a fresh pool: once the server is back, queries work.
    ASSERT_TRUE(cluster.Start());
    int32_t one = 0;
    EXPECT_FALSE(db->QueryRowContext(bg, "SELECT 1", {})->Scan({&one}));
    EXPECT_EQ(one, 1);
    EXPECT_FALSE(db->Close());
}

TEST_F(SQLConnIntegration, NetworkFailureReconnectsAndRetriesOnce) {
    std::string app = uniqueName("sqldb_retry");
    std::string table = uniqueName("sqldb_retry");
    config::Set("brevanto/db/max_connections", "1");
    auto db = newConn(testDSN(app));
    ASSERT_FALSE(db->Connect());
    ASSERT_TRUE(db->ExecContext(bg, "CREATE TABLE " + table + " (id int)", {}));

    // Cut this handle's connection from the server side.
    auto admin = pg::Open("postgres", testDSN());
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->ExecContext(
        bg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        {app}));
    for (int i = 0; i < 100; ++i) {
        int64_t n = 1;
        (void)(*admin)
            ->QueryRowContext(bg,
                              "SELECT count(*) FROM pg_stat_activity WHERE "
                              "application_name = $1",
                              {app})
            .Scan({&n});
        if (n == 0) break;
        std::this_thread::sleep_for(20ms);
    }

    auto rows = db->QueryContext(bg, "INSERT INTO " + table + " VALUES ($1)", {7});
    ASSERT_TRUE(rows) << rows.error().Text();
    (*rows)->Close();
    int64_t n = 0;
    EXPECT_FALSE(db->QueryRowContext(bg, "SELECT count(*) FROM " + table, {})->Scan({&n}));
    EXPECT_EQ(n, 1);  // the failed attempt inserted nothing, the retry once
    // The test before the reopen opened a new connection: no warning.
    EXPECT_TRUE(log->Entries().empty()) << log->AllText();
    EXPECT_TRUE(db->ExecContext(bg, "DROP TABLE " + table, {}));
    EXPECT_FALSE(db->Close());
}

TEST_F(SQLConnIntegration, ReconnectUnderConcurrentQueries) {
    auto db = newConn(testDSN());
    ASSERT_FALSE(db->Connect());
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            while (!stop) {
                auto rows = db->QueryContext(bg, "SELECT pg_sleep(0.001)", {});
                if (rows) {
                    ++ok;
                    (*rows)->Close();
                } else {
                    // Only the replaced pool's closing may show.
                    EXPECT_TRUE(rows.error().Is(pg::PoolClosedErr())) << rows.error().Text();
                    ++failed;
                }
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(db->Reconnect(bg));
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    workers.clear();
    EXPECT_GT(ok, 0);
    EXPECT_FALSE(db->Close());
}

// A query that meets a network failure while another query's reconnect is
// under way waits for it only as long as its own context lasts, and then
// returns its own failure.
TEST_F(SQLConnIntegration, ReconnectWaitEndsWithTheQuerysContext) {
    CuttingServer server;
    auto db = newConn("postgres://tarnvale@127.0.0.1:" + std::to_string(server.Port()) +
                      "/tarnvale?sslmode=disable");
    ASSERT_FALSE(db->Connect());
    // The first query's connection is cut; its reconnect then tests a server
    // that does not answer, for the test's full second, before and after
    // reopening the pool.
    server.CutNext(1);
    std::jthread first([&] { EXPECT_FALSE(db->QueryContext(bg, "SELECT 1", {})); });
    ASSERT_TRUE(server.WaitAccepted(2));  // the query's connection and the first test's

    server.CutNext(1);
    auto [ctx, cancel] = platform::WithCancel(bg);
    Err second;
    std::jthread secondTask([&, ctx = ctx] {
        auto rows = db->QueryContext(ctx, "SELECT 1", {});
        second = rows ? Err() : rows.error();
    });
    ASSERT_TRUE(server.WaitAccepted(3));
    std::this_thread::sleep_for(200ms);  // lets it reach the wait for the reconnect
    cancel();
    secondTask.join();
    // Back before the reconnect reopened the pool and tested it again.
    EXPECT_EQ(server.Accepted(), 3);
    ASSERT_TRUE(second);
    EXPECT_NE(second.Find<pg::NetworkFailure>(), nullptr) << second.Text();
    first.join();
    EXPECT_EQ(log->WithMsg("unable to reestablish database connection").size(), 1u);
    EXPECT_FALSE(db->Close());
}

// When the test's own deadline ends its query, the deadline came first: the
// answer is the timeout, never "unable to connect". The query and the wait
// reach the deadline together, so many tests side by side show a wrong
// order.
TEST_F(SQLConnIntegration, TestTimeoutWinsOverItsOwnDeadline) {
    testing::SilentServer silent;
    auto db = newConn("postgres://tarnvale@127.0.0.1:" + std::to_string(silent.Port()) +
                      "/tarnvale?sslmode=disable");
    ASSERT_FALSE(db->Connect());
    std::atomic<int> other{0};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::jthread> tests;
        for (int i = 0; i < 32; ++i) {
            tests.emplace_back([&] {
                Err e = db->Test();
                auto* rec = errors::AsRecord(e);
                if (!rec || rec->Msg != "timeout connecting to database for service tarnvale") {
                    ADD_FAILURE() << e.Text();
                    ++other;
                }
            });
        }
    }
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(db->Close());
}

// Tests that end at once (a refused connection), side by side and with a
// Close among them: under ThreadSanitizer this shows a race between a test
// that starts its task and one that joins finished tasks.
TEST_F(SQLConnIntegration, ConcurrentTestsAndClose) {
    auto db = newConn("postgres://tarnvale@127.0.0.1:" + std::to_string(freePort()) +
                      "/tarnvale?sslmode=disable");
    ASSERT_FALSE(db->Connect());
    std::vector<std::jthread> tests;
    for (int i = 0; i < 8; ++i) {
        tests.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                Err e = db->Test();
                EXPECT_TRUE(e);
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(db->Close());
    tests.clear();
}

}  // namespace
}  // namespace tarnvale::sqldb
