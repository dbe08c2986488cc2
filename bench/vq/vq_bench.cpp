// Messages per second from Pub to a fake vq broker over loopback, 1 KB
// payloads: publishing, the sender's writes and the broker's decoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/vq/vq.h"
#include "testing/vqbroker/broker.h"

namespace {

using namespace tarnvale;
using namespace std::chrono_literals;

// An iteration queues batch messages and ends once the broker has counted them. The clock is read
// by hand, so the figure covers the whole path and not just the calls to Pub.
void BM_PubToBroker(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    auto broker = vqbroker::Broker::Start().value();
    broker->SetKeepMessages(false);
    vq::Config cfg{.Host = "127.0.0.1",
                   .Sender = "tarnvale//mem:drop,private,backlog=4096",
                   .Password = "",
                   .Exchange = "logging",
                   .Program = "prefix:",
                   .Port = broker->Port()};
    auto client = vq::NewClient(cfg, std::make_shared<logger::NullLog>());
    // Waiting for the one data connection here keeps connection set-up out of the first
    // iteration's time.
    if (!broker->Wait([](const vqbroker::State& s) { return s.dataConns == 1; }, 10s)) {
        state.SkipWithError("no data connection");
        return;
    }
    const std::string payload(1024, 'x');
    const platform::Context ctx;
    uint64_t sent = 0;
    uint64_t refused = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < batch; ++i) {
            // A full queue refuses at once; wait for the sender to make room.
            while (client->Pub(ctx, "logging", "logs.tarnvale.bench", payload)) {
                // Pub is called again with the same message until it returns no error, so refused
                // counts extra attempts and not lost messages.
                ++refused;
                std::this_thread::yield();
            }
        }
        sent += batch;
        // sent runs on over the iterations and is compared with the broker's running count: with a
        // batch of 20000, the second iteration waits for 40000.
        broker->Wait([&](const vqbroker::State& s) { return s.messageCount >= sent; }, 60s);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * payload.size()));
    state.counters["refused"] = static_cast<double>(refused);
    // The client goes first, while the broker it is connected to is still up.
    client.reset();
    broker->Close();
}
BENCHMARK(BM_PubToBroker)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
