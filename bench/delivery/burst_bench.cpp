// A burst of webhooks to one slow URL through Dispatcher::Send: 2,000
// messages sent at once, each from a thread of its own as the webhook
// queue's workers send them, to an endpoint that takes 10 ms an answer,
// with webhook/client/max_requests 8. Counters: the messages delivered and
// refused, the most requests the endpoint saw at once (never above the
// limit), and the time beside the least it can take (messages / limit x
// answer time), which is the ratio that counts.
//
//   build/<dir>/bench/delivery/delivery_burst_bench
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/support/delivery_bench.h"
#include "internal/config/config.h"
#include "internal/platform/thread.h"
#include "internal/state/test_accessor.h"
#include "internal/webhook/dispatcher.h"

namespace tarnvale::webhook {
namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 2000;
constexpr int kLimit = 8;
constexpr auto kAnswerTime = 10ms;

void BM_BurstToOneSlowURL(benchmark::State& state) {
    platform::SetThreadStackSize(platform::kThreadStackSize);
    auto srv = benchsupport::StartStandIn();
    std::atomic<int> inFlight{0}, most{0};
    srv->SetHandler([&](const httpmock::Request&) {
        int now = ++inFlight;
        for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(kAnswerTime);
        inFlight--;
        return httpmock::Answer(200);
    });
    config::Set("brevanto/service/tarnvale/webhook/client/max_requests", std::to_string(kLimit));
    auto d = benchsupport::OrAbort(
        NewDispatcher(std::make_shared<state::statetest::NullAccessor<StateAccessor>>(), nullptr),
        "dispatcher");
    const std::string url = srv->URL() + "/slow";
    std::atomic<int> delivered{0}, refused{0};
    std::chrono::nanoseconds took{0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        senders.reserve(kMessages);
        for (int i = 0; i < kMessages; i++) {
            senders.emplace_back([&] {
                // The delivery's time limit, webhook/mq/timeout by default.
                auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 30s);
                Message m = Message::UnmarshalJSON(
                                R"({"account_id":3,"alerts":[{"alert_id":7,"rule_id":9}]})")
                                .value();
                m.URL = url;
                if (d->Send(ctx, &m)) {
                    refused++;
                } else {
                    delivered++;
                }
                cancel();
            });
        }
        for (auto& t : senders) t.join();
        took += std::chrono::steady_clock::now() - start;
    }
    d->Close();
    const double least = std::chrono::duration<double>(kAnswerTime).count() * kMessages / kLimit *
                         state.iterations();
    state.counters["delivered"] = delivered.load();
    state.counters["refused"] = refused.load();
    state.counters["most_in_flight"] = most.load();
    state.counters["limit"] = kLimit;
    state.counters["time_over_least"] = std::chrono::duration<double>(took).count() / least;
}
BENCHMARK(BM_BurstToOneSlowURL)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvale::webhook

BENCHMARK_MAIN();
