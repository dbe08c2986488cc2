// Getter cost: every call takes the read lock, reads the environment and
// converts the text, so hot paths (lock polling, delivery slots) pay it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "internal/config/config.h"

namespace {

using namespace tarnvale;

void BM_TextDefault(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(config::EmailMQQueue());
}
BENCHMARK(BM_TextDefault)->ThreadRange(1, 8);

void BM_DurationDefault(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(config::StateLockRetryDelay());
}
BENCHMARK(BM_DurationDefault)->ThreadRange(1, 8);

void BM_UnsignedFromEnvironment(benchmark::State& state) {
    ::setenv("BREVANTO_SERVICE_TARNVALE_FORMAT_MQ_MAX_WORKERS", "0x2000", 1);
    for (auto _ : state) benchmark::DoNotOptimize(config::FormatMQMaxWorkers());
    ::unsetenv("BREVANTO_SERVICE_TARNVALE_FORMAT_MQ_MAX_WORKERS");
}
BENCHMARK(BM_UnsignedFromEnvironment);

void BM_Override(benchmark::State& state) {
    config::Set("brevanto/maintenance", "true");
    for (auto _ : state) benchmark::DoNotOptimize(config::ServiceMaintenance());
    config::ResetForTest();
}
BENCHMARK(BM_Override);

}  // namespace

BENCHMARK_MAIN();
