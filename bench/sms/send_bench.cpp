// SMS messages per second through Dispatcher::Send to a local stand-in for
// the first provider, beside a plain libcurl loop that posts the same form
// to the same server, each request on a connection of its own as Send makes
// them. The ratio of the two is the figure that counts.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/sms/dispatcher.h"
#include "bench/support/plain_post.h"
#include "testing/httpmock/server.h"

namespace tarnvale::sms {
namespace {

// Sent messages are logged and nothing else is recorded.
class noState final : public StateAccessor {
public:
    Result<state::StateData> Get(const Context&, const std::string&) override {
        return state::StateData{};
    }
    Result<state::Error> InsertError(const Context&, state::Error rec) override { return rec; }
    Result<state::NotificationError> InsertNotificationError(
        const Context&, state::NotificationError rec) override {
        return rec;
    }
    Result<state::SMSLog> InsertSMSLog(const Context&, state::SMSLog rec) override { return rec; }
    Err IsLock(const Context&) override { return nullptr; }
    std::pair<Context, Err> Lock(const Context& ctx) override { return {ctx, nullptr}; }
    Err Set(const Context&, const state::StateData&) override { return nullptr; }
    std::pair<Context, Err> Unlock(const Context& ctx) override { return {ctx, nullptr}; }
};

constexpr const char* kMessage =
    R"({"notification_attempt_id":42,"account_id":3,"case_id":7,"contact_id":9,)"
    R"("contact_type":"user","number":"(555) 123-4567","msg":"ALERT disk full on web-1: 97.5%"})";

// The form Send posts for kMessage.
constexpr const char* kForm =
    "Body=ALERT+disk+full+on+web-1%3A+97.5%25&From=%2B15550000000&To=15551234567";

struct Fixture {
    std::unique_ptr<httpmock::Server> srv;
    std::string url;
    std::shared_ptr<Dispatcher> d;
    Message msg;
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
        f.url = f.srv->URL() + "/2010-04-01/Accounts/AC1/Messages.json";
        config::Set("brevanto/service/tarnvale/sms/twilio/url", f.url);
        config::Set("brevanto/service/tarnvale/sms/twilio/account_sid", "AC1");
        config::Set("brevanto/service/tarnvale/sms/twilio/auth_token", "token");
        config::Set("brevanto/service/tarnvale/sms/twilio/phone_number", "+15550000000");
        auto d = NewDispatcher(std::make_shared<noState>(), nullptr,
                               {.Now = nullptr, .FirstRefresh = std::chrono::hours(1)});
        if (!d) {
            std::fprintf(stderr, "dispatcher: %s\n", d.error().Text().c_str());
            std::abort();
        }
        f.d = std::move(*d);
        f.msg = Message::UnmarshalJSON(kMessage).value();
        return f;
    }();
    return f;
}

void BM_PlainCurl(benchmark::State& state) {
    Fixture& f = fixture();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    std::string body = kForm;
    for (auto _ : state) {
        if (!benchsupport::PlainPost(f.url, body, headers, "AC1:token")) {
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
}  // namespace tarnvale::sms

BENCHMARK_MAIN();
