// The webhook queue's handler (Server::WebhookHandler) on one message, with a
// dispatcher whose Send does nothing: what the handler itself costs a
// delivery. BM_WebhookHandler/0 logs at info, as the service runs, and
// BM_WebhookHandler/1 at debug, where the entries that show the delivery and
// the message are written (to a log that drops them). Each reports
// x_decode: its time per delivery over that of decoding the same message
// alone, the least a handler does, measured in the same run.
//
//   build/<dir>/bench/webhook/webhook_handler_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "internal/config/config.h"
#include "internal/server/server.h"
#include "internal/webhook/message.h"

namespace tarnvale::server {
namespace {

constexpr const char* kMessage =
    R"({"url":"http://127.0.0.1:9/hook?token=x","method":"post","format":"json",)"
    R"("account_id":3,"account_name":"Acme","notification_attempt_id":42,"alerts":[)"
    R"({"alert_id":7,"rule_id":9,"occurred_epoch":1700000000,"name":"disk full","value":97.5},)"
    R"({"alert_id":8,"rule_id":9,"occurred_epoch":1700000001,"name":"disk full","value":98.25}]})";

// Says which levels it would write and drops every entry.
class LevelLog final : public logger::Logger {
  public:
    explicit LevelLog(logger::Level max) : max_(max) {}
    bool Enabled(logger::Level level) const override { return level <= max_; }
    void Emit(const Context&, logger::Level, const Err&, logger::Fields fields, std::string,
              bool) override {
        benchmark::DoNotOptimize(fields);
    }

  private:
    logger::Level max_;
};

struct NoSend final : WebhookDispatcher {
    Err RecordError(const Context&, const Err&) override { return {}; }
    Err Send(const Context&, webhook::Message* m) override {
        benchmark::DoNotOptimize(m);
        return {};
    }
};

mq::Delivery delivery() {
    mq::Delivery d;
    d.Body = kMessage;
    d.ContentType = "application/json";
    d.Exchange = "tarnvale";
    d.RoutingKey = "webhook";
    d.ConsumerTag = "ctag-1";
    d.DeliveryTag = 12;
    d.MessageId = "7f1c";
    d.AppId = "tarnvale";
    d.Timestamp = 1700000000;
    return d;
}

double decodeNs(const std::string& body) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCalls = 2000;
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            benchmark::DoNotOptimize(webhook::Message::UnmarshalJSON(body));
        best = std::min(
            best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls);
    }
    return best;
}

void BM_WebhookHandler(benchmark::State& state) {
    config::Set("brevanto/service/tarnvale/server/address", "127.0.0.1:0");
    auto log = std::make_shared<LevelLog>(state.range(0) ? logger::LvlDebug : logger::LvlInfo);
    Parts p;
    p.NewVQ = [](std::shared_ptr<logger::Logger>) { return std::shared_ptr<vq::Client>(); };
    auto srv = NewServer(log, log, p);
    if (!srv) {
        state.SkipWithError(srv.error().Text().c_str());
        return;
    }
    (*srv)->SetPartsForTest(nullptr, nullptr, std::make_shared<NoSend>(), nullptr, nullptr);
    const mq::Delivery d = delivery();
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if ((*srv)->WebhookHandler(Context::Background(), d)) state.SkipWithError("handler failed");
        spent += Clock::now() - t0;
    }
    const double perCall = std::chrono::duration<double, std::nano>(spent).count() /
                           static_cast<double>(state.iterations());
    const double decode = decodeNs(d.Body);
    state.counters["decode_ns"] = decode;
    state.counters["x_decode"] = perCall / decode;
}
BENCHMARK(BM_WebhookHandler)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tarnvale::server

BENCHMARK_MAIN();
