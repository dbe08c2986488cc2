// Webhooks per second through Dispatcher::Send to a local HTTP server, beside
// a plain libcurl loop that posts the same body to the same server, each
// request on a connection of its own as Send makes them. The ratio of the two
// is the figure that counts.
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

}  // namespace
}  // namespace tarnvale::webhook

BENCHMARK_MAIN();
