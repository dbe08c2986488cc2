// SMS messages per second through Dispatcher::Send to a local stand-in for
// the first provider, beside a plain libcurl loop that posts the same form
// to the same server, each request on a connection of its own as Send makes
// them. The ratio of the two is the figure that counts.
#include <atomic>

#include "bench/support/delivery_bench.h"
#include "internal/config/config.h"
#include "internal/sms/dispatcher.h"
#include "internal/state/test_accessor.h"

namespace tarnvale::sms {
namespace {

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

std::atomic<Fixture*> made{nullptr};  // once fixture() has run

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        f.srv = benchsupport::StartStandIn();
        f.url = f.srv->URL() + "/2010-04-01/Accounts/AC1/Messages.json";
        config::Set("brevanto/service/tarnvale/sms/twilio/url", f.url);
        config::Set("brevanto/service/tarnvale/sms/twilio/account_sid", "AC1");
        config::Set("brevanto/service/tarnvale/sms/twilio/auth_token", "token");
        config::Set("brevanto/service/tarnvale/sms/twilio/phone_number", "+15550000000");
        // Sent messages are logged and nothing else is recorded.
        f.d = benchsupport::OrAbort(
            NewDispatcher(std::make_shared<state::statetest::NullAccessor<StateAccessor>>(),
                          nullptr, {.Now = nullptr, .FirstRefresh = std::chrono::hours(1)}),
            "dispatcher");
        f.msg = Message::UnmarshalJSON(kMessage).value();
        return f;
    }();
    made = &f;
    return f;
}

void BM_PlainCurl(benchmark::State& state) {
    benchsupport::PlainPostLoop(state, fixture().url, kForm,
                                "application/x-www-form-urlencoded", "AC1:token");
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->Threads(1)->Threads(8);

void BM_Send(benchmark::State& state) {
    Fixture& f = fixture();
    benchsupport::SendLoop(state, *f.d, f.msg);
}
BENCHMARK(BM_Send)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

// The dispatcher's refresh task is stopped before the program's statics are
// destroyed, which it would otherwise still use.
void closeFixture() {
    if (Fixture* f = made.load()) (void)f->d->Close();
}

}  // namespace tarnvale::sms

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tarnvale::sms::closeFixture();
    return 0;
}
