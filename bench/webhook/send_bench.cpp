// Webhooks per second through Dispatcher::Send to a local HTTP server, beside
// a plain libcurl loop that posts the same body to the same server, each
// request on a connection of its own as Send makes them. The ratio of the two
// is the figure that counts.
//
// BM_FreshThreads sends as the webhook queue's workers do under a burst: each
// message from a thread of its own, made for it, kThreadsAtOnce at a time. It
// alternates batches of Send with batches of the plain loop's request and
// reports the CPU time of the whole process per request for each (the local
// server's share included, the same for both) and their ratio, cpu_ratio,
// which is the figure that counts there.
//
//   build/<dir>/bench/webhook/webhook_send_bench [--benchmark_filter=BM_FreshThreads]
#include <time.h>

#include <thread>
#include <vector>

#include "bench/support/delivery_bench.h"
#include "internal/config/config.h"
#include "internal/state/test_accessor.h"
#include "internal/webhook/dispatcher.h"

namespace tarnvale::webhook {
namespace {

constexpr const char* kMessage =
    R"({"account_id":3,"account_name":"Acme","notification_attempt_id":42,"alerts":[)"
    R"({"alert_id":7,"rule_id":9,"occurred_epoch":1700000000,"name":"disk full","value":97.5},)"
    R"({"alert_id":8,"rule_id":9,"occurred_epoch":1700000001,"name":"disk full","value":98.25}]})";

struct Fixture {
    std::unique_ptr<httpmock::Server> srv;
    std::string url;
    std::shared_ptr<Dispatcher> d;
    Message msg;
    std::string body;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        f.srv = benchsupport::StartStandIn();
        f.url = f.srv->URL() + "/hook";
        config::Set("brevanto/service/tarnvale/webhook/client/salt", "bench");
        // Nothing is recorded while every delivery succeeds.
        f.d = benchsupport::OrAbort(
            NewDispatcher(std::make_shared<state::statetest::NullAccessor<StateAccessor>>(),
                          nullptr),
            "dispatcher");
        f.msg = Message::UnmarshalJSON(kMessage).value();
        f.msg.URL = f.url;
        f.msg.Format = "json";
        f.body = f.msg.JSONBody().value();
        return f;
    }();
    return f;
}

void BM_PlainCurl(benchmark::State& state) {
    Fixture& f = fixture();
    benchsupport::PlainPostLoop(state, f.url, f.body, "application/json; charset=utf-8");
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->Threads(1)->Threads(8);

void BM_Send(benchmark::State& state) {
    Fixture& f = fixture();
    benchsupport::SendLoop(state, *f.d, f.msg);
}
BENCHMARK(BM_Send)->UseRealTime()->Threads(1)->Threads(8);

constexpr int kThreadsAtOnce = 16;

double processCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process CPU time that one batch of fresh threads running fn took.
template <class F>
double batchCPU(const F& fn) {
    const double start = processCPUSeconds();
    std::vector<std::thread> ts;
    ts.reserve(kThreadsAtOnce);
    for (int i = 0; i < kThreadsAtOnce; i++) ts.emplace_back(fn);
    for (auto& t : ts) t.join();
    return processCPUSeconds() - start;
}

void BM_FreshThreads(benchmark::State& state) {
    Fixture& f = fixture();
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    std::atomic<int> failed{0};
    double plainCPU = 0, sendCPU = 0;
    for (auto _ : state) {
        plainCPU += batchCPU([&] {
            if (!benchsupport::PlainPost(f.url, f.body, headers)) failed++;
        });
        sendCPU += batchCPU([&] {
            Message m = f.msg;
            if (f.d->Send(platform::Context::Background(), &m)) failed++;
        });
    }
    curl_slist_free_all(headers);
    if (failed) state.SkipWithError("a request failed");
    const double n = double(state.iterations()) * kThreadsAtOnce;
    state.counters["plain_cpu_us"] = plainCPU / n * 1e6;
    state.counters["send_cpu_us"] = sendCPU / n * 1e6;
    state.counters["cpu_ratio"] = plainCPU > 0 ? sendCPU / plainCPU : 0;
    state.SetItemsProcessed(int64_t(n) * 2);
}
BENCHMARK(BM_FreshThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvale::webhook

BENCHMARK_MAIN();
