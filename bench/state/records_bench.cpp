// Initialisation and waiting-record recovery of the shared state, against a
// running PostgreSQL (a database of its own per case, loaded from the
// schema), with state messages applied through a loop-back "all":
//
// - BM_Init/N: Init of N contact groups (one contact each) and N rulesets:
//   wall time and bytes published, beside a reference that reads the same
//   rows with plain libpq and writes the published bytes as plain files.
// - BM_Recovery/N: N service errors wait in the shared state while the
//   database refuses them for an outage (TARNVALE_BENCH_OUTAGE_S seconds,
//   60 by default); once it accepts them again, the time until the flush
//   worker has written every one, and how many rows were written twice,
//   beside plain libpq inserting the same N rows one by one.
//
//   testing/postgres/postgres.sh start /tmp/tv-bench/pg 25432
//   TARNVALE_SOURCE_DIR=$PWD build/<dir>/bench/state/state_records_bench
//
// The server is found at $TARNVALE_BENCH_PG_DSN, else $TARNVALE_TEST_PG_DSN,
// else the test cluster's address.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/records.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/postgres/database.h"

namespace {

using namespace tarnvale;
using namespace tarnvale::state;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs one statement with plain libpq; false (and the case skipped) on
// failure.
bool exec(benchmark::State& st, PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) st.SkipWithError(PQresultErrorMessage(r));
    PQclear(r);
    return ok;
}

struct Database {
    testing::TestDatabase db{"bench_state"};
    PGconn* conn = nullptr;
    std::shared_ptr<sqldb::SQLConn> sql;

    bool open(benchmark::State& st) {
        if (db.Error()) {
            st.SkipWithError(db.Error().Text().c_str());
            return false;
        }
        conn = PQconnectdb(db.DSN().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            st.SkipWithError(PQerrorMessage(conn));
            return false;
        }
        config::ResetForTest();
        config::Set("brevanto/db/connection", db.DSN());
        sql = sqldb::NewSQLConn("tarnvale", nullptr, nullptr);
        if (Err e = sql->Connect()) {
            st.SkipWithError(e.Text().c_str());
            return false;
        }
        return true;
    }
    ~Database() {
        if (sql) sql->Close();
        if (conn) PQfinish(conn);
    }
};

// A state in its own directory whose "all" applies every message to it at
// once and counts the bytes.
struct Instance {
    statetest::TempDir dir;
    std::shared_ptr<State> state;
    std::shared_ptr<statetest::LoopbackMQ> all = std::make_shared<statetest::LoopbackMQ>();

    bool start(benchmark::State& st, const std::shared_ptr<sqldb::SQLConn>& sql, bool worker) {
        Options o;
        o.FlushWorker = worker;
        o.KeepAlive = platform::Duration(0);
        auto s = NewState(dir.Path(), DBFrom(sql), nullptr, o);
        if (!s) {
            st.SkipWithError(s.error().Text().c_str());
            return false;
        }
        state = *s;
        all->Attach(state);
        state->AddQueue("all", all);
        return true;
    }
    size_t published() const {
        size_t n = 0;
        for (const auto& b : all->Bodies()) n += b.size();
        return n;
    }
    std::string file(const std::string& key) const {
        std::ifstream in(dir.Path() + "/" + key);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

void BM_Init(benchmark::State& st) {
    const int64_t n = st.range(0);
    Database d;
    if (!d.open(st)) return;
    const std::string N = std::to_string(n);
    for (const std::string& sql :
         {std::string("INSERT INTO accounts VALUES (1, 'Account', 'UTC', 'acct', 'active')"),
          "INSERT INTO users SELECT i, 'user' || i || '@example.com', true "
          "FROM generate_series(1, " +
              N + ") i",
          "INSERT INTO contact_groups SELECT i, 1, 60, NULL, 'null', NULL, true "
          "FROM generate_series(1, " +
              N + ") i",
          "INSERT INTO contact_group_users SELECT i, i, 'email', true "
          "FROM generate_series(1, " +
              N + ") i",
          "INSERT INTO event_criteria_lookup SELECT i, 1, 'numeric', 'q8-' || i, 1 "
          "FROM generate_series(1, " +
              N + ") i",
          "INSERT INTO event_criteria_numeric_rulesets (event_criteria_id, ordering, wait) "
          "SELECT i, 1, 60 FROM generate_series(1, " +
              N + ") i"}) {
        if (!exec(st, d.conn, sql)) return;
    }
    double initS = 0, refS = 0;
    size_t bytes = 0;
    for (auto _ : st) {
        Instance in;
        if (!in.start(st, d.sql, false)) return;
        auto t0 = Clock::now();
        Err e = in.state->Init(platform::Context::Background());
        auto t1 = Clock::now();
        if (e) {
            st.SkipWithError(e.Text().c_str());
            return;
        }
        st.SetIterationTime(seconds(t1 - t0));
        initS += seconds(t1 - t0);
        bytes = in.published();

        // Reference: the same rows read with plain libpq, and the published
        // bytes written as one file per group and ruleset.
        statetest::TempDir plain;
        auto r0 = Clock::now();
        for (const char* q : {"SELECT cg.contact_group_id, cg.agg_window, cgu.contact_method, "
                              "u.email, u.user_id, cg.account_id FROM contact_groups cg "
                              "JOIN contact_group_users cgu USING (contact_group_id) "
                              "JOIN users u ON u.user_id = cgu.user_id",
                              "SELECT l.event_criteria_id, l.account_id, l.type, r.ordering, "
                              "r.wait, l.q8_id FROM event_criteria_lookup l "
                              "JOIN event_criteria_numeric_rulesets r USING (event_criteria_id)"}) {
            PQclear(PQexec(d.conn, q));
        }
        const std::string chunk(bytes / (2 * n) + 1, 'x');
        for (int64_t i = 0; i < 2 * n; ++i) {
            std::ofstream(plain.Path() + "/" + std::to_string(i)) << chunk;
        }
        refS += seconds(Clock::now() - r0);
    }
    st.counters["bytes_published"] = static_cast<double>(bytes);
    st.counters["init_s"] = initS / st.iterations();
    st.counters["reference_s"] = refS / st.iterations();
    st.counters["ratio"] = refS > 0 ? initS / refS : 0;
}

void BM_Recovery(benchmark::State& st) {
    const int64_t n = st.range(0);
    const char* o = std::getenv("TARNVALE_BENCH_OUTAGE_S");
    const int outage = o ? std::atoi(o) : 60;
    for (auto _ : st) {
        Database d;
        if (!d.open(st)) return;
        if (!exec(st, d.conn, "ALTER TABLE errors RENAME TO off_errors")) return;
        Errors waiting;
        waiting.reserve(n);
        for (int64_t i = 0; i < n; ++i) {
            waiting.push_back({"tarnvale-email",
                               "delivery failed: connection refused, record " + std::to_string(i),
                               1700000000 + i, 1, std::nullopt});
        }
        Instance in;
        std::ofstream(in.dir.Path() + "/errors") << EncodeJSON(waiting).value();
        if (!in.start(st, d.sql, true)) return;
        std::this_thread::sleep_for(std::chrono::seconds(outage));
        const size_t passesBefore = in.all->Bodies().size();
        auto t0 = Clock::now();
        if (!exec(st, d.conn, "ALTER TABLE off_errors RENAME TO errors")) return;
        while (in.file("errors") != "[]\n" && in.file("errors") != "[]") {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (Clock::now() - t0 > std::chrono::minutes(10)) {
                st.SkipWithError("the waiting errors were not written within 10 minutes");
                return;
            }
        }
        auto t1 = Clock::now();
        in.state->Close();
        st.SetIterationTime(seconds(t1 - t0));
        PGresult* r = PQexec(d.conn, "SELECT count(*), count(DISTINCT error) FROM errors");
        const double rows = std::atof(PQgetvalue(r, 0, 0));
        const double distinct = std::atof(PQgetvalue(r, 0, 1));
        PQclear(r);

        // Reference: the same rows inserted one by one with plain libpq.
        if (!exec(st, d.conn, "CREATE TABLE plain_errors (LIKE errors INCLUDING DEFAULTS)")) return;
        auto r0 = Clock::now();
        for (const auto& e : waiting) {
            const std::string occurred = std::to_string(e.OccurredOn);
            const char* values[4] = {e.GeneratedBy.c_str(), e.Error.c_str(), "1", occurred.c_str()};
            PQclear(PQexecParams(d.conn,
                                 "INSERT INTO plain_errors (generated_by, error, severity, "
                                 "occurred_on) VALUES ($1, $2, $3, to_timestamp($4))",
                                 4, nullptr, values, nullptr, nullptr, 0));
        }
        const double refS = seconds(Clock::now() - r0);
        st.counters["recovery_s"] = seconds(t1 - t0);
        st.counters["reference_s"] = refS;
        st.counters["ratio"] = seconds(t1 - t0) / refS;
        st.counters["rows"] = rows;
        st.counters["missing"] = static_cast<double>(n) - distinct;
        st.counters["duplicates"] = rows - distinct;
        // Each pass is one lock and one unlock message, plus one "errors".
        st.counters["messages_after_outage"] =
            static_cast<double>(in.all->Bodies().size() - passesBefore);
    }
}

}  // namespace

BENCHMARK(BM_Init)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Recovery)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv) {
    if (const char* dsn = std::getenv("TARNVALE_BENCH_PG_DSN")) {
        setenv("TARNVALE_TEST_PG_DSN", dsn, 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
