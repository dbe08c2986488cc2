// NewUUID as the queue client calls it: once for each delivery, and under a
// burst from a thread made for that delivery.
//
// - BM_FreshThreads: batches of kThreadsAtOnce threads, each making one
//   identifier, beside batches of as many threads that
//   make the text of one and nothing else, in the same run. first_uuid_us
//   is the CPU time a thread's first identifier takes in that thread beyond
//   the reference's, and cpu_ratio the process CPU time of a batch over
//   that of a reference batch (thread starts and ends included, which
//   dominate it).
// - BM_NewUUID beside BM_RawDraw: one thread making identifiers in a loop,
//   and one drawing 16 bytes from RAND_bytes in a loop (the least a draw of
//   its own for each identifier costs).
//
//   build/<dir>/bench/platform/uuid_bench
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/uuid.h"

namespace {

using tarnvale::platform::NewUUID;

constexpr int kThreadsAtOnce = 16;

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One batch of fresh threads running fn: the process CPU time of the batch,
// and the CPU time that fn took in its threads added to inThreads.
template <class F>
double batchCPU(const F& fn, std::atomic<double>& inThreads) {
    const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> ts;
    ts.reserve(kThreadsAtOnce);
    for (int i = 0; i < kThreadsAtOnce; i++) {
        ts.emplace_back([&] {
            const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            fn();
            const double took = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
            for (double v = inThreads; !inThreads.compare_exchange_weak(v, v + took);) {
            }
        });
    }
    for (auto& t : ts) t.join();
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
}

void BM_FreshThreads(benchmark::State& state) {
    std::atomic<int> failed{0};
    std::atomic<double> refIn{0}, uuidIn{0};
    double ref = 0, uuid = 0;
    for (auto _ : state) {
        // The reference makes the text an identifier is, and nothing else.
        ref += batchCPU([] { benchmark::DoNotOptimize(std::string(36, '-')); }, refIn);
        uuid += batchCPU(
            [&] {
                if (!NewUUID()) failed++;
            },
            uuidIn);
    }
    if (failed) state.SkipWithError("NewUUID failed");
    const double n = double(state.iterations()) * kThreadsAtOnce;
    state.counters["first_uuid_us"] = (uuidIn - refIn) / n * 1e6;
    state.counters["cpu_ratio"] = ref > 0 ? uuid / ref : 0;
}
BENCHMARK(BM_FreshThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NewUUID(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(NewUUID());
}
BENCHMARK(BM_NewUUID);

void BM_RawDraw(benchmark::State& state) {
    unsigned char b[16];
    for (auto _ : state) {
        if (RAND_bytes(b, sizeof b) != 1) state.SkipWithError("RAND_bytes failed");
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_RawDraw);

}  // namespace

BENCHMARK_MAIN();
