// Single-row inserts per second through SQLConn::QueryContext beside the
// same statement through plain synchronous libpq, with 1 and 8 threads,
// against a running PostgreSQL. QueryContext runs three ways: without
// telemetry (pool and driver only); with spans and metrics but no span export
// (all the SQL layer's own work); and with the service's telemetry, whose
// span recorder also encodes every span for export in worker threads.
//
//
//   testing/postgres/postgres.sh start /tmp/tv-bench/pg 25432
//   build/<dir>/bench/sqldb/sqldb_bench [--benchmark_min_time=2]
//
// The server is found at $TARNVALE_BENCH_PG_DSN, else $TARNVALE_TEST_PG_DSN,
// else the test cluster's address.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "internal/config/config.h"
#include "internal/sqldb/sqldb.h"
#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/tracer.h"

namespace {

using namespace tarnvale;

std::string g_dsn;
std::string g_table;
std::string g_insert;
std::shared_ptr<sqldb::SQLConn> g_bare;     // no telemetry
std::shared_ptr<sqldb::SQLConn> g_traced;   // spans and metrics, no export
std::shared_ptr<sqldb::SQLConn> g_service;  // the service's telemetry
std::shared_ptr<stats::Telemetry> g_tel;

// The label of each row: a short text, as most of the service's inserts carry.
constexpr const char* kLabel = "notification error: connection refused by remote host";

void BM_PlainLibpq(benchmark::State& state) {
    PGconn* conn = PQconnectdb(g_dsn.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        return;
    }
    const Oid types[2] = {23, 0};
    int64_t i = 0;
    for (auto _ : state) {
        std::string id = std::to_string(++i);
        const char* values[2] = {id.c_str(), kLabel};
        PGresult* r = PQexecParams(conn, g_insert.c_str(), 2, types, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            state.SkipWithError(PQresultErrorMessage(r));
            PQclear(r);
            break;
        }
        PQclear(r);
    }
    PQfinish(conn);
    state.SetItemsProcessed(state.iterations());
}

void BM_SQLConnQueryContext(benchmark::State& state, std::shared_ptr<sqldb::SQLConn>* db) {
    platform::Context ctx;
    int32_t i = 0;
    for (auto _ : state) {
        auto rows = (*db)->QueryContext(ctx, g_insert, {++i, kLabel});
        if (!rows) {
            state.SkipWithError(rows.error().Text().c_str());
            break;
        }
        (*rows)->Close();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainLibpq)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLConnQueryContext, no_telemetry, &g_bare)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLConnQueryContext, spans_metrics, &g_traced)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SQLConnQueryContext, service_telemetry, &g_service)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* dsn = std::getenv("TARNVALE_BENCH_PG_DSN");
    if (!dsn) dsn = std::getenv("TARNVALE_TEST_PG_DSN");
    g_dsn = dsn ? dsn : "postgresql://tarnvale@127.0.0.1:25432/tarnvale?sslmode=disable";
    g_table = "bench_inserts_" + std::to_string(getpid());
    g_insert = "INSERT INTO " + g_table + " (account_id, label) VALUES ($1, $2)";

    config::Set("brevanto/db/connection", g_dsn);
    auto tel = stats::NewTelemetry(nullptr, nullptr);
    if (!tel) {
        fprintf(stderr, "telemetry: %s\n", tel.error().Text().c_str());
        return 1;
    }
    g_tel = *tel;
    stats::tracer::Options opts;
    opts.ShouldSample = [](int64_t) { return true; };
    auto traced = std::make_shared<stats::Telemetry>("bench", std::make_shared<stats::Stats>(),
                                                     stats::tracer::NewWithOptions(opts), nullptr,
                                                     nullptr, stats::TelemetryOptions{});
    g_bare = sqldb::NewSQLConn("tarnvale", nullptr, nullptr);
    g_traced = sqldb::NewSQLConn("tarnvale", nullptr, traced);
    g_service = sqldb::NewSQLConn("tarnvale", nullptr, g_tel);
    for (auto* db : {&g_bare, &g_traced, &g_service}) {
        if (platform::Err e = (*db)->Connect()) {
            fprintf(stderr, "connect: %s\n", e.Text().c_str());
            return 1;
        }
    }
    auto created = g_bare->ExecContext(
        platform::Context(),
        "CREATE TABLE " + g_table + " (id bigserial, account_id int, label text)", {});
    if (!created) {
        fprintf(stderr, "no database at %s: %s\n", g_dsn.c_str(), created.error().Text().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    (void)g_bare->ExecContext(platform::Context(), "DROP TABLE " + g_table, {});
    for (auto* db : {&g_bare, &g_traced, &g_service}) (*db)->Close();
    g_tel->Close();
    benchmark::Shutdown();
    return 0;
}
