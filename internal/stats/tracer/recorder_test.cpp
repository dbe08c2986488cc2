/*
 * Checks the way of a finished span from the tracer to a broker message. The SpanExport tests look
 * at the bytes and fields: one publishes a span and has an outside decoder read it, others take
 * finished spans from a CaptureRecorder and call the conversion functions directly. The VQRecorder
 * tests run real worker threads: finishing a span queues it, a worker encodes it and hands it to a
 * fake publisher, and the test waits on that fake or on the capturing log. Since Close drops what
 * is still queued, a test that expects output waits for it before closing the recorder.
 */
#include "internal/stats/tracer/recorder.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/stats/tracer/test_support.h"
#include "internal/stats/tracer/tracer_impl.h"
#include "internal/stats/tracer/zipkincore/encode.h"

namespace tarnvale::stats::tracer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPublishedIDL =
    "/usr/lib/python3/dist-packages/py_zipkin/thrift/zipkinCore.thrift";

// Samples every trace, so each finished span reaches the recorder. The tag limit of 65535 is what
// the cut of the long tag in DecodedByThePublishedDefinitions relies on.
std::shared_ptr<ot::Tracer> newTracer(std::shared_ptr<SpanRecorder> rec) {
    Options o;
    o.Recorder = std::move(rec);
    o.ShouldSample = [](int64_t) { return true; };
    o.MaxLogsPerSpan = 100;
    o.MaxTagValueLength = 65535;
    o.Service = "tarnvale";
    return NewWithOptions(std::move(o));
}

std::string hex(std::string_view s) {
    // The loop below reads unsigned chars: a signed byte such as 0xff would shift to a negative
    // index into this table instead of giving "ff".
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Decodes an encoded span with the published Zipkin definitions, read by
// Debian's Thrift library for Python.
json decodeWithPublishedIDL(const std::string& payload) {
    // The process id keeps test processes running side by side apart. Calls within one process
    // share the directory, which is removed below, so they must not overlap.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tarnvale-span-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "span.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(file, std::ios::binary) << payload;
    // Standard error is joined to the output, so that a failing script's message breaks the JSON
    // parse and is shown by the expectation below.
    std::string cmd = std::string("/usr/bin/python3 ") + TARNVALE_TRACER_TESTDATA +
                      "/decode_zipkin.py " + TARNVALE_THRIFT_COMPILER + " " + kPublishedIDL +
                      " " + file.string() + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove_all(dir);
    // With exceptions off, bad text gives a discarded value. Empty output, as when popen fails,
    // ends up there too and fails the test.
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
}

TEST(SpanExport, DecodedByThePublishedDefinitions) {
    if (!std::filesystem::exists(kPublishedIDL)) GTEST_SKIP() << "python3-py-zipkin is missing";
    auto pub = std::make_shared<testing::FakePublisher>();
    auto rec = NewVQRecorderWorkers(nullptr, pub, 2);
    auto tracer = newTracer(rec);

    // The odd nanoseconds show how times are cut to microseconds. The span starts at ...123457.789
    // us and is sent as ...123457. It ends 2500 ns later, at ...123460.289 us, and its duration
    // must be 2, taken from the nanosecond difference; subtracting the two cut times would give 3.
    WallTime t0 = WallTime(1700000000123456789ns);
    auto parent = tracer->StartSpan("parent", {.StartTime = t0});
    auto span = tracer->StartSpan("pub", {.References = {ot::ChildOf(parent->Context())},
                                          .StartTime = t0 + 1us});
    // Longer than the tracer's tag limit, so only the first 65535 bytes are expected in the
    // export.
    std::string longText(70000, 'x');
    span->SetTag(ot::ext::Component, "amqp")
        .SetTag(ot::ext::SpanKind, ot::ext::SpanKindRPCClient)
        .SetTag("error", true)
        .SetTag("bytes", ot::Bytes{0, 1, 2})
        .SetTag("count", int64_t(-42))
        .SetTag("http.status_code", uint16_t(200))
        .SetTag("long", longText)
        .SetTag("cause", platform::Err::Text("broker <gone>"));
    span->FinishWithOptions(
        {.FinishTime = t0 + 1us + 2500ns,
         .LogRecords = {{t0 + 2us, {{"event", "sent"}}},
                        {t0 + 3us, {{"event", "retry"}, {"attempt", 2}, {"ok", false}}}}});

    // The parent is never finished, so it is not exported and the child is the only message.
    auto msgs = pub->WaitFor(1);
    ASSERT_EQ(msgs.size(), 1u);
    const SpanContext sc = *AsSpanContext(span->Context());
    const SpanContext pc = *AsSpanContext(parent->Context());
    EXPECT_EQ(msgs[0].Exchange, "logging");
    EXPECT_EQ(msgs[0].Route, "zipkin.thrift." + FormatID(sc.TraceID));

    json got = decodeWithPublishedIDL(msgs[0].Payload);
    json host = {{"ipv4", HostIPv4()}, {"port", 0}, {"service_name", "tarnvale"}, {"ipv6", nullptr}};
    auto tag = [](std::string key, std::string value, int type) {
        return json{{"key", key}, {"value", value}, {"annotation_type", type}, {"host", nullptr}};
    };
    // The "lc" annotation comes first and repeats the component tag's value; the tags follow in
    // key order, and of these annotations only "lc" carries the host. Type 0 is a bool, 1 is bytes
    // and 6 is a string, so numbers travel as text: -42 becomes "-42". The fields of a log record
    // are sorted by key as well.
    json want = {
        {"trace_id", sc.TraceID},
        {"name", "pub"},
        {"id", sc.SpanID},
        {"parent_id", pc.SpanID},
        {"annotations",
         {{{"timestamp", 1700000000123458}, {"value", "sent"}, {"host", host}},
          {{"timestamp", 1700000000123459},
           {"value", R"({"attempt":"2","event":"retry","ok":"false"})"},
           {"host", host}}}},
        {"binary_annotations",
         {{{"key", "lc"}, {"value", hex("amqp")}, {"annotation_type", 6}, {"host", host}},
          tag("bytes", "000102", 1),
          tag("cause", hex("broker <gone>"), 6),
          tag("component", hex("amqp"), 6),
          tag("count", hex("-42"), 6),
          tag("error", "01", 0),
          tag("http.status_code", hex("200"), 6),
          tag("long", hex(longText.substr(0, 65535)), 6),
          tag("span.kind", hex("client"), 6)}},
        {"debug", nullptr},
        {"timestamp", 1700000000123457},
        {"duration", 2},
        {"trace_id_high", nullptr},
        {"unread", 0},
    };
    // The dump is cut because the long tag alone takes 131070 hex digits.
    EXPECT_EQ(got, want) << got.dump(1).substr(0, 4000);
    rec->Close();
}

TEST(SpanExport, ZipkinFields) {
    testing::TracerFixture f;
    auto& cap = f.rec;
    auto& tracer = f.tracer;
    WallTime t0 = WallTime(1700000000s);
    // Durations are cut toward zero, not rounded down: -1500 ns gives -1, where a floor would give
    // -2. The 900 ns case gives 0, and the field must still be marked as set.
    struct Case {
        std::chrono::nanoseconds lasted;
        int64_t duration;
    } cases[] = {{1500ns, 1}, {900ns, 0}, {-1500ns, -1}};
    for (auto c : cases) {
        // One nanosecond before a whole second: the start must be cut to 1699999999999999 us,
        // while rounding would give 1700000000000000.
        auto s = tracer->StartSpan("root", {.StartTime = t0 - 1ns});
        s->FinishWithOptions({.FinishTime = t0 - 1ns + c.lasted});
        auto z = BuildZipkinThrift(*cap->Spans().back());
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->duration, c.duration) << c.lasted.count();
        EXPECT_TRUE(z->__isset.duration);
        EXPECT_EQ(z->timestamp, 1699999999999999);
        EXPECT_TRUE(z->__isset.timestamp);
        EXPECT_FALSE(z->__isset.parent_id);
        EXPECT_FALSE(z->__isset.debug);
        EXPECT_FALSE(z->__isset.trace_id_high);
        EXPECT_TRUE(z->annotations.empty());
        // Even a span without tags has the "lc" annotation; with no component tag its value is the
        // service name.
        ASSERT_EQ(z->binary_annotations.size(), 1u);
        const auto& lc = z->binary_annotations[0];
        EXPECT_EQ(lc.key, "lc");
        EXPECT_EQ(lc.value, "tarnvale");
        EXPECT_EQ(lc.annotation_type, zipkincore::AnnotationType::STRING);
        EXPECT_TRUE(lc.__isset.host);
        EXPECT_EQ(lc.host.service_name, "tarnvale");
        EXPECT_EQ(lc.host.port, 0);
        EXPECT_EQ(lc.host.ipv4, HostIPv4());
    }

    // A component tag of another type is shown in its text form, uncut.
    auto s = tracer->StartSpan("c", {.Tags = {{"component", 7}}});
    s->Finish();
    auto z = BuildZipkinThrift(*cap->Spans().back());
    EXPECT_EQ(z->binary_annotations[0].value, "7");
    EXPECT_FALSE(z->binary_annotations[1].__isset.host);
}

TEST(SpanExport, DirectEncodingMatchesTheThriftLibrary) {
    // The recorder's own encoder gives the Thrift library's bytes for the
    // same span, whatever parts the span has.
    WallTime t0 = WallTime(1700000000123456789ns);
    // The tag limit belongs to the tracer, so each case builds its own. In "cut tags" the value
    // "abcd" sits exactly on the limit of 4 and "abcdefgh" runs past it.
    struct Case {
        const char* name;
        int maxTag;
        bool child;
        std::function<void(ot::Span&)> fill;
    } cases[] = {
        {"bare", 65535, false, [](ot::Span&) {}},
        {"child", 65535, true, [](ot::Span& s) { s.SetTag("http.method", "get"); }},
        {"every tag type", 65535, true,
         [](ot::Span& s) {
             s.SetTag(ot::ext::Component, 7)
                 .SetTag("error", true)
                 .SetTag("off", false)
                 .SetTag("bytes", ot::Bytes{0, 1, 255})
                 .SetTag("count", int64_t(-42))
                 .SetTag("ratio", 0.5)
                 .SetTag("cause", platform::Err::Text("gone"))
                 .SetTag("text", std::string(300, 'y'));
         }},
        {"cut tags", 4, false,
         [](ot::Span& s) {
             s.SetTag("short", "abc")
                 .SetTag("exact", "abcd")
                 .SetTag("long", "abcdefgh")
                 .SetTag("bytes", ot::Bytes{1, 2, 3, 4, 5, 6})
                 .SetTag("number", 123456789)
                 .SetTag(ot::ext::Component, "component-uncut");
         }},
        {"logs", 65535, false,
         [](ot::Span& s) {
             s.LogEvent("sent");
             s.LogFields({{"event", "retry"}, {"attempt", 2}});
             s.LogFields({});
         }},
    };
    // A failed ASSERT returns from this lambda only, so the remaining cases still run. Both
    // encoders read the same span, so generated ids and the current times of log records need no
    // fixed values.
    auto same = [](const Span& done, const char* name) {
        // 0x7f000001 shows a wrong byte order, which 0 and -1 cannot, as all their bytes are
        // equal; -1 covers the sign bit.
        for (int32_t host : {0, 0x7f000001, -1}) {
            auto z = BuildZipkinThrift(done, host);
            ASSERT_TRUE(z);
            auto want = zipkincore::EncodeSpan(*z);
            ASSERT_TRUE(want);
            auto got = EncodeZipkinThrift(done, host);
            ASSERT_TRUE(got);
            EXPECT_EQ(hex(*got), hex(*want)) << name;
        }
    };
    for (const auto& c : cases) {
        Options o;
        o.MaxTagValueLength = c.maxTag;
        testing::TracerFixture f(std::move(o));
        ot::SpanPtr parent = f.tracer->StartSpan("parent", {.StartTime = t0});
        ot::StartSpanOptions opts{.StartTime = t0 + 1us};
        if (c.child) opts.References.push_back(ot::ChildOf(parent->Context()));
        ot::SpanPtr span = f.tracer->StartSpan(c.name, std::move(opts));
        c.fill(*span);
        span->FinishWithOptions({.FinishTime = t0 + 5us});
        // The parent stays open and is not recorded, so the last span is the one the case filled.
        same(*f.rec->Spans().back(), c.name);
    }
    // A debug span (the tracer makes none itself), open, with a negative id.
    RawSpan raw;
    raw.Context.TraceID = -5;
    raw.Context.SpanID = 1;
    raw.Context.Debug = true;
    raw.Operation = "debug";
    raw.Start = t0;
    Options o;
    o.Service = "svc";
    // The span is built directly on the implementation class, because its debug flag and negative
    // trace id cannot be had through StartSpan.
    auto tracer = std::make_shared<tracerImpl>(std::move(o));
    same(spanImpl(tracer, raw, nullptr), "debug");
}

// The id is written as lowercase hex without leading zeros: 255 gives "ff", and the largest signed
// value needs 16 digits.
TEST(SpanExport, Route) {
    EXPECT_EQ(ZipkinRoute(255), "zipkin.thrift.ff");
    EXPECT_EQ(ZipkinRoute(0x7fffffffffffffff), "zipkin.thrift.7fffffffffffffff");
}

TEST(SpanExport, MaterializeWithJSON) {
    using F = std::vector<ot::Field>;
    // A repeated key keeps its last value, so two "event" fields count as one and give plain "b".
    // Without a lone "event", the fields become an object with sorted keys and text values, floats
    // with six decimals. The length limit applies to both forms and may leave incomplete JSON: 8
    // bytes keep only {"k":"v" of the object.
    struct Case {
        F fields;
        int max;
        std::string want;
    } cases[] = {
        {{{"event", "done"}}, 65535, "done"},
        {{{"event", "done"}}, 2, "do"},
        {{{"message", "done"}}, 65535, R"({"message":"done"})"},
        {{{"event", "a"}, {"event", "b"}}, 65535, "b"},
        {{{"event", "x"}, {"ratio", 1.5}, {"f", 0.25f}, {"on", true}, {"n", uint64_t(7)}},
         65535,
         R"({"event":"x","f":"0.250000","n":"7","on":"true","ratio":"1.500000"})"},
        {{{"html", "<a&b>"}, {"err", platform::Err::Text("e")}}, 65535,
         R"({"err":"e","html":"\u003ca\u0026b\u003e"})"},
        {{{"k", "v"}, {"z", "w"}}, 8, R"({"k":"v")"},
        {{}, 65535, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaterializeWithJSON(c.fields, c.max), c.want);
}

TEST(VQRecorder, FailuresAreLogged) {
    auto log = std::make_shared<testing::CaptureLog>();
    auto pub = std::make_shared<testing::FakePublisher>(platform::Err::Text("vq queue full"));
    // A single worker handles the spans in queue order, which fixes the order of the two log
    // entries. It also shows that the worker goes on after a span it cannot encode.
    auto rec = NewVQRecorderWorkers(log, pub, 1);
    rec->RecordSpan(std::make_shared<testing::ForeignSpan>());
    auto tracer = newTracer(rec);
    tracer->StartSpan("x")->Finish();
    auto entries = log->WaitFor(2);
    rec->Close();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, logger::LvlWarn);
    EXPECT_EQ(entries[0].msg, "invalid span type");
    EXPECT_NE(entries[0].err.Text().find(R"("code":"Trace")"), std::string::npos);
    EXPECT_NE(entries[0].err.Text().find("attempt to record invalid span type"), std::string::npos);
    EXPECT_EQ(entries[0].fields.at("span").dump(), "{}");
    EXPECT_EQ(entries[1].level, logger::LvlError);
    EXPECT_EQ(entries[1].err.Text(), "vq queue full");
    EXPECT_EQ(entries[1].msg, "unable to publish span to vq");
    EXPECT_EQ(entries[1].fields.at("span").dump(), "{}");
}

TEST(VQRecorder, NoPublisherDropsQuietlyAndZeroWorkersCountAsOne) {
    auto log = std::make_shared<testing::CaptureLog>();
    auto quiet = NewVQRecorderWorkers(log, nullptr, 3);
    newTracer(quiet)->StartSpan("x")->Finish();
    // Whether the worker took the span or Close dropped it, nothing may be logged.
    quiet->Close();
    EXPECT_TRUE(log->Entries().empty());

    auto pub = std::make_shared<testing::FakePublisher>();
    config::Set("brevanto/service/tarnvale/trace/workers", "0");
    auto one = NewVQRecorder(nullptr, pub);
    // The setting is global, so it is reset for the other tests; the worker count has already been
    // read when the recorder was made.
    config::ResetForTest();
    auto tracer = newTracer(one);
    for (int i = 0; i < 3; i++) tracer->StartSpan("x")->Finish();
    // With no worker at all, nothing would be published and this wait would run out with fewer
    // than three messages.
    EXPECT_EQ(pub->WaitFor(3).size(), 3u);
    one->Close();
}

// The operation name of an exported span: the third field of its Thrift
// encoding, after the 64-bit trace id.
std::string operationOf(const std::string& payload) {
    // A field header takes 3 bytes, a type and a 16-bit id. The trace id field thus fills bytes 0
    // to 10 and the name's header 11 to 13, leaving its big-endian length in 14 to 17 and the text
    // from 18 on.
    if (payload.size() < 18) return {};
    uint32_t n = 0;
    for (int i = 14; i < 18; ++i) n = (n << 8) | uint8_t(payload[size_t(i)]);
    return payload.substr(18, n);
}

// Tasks on many threads finishing spans, now and then leaving the workers
// with nothing to do: every span is exported once without a later span to
// push it out (a worker asleep while a span waits would leave the last ones
// behind), and with one worker each task's spans keep its order.
TEST(VQRecorder, SpansOfManyTasksAreExportedWithoutWaitingForMore) {
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        auto pub = std::make_shared<testing::FakePublisher>();
        auto rec = NewVQRecorderWorkers(nullptr, pub, workers);
        auto tracer = newTracer(rec);
        constexpr int tasks = 8, each = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < tasks; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) {
                    tracer->StartSpan(fmt::format("t{}-{:03}", t, i))->Finish();
                    // Each task pauses at its own remainder, task 3 after spans 3, 35, 67 and so
                    // on, so the pauses are spread out and the queue can run empty in between.
                    if (i % 32 == t) std::this_thread::sleep_for(2ms);
                }
            });
        }
        for (auto& th : threads) th.join();
        const size_t want = size_t(tasks) * each;
        // Must come before Close, which would drop spans still queued and hide a sleeping worker
        // behind missing messages.
        auto got = pub->WaitFor(want);
        rec->Close();
        ASSERT_EQ(got.size(), want);
        std::set<std::string> names;
        std::vector<int> next(tasks, 0);
        for (const auto& m : got) {
            std::string name = operationOf(m.Payload);
            names.insert(name);
            // Several workers publish side by side, so the order is only checked for one.
            if (workers != 1) continue;
            int t = 0, i = 0;
            ASSERT_EQ(std::sscanf(name.c_str(), "t%d-%d", &t, &i), 2) << name;
            ASSERT_TRUE(t >= 0 && t < tasks) << name;
            EXPECT_EQ(i, next[size_t(t)]) << name;
            next[size_t(t)] = i + 1;
        }
        // Together with the message count this rules out duplicates: 2400 messages with 2400
        // different names.
        EXPECT_EQ(names.size(), want);
    }
}

// Holds every publish until its context ends.
struct StuckPublisher final : VQPublisher {
    std::atomic<int> calls{0};
    platform::Err Pub(const platform::Context& ctx, std::string_view, std::string_view,
                      std::string) override {
        // Counted before the wait, so the test can tell that the worker now holds a span and is
        // stuck.
        calls++;
        ctx.WaitUntil(platform::Clock::now() + 60s);
        return ctx.Err();
    }
};

TEST(VQRecorder, CloseReleasesATaskWaitingOnAFullQueue) {
    auto pub = std::make_shared<StuckPublisher>();
    auto rec = NewVQRecorderWorkers(nullptr, pub, 1);
    auto tracer = newTracer(rec);
    tracer->StartSpan("first")->Finish();
    auto until = platform::Clock::now() + 15s;
    while (pub->calls == 0 && platform::Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pub->calls, 1) << "the worker never took the first span";
    // Filling starts only once the worker is stuck in Pub with the first span. Were that span
    // still queued, the last of these 2048 would find no room and block the test itself.
    for (size_t i = 0; i < RecChanLen; i++) tracer->StartSpan("fill")->Finish();

    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        tracer->StartSpan("waits")->Finish();
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    // Ends the context the publisher waits on and also wakes the task waiting for room in the
    // queue, whose span is dropped.
    rec->Close();
    blocked.join();
    EXPECT_TRUE(returned);
    // Still the first call only: the 2048 queued spans were dropped, not published. Close has
    // waited for the worker, so no call can follow.
    EXPECT_EQ(pub->calls, 1);

    // Spans finished after the close are dropped.
    tracer->StartSpan("late")->Finish();
    EXPECT_EQ(pub->calls, 1);
}

}  // namespace
}  // namespace tarnvale::stats::tracer
