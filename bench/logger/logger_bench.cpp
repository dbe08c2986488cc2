// Throughput of the error log to a file with 8 writer threads, and the cost
// of one log call while the queue has room.
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/logger/log.h"
#include "internal/logger/test_support.h"

namespace {

using namespace tarnvale;

logger::Settings fileSettings(const logger::testing::TempDir& dir) {
    logger::Settings s;
    s.File = dir / "bench.log";
    s.Size = 64;  // rotations and trimming are part of the cost
    s.Workers = 8;
    s.Channel = 65535;
    return s;
}

void logOne(logger::Log& log, int64_t i) {
    log.Writef(platform::Context::Background(), logger::LvlInfo, {},
               {{"procedure", "bench"}, {"count", i}}, "entry {} of the benchmark", i);
}

// Entries per second from the first Writef until the last entry is in the
// file (Close drains the queue), with args(0) producer threads.
void BM_WritefToFile(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int64_t perProducer = 50000;
    logger::testing::TempDir dir;
    for (auto _ : state) {
        auto log = logger::NewFromSettings(fileSettings(dir));
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int64_t i = 0; i < perProducer; ++i) logOne(*log, i);
            });
        }
        for (auto& t : threads) t.join();
        if (auto err = log->Close()) state.SkipWithError(err.Text().c_str());
    }
    state.SetItemsProcessed(state.iterations() * producers * perProducer);
}
BENCHMARK(BM_WritefToFile)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One Writef call while the queue has room: the timer stops while the
// writers catch up whenever the backlog passes half the queue.
void BM_LogCallLatency(benchmark::State& state) {
    logger::testing::TempDir dir;
    auto log = logger::NewFromSettings(fileSettings(dir));
    int64_t i = 0;
    for (auto _ : state) {
        logOne(*log, i);
        if (++i % 1024 == 0 && log->Backlog() > 32768) {
            state.PauseTiming();
            while (log->Backlog() > 1024) std::this_thread::yield();
            state.ResumeTiming();
        }
    }
    (void)log->Close();
}
BENCHMARK(BM_LogCallLatency)->Unit(benchmark::kNanosecond);

// The same call when the level drops the entry, for comparison.
void BM_DroppedCall(benchmark::State& state) {
    logger::Settings s;
    s.Level = "error";
    auto log = logger::NewFromSettings(s);
    int64_t i = 0;
    for (auto _ : state) logOne(*log, i++);
}
BENCHMARK(BM_DroppedCall);

}  // namespace

BENCHMARK_MAIN();
