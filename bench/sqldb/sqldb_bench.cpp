// Single-row inserts per second through SQLConn::QueryContext beside the
// same statement through plain synchronous libpq, with 1 and 8 threads,
// against a running PostgreSQL, each alone and, for the ratios, both taking
// turns (so that a loaded machine weighs on both alike). QueryContext runs three ways: without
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// ---- ratios: plain libpq and the SQL layer taking turns ----
// On a loaded machine the server's pace swings from second to second; turns
// of a few thousand inserts each, alternating, see the same server, so the
// ratio of their times holds.

struct Turn {
    double secs = 0;  // wall time of the turn
    double cpu = 0;   // processor time of its threads (user and system)
};

double threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs body(thread, inserts) on the given number of threads, the inserts of
// one turn shared among them.
Turn turn(int threads, int inserts, const std::function<void(int, int)>& body) {
    auto start = std::chrono::steady_clock::now();
    std::vector<double> cpu(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            double before = threadCPU();
            body(t, inserts / threads);
            cpu[t] = threadCPU() - before;
        });
    }
    for (auto& t : ts) t.join();
    Turn out;
    out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (double c : cpu) out.cpu += c;
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// With range(0) threads, the counter "ratio" is the layer's insert rate over
// plain libpq's (0.8: the layer reaches 80 % of plain libpq), the median of
// the turns' ratios, so that a turn that met a burst of load elsewhere moves
// it little; "cpu_ratio" is plain libpq's processor time per insert over the
// layer's, on the callers' threads.
void BM_InsertRatio(benchmark::State& state, std::shared_ptr<sqldb::SQLConn>* db) {
    constexpr int kTurn = 2000;
    const int threads = static_cast<int>(state.range(0));
    std::vector<PGconn*> conns;
    for (int t = 0; t < threads; ++t) {
        conns.push_back(PQconnectdb(g_dsn.c_str()));
        if (PQstatus(conns.back()) != CONNECTION_OK) {
            state.SkipWithError(PQerrorMessage(conns.back()));
        }
    }
    std::atomic<bool> failed{false};
    std::atomic<int32_t> next{0};
    auto plain = [&](int t, int n) {
        const Oid types[2] = {23, 0};
        for (int i = 0; i < n; ++i) {
            std::string id = std::to_string(++next);
            const char* values[2] = {id.c_str(), kLabel};
            PGresult* r =
                PQexecParams(conns[t], g_insert.c_str(), 2, types, values, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_COMMAND_OK) failed = true;
            PQclear(r);
        }
    };
    auto layer = [&](int, int n) {
        platform::Context ctx;
        for (int i = 0; i < n; ++i) {
            auto rows = (*db)->QueryContext(ctx, g_insert, {++next, kLabel});
            if (!rows) {
                failed = true;
                continue;
            }
            (*rows)->Close();
        }
    };
    std::vector<double> ratios, cpuRatios;
    bool plainFirst = true;
    for (auto _ : state) {
        Turn p, l;
        if (plainFirst) p = turn(threads, kTurn, plain);
        l = turn(threads, kTurn, layer);
        if (!plainFirst) p = turn(threads, kTurn, plain);
        plainFirst = !plainFirst;
        ratios.push_back(p.secs / l.secs);
        cpuRatios.push_back(p.cpu / l.cpu);
    }
    for (PGconn* c : conns) PQfinish(c);
    if (failed) state.SkipWithError("an insert failed");
    state.counters["ratio"] = median(ratios);
    state.counters["cpu_ratio"] = median(cpuRatios);
}
BENCHMARK_CAPTURE(BM_InsertRatio, no_telemetry, &g_bare)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertRatio, spans_metrics, &g_traced)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertRatio, service_telemetry, &g_service)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);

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
