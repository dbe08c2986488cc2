#include "internal/platform/pg/pg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/platform/pg/internal.h"
#include "testing/postgres/cluster.h"
#include "testing/proxy/proxy.h"

namespace tarnvale::platform::pg {
namespace {

using namespace std::chrono_literals;

// ---- connection strings -------------------------------------------------

TEST(PgDSN, DropsBinaryParameters) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"postgres://u@localhost:5432/db?sslmode=disable&binary_parameters=yes&connect_timeout=1",
         "postgres://u@localhost:5432/db?sslmode=disable&connect_timeout=1"},
        {"postgres://h/db?binary_parameters=yes", "postgres://h/db"},
        {"postgres://h/db?binary_parameters=yes&a=b", "postgres://h/db?a=b"},
        {"postgresql://h/db?a=b", "postgresql://h/db?a=b"},
        {"postgres://u:p?w@h/db?binary_parameters=yes", "postgres://u:p?w@h/db"},
        {"host=h binary_parameters=yes dbname=d", "host=h  dbname=d"},
        {"host=h dbname='a b'", "host=h dbname='a b'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::StripBinaryParameters(c.in), c.want) << c.in;
    }
}

TEST(PgDSN, DefaultStringOpens) {
    auto p = Open("postgres",
                  "postgres://divirezer@localhost:5432/brevanto?sslmode=disable&binary_parameters="
                  "yes&connect_timeout=1");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->GetStats().OpenConnections, 0);  // opening makes no connection
}

TEST(PgDSN, OpenFailures) {
    struct Case {
        std::string driver, dsn, want;
    };
    const Case cases[] = {
        {"mysql", "postgres://h/db", "sql: unknown driver \"mysql\""},
        {"postgres", "postgres://h/db?nonsense=1",
         "invalid connection string: invalid URI query parameter: \"nonsense\""},
        {"postgres", "host=h dbname='unterminated",
         "invalid connection string: unterminated quoted string in connection info string"},
    };
    for (const auto& c : cases) {
        auto p = Open(c.driver, c.dsn);
        ASSERT_FALSE(p) << c.dsn;
        EXPECT_EQ(p.error().Text(), c.want);
    }
}

TEST(PgDSN, PasswordNeverInFailureText) {
    const std::string dsns[] = {
        "postgres://u:s3cr%zzpw@h/db",         // invalid percent-encoding echoes the token
        "postgres://u:s3cr3tpw@h/db?bogus=1",  // failure after the password
        "host=h password='s3cr3tpw' bogus=1",
        "postgres://u@h/db?password=s3cr3tpw&connect_timeout=s3cr3tpw",
    };
    for (const auto& dsn : dsns) {
        auto p = Open("postgres", dsn);
        ASSERT_FALSE(p) << dsn;
        EXPECT_EQ(p.error().Text().find("s3cr"), std::string::npos) << p.error().Text();
    }
    EXPECT_EQ(Redact("login u:s3cr3t%21 / s3cr3t!", "postgres://u:s3cr3t%21@h/db"),
              "login u:xxxxx / xxxxx");
    EXPECT_EQ(Redact("pw 'x y'", "host=h password='x y'"), "pw 'xxxxx'");
}

// ---- values ---------------------------------------------------------------

TEST(PgScan, IntArrays) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {"{1,2,3}", true, {1, 2, 3}},
        {"{}", true, {}},
        {"{-7}", true, {-7}},
        {"[0:1]={4,5}", true, {4, 5}},
        {"{1,NULL}", false, {}},
        {"{{1,2},{3,4}}", false, {}},
        {"{1,x}", false, {}},
        {"1,2", false, {}},
        {"{99999999999999999999}", false, {}},
    };
    for (const auto& c : cases) {
        auto r = ParseIntArray(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, c.want) << c.text;
        }
    }
}

TEST(PgScan, Conversions) {
    int32_t i32 = 0;
    int64_t i64 = 0;
    std::string s;
    bool b = false;
    double d = 0;
    std::vector<int32_t> list{9};
    std::optional<int32_t> oi = 1;
    std::optional<std::string> os = "x";
    std::optional<std::vector<int32_t>> ol = std::vector<int32_t>{1};

    struct Case {
        const char* text;
        unsigned type;
        Dest dest;
        std::string wantErr;  // empty: success
    };
    const Case cases[] = {
        {"42", 23, &i32, ""},
        {"2147483648", 20, &i32, "converting \"2147483648\" to int32: value out of range"},
        {"9223372036854775807", 20, &i64, ""},
        {"4x", 23, &i64, "converting \"4x\" to int64: invalid syntax"},
        {"t", 16, &b, ""},
        {"maybe", 16, &b, "converting \"maybe\" to bool: invalid syntax"},
        {"1.5", 701, &d, ""},
        {"\\x4142", 17, &s, ""},
        {nullptr, 25, &s, "converting NULL to string is unsupported"},
        {nullptr, 23, &i32, "converting NULL to int32 is unsupported"},
        {nullptr, 16, &b, "converting NULL to bool is unsupported"},
        {nullptr, 1007, &list, ""},
        {nullptr, 23, &oi, ""},
        {nullptr, 25, &os, ""},
        {nullptr, 1007, &ol, ""},
    };
    for (const auto& c : cases) {
        Err e = ScanValue(c.text, c.text ? static_cast<int>(strlen(c.text)) : 0, c.type, c.dest);
        EXPECT_EQ(e.Text(), c.wantErr) << (c.text ? c.text : "NULL");
    }
    EXPECT_EQ(i32, 42);
    EXPECT_EQ(i64, 9223372036854775807);
    EXPECT_TRUE(b);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(s, "AB");
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(oi);
    EXPECT_FALSE(os);
    EXPECT_FALSE(ol);
}

TEST(PgScan, ArgumentTexts) {
    struct Case {
        Arg arg;
        std::optional<std::string> text;
        unsigned type;
    };
    const Case cases[] = {
        {Arg(nullptr), std::nullopt, Arg::kUnknown},
        {Arg(std::optional<int32_t>()), std::nullopt, Arg::kUnknown},
        {Arg(int32_t{-5}), "-5", Arg::kInt4},
        {Arg(int64_t{1} << 40), "1099511627776", Arg::kInt8},
        {Arg(true), "t", Arg::kBool},
        {Arg("it's"), "it's", Arg::kUnknown},
        {Arg(0.25), "0.25", Arg::kFloat8},
        {Arg(std::vector<int32_t>{1, 2, 3}), "{1,2,3}", Arg::kInt4Array},
        {Arg(std::vector<int64_t>{}), "{}", Arg::kInt8Array},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.arg.Value(), c.text);
        EXPECT_EQ(c.arg.Type(), c.type);
    }
}

// ---- against the test server -----------------------------------------------

std::string testDSN() {
    const char* d = std::getenv("TARNVALE_TEST_PG_DSN");
    return d ? d : "postgresql://tarnvale@127.0.0.1:25432/tarnvale?sslmode=disable";
}

// A name unique to this process and call, for tables and application names.
std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

std::shared_ptr<Pool> openPool(const std::string& appName = "", int maxOpen = 0) {
    std::string dsn = testDSN();
    if (!appName.empty()) dsn += "&application_name=" + appName;
    auto p = Open("postgres", dsn);
    EXPECT_TRUE(p) << p.error().Text();
    if (maxOpen > 0) (*p)->SetMaxOpenConns(maxOpen);
    return *p;
}

const Context bg;

// Polls pred for up to a minute.
bool eventually(const std::function<bool()>& pred) {
    auto until = Clock::now() + 60s;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// An advisory lock held on a session of its own until Open: statements
// that take it shared wait for the test, so that they overlap for certain
// however loaded the machine is.
class Gate {
  public:
    Gate() : pool_(openPool("", 1)) {
        static std::atomic<int64_t> n{0};
        key_ = (static_cast<int64_t>(getpid()) << 20) + ++n;
        EXPECT_TRUE(pool_->ExecContext(bg, "SELECT pg_advisory_lock($1)", {key_}));
    }
    ~Gate() { Open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // A statement that ends only once the gate is open.
    std::string Statement() const {
        return "SELECT pg_advisory_xact_lock_shared(" + std::to_string(key_) + ")";
    }
    void Open() {
        if (open_) return;
        open_ = true;
        EXPECT_TRUE(pool_->ExecContext(bg, "SELECT pg_advisory_unlock($1)", {key_}));
    }

  private:
    std::shared_ptr<Pool> pool_;
    int64_t key_ = 0;
    bool open_ = false;
};

TEST(PgIntegration, ParametersAndRows) {
    auto pool = openPool();
    const std::string hostile = "x'); DROP TABLE accounts; --";
    auto rows = pool->QueryContext(
        bg, "SELECT n, $1::text || n, n % 2 = 0, $2::bigint * n FROM generate_series(1, $3) AS n",
        {hostile, int64_t{1} << 33, 3});
    ASSERT_TRUE(rows) << rows.error().Text();
    int count = 0;
    while (rows->Next()) {
        int32_t n = 0;
        std::string text;
        bool even = false;
        int64_t big = 0;
        ASSERT_FALSE(rows->Scan({&n, &text, &even, &big}));
        ++count;
        EXPECT_EQ(n, count);
        EXPECT_EQ(text, hostile + std::to_string(n));
        EXPECT_EQ(even, n % 2 == 0);
        EXPECT_EQ(big, (int64_t{1} << 33) * n);
    }
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(rows->Err());
    EXPECT_FALSE(rows->Close());
    EXPECT_FALSE(rows->Close());
    EXPECT_FALSE(rows->Next());

    // The hostile text went in as a value: the table is still there.
    int64_t n = -1;
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT count(*) FROM accounts").Scan({&n}));
    EXPECT_GE(n, 0);
}

TEST(PgIntegration, SingleRowAndScanFailures) {
    auto pool = openPool();
    int32_t v = 0;
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT $1::int + 1", {41}).Scan({&v}));
    EXPECT_EQ(v, 42);

    EXPECT_TRUE(pool->QueryRowContext(bg, "SELECT 1 WHERE false").Scan({&v}).Is(NoRowsErr()));

    std::string text = "unchanged";
    Err e = pool->QueryRowContext(bg, "SELECT 'a'::text AS name, NULL::text AS url")
                .Scan({&text, &text});
    EXPECT_EQ(e.Text(),
              "sql: Scan error on column index 1, name \"url\": converting NULL to string is "
              "unsupported");
    std::optional<std::string> url = "x";
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT NULL::text").Scan({&url}));
    EXPECT_FALSE(url);

    EXPECT_EQ(pool->QueryRowContext(bg, "SELECT 1, 2").Scan({&v}).Text(),
              "sql: expected 2 destination arguments in Scan, not 1");
    // A failing query's row reports the failure in Scan.
    e = pool->QueryRowContext(bg, "SELECT nonsense FROM nowhere").Scan({&v});
    ASSERT_NE(e.As<SQLFailure>(), nullptr) << e.Text();
    EXPECT_EQ(e.As<SQLFailure>()->SQLState(), "42P01");
}

TEST(PgIntegration, IntegerArrays) {
    auto pool = openPool();
    std::vector<int32_t> a, empty{7}, null{7};
    std::optional<std::vector<int32_t>> optNull = std::vector<int32_t>{};
    ASSERT_FALSE(
        pool->QueryRowContext(bg, "SELECT ARRAY[1,2,3], '{}'::int[], NULL::int[], NULL::int[]")
            .Scan({&a, &empty, &null, &optNull}));
    EXPECT_EQ(a, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(null.empty());
    EXPECT_FALSE(optNull);

    std::vector<int64_t> back;
    ASSERT_FALSE(pool->QueryRowContext(bg, "SELECT $1::bigint[]", {std::vector<int64_t>{5, -6}})
                     .Scan({&back}));
    EXPECT_EQ(back, (std::vector<int64_t>{5, -6}));
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT ARRAY[1,NULL]").Scan({&a}).Text().empty());
}

TEST(PgIntegration, SQLErrorsKeepStateAndConstraint) {
    auto pool = openPool();
    std::string table = uniqueName("pg_unique");
    ASSERT_TRUE(pool->ExecContext(
        bg, "CREATE TABLE " + table + " (id int CONSTRAINT " + table + "_pk PRIMARY KEY)"));
    auto ins = pool->ExecContext(bg, "INSERT INTO " + table + " VALUES ($1)", {1});
    ASSERT_TRUE(ins);
    EXPECT_EQ(*ins, 1);
    ins = pool->ExecContext(bg, "INSERT INTO " + table + " VALUES ($1)", {1});
    ASSERT_FALSE(ins);
    const SQLFailure* f = ins.error().Find<SQLFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->SQLState(), "23505");
    EXPECT_EQ(f->Constraint(), table + "_pk");
    EXPECT_NE(ins.error().Text().find(table + "_pk"), std::string::npos);
    EXPECT_EQ(ins.error().Find<NetworkFailure>(), nullptr);
    // The connection that met the error is fine for the next statement.
    EXPECT_TRUE(pool->ExecContext(bg, "DROP TABLE " + table));
}

int64_t activeSleeps(Pool& admin, const std::string& app) {
    int64_t n = -1;
    EXPECT_FALSE(admin
                     .QueryRowContext(bg,
                                      "SELECT count(*) FROM pg_stat_activity WHERE "
                                      "application_name = $1 AND state = 'active' AND query "
                                      "LIKE 'SELECT pg_sleep%'",
                                      {app})
                     .Scan({&n}));
    return n;
}

TEST(PgIntegration, DeadlineCancelsOnServer) {
    std::string app = uniqueName("pg_deadline");
    auto pool = openPool(app, 1);
    auto admin = openPool();
    auto [ctx, cancel] = WithTimeout(bg, 300ms);
    auto start = Clock::now();
    auto rows = pool->QueryContext(ctx, "SELECT pg_sleep(30)");
    cancel();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(DeadlineExceededErr())) << rows.error().Text();
    EXPECT_LT(Clock::now() - start, 10s);
    // The statement is gone from the server and its connection is reused.
    EXPECT_EQ(activeSleeps(*admin, app), 0);
    int32_t one = 0;
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT 1").Scan({&one}));
    EXPECT_EQ(one, 1);
    EXPECT_EQ(pool->GetStats().OpenConnections, 1);
}

TEST(PgIntegration, CancelFromAnotherThread) {
    std::string app = uniqueName("pg_cancel");
    auto pool = openPool(app, 1);
    auto admin = openPool();
    auto [ctx, cancel] = WithCancel(bg);
    std::jthread canceller([&, c = cancel] {
        // Cancel once the statement runs on the server.
        for (int i = 0; i < 200 && activeSleeps(*admin, app) == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        c();
    });
    auto rows = pool->QueryContext(ctx, "SELECT pg_sleep(30)");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(ContextCanceledErr())) << rows.error().Text();
    EXPECT_EQ(activeSleeps(*admin, app), 0);
}

TEST(PgIntegration, PoolLimitUnderLoad) {
    std::string app = uniqueName("pg_limit");
    constexpr int kLimit = 5, kWorkers = 50;
    auto pool = openPool(app, kLimit);
    auto admin = openPool();
    auto serverConnections = [&] {
        int64_t n = -1;
        EXPECT_FALSE(admin
                         ->QueryRowContext(bg,
                                           "SELECT count(*) FROM pg_stat_activity WHERE "
                                           "application_name = $1",
                                           {app})
                         .Scan({&n}));
        return n;
    };
    std::atomic<int> failures{0};
    {
        // Declared first, so that a failed assertion opens the gate before
        // the workers are joined.
        std::vector<std::jthread> workers;
        Gate gate;
        for (int i = 0; i < kWorkers; ++i) {
            workers.emplace_back([&] {
                auto [ctx, cancel] = WithTimeout(bg, 120s);
                auto rows = pool->QueryContext(ctx, gate.Statement());
                if (!rows) ++failures;
                cancel();
            });
        }
        // The first statements hold every connection; all the others wait.
        ASSERT_TRUE(eventually([&] { return pool->GetStats().WaitCount == kWorkers - kLimit; }))
            << pool->GetStats().WaitCount;
        Stats s = pool->GetStats();
        EXPECT_EQ(s.InUse, kLimit);
        EXPECT_EQ(s.OpenConnections, kLimit);
        // The server may list the last connection a moment after the pool
        // counts it; it never lists more.
        EXPECT_TRUE(eventually([&] { return serverConnections() == kLimit; }))
            << serverConnections();
        gate.Open();
    }
    EXPECT_EQ(failures, 0);
    Stats s = pool->GetStats();
    EXPECT_EQ(s.MaxOpenConnections, kLimit);
    EXPECT_EQ(s.OpenConnections, kLimit);
    EXPECT_EQ(s.Idle, kLimit);
    EXPECT_EQ(s.InUse, 0);
    EXPECT_EQ(s.WaitCount, kWorkers - kLimit);
    EXPECT_GT(s.WaitDuration.count(), 0);
    EXPECT_EQ(s.MaxIdleClosed, 0);
    EXPECT_LE(serverConnections(), kLimit);
}

TEST(PgIntegration, WaitForConnectionObservesContextAndClose) {
    auto pool = openPool("", 1);
    auto [holdCtx, release] = WithCancel(bg);
    std::jthread holder([&, c = holdCtx] { (void)pool->QueryContext(c, "SELECT pg_sleep(30)"); });
    while (pool->GetStats().InUse == 0) std::this_thread::sleep_for(5ms);

    auto [ctx, cancel] = WithTimeout(bg, 200ms);
    auto rows = pool->QueryContext(ctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(DeadlineExceededErr()));
    EXPECT_EQ(pool->GetStats().WaitCount, 1);

    // Close wakes a waiter at once, and the held connection closes when freed.
    std::jthread waiter([&] {
        auto r = pool->QueryContext(bg, "SELECT 1");
        EXPECT_FALSE(r);
        EXPECT_TRUE(r.error().Is(PoolClosedErr()));
    });
    while (pool->GetStats().WaitCount < 2) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(pool->Close());
    waiter.join();
    release();
    holder.join();
    EXPECT_EQ(pool->GetStats().OpenConnections, 0);
    EXPECT_FALSE(pool->Close());
}

TEST(PgIntegration, IdleLimitClosesSurplus) {
    auto pool = openPool("", 3);
    pool->SetMaxIdleConns(1);
    {
        // Three statements at once, so that three connections come back.
        std::vector<std::jthread> w;
        Gate gate;
        for (int i = 0; i < 3; ++i) {
            w.emplace_back([&] { (void)pool->QueryContext(bg, gate.Statement()); });
        }
        ASSERT_TRUE(eventually([&] { return pool->GetStats().InUse == 3; }));
        gate.Open();
    }
    Stats s = pool->GetStats();
    EXPECT_EQ(s.Idle, 1);
    EXPECT_EQ(s.OpenConnections, 1);
    EXPECT_EQ(s.MaxIdleClosed, 2);

    // Lowering the open limit closes what is above it, idle or released.
    pool->SetMaxIdleConns(3);
    {
        std::vector<std::jthread> w;
        Gate gate;
        for (int i = 0; i < 3; ++i) {
            w.emplace_back([&] { (void)pool->QueryContext(bg, gate.Statement()); });
        }
        ASSERT_TRUE(eventually([&] { return pool->GetStats().InUse == 3; }));
        pool->SetMaxOpenConns(1);
        gate.Open();
    }
    s = pool->GetStats();
    EXPECT_EQ(s.MaxOpenConnections, 1);
    EXPECT_EQ(s.OpenConnections, 1);
    EXPECT_EQ(s.Idle, 1);
}

TEST(PgIntegration, Transaction) {
    auto pool = openPool();
    std::string table = uniqueName("pg_tx");
    ASSERT_TRUE(pool->ExecContext(bg, "CREATE TABLE " + table + " (id int)"));
    for (bool commit : {false, true}) {
        auto tx = pool->BeginTx(bg);
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->ExecContext(bg, "INSERT INTO " + table + " VALUES ($1)", {7}));
        EXPECT_FALSE(commit ? (*tx)->Commit() : (*tx)->Rollback());
        EXPECT_FALSE((*tx)->Commit().Text().empty());  // already ended
    }
    int64_t n = 0;
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT count(*) FROM " + table).Scan({&n}));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(pool->ExecContext(bg, "DROP TABLE " + table));
}

TEST(PgIntegration, ConnectObservesDeadline) {
    testing::SilentServer silent;
    auto p = Open("postgres", "postgres://u:s3cr3tpw@127.0.0.1:" + std::to_string(silent.Port()) +
                                  "/db?sslmode=disable");
    ASSERT_TRUE(p);
    auto [ctx, cancel] = WithTimeout(bg, 300ms);
    auto start = Clock::now();
    auto rows = (*p)->QueryContext(ctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(DeadlineExceededErr())) << rows.error().Text();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ((*p)->GetStats().OpenConnections, 0);

    // connect_timeout holds without a deadline: libpq's minimum of 2 s.
    p = Open("postgres", "postgres://u@127.0.0.1:" + std::to_string(silent.Port()) +
                             "/db?sslmode=disable&connect_timeout=1");
    rows = (*p)->QueryContext(bg, "SELECT 1");
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().Find<NetworkFailure>(), nullptr) << rows.error().Text();
}

TEST(PgIntegration, NetworkFailuresAreRecognisable) {
    testing::PrivateCluster cluster("pg-netfail");
    ASSERT_TRUE(cluster.Start());
    // With trust logins the password is never asked for; it must not show.
    std::string dsn = cluster.DSN();
    dsn.insert(dsn.find('@'), ":s3cr3t-pw");
    auto p = Open("postgres", dsn);
    ASSERT_TRUE(p);
    auto pool = *p;
    int32_t one = 0;
    ASSERT_FALSE(pool->QueryRowContext(bg, "SELECT 1").Scan({&one}));
    ASSERT_EQ(pool->GetStats().Idle, 1);

    ASSERT_TRUE(cluster.Stop());
    // The idle connection is found broken after the call.
    auto rows = pool->QueryContext(bg, "SELECT 1");
    ASSERT_FALSE(rows);
    Err wrapped(std::make_shared<TextFailure>("outer", rows.error()));
    EXPECT_NE(wrapped.Find<NetworkFailure>(), nullptr) << rows.error().Text();
    EXPECT_EQ(rows.error().Text().find("s3cr3t"), std::string::npos) << rows.error().Text();
    EXPECT_EQ(pool->GetStats().OpenConnections, 0);
    // A refused connection is a network failure too.
    rows = pool->QueryContext(bg, "SELECT 1");
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().Find<NetworkFailure>(), nullptr) << rows.error().Text();
    EXPECT_EQ(rows.error().Text().find("s3cr3t"), std::string::npos) << rows.error().Text();

    ASSERT_TRUE(cluster.Start());
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT 1").Scan({&one}));
}

// The test server's DSN with its address replaced by the proxy's.
std::string viaProxy(const proxy::Proxy& px) {
    std::string dsn = testDSN();
    size_t host = dsn.find('@') + 1;
    size_t end = dsn.find('/', host);
    return dsn.substr(0, host) + px.Address() + dsn.substr(end);
}

TEST(PgIntegration, ContextEndIsBoundedWhileServerStalls) {
    std::string dsn = testDSN();
    size_t colon = dsn.find(':', dsn.find('@'));
    auto px = proxy::New("127.0.0.1", static_cast<uint16_t>(std::stoi(dsn.substr(colon + 1))));
    ASSERT_TRUE(px) << px.error().Text();
    auto p = Open("postgres", viaProxy(**px));
    ASSERT_TRUE(p) << p.error().Text();
    auto pool = *p;
    int32_t one = 0;
    ASSERT_FALSE(pool->QueryRowContext(bg, "SELECT 1").Scan({&one}));

    // Nothing passes any more, but every connection, the cancel request's
    // too, is accepted: only our own limits can end the wait.
    (*px)->Stall(true);
    std::promise<Err> result;
    auto ended = result.get_future();
    std::jthread query([&] {
        auto [ctx, cancel] = WithTimeout(bg, 300ms);
        auto rows = pool->QueryContext(ctx, "SELECT 1");
        cancel();
        result.set_value(rows ? Err() : rows.error());
    });
    bool returned = ended.wait_for(60s) == std::future_status::ready;
    (*px)->Stall(false);
    query.join();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(ended.get().Is(DeadlineExceededErr()));
    // The connection whose statement could not be cancelled is not reused.
    EXPECT_EQ(pool->GetStats().OpenConnections, 0);
    EXPECT_FALSE(pool->QueryRowContext(bg, "SELECT 1").Scan({&one}));
}

}  // namespace
}  // namespace tarnvale::platform::pg
