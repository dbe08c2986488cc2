// E-mails per second through Dispatcher::Send: on the API path to a local
// stand-in of the mail API, beside a plain libcurl loop that posts the same
// transmission to the same stand-in (a connection per request, as Send
// makes them); and on the relay path (the API refusing) to aiosmtpd, beside
// plain hand-overs of the same text with our SMTP client. 1 and 8 threads.
// The ratios to the plain loops are the figures that count.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/email/dispatcher.h"
#include "internal/email/test_support.h"
#include "internal/platform/http/http.h"
#include "internal/platform/smtp/smtp.h"
#include "testing/httpmock/server.h"
#include "testing/smtpd/smtpd.h"

namespace tarnvale::email {
namespace {

// Prints the step that failed and its error, then aborts. fixture() has no way to hand an error to
// a benchmark, so a set-up failure ends the process instead of leaving a half-built fixture in
// use.
[[noreturn]] void die(const char* what, const Err& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
    std::abort();
}

// Everything the benchmarks share. Members are destroyed in reverse order, so this reference to
// the dispatcher goes before the servers it talks to.
struct Fixture {
    std::unique_ptr<httpmock::Server> api;      // answers 200
    std::unique_ptr<httpmock::Server> refuses;  // answers 503
    std::unique_ptr<smtpd::Server> relay;
    std::shared_ptr<Dispatcher> d;
    Message msg;
    std::string transmission;
};

// The message that both sides of each comparison start from, with a body of 600 bytes. From stays
// empty: the Send benchmarks pass it that way, while code that renders the message itself sets a
// sender first.
Message sample() {
    Message m;
    m.To = {"Ops <ops@example.com>"};
    m.Subject = "[tarnvale] disk full on web-1";
    m.Body = std::string(600, 'x');
    m.NotificationAttemptID = 42;
    m.CaseID = 4711;
    return m;
}

// Builds the servers, the dispatcher and the transmission on the first call and returns the same
// object afterwards. Initialization of a function-local static is thread-safe, so of eight threads
// arriving together one builds and the others wait. Benchmarks call it before their loop, which
// keeps the set-up out of the measured time.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        auto api = httpmock::Server::Start();
        if (!api) die("local API", api.error());
        f.api = std::move(*api);
        f.api->SetHandler([](const httpmock::Request&) {
            return httpmock::Answer(200, R"({"results":{"id":"1"}})");
        });
        auto refuses = httpmock::Server::Start();
        if (!refuses) die("local API", refuses.error());
        f.refuses = std::move(*refuses);
        f.refuses->SetHandler(
            [](const httpmock::Request&) { return httpmock::Answer(503, "null"); });
        auto relay = smtpd::Server::Start({});
        if (!relay) die("relay", relay.error());
        f.relay = std::move(*relay);
        // The relay's host and port are known only once it has started, and they are in the
        // configuration before the dispatcher is built. The API address is not set here, because
        // each Send benchmark chooses its own.
        config::Set("brevanto/service/tarnvale/email/smtp/mailhost", f.relay->Host());
        config::Set("brevanto/service/tarnvale/email/smtp/port", std::to_string(f.relay->Port()));
        auto d = NewDispatcher(std::make_shared<emailtest::NullState>(), nullptr);
        if (!d) die("dispatcher", d.error());
        f.d = *d;
        f.msg = sample();
        f.msg.From = "\"Brevanto Alerts\" <noreply@brevanto.com>";
        // Rendered once and kept, so the plain loops measure the posting alone and not the
        // building of the JSON.
        f.transmission = f.msg.SparkPost().value();
        return f;
    }();
    return f;
}

// Claims the whole chunk as consumed. A smaller return value would make libcurl fail the transfer
// with a write error, and without a callback the response body would go to standard output.
size_t discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// One plain libcurl POST of the transmission, a connection of its own.
bool plainPost(const Fixture& f, curl_slist* headers) {
    std::string url = f.api->URL() + "/api/v1/transmissions/";
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the transmission must outlive the
    // transfer; it lives in the static fixture.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, f.transmission.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(f.transmission.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    long code = 0;
    // The status is read only after a completed transfer, and the comma expression then yields the
    // comparison. A completed request answered with 503 therefore still counts as a failure.
    bool ok = curl_easy_perform(h) == CURLE_OK &&
              (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), code == 200);
    // Frees the handle on success and failure alike, but not the header list, which stays with the
    // caller for the next request.
    curl_easy_cleanup(h);
    return ok;
}

// Returns a list that the caller must release with curl_slist_free_all. The explicit content type
// replaces the form encoding that libcurl would otherwise announce for POST fields.
curl_slist* plainHeaders() {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    return curl_slist_append(headers, "Authorization: key");
}

void BM_PlainCurl(benchmark::State& st) {
    Fixture& f = fixture();
    curl_slist* headers = plainHeaders();
    for (auto _ : st) {
        if (!plainPost(f, headers)) st.SkipWithError("plain request failed");
    }
    curl_slist_free_all(headers);
    st.SetItemsProcessed(st.iterations());
}
// Rates are taken over wall-clock time, since a thread spends much of a request waiting for the
// server and CPU time would leave that wait out.
BENCHMARK(BM_PlainCurl)->UseRealTime()->Threads(1)->Threads(8);

// The HTTP layer alone, with the API path's limits.
void BM_ClientDo(benchmark::State& st) {
    Fixture& f = fixture();
    platform::http::ClientOptions o;
    o.connectTimeout = o.tlsHandshakeTimeout = o.responseHeaderTimeout = o.keepAlive =
        std::chrono::seconds(30);
    // Each thread makes its own client and request ahead of the loop, so only Do and the status
    // check are measured.
    auto cli = platform::http::NewClient(o).value();
    auto req =
        platform::http::NewRequest("POST", f.api->URL() + "/api/v1/transmissions/", f.transmission)
            .value();
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "key"}};
    for (auto _ : st) {
        auto resp = cli->Do(Context(), req);
        if (!resp || resp->status != 200) st.SkipWithError("request failed");
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ClientDo)->UseRealTime()->Threads(1)->Threads(8);

void BM_SendAPI(benchmark::State& st) {
    Fixture& f = fixture();
    // The address is process-wide configuration that the relay benchmarks point elsewhere, so each
    // Send benchmark sets it again and does not depend on which one ran before.
    config::Set("brevanto/service/tarnvale/email/sparkpost/address", f.api->URL());
    for (auto _ : st) {
        // A fresh message for each call, because Send takes a pointer to a mutable one. Building
        // it is part of the measured time.
        Message m = sample();
        if (Err e = f.d->Send(Context(), &m)) st.SkipWithError(e.Text().c_str());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendAPI)->UseRealTime()->Threads(1)->Threads(8);

// Send and the plain loop taking turns in every iteration, so that both
// see the same load of this shared machine: "ratio" is the rate of Send
// over the rate of the plain loop.
void BM_SendAPIBesidePlain(benchmark::State& st) {
    Fixture& f = fixture();
    config::Set("brevanto/service/tarnvale/email/sparkpost/address", f.api->URL());
    curl_slist* headers = plainHeaders();
    // Local to the function, so each thread adds up its own times without locking.
    std::chrono::nanoseconds plain{0}, send{0};
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        if (!plainPost(f, headers)) st.SkipWithError("plain request failed");
        // This one reading ends the plain share and starts the Send share, which also includes
        // building the message.
        auto t1 = std::chrono::steady_clock::now();
        Message m = sample();
        if (Err e = f.d->Send(Context(), &m)) st.SkipWithError(e.Text().c_str());
        auto t2 = std::chrono::steady_clock::now();
        plain += t1 - t0;
        send += t2 - t1;
    }
    curl_slist_free_all(headers);
    // Each iteration did one request of each kind, so both rates divide the same count by their
    // own share of the time. With 1000 iterations, 2 s of plain posts and 2.5 s of Send, a thread
    // reports 500 and 400 per second and a ratio of 0.8. Over several threads the rates add up,
    // while the ratio is averaged: eight threads at 0.8 give 0.8, not 6.4.
    double n = static_cast<double>(st.iterations());
    st.counters["plain_per_s"] =
        benchmark::Counter(n / std::chrono::duration<double>(plain).count());
    st.counters["send_per_s"] = benchmark::Counter(n / std::chrono::duration<double>(send).count());
    st.counters["ratio"] = benchmark::Counter(
        std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(send).count(),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SendAPIBesidePlain)->UseRealTime()->Threads(1)->Threads(8);

void BM_PlainSMTP(benchmark::State& st) {
    Fixture& f = fixture();
    Message m = sample();
    m.From = "noreply@brevanto.com";
    // Rendered before the loop, so an iteration measures only the hand-over to the relay.
    std::string text = m.Bytes().value();
    platform::smtp::Auth auth{"", "u", "p", f.relay->Host()};
    std::string port = std::to_string(f.relay->Port());
    for (auto _ : st) {
        if (Err e = platform::smtp::SendMail(Context(), f.relay->Host(), port, &auth, m.From,
                                             {"ops@example.com"}, text))
            st.SkipWithError(e.Text().c_str());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PlainSMTP)->UseRealTime()->Threads(1)->Threads(8);

// The relay path and plain hand-overs of the same text taking turns.
void BM_SendRelayBesidePlain(benchmark::State& st) {
    Fixture& f = fixture();
    // Points Send at the server that answers 503. With the address left by the API benchmarks, the
    // message would be accepted there and not take the relay path.
    config::Set("brevanto/service/tarnvale/email/sparkpost/address", f.refuses->URL());
    Message plainMsg = sample();
    plainMsg.From = "noreply@brevanto.com";
    std::string text = plainMsg.Bytes().value();
    platform::smtp::Auth auth{"", "u", "p", f.relay->Host()};
    std::string port = std::to_string(f.relay->Port());
    std::chrono::nanoseconds plain{0}, send{0};
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        if (Err e = platform::smtp::SendMail(Context(), f.relay->Host(), port, &auth, plainMsg.From,
                                             {"ops@example.com"}, text))
            st.SkipWithError(e.Text().c_str());
        auto t1 = std::chrono::steady_clock::now();
        Message m = sample();
        // The Send share covers the whole call, including what it does with the refusing API
        // before the hand-over, whereas the plain share is the hand-over alone.
        if (Err e = f.d->Send(Context(), &m)) st.SkipWithError(e.Text().c_str());
        auto t2 = std::chrono::steady_clock::now();
        plain += t1 - t0;
        send += t2 - t1;
    }
    double n = static_cast<double>(st.iterations());
    st.counters["plain_per_s"] =
        benchmark::Counter(n / std::chrono::duration<double>(plain).count());
    st.counters["send_per_s"] = benchmark::Counter(n / std::chrono::duration<double>(send).count());
    st.counters["ratio"] = benchmark::Counter(
        std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(send).count(),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SendRelayBesidePlain)->UseRealTime()->Threads(1)->Threads(8);

// The relay path without a plain hand-over in between, so its items per second can be set beside
// those of BM_PlainSMTP.
void BM_SendRelay(benchmark::State& st) {
    Fixture& f = fixture();
    config::Set("brevanto/service/tarnvale/email/sparkpost/address", f.refuses->URL());
    for (auto _ : st) {
        Message m = sample();
        if (Err e = f.d->Send(Context(), &m)) st.SkipWithError(e.Text().c_str());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendRelay)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
}  // namespace tarnvale::email

int main(int argc, char** argv) {
    // Runs before the benchmarks start any threads, because libcurl's global set-up is not
    // thread-safe in every build and would otherwise happen inside the first curl_easy_init.
    curl_global_init(CURL_GLOBAL_ALL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the relay while main is still running, ahead of the destruction of static objects.
    tarnvale::email::fixture().relay->Close();
    return 0;
}
