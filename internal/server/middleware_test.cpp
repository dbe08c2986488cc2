/*
 * Sends HTTP requests to a test server and checks what the layers around its handlers leave
 * behind: answer headers, trace spans, request counters, latency records and log entries. The
 * integration tests share the ServedIntegration fixture, whose host, http, telemetry and port
 * members stand for one running server; a test changes configuration, handler or telemetry there
 * first and then sends its request. Tests that open their own connection call Settle() after
 * reading an answer and before they look at telemetry or logs. Two plain table tests call
 * DurationText and AccessFieldsJSON directly, with no server involved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "internal/logger/entry.h"
#include "internal/request/request.h"
#include "internal/server/test_host.h"
#include "internal/stats/tracer/tracer.h"

namespace tarnvale::server {
namespace {

using testing::ServedIntegration;
using testsupport::TagText;
using namespace std::chrono_literals;

// Gives the host name that the answer headers are compared with. The buffer starts zeroed and its
// last byte is withheld from gethostname, so the text is terminated even if the name is cut. A
// failed call and an empty name both give "unknown".
std::string hostName() {
    char buf[256] = {};
    return ::gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? buf : "unknown";
}

// Fixes the text form of a duration. Below one second a single unit is chosen and trailing zeros
// of the fraction are dropped, so 1500 ns is "1.5µs" and 1000000 ns is "1ms". From one minute up
// the smaller units stay even when they are zero, as in "1m0s" and "1h0m0s".
TEST(DurationText, GoForms) {
    using std::chrono::nanoseconds;
    struct Case {
        int64_t ns;
        std::string text;
    };
    // The long row 3723000000001 is 3600 s + 120 s + 3 s + 1 ns, hence "1h2m3.000000001s".
    // INT64_MIN has no positive counterpart in 64 bits, so an implementation that simply negates
    // its input fails on the last row; its text ends in 808 where INT64_MAX ends in 807.
    for (const auto& c : std::vector<Case>{{0, "0s"},
                                           {1, "1ns"},
                                           {999, "999ns"},
                                           {850000, "850µs"},
                                           {1500, "1.5µs"},
                                           {12500000, "12.5ms"},
                                           {1000000, "1ms"},
                                           {1000000000, "1s"},
                                           {62500000000, "1m2.5s"},
                                           {60000000000, "1m0s"},
                                           {3600000000000, "1h0m0s"},
                                           {3723000000001, "1h2m3.000000001s"},
                                           {-1500000, "-1.5ms"},
                                           {1000, "1µs"},
                                           {999999999, "999.999999ms"},
                                           {-999, "-999ns"},
                                           {59999999999, "59.999999999s"},
                                           {86400000000000, "24h0m0s"},
                                           {INT64_MAX, "2562047h47m16.854775807s"},
                                           {INT64_MIN, "-2562047h47m16.854775808s"}}) {
        EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.text) << c.ns;
    }
}

// One row of the CORS table: two settings, the request's Origin and the expected answer. An absent
// optional and an empty string mean different things in both optional fields, so they must not be
// merged.
struct Cors {
    std::string domain;
    bool forceSSL;
    // Nothing here means that the request carries no Origin field at all.
    std::optional<std::string> origin;
    std::optional<std::string> allowed;  // nothing: no CORS headers
};

class CorsIntegration : public ServedIntegration, public ::testing::WithParamInterface<Cors> {};

TEST_P(CorsIntegration, OriginsOfTheWebDomain) {
    const Cors& c = GetParam();
    // Both settings are written before the request goes out, so the answer is made under this
    // row's values and not under those of the row before.
    config::Set("brevanto/web/domain", c.domain);
    config::Set("brevanto/service/tarnvale/server/force_ssl", c.forceSSL ? "true" : "false");
    std::map<std::string, std::string> headers;
    if (c.origin) headers["Origin"] = *c.origin;
    auto a = Do("GET", "/health", "", headers);
    ASSERT_TRUE(a);
    // A refused origin must leave out the whole group of headers, not just the one that names the
    // origin.
    if (!c.allowed) {
        for (auto h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                       "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"}) {
            EXPECT_FALSE(a->HasHeader(h)) << h;
        }
        return;
    }
    // Presence is checked apart from the value because the row with an empty domain expects a
    // header that is there but empty.
    EXPECT_TRUE(a->HasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(a->Header("Access-Control-Allow-Origin"), *c.allowed);
    EXPECT_EQ(a->Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(a->Header("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, "
              "User-Agent, X-B3-TraceId, X-B3-ParentSpanId, X-B3-SpanId, X-B3-Sampled");
    EXPECT_EQ(a->Header("Access-Control-Allow-Methods"), "GET, PUT, POST, OPTIONS");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorsIntegration,
    ::testing::Values(
        Cors{"example.org", true, "example.org", "example.org"},
        Cors{"example.org", true, "https://example.org", "https://example.org"},
        Cors{"example.org", true, "http://example.org", "https://example.org"},
        Cors{"example.org", false, "http://example.org", "http://example.org"},
        Cors{"example.org", true, "https://app.example.org", "https://app.example.org"},
        Cors{"example.org", true, "http://a.b.example.org", "https://a.b.example.org"},
        Cors{"example.org", false, "http://app.example.org", "http://app.example.org"},
        Cors{"example.org", true, "https://badexample.org", std::nullopt},
        Cors{"example.org", true, "https://example.org:8443", std::nullopt},
        Cors{"example.org", true, "https://EXAMPLE.org", std::nullopt},
        Cors{"example.org", true, std::nullopt, std::nullopt}, Cors{"", true, std::nullopt, ""}));

// The list mixes known routes, an unknown path, an OPTIONS request and a PUT without a body, so
// the service headers are shown not to depend on a route being found or a handler succeeding.
TEST_F(ServedIntegration, ServiceHeadersOnEveryAnswer) {
    std::string host = hostName();
    for (auto [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/health"},
                                                          {"GET", "/stats"},
                                                          {"POST", "/webhook"},
                                                          {"GET", "/nowhere"},
                                                          {"OPTIONS", "/x"},
                                                          {"PUT", "/health"}}) {
        auto a = Do(method, path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->Header("X-Brevanto-Server"), host) << path;
        EXPECT_EQ(a->Header("X-Service-Instance"), host) << path;
        EXPECT_EQ(a->Header("Vary"), "Accept-Encoding, Origin") << path;
        EXPECT_EQ(a->Header("X-Brevanto-Version"), "v0.6.2") << path;
        EXPECT_EQ(a->Header("X-Brevanto-Tag"), "0123456789abcdef0123456789abcdef01234567") << path;
        // The OPTIONS answer is the exception: it must carry no Content-Type.
        if (method == "OPTIONS") {
            EXPECT_FALSE(a->HasHeader("Content-Type"));
        } else {
            EXPECT_EQ(a->Header("Content-Type"), "application/json; charset=utf-8") << path;
        }
    }
}

// Quotes, a "0x" prefix and leading zeros are stripped before the identifiers are parsed, so
// "\"0x00000000000000ab\"" becomes 0xab. Trace id, span id and parent span id are all sent, which
// is what makes the context complete enough to continue.
TEST_F(ServedIntegration, CompleteB3HeadersAreCleanedAndContinued) {
    auto a = Do("GET", "/health", "",
                {{"X-B3-TraceId", "\"0x00000000000000ab\""},
                 {"X-B3-SpanId", "\"cd\""},
                 {"X-B3-ParentSpanId", "0xef"},
                 {"X-B3-Sampled", "0"}});
    ASSERT_TRUE(a);
    auto spans = telemetry.Spans("health");
    ASSERT_EQ(spans.size(), 1u);
    const auto& s = spans[0];
    EXPECT_EQ(s.Context.TraceID, 0xab);
    // The server's span is a child of the client's span, so the client's span id 0xcd becomes the
    // parent here, not the 0xef that the client sent as its own parent.
    EXPECT_EQ(s.ParentSpanID, 0xcd);
    // The client asked for no sampling with "0", yet the new span is sampled.
    EXPECT_TRUE(s.Context.Sampled);
    EXPECT_EQ(TagText(s, "http.method"), "get");
    EXPECT_EQ(TagText(s, "http.url"), "/health");
    EXPECT_EQ(TagText(s, "span.kind"), "server");
    EXPECT_EQ(TagText(s, "peer.service"), "health");
    auto processed = Processed();
    EXPECT_EQ(processed.fields["trace_id"], "ab");
    EXPECT_TRUE(host.log->Entries().empty());
}

// The four rows are a missing parent span id, a trace id that is not hexadecimal, a missing trace
// id and no B3 fields. None of them is an error: the request is answered, a root span is started
// and the log stays empty.
TEST_F(ServedIntegration, IncompleteOrInvalidB3StartsANewTraceQuietly) {
    for (const auto& headers : std::vector<std::map<std::string, std::string>>{
             {{"X-B3-TraceId", "ab"}, {"X-B3-SpanId", "cd"}},
             {{"X-B3-TraceId", "zz"}, {"X-B3-SpanId", "cd"}, {"X-B3-ParentSpanId", "ef"}},
             {{"X-B3-SpanId", "cd"}, {"X-B3-ParentSpanId", "ef"}, {"X-B3-Sampled", "1"}},
             {}}) {
        auto a = Do("GET", "/health", "", headers);
        ASSERT_TRUE(a);
    }
    auto spans = telemetry.Spans("health");
    ASSERT_EQ(spans.size(), 4u);
    // Spans are matched to access log entries by position. Processed counts from 1, so span i
    // belongs to entry i + 1.
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_NE(spans[i].Context.TraceID, 0xab) << i;
        EXPECT_EQ(spans[i].ParentSpanID, 0) << i;
        EXPECT_TRUE(spans[i].Context.Sampled) << i;
        // The request carries the new trace's identifier.
        char hex[32];
        snprintf(hex, sizeof hex, "%llx",
                 static_cast<unsigned long long>(spans[i].Context.TraceID));
        EXPECT_EQ(Processed(i + 1).fields["trace_id"], hex) << i;
    }
    EXPECT_TRUE(host.log->Entries().empty());
}

// What the handler behind the trace layer sees: the B3 fields of the new
// span under their canonical names, replacing the client's, and the baggage
// under its own, request after request, with more names than the layer keeps
// at hand.
TEST_F(ServedIntegration, InjectedFieldsReplaceTheClientsUnderCanonicalNames) {
    // The handler runs on a server thread while the test body reads the same vector, so both sides
    // take the lock.
    std::mutex mu;
    std::vector<httpserver::Header::Fields> seen;
    host.SetHandler(http->MakeHandler("probe", "GET", [&](ResponseWriter&, const Request& r) {
        std::lock_guard lk(mu);
        seen.push_back(r.Headers().All());
    }));
    // The odd letter cases are deliberate input: the layer has to recognise the client's fields
    // whatever their spelling, or they would stay beside the injected ones.
    std::map<std::string, std::string> headers = {{"x-b3-traceid", "ab"},
                                                  {"X-B3-SPANID", "cd"},
                                                  {"X-B3-ParentSpanId", "ef"},
                                                  {"X-B3-Sampled", "0"}};
    for (int i = 0; i < 10; i++) {
        headers["baggage-key" + std::to_string(i)] = "v" + std::to_string(i);
    }
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(Do("GET", "/x", "", headers));
    }
    auto spans = telemetry.Spans("probe");
    ASSERT_EQ(spans.size(), 2u);
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); i++) {
        std::map<std::string, std::string> got;
        for (const auto& f : seen[i]) {
            // Leaving out the first letter of "baggage" matches both the canonical and the
            // client's lower-case spelling, so a baggage field that was not renamed turns up in
            // got and breaks the comparison.
            if (f.Name.find("B3") != std::string::npos || f.Name.find("aggage") != std::string::npos) {
                // emplace refuses a name that is already present, so a field that was added twice
                // instead of replaced fails here.
                EXPECT_TRUE(got.emplace(f.Name, f.Value).second) << f.Name;
            }
        }
        // The trace id stays the client's "ab" because its context was complete. Span and parent
        // ids are read from the recorded span of the same request, and "Sampled" is "1" although
        // the client sent "0".
        std::map<std::string, std::string> want = {
            {"X-B3-Traceid", "ab"},
            {"X-B3-Parentspanid", stats::tracer::FormatID(spans[i].Context.ParentSpanID)},
            {"X-B3-Spanid", stats::tracer::FormatID(spans[i].Context.SpanID)},
            {"X-B3-Sampled", "1"}};
        for (int k = 0; k < 10; k++) {
            want["Baggage-Key" + std::to_string(k)] = "v" + std::to_string(k);
        }
        EXPECT_EQ(got, want) << "request " << i;
    }
}

// What the handler sees of the trace, whether the tracer samples or not and
// whatever B3 fields the client sent: one "X-B3-Sampled" of "1", and the new
// span's trace id in the header and in the context.
TEST_F(ServedIntegration, SampledFieldAndTraceIDReachTheHandler) {
    struct Seen {
        // Holds a list instead of one value so that a second copy of the field, under whatever
        // letter case, can be noticed.
        std::vector<std::string> sampled;
        std::string headerTraceID, contextTraceID;
        // Stays 0 when the handler's context yields no span context; the checks below treat 0 as a
        // failure.
        int64_t spanTraceID = 0;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    host.SetHandler(http->MakeHandler("probe", "GET", [&](ResponseWriter&, const Request& r) {
        Seen s;
        for (const auto& f : r.Headers().All()) {
            if (platform::EqualFoldASCII(f.Name, "x-b3-sampled")) s.sampled.push_back(f.Value);
        }
        s.headerTraceID = r.Headers().Get("X-B3-TraceId");
        s.contextTraceID = request::ContextTraceID(r.Ctx()).value_or("");
        auto span = stats::tracer::opentracing::SpanFromContext(r.Ctx());
        auto ctx = span ? span->Context() : nullptr;
        if (const auto* sc = stats::tracer::AsSpanContext(ctx)) s.spanTraceID = sc->TraceID;
        std::lock_guard lk(mu);
        seen.push_back(std::move(s));
    }));
    // The last row must remain the last: it is the one with a complete B3 context, and the check
    // for 0xab finds it by its position.
    const std::vector<std::map<std::string, std::string>> requests = {
        {},
        {{"x-b3-sampled", "0"}},
        {{"X-B3-Sampled", "0"}, {"X-B3-SpanId", "cd"}},
        {{"X-B3-TraceId", "ab"}, {"X-B3-SpanId", "cd"}, {"X-B3-ParentSpanId", "ef"},
         {"X-B3-Sampled", "0"}},
    };
    for (bool sampling : {true, false}) {
        auto opts = stats::TelemetryTracerOptions(nullptr);
        // Replaces the sampling decision with one that refuses every trace id, which must change
        // nothing in what the handler sees.
        if (!sampling) opts.ShouldSample = [](int64_t) { return false; };
        // The host gets new telemetry for both sampling modes, so these spans are not looked up in
        // the fixture's telemetry; the handler itself records the ids from its context.
        host.SetTel(std::make_shared<stats::Telemetry>(
            "testhost", std::make_shared<stats::Stats>(), stats::tracer::NewWithOptions(opts),
            nullptr, nullptr, stats::TelemetryOptions{}));
        for (const auto& headers : requests) {
            ASSERT_TRUE(Do("GET", "/x", "", headers));
        }
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2 * requests.size());
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        const Seen& s = seen[i];
        EXPECT_EQ(s.sampled, std::vector<std::string>{"1"});
        ASSERT_NE(s.spanTraceID, 0);
        // There are four requests per sampling mode, so indexes 3 and 7 are the ones that continue
        // the client's trace.
        if (i % requests.size() == requests.size() - 1) {
            EXPECT_EQ(s.spanTraceID, 0xab);
        }
        EXPECT_EQ(s.headerTraceID, stats::tracer::FormatID(s.spanTraceID));
        EXPECT_EQ(s.contextTraceID, s.headerTraceID);
    }
}

// The stats layer counts into its own host's telemetry: alone, and inside
// the trace layer of another host.
TEST_F(ServedIntegration, StatsLayerCountsIntoItsOwnHostsTelemetry) {
    testsupport::TestTelemetry other;
    testing::FakeHost otherHost;
    otherHost.SetTel(other.Tel);
    HTTP otherHTTP(otherHost);
    Handler answer = [](ResponseWriter& w, const Request&) { w.WriteHeader(200); };
    Handler inner = otherHTTP.StatsHandler("inner", "get", answer);
    host.SetHandler(http->TraceHandler("outer", "get", [&](ResponseWriter& w, const Request& r) {
        if (r.Path() == "/nested") {
            inner(w, r);
        } else {
            http->StatsHandler("alone", "get", answer)(w, r);
        }
    }));
    ASSERT_TRUE(Do("GET", "/nested"));
    ASSERT_TRUE(Do("GET", "/alone"));
    EXPECT_EQ(other.Count("requests", "get", "inner"), 1u);
    EXPECT_EQ(other.Latencies("get", "inner"), 1u);
    // The inner count must be missing here as well as present in the other telemetry; otherwise
    // counting in both places would pass.
    EXPECT_EQ(telemetry.Count("requests", "get", "inner"), 0u);
    EXPECT_EQ(telemetry.Count("requests", "get", "alone"), 1u);
    EXPECT_EQ(telemetry.Latencies("get", "alone"), 1u);
    // Both requests pass through the outer trace layer, whichever stats layer they reach, so its
    // host records two spans.
    EXPECT_EQ(telemetry.Spans("outer").size(), 2u);
}

// A body that is not JSON makes the handler answer 400. The span must still be finished, since it
// is looked up among the recorded ones, and the request still counts towards requests and latency.
TEST_F(ServedIntegration, SpanIsFinishedAndTaggedOnAHandlerFailure) {
    auto a = Do("PUT", "/health", "not json");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    auto spans = telemetry.Spans("health");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(TagText(spans[0], "http.status_code"), "400");
    EXPECT_EQ(TagText(spans[0], "error"), "true");
    EXPECT_EQ(telemetry.Count("requests", "put", "health"), 1u);
    EXPECT_EQ(telemetry.Latencies("put", "health"), 1u);
}

// Three requests are sent first and their log entries read afterwards by number. Two of them carry
// an X-Brevanto-Status-Code field from the client, "500" and "abc"; neither value may reach the
// logged status, which is 200 in both cases.
TEST_F(ServedIntegration, AccessLogLevelsRemoteAndTheClientsStatusHeader) {
    host.SetHealth(503);
    auto h = Do("GET", "/health", "", {{"X-Brevanto-Status-Code", "500"}});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 503);
    auto nf = Do("GET", "/a/b?q=1", "", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
    ASSERT_TRUE(nf);
    host.SetHealth(200);
    auto st = Do("GET", "/stats", "", {{"X-Brevanto-Status-Code", "abc"}});
    ASSERT_TRUE(st);

    // The health answer does not pass through the error answers: 200 at INFO.
    auto first = Processed(1);
    EXPECT_EQ(first.level, logger::LvlInfo);
    EXPECT_EQ(first.fields["status"], 200);
    EXPECT_EQ(first.fields["kind"], "GET");
    EXPECT_EQ(first.fields["uri"], "/health");
    std::string remote = first.fields["remote"];
    // The client's port differs from run to run, so everything from the last colon on is cut
    // before the comparison.
    EXPECT_EQ(remote.substr(0, remote.rfind(':')), "127.0.0.1");
    EXPECT_TRUE(first.fields.count("latency"));
    auto second = Processed(2);
    EXPECT_EQ(second.level, logger::LvlWarn);
    EXPECT_EQ(second.fields["status"], 404);
    // When the request has X-Forwarded-For, its full text is logged as the remote, in place of the
    // connection's address and port.
    EXPECT_EQ(second.fields["remote"], "10.0.0.1, 10.0.0.2");
    EXPECT_EQ(second.fields["uri"], "/a/b?q=1");
    EXPECT_EQ(Processed(3).fields["status"], 200);
    auto received = host.alog->WithMsg("request received");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].level, logger::LvlDebug);
    // A request without a body leaves the field out instead of logging it empty.
    EXPECT_FALSE(received[0].fields.count("body"));
}

TEST_F(ServedIntegration, NotFoundAnswerLogAndCounters) {
    auto a = Do("POST", "/a/b", "{\"x\":1}");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    const errors::Error* rec = nullptr;
    auto warn = host.log->WithMsg("resource not found on server");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, logger::LvlWarn);
    rec = errors::AsRecord(warn[0].err);
    ASSERT_NE(rec, nullptr);
    // The answer is the logged record byte for byte, with a newline.
    EXPECT_EQ(a->body, rec->JSON(true) + "\n");
    EXPECT_EQ(rec->Name, "NotFound");
    EXPECT_EQ(rec->Status, 404);
    // Written out by hand to fix the order of the keys as well as their values. Procedure, server
    // and time vary between runs, so they are taken from the logged record.
    std::string expected =
        "{\"code\":\"NotFound\",\"status\":404,\"message\":\"resource not found on "
        "server\",\"procedure\":\"" +
        rec->Proc + "\",\"server\":\"" + rec->Svr + "\",\"time\":" + std::to_string(rec->Time) +
        "}\n";
    EXPECT_EQ(a->body, expected);
    EXPECT_EQ(warn[0].fields["kind"], "POST");
    EXPECT_EQ(warn[0].fields["uri"], "/a/b");
    EXPECT_EQ(warn[0].fields["request_body"], "{\"x\":1}");
    EXPECT_TRUE(warn[0].fields.count("remote"));
    // An unknown path is counted under its first segment, so "/a/b" gives "a". The later request
    // for "/" has no such segment and is counted under the empty name.
    EXPECT_EQ(telemetry.Count("status_code", "404", "a"), 1u);
    EXPECT_TRUE(telemetry.Spans().empty());
    EXPECT_EQ(Processed().fields["status"], 404);

    ASSERT_TRUE(Do("GET", "/"));
    EXPECT_EQ(telemetry.Count("status_code", "404", ""), 1u);
}

// One connection is served by one thread, request after request: each
// request is counted under its own route and under the service name it was
// served with, also when these change from one request to the next.
TEST_F(ServedIntegration, RequestMetricsFollowTheRouteAndTheServiceName) {
    // Reads one metric for a given service name. The name is put into a context because Metric
    // builds the key from it. A metric not yet recorded gives 0, a counter its value, and a
    // histogram the sum of its bins, so for "latency" the result is the number of recorded
    // requests and not a time.
    auto count = [&](std::string_view metric, std::string_view kind, std::string_view op,
                     const std::string& service) -> uint64_t {
        auto ctx = request::WithValue(platform::Context(), request::CtxKeyService, service);
        auto v = telemetry.Tel->Stats->Get(telemetry.Tel->Metric(ctx, metric, kind, op, ""));
        if (!v) return 0;
        if (const uint64_t* c = std::get_if<uint64_t>(&*v)) return *c;
        uint64_t n = 0;
        for (const auto& b : std::get<std::shared_ptr<stats::Histogram>>(*v)->Bins()) {
            n += b.count;
        }
        return n;
    };
    testclient::Conn c(port);
    ASSERT_TRUE(c.Ok());
    struct Step {
        std::string method, path, service;
    } steps[] = {
        {"GET", "/health", "tarnvale"}, {"GET", "/health", "tarnvale"},
        {"PUT", "/health", "tarnvale"}, {"GET", "/health", "tarnvale"},
        {"GET", "/health", "renamed"},  {"POST", "/webhook", "renamed"},
        {"GET", "/health", "tarnvale"},
    };
    std::map<std::tuple<std::string, std::string, std::string>, uint64_t> want;
    for (const auto& st : steps) {
        // The name is changed between requests while the connection stays open, so a name
        // remembered per connection or per thread would count the next request under the old one.
        config::Set("brevanto/service/tarnvale/service_name", st.service);
        auto a = c.Do(st.method, st.path, st.method == "PUT" ? "{\"health\":200}" : "");
        ASSERT_TRUE(a) << st.method << " " << st.path;
        Settle();
        std::string route = st.path == "/webhook" ? "webhook" : "health";
        std::string method = st.method == "GET" ? "get" : st.method == "PUT" ? "put" : "post";
        ++want[{method, route, st.service}];
    }
    // Latency must have as many records as there were requests, for the same method, route and
    // service. The fixed numbers after the loop guard the tally itself: steps 1, 2, 4 and 7 are
    // GET /health as "tarnvale", and step 5 is the one as "renamed".
    for (const auto& [key, n] : want) {
        const auto& [method, route, service] = key;
        SCOPED_TRACE(method + " " + route + " " + service);
        EXPECT_EQ(count("requests", method, route, service), n);
        EXPECT_EQ(count("latency", method, route, service), n);
    }
    EXPECT_EQ(count("requests", "get", "health", "renamed"), 1u);
    EXPECT_EQ(count("requests", "get", "health", "tarnvale"), 4u);
}

// The chains of the routes are built once: telemetry taken away and given
// back between two requests of one connection reaches the next request.
TEST_F(ServedIntegration, TelemetryChangesReachTheNextRequest) {
    testclient::Conn c(port);
    ASSERT_TRUE(c.Ok());
    // The expected numbers are running totals, not increments. The two steps without telemetry
    // repeat 1 and 1, and the last step, with telemetry back, reaches 2 and 2.
    struct Step {
        bool telemetry;
        uint64_t requests;
        size_t spans;
    } steps[] = {{true, 1, 1}, {false, 1, 1}, {false, 1, 1}, {true, 2, 2}};
    for (const auto& st : steps) {
        // Without telemetry the request must still be answered with 200 and its service headers;
        // just the counting and tracing fall away.
        host.SetTel(st.telemetry ? telemetry.Tel : nullptr);
        auto a = c.Do("GET", "/health");
        ASSERT_TRUE(a);
        Settle();
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->Header("X-Brevanto-Version"), "v0.6.2");
        EXPECT_EQ(telemetry.Count("requests", "get", "health"), st.requests);
        EXPECT_EQ(telemetry.Spans().size(), st.spans);
    }
}

// The announced length is 16777217, one byte above 16 << 20, and no body byte is sent. A server
// that waited for the body before refusing would leave the client without its answer.
TEST_F(ServedIntegration, BodyAboveTheLimitIsRefusedBeforeItIsRead) {
    testclient::Conn c(port);
    ASSERT_TRUE(
        c.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: 16777217\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    Settle();
    EXPECT_EQ(a->status, 413);
    EXPECT_NE(a->body.find("\"message\":\"request body too large\""), std::string::npos);
    EXPECT_EQ(Processed().fields["status"], 413);
    // The webhook's own log line is absent, which shows that the handler did not get to process
    // the request.
    EXPECT_EQ(host.log->WithMsg("test webhook received").size(), 0u);
    EXPECT_EQ(telemetry.Count("status_code", "413", "webhook"), 1u);

    // Exactly the limit is read and echoed.
    std::string big(16 << 20, 'x');
    auto ok = Do("POST", "/webhook", big);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body.size(), big.size());
}

// A request of tens of thousands of fields goes through the whole chain in
// time in proportion to its size, whatever their names, while another
// connection is served: duplicate B3 lines, names in descending order and
// baggage of as many keys. A B3 field keeps its first value, so the span
// continues the client's trace.
TEST_F(ServedIntegration, HeaderFloodsThroughTheChainAreAnsweredPromptly) {
    auto numbered = [](const char* format, int i) {
        char t[40];
        snprintf(t, sizeof t, format, i);
        return std::string(t);
    };
    struct Case {
        std::string name;
        // A function and not a string, so the large text of a row is built when that row runs.
        std::function<std::string()> fields;
    };
    std::vector<Case> cases = {
        {"duplicate B3 lines",
         [] {
             std::string t;
             // The repeated values 1, 2 and 3 differ from the leading ab, cd and ef. If a later
             // line won over the first, the span would not continue trace 0xab and the count below
             // would fall short.
             for (int i = 0; i < 25000; ++i) t += "x-b3-traceid: 1\r\nX-B3-SpanId: 2\r\n";
             for (int i = 0; i < 5000; ++i) t += "x-b3-parentspanid: 3\r\n";
             return t;
         }},
        {"names in descending order",
         [&] {
             std::string t;
             for (int i = 50000; i > 0; --i) t += numbered("x-f%06d: v\r\n", i);
             return t;
         }},
        {"baggage of many keys",
         [&] {
             std::string t;
             for (int i = 40000; i > 0; --i) t += numbered("baggage-k%06d: v\r\n", i);
             return t;
         }},
    };
    // The client's span context comes first, so its values are the first.
    const std::string b3 =
        "X-B3-TraceId: ab\r\nX-B3-SpanId: cd\r\nX-B3-ParentSpanId: ef\r\n";
    size_t n = 0;
    for (const auto& c : cases) {
        std::string req = "GET /health HTTP/1.1\r\nHost: t\r\n" + b3 + c.fields() + "\r\n";
        // Keeps the flood below 1 MiB. The largest row repeats 33 bytes 25000 times and 22 bytes
        // 5000 times, which is 935000 bytes before the few leading fields.
        ASSERT_LT(req.size(), size_t(1) << 20) << c.name;
        auto start = std::chrono::steady_clock::now();
        // The task refers to req and c by reference. The future is declared after req, and the
        // destructor of a future from std::async waits for its task, so an early return from a
        // failed assertion below does not leave the thread with dangling references.
        auto flood = std::async(std::launch::async, [&] {
            testclient::Conn conn(port);
            EXPECT_TRUE(conn.Send(req)) << c.name;
            return conn.Read();
        });
        auto other = testclient::Fetch(port, "GET", "/health");
        ASSERT_TRUE(other) << c.name;
        auto a = flood.get();
        // Generous for a loaded machine under a sanitizer; a cost in the
        // square of the fields' number takes minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 200) << c.name;
        Settle();
        // Spans add up over the cases. Each case adds two, one for the flood and one for the plain
        // request beside it; only the flood continues the client's trace, hence n / 2 below.
        n += 2;
        auto spans = telemetry.Spans("health");
        ASSERT_EQ(spans.size(), n) << c.name;
        // One more span continues the client's trace.
        auto continued = std::count_if(spans.begin(), spans.end(), [&](const auto& s) {
            return s.Context.TraceID == 0xab && s.ParentSpanID == 0xcd;
        });
        EXPECT_EQ(size_t(continued), n / 2) << c.name;
    }
}

// The access log's fields, written directly, are the bytes the log writes
// for the same fields as a map, whatever the texts hold.
TEST(AccessFieldsJSON, SameBytesAsTheLogWritesForTheMap) {
    struct Case {
        std::optional<std::string> body;
        std::string kind, latency, remote;
        int64_t status;
        std::optional<std::string> trace;
        std::string uri;
    };
    // Collects characters that JSON writers treat differently: quotes, backslash, "<", "&" and
    // ">", control characters, the line separator U+2028, two bytes that are not valid UTF-8, and
    // characters of two and four bytes.
    const std::string odd = "\"q\" \\ <&> \n\r\t\x01\x1f \xe2\x80\xa8 \xff\xfe é 😀";
    // The rows also cover both ends of the 64-bit status. The smallest value is written as a
    // subtraction because its digits alone do not fit a signed 64-bit literal.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "GET", "850µs", "127.0.0.1:5555", 200, "ab", "/health"},
             {"{\"x\":1}", "POST", "12.5ms", "10.0.0.1, 10.0.0.2", 404, std::nullopt, "/a?b=1"},
             {odd, odd, odd, odd, -9223372036854775807 - 1, odd, odd},
             {"", "", "", "", 0, "", ""},
             {std::nullopt, "PUT", "1m2.5s", "[::1]:80", 9223372036854775807, std::nullopt,
              "/webhook/%2F"}}) {
        logger::Fields fields;
        // An absent body or trace id must leave its key out, while an empty one must still be
        // written. The row of empty strings and the rows with nothing keep the two apart.
        if (c.body) fields["body"] = *c.body;
        fields["kind"] = c.kind;
        fields["latency"] = c.latency;
        fields["remote"] = c.remote;
        fields["status"] = c.status;
        if (c.trace) fields["trace_id"] = *c.trace;
        fields["uri"] = c.uri;
        logger::Entry asMap;
        asMap.Data = fields;
        logger::Entry rendered;
        // The same fields take the second route, as text rendered in advance and not as a map.
        // Body is passed as a view and TraceID as a pointer into c, null when absent; c outlives
        // the call, so both stay valid.
        rendered.DataText = AccessFieldsJSON({.Body = c.body ? std::optional<std::string_view>(*c.body) : std::nullopt,
                                              .Kind = c.kind,
                                              .Latency = c.latency,
                                              .Remote = c.remote,
                                              .Status = c.status,
                                              .TraceID = c.trace ? &*c.trace : nullptr,
                                              .URI = c.uri});
        SCOPED_TRACE(rendered.DataText);
        EXPECT_EQ(rendered.String(), asMap.String());
        EXPECT_EQ(rendered.JSON().value(), asMap.JSON().value());
        // As a value (the field of the log's own failure entries): what the
        // published form means.
        EXPECT_EQ(rendered.Value(), nlohmann::ordered_json::parse(asMap.JSON().value()));
    }
}

}  // namespace
}  // namespace tarnvale::server
