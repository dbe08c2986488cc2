// Cost of a metric update and of a span from start to its export.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "internal/stats/stats.h"
#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/recorder.h"
#include "internal/stats/tracer/tracer.h"

namespace {

using namespace tarnvale;
using namespace tarnvale::stats;

// One histogram updated from every thread: the registry's write lock is the
// contended resource.
void BM_RecordDuration(benchmark::State& state) {
    static Stats* s = nullptr;
    if (state.thread_index() == 0) s = new Stats();
    const std::string name = "latency|ST[component:tarnvale,service:tarnvale,host:h,kind:amqp,operation:pub]";
    int64_t d = 1'000'000 + state.thread_index() * 7919;
    for (auto _ : state) {
        s->RecordDuration(name, d);
        d = (d * 13 + 1) % 50'000'000;  // a few hundred bins in use
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete s;
        s = nullptr;
    }
}
BENCHMARK(BM_RecordDuration)->Threads(1)->Threads(8)->UseRealTime();

// What every counted operation pays: one name build and one counter update.
void BM_MetricAndIncrement(benchmark::State& state) {
    auto tel = NewTelemetry(nullptr, nullptr);
    if (!tel) {
        state.SkipWithError("telemetry");
        return;
    }
    platform::Context ctx;
    for (auto _ : state) {
        (*tel)->Stats->Increment((*tel)->Metric(ctx, "mq_pubs", "amqp", "pub", ""));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricAndIncrement);

class CountingPublisher final : public tracer::VQPublisher {
public:
    platform::Err Pub(const platform::Context&, std::string_view, std::string_view,
                      std::string payload) override {
        benchmark::DoNotOptimize(payload.data());
        std::lock_guard<std::mutex> lock(mu_);
        n_++;
        cv_.notify_all();
        return {};
    }
    bool WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t n_ = 0;
};

// A client span started, tagged and finished, then converted, encoded and
// published by the recorder's workers; the rate counts exported spans.
void BM_SpanStartFinishExport(benchmark::State& state) {
    auto pub = std::make_shared<CountingPublisher>();
    auto rec = tracer::NewVQRecorderWorkers(nullptr, pub, unsigned(state.range(0)));
    auto tr = tracer::NewWithOptions(TelemetryTracerOptions(rec));
    uint64_t n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto span = tr->StartSpan("pub");
        span->SetTag(tracer::ot::ext::SpanKind, tracer::ot::ext::SpanKindRPCClient);
        span->SetTag(tracer::ot::ext::PeerService, "rabbitmq");
        span->Finish();
        n++;
    }
    if (!pub->WaitFor(n)) state.SkipWithError("spans were not exported");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["exported_per_s"] = double(n) / secs;
    state.SetItemsProcessed(int64_t(n));
    rec->Close();
}
BENCHMARK(BM_SpanStartFinishExport)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
