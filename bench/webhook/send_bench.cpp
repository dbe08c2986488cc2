// Webhooks per second through Dispatcher::Send to a local HTTP server, beside
// a plain libcurl loop that posts the same body to the same server, each
// request on a connection of its own as Send makes them. The ratio of the two
// is the figure that counts.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstdio>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/webhook/dispatcher.h"
#include "bench/support/plain_post.h"
#include "testing/httpmock/server.h"

namespace tarnvale::webhook {
namespace {

// Nothing is recorded while every delivery succeeds.
class noState final : public StateAccessor {
public:
    Result<state::Error> InsertError(const Context&, state::Error rec) override { return rec; }
    Result<state::NotificationError> InsertNotificationError(
        const Context&, state::NotificationError rec) override {
        return rec;
    }
    Err IsLock(const Context&) override { return nullptr; }
    std::pair<Context, Err> Lock(const Context& ctx) override { return {ctx, nullptr}; }
    std::pair<Context, Err> Unlock(const Context& ctx) override { return {ctx, nullptr}; }
};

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
        curl_global_init(CURL_GLOBAL_ALL);
        Fixture f;
        auto srv = httpmock::Server::Start();
        if (!srv) {
            std::fprintf(stderr, "local server: %s\n", srv.error().Text().c_str());
            std::abort();
        }
        f.srv = std::move(*srv);
        f.url = f.srv->URL() + "/hook";
        config::Set("brevanto/service/tarnvale/webhook/client/salt", "bench");
        auto d = NewDispatcher(std::make_shared<noState>(), nullptr);
        if (!d) {
            std::fprintf(stderr, "dispatcher: %s\n", d.error().Text().c_str());
            std::abort();
        }
        f.d = std::move(*d);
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
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    for (auto _ : state) {
        if (!benchsupport::PlainPost(f.url, f.body, headers)) {
            state.SkipWithError("plain request failed");
        }
    }
    curl_slist_free_all(headers);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->Threads(1)->Threads(8);

void BM_Send(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        Message m = f.msg;
        if (Err e = f.d->Send(Context::Background(), &m)) {
            state.SkipWithError(e.Text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Send)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace tarnvale::webhook

BENCHMARK_MAIN();
