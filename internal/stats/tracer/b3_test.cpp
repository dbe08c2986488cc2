/*
 * Checks how span contexts cross process borders through the tracer's Inject, InjectSpan and
 * Extract. A table of headers pins down what extraction accepts and which error it gives
 * otherwise, and exact comparisons pin down what injection writes. Small carriers defined here
 * record the order of keys, hold delegated state or support no format at all. The later tests
 * compare injecting a span with injecting its context and check the spelling of header names.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "internal/stats/tracer/test_support.h"
#include "internal/stats/tracer/tracer_impl.h"

namespace tarnvale::stats::tracer {
namespace {

std::shared_ptr<ot::Tracer> newTracer() { return NewWithOptions({}); }

using Headers = std::map<std::string, std::vector<std::string>>;

// Extraction needs four accepted values, and a bad identifier or sampling value spoils the whole
// context. Identifiers are signed 64-bit hexadecimal, so "-1" is accepted, while 32 digits or an
// "0x" prefix are not.
TEST(B3, Extract) {
    const Err notFound = ot::ErrSpanContextNotFound();
    const Err corrupted = ot::ErrSpanContextCorrupted();
    // A complete set of headers whose span "b" and parent "c" read as 11 and 12, so a case varies
    // only the trace identifier and the sampling value.
    auto full = [](std::string trace, std::string sampled = "1") {
        return Headers{{"x-b3-traceid", {std::move(trace)}},
                       {"x-b3-spanid", {"b"}},
                       {"x-b3-parentspanid", {"c"}},
                       {"x-b3-sampled", {std::move(sampled)}}};
    };
    // A case with err set must fail with that error and its other fields are ignored; otherwise
    // they are compared, at their defaults where left out. In "four trace ids" each value counts
    // as a field and overwrites the one before, which leaves trace 4 and zeros elsewhere.
    struct Case {
        std::string name;
        Headers headers;
        Err err;
        int64_t trace = 0, span = 0, parent = 0;
        bool sampled = false;
        BaggageMap baggage = {};
    } cases[] = {
        {"no keys", {{"content-type", {"text/plain"}}}, notFound},
        {"sampled alone", {{"x-b3-sampled", {"1"}}}, corrupted},
        {"three keys", {{"x-b3-traceid", {"a"}}, {"x-b3-spanid", {"b"}}, {"x-b3-sampled", {"1"}}},
         corrupted},
        {"complete", full("a"), {}, 10, 11, 12, true},
        {"mixed case keys, upper-case digits",
         {{"X-B3-TraceId", {"ABC"}},
          {"X-B3-SPANID", {"Ff"}},
          {"x-B3-ParentSpanId", {"0"}},
          {"X-B3-Sampled", {"0"}}},
         {},
         0xabc,
         0xff,
         0,
         false},
        {"negative identifier", full("-1"), {}, -1, 11, 12, true},
        {"smallest identifier", full("-8000000000000000"), {}, INT64_MIN, 11, 12, true},
        {"above the signed range", full("8000000000000000"), corrupted},
        {"32 digits", full("463ac35c9f6413ad48485a3953bb6124"), corrupted},
        {"0x prefix", full("0x1"), corrupted},
        {"empty", full(""), corrupted},
        {"sampled 2", full("a", "2"), {}, 10, 11, 12, true},
        {"sampled a", full("a", "a"), {}, 10, 11, 12, true},
        {"sampled True", full("a", "True"), {}, 10, 11, 12, true},
        {"sampled FALSE", full("a", "FALSE"), {}, 10, 11, 12, false},
        {"sampled yes", full("a", "yes"), corrupted},
        {"sampled 0x1", full("a", "0x1"), corrupted},
        {"four trace ids", {{"X-B3-Traceid", {"1", "2", "3", "4"}}}, {}, 4, 0, 0, false},
        {"baggage keys come back in lower case",
         [&] {
             Headers h = full("a");
             // The mixed case is deliberate: the prefix must match in any case, and the key is
             // expected back as "user-id" with the value's capital kept.
             h["Baggage-User-ID"] = {"Alice"};
             h["baggage-"] = {"empty key"};
             return h;
         }(),
         {},
         10,
         11,
         12,
         true,
         {{"user-id", "Alice"}, {"", "empty key"}}},
    };
    auto tracer = newTracer();
    for (auto& c : cases) {
        ot::HTTPHeadersCarrier carrier(c.headers);
        auto got = tracer->Extract(ot::Format::HTTPHeaders, carrier);
        if (c.err) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_TRUE(got.error().Is(c.err)) << c.name << ": " << got.error().Text();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
        const SpanContext* sc = AsSpanContext(*got);
        // Extraction can succeed with a null context, as the binary format does below, so the
        // pointer is checked apart from the result.
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->TraceID, c.trace) << c.name;
        EXPECT_EQ(sc->SpanID, c.span) << c.name;
        EXPECT_EQ(sc->ParentSpanID, c.parent) << c.name;
        EXPECT_EQ(sc->Sampled, c.sampled) << c.name;
        // No key of this format sets the debug flag.
        EXPECT_FALSE(sc->Debug);
        // The map must exist even for a case without baggage, and the next line dereferences it.
        ASSERT_TRUE(sc->Baggage);
        EXPECT_EQ(*sc->Baggage, c.baggage) << c.name;
    }
}

// Keeps the order of the keys it is given.
struct OrderedWriter final : ot::TextMapWriter {
    std::vector<std::pair<std::string, std::string>> kv;
    // Copies both texts, as a writer must, because the injector reuses its identifier buffer
    // between calls.
    void Set(std::string_view k, std::string_view v) override { kv.emplace_back(k, v); }
};

TEST(B3, InjectWritesExactHeaders) {
    auto tracer = newTracer();
    auto span = tracer->StartSpan("server");
    span->SetBaggageItem("k", "v");
    // Holds the context alive for as long as sc points into it.
    auto keep = span->Context();
    const SpanContext* sc = AsSpanContext(keep);

    OrderedWriter w;
    ASSERT_FALSE(tracer->Inject(span->Context(), ot::Format::TextMap, w));
    // Compares the order as well as the content: trace, parent, span, sampling, then baggage. The
    // span has no parent, so that identifier is written as "0".
    EXPECT_EQ(w.kv, (std::vector<std::pair<std::string, std::string>>{
                        {"x-b3-traceid", FormatID(sc->TraceID)},
                        {"x-b3-parentspanid", "0"},
                        {"x-b3-spanid", FormatID(sc->SpanID)},
                        {"x-b3-sampled", "1"},
                        {"baggage-k", "v"}}));

    // Sampled keeps its default of false here, and the expected headers then have no sampling key.
    // The negative span identifier is written as a sign and digits: -0xab becomes "-ab".
    SpanContext unsampled;
    unsampled.TraceID = 0x1f;
    unsampled.SpanID = -0xab;
    unsampled.ParentSpanID = 3;
    ot::HTTPHeadersCarrier h;
    ASSERT_FALSE(tracer->Inject(std::make_shared<SpanContext>(unsampled), ot::Format::HTTPHeaders, h));
    EXPECT_EQ(h.Header, (Headers{{"X-B3-Traceid", {"1f"}},
                                 {"X-B3-Parentspanid", {"3"}},
                                 {"X-B3-Spanid", {"-ab"}}}));
}

// A span started from an extracted context stays in the trace "abc", gets an identifier of its own
// and takes the incoming span "def" as its parent.
TEST(B3, ContinuedSpanKeepsTheIncomingTrace) {
    testing::TracerFixture f;
    auto& tracer = f.tracer;
    ot::TextMapCarrier in({{"x-b3-traceid", "abc"},
                           {"x-b3-spanid", "def"},
                           {"x-b3-parentspanid", "0"},
                           {"x-b3-sampled", "1"}});
    auto incoming = tracer->Extract(ot::Format::TextMap, in);
    ASSERT_TRUE(incoming.has_value());
    auto span = tracer->StartSpan("GET /health", {.References = {ot::ChildOf(*incoming)}});
    ot::TextMapCarrier out;
    ASSERT_FALSE(tracer->Inject(span->Context(), ot::Format::TextMap, out));
    EXPECT_EQ(out.M.at("x-b3-traceid"), "abc");
    EXPECT_NE(out.M.at("x-b3-spanid"), "def");
    // Finishing hands the span to the fixture's recorder, where the next line looks for it.
    span->Finish();
    // The parent is read from the recorded span. Both at and the reference cast throw if the span
    // is absent or of another type, so a mistake cannot pass unnoticed.
    EXPECT_EQ(dynamic_cast<const spanImpl&>(*f.rec->Spans().at(0)).Raw().ParentSpanID, 0xdef);
}

// Offers neither the text map nor the delegating interface, so it drives the invalid carrier
// paths.
struct NotACarrier final : ot::Carrier {};

// Stores its state by name, so that a round trip keeps every identifier.
struct StateCarrier final : DelegatingCarrier {
    DelegatedState st;
    BaggageMap bag;
    void GetBaggage(
        const std::function<void(const std::string&, const std::string&)>& visit) const override {
        for (const auto& [k, v] : bag) visit(k, v);
    }
    void SetBaggageItem(std::string_view k, std::string_view v) override {
        bag[std::string(k)] = std::string(v);
    }
    void SetState(int64_t traceID, int64_t parentSpanID, int64_t spanID, bool sampled) override {
        // The parameters arrive as trace, parent, span, but the struct is filled as trace, span,
        // parent. Passing them straight through would swap two identifiers.
        st = {traceID, spanID, parentSpanID, sampled};
    }
    DelegatedState State() const override { return st; }
};

TEST(B3, FormatsAndCarrierFailures) {
    auto tracer = newTracer();
    auto span = tracer->StartSpan("s");
    auto ctx = span->Context();
    NotACarrier none;
    ot::TextMapCarrier tm;
    // A value that the tracer does not know as a format, cast to reach the unsupported format
    // error.
    const auto unsupported = static_cast<ot::Format>(9);

    EXPECT_TRUE(tracer->Inject(ctx, ot::Format::TextMap, none).Is(ot::ErrInvalidCarrier()));
    EXPECT_TRUE(tracer->Extract(ot::Format::HTTPHeaders, none).error().Is(ot::ErrInvalidCarrier()));
    EXPECT_TRUE(tracer->Inject(nullptr, ot::Format::TextMap, tm).Is(ot::ErrInvalidSpanContext()));
    EXPECT_TRUE(tracer->Inject(ctx, unsupported, tm).Is(ot::ErrUnsupportedFormat()));
    EXPECT_TRUE(tracer->Extract(unsupported, tm).error().Is(ot::ErrUnsupportedFormat()));
    EXPECT_EQ(ot::ErrSpanContextCorrupted().Text(),
              "opentracing: SpanContext data corrupted in Extract carrier");

    // The binary format is accepted but carries nothing: injection succeeds and leaves the carrier
    // alone, and extraction succeeds with a null context. Callers therefore have to test the
    // pointer and not only the result.
    EXPECT_FALSE(tracer->Inject(ctx, ot::Format::Binary, tm));
    EXPECT_TRUE(tm.M.empty());
    auto bin = tracer->Extract(ot::Format::Binary, tm);
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ(*bin, nullptr);

    // A text map is a valid carrier, but not for the delegating format.
    EXPECT_TRUE(tracer->Inject(ctx, ot::Format::Delegator, tm).Is(ot::ErrInvalidCarrier()));
    EXPECT_TRUE(tracer->Extract(ot::Format::Delegator, tm).error().Is(ot::ErrInvalidCarrier()));
    StateCarrier d;
    // The carrier is a good one this time, because injectDelegating looks at it before it looks at
    // the context.
    EXPECT_TRUE(tracer->Inject(nullptr, ot::Format::Delegator, d).Is(ot::ErrInvalidSpanContext()));
    // The identifiers are all different, so a mix-up between span and parent on either way shows.
    SpanContext sc;
    sc.TraceID = 1;
    sc.SpanID = 2;
    sc.ParentSpanID = 3;
    sc.Sampled = true;
    // The item is in the context that is returned, so the result has to be assigned back.
    sc = sc.WithBaggageItem("b", "x");
    ASSERT_FALSE(tracer->Inject(std::make_shared<SpanContext>(sc), ot::Format::Delegator, d));
    auto back = tracer->Extract(ot::Format::Delegator, d);
    ASSERT_TRUE(back.has_value());
    const SpanContext* bc = AsSpanContext(*back);
    EXPECT_EQ(bc->TraceID, 1);
    EXPECT_EQ(bc->SpanID, 2);
    EXPECT_EQ(bc->ParentSpanID, 3);
    EXPECT_TRUE(bc->Sampled);
    EXPECT_EQ(*bc->Baggage, (BaggageMap{{"b", "x"}}));
}

// Injecting a span writes what injecting a copy of its context writes, and
// fails alike, for every kind of span, format and carrier.
TEST(B3, InjectSpanAsInjectOfItsContext) {
    auto tracer = newTracer();
    Options quiet;
    // Samples no trace, so this tracer supplies the unsampled span of the comparison.
    quiet.ShouldSample = [](int64_t) { return false; };
    auto unsampledTracer = NewWithOptions(quiet);
    auto withBaggage = tracer->StartSpan("a");
    withBaggage->SetBaggageItem("User", "u1");
    withBaggage->SetBaggageItem("k", "v");
    auto unsampled = unsampledTracer->StartSpan("b");
    // Spans of a type other than the tracer's own, one with a borrowed context and one without
    // any, so that InjectSpan is also compared where it cannot rely on its own span type.
    testing::ForeignSpan foreign(withBaggage->Context());
    testing::ForeignSpan empty;

    // One carrier of each kind, made afresh for each run, so nothing is left over from an earlier
    // combination.
    struct Carriers {
        ot::TextMapCarrier tm;
        ot::HTTPHeadersCarrier h;
        StateCarrier d;
        NotACarrier none;
    };
    // Writes out all the carriers and not just the one picked, so a write to the wrong place would
    // show as well.
    auto state = [](const Carriers& c) {
        std::ostringstream o;
        for (const auto& [k, v] : c.tm.M) o << "tm " << k << "=" << v << "\n";
        for (const auto& [k, vs] : c.h.Header) {
            for (const auto& v : vs) o << "h " << k << "=" << v << "\n";
        }
        o << "d " << c.d.st.TraceID << " " << c.d.st.SpanID << " " << c.d.st.ParentSpanID << " "
          << c.d.st.Sampled << "\n";
        for (const auto& [k, v] : c.d.bag) o << "d " << k << "=" << v << "\n";
        return o.str();
    };
    const std::pair<const char*, ot::Span*> spans[] = {
        {"baggage", withBaggage.get()},
        {"unsampled", unsampled.get()},
        {"foreign", &foreign},
        {"foreign without context", &empty}};
    const ot::Format formats[] = {ot::Format::TextMap, ot::Format::HTTPHeaders, ot::Format::Binary,
                                  ot::Format::Delegator, static_cast<ot::Format>(9)};
    // Runs 4 spans, 5 formats and 4 carriers, 80 combinations, of which many are meant to fail.
    for (auto [name, span] : spans) {
        for (ot::Format format : formats) {
            for (int which = 0; which < 4; which++) {
                SCOPED_TRACE(std::string(name) + " format " + std::to_string(int(format)) +
                             " carrier " + std::to_string(which));
                Carriers viaSpan, viaContext;
                // The return type is spelled out because the branches yield different carrier
                // types, which have to be returned as references to their common base.
                auto pick = [which](Carriers& c) -> ot::Carrier& {
                    switch (which) {
                        case 0: return c.tm;
                        case 1: return c.h;
                        case 2: return c.d;
                        default: return c.none;
                    }
                };
                Err a = tracer->InjectSpan(*span, format, pick(viaSpan));
                Err b = tracer->Inject(span->Context(), format, pick(viaContext));
                EXPECT_EQ(bool(a), bool(b));
                // Both paths must fail or succeed together; the texts can be compared only when
                // there are two errors.
                if (a && b) {
                    EXPECT_EQ(a.Text(), b.Text());
                }
                // Compared after failures too, so a failing call must leave the same traces in its
                // carrier on both paths.
                EXPECT_EQ(state(viaSpan), state(viaContext));
            }
        }
    }
    // The cases above write something.
    Carriers c;
    ASSERT_FALSE(tracer->InjectSpan(*withBaggage, ot::Format::HTTPHeaders, c.h));
    // The baggage key "User" gets its prefix and the header spelling, while the value stays as it
    // was.
    EXPECT_EQ(c.h.Header.at("Baggage-User"), std::vector<std::string>{"u1"});
}

TEST(B3, CanonicalHeaderKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"x-b3-traceid", "X-B3-Traceid"},
        {"BAGGAGE-USER", "Baggage-User"},
        {"content-type", "Content-Type"},
        {"has space", "has space"},
        {"", ""},
    };
    // Starts at 30 characters, longer than the results, and is carried from case to case. A tail
    // left from earlier text would show, for example behind the 12 characters of "X-B3-Traceid".
    std::string reused = "a-much-longer-name-made-before";
    for (auto [in, out] : cases) {
        // Each part between hyphens gets one capital and the rest is lowered, but a name with a
        // space is returned unchanged.
        EXPECT_EQ(ot::CanonicalHeaderKey(in), out);
        ot::CanonicalHeaderKeyTo(in, reused);
        EXPECT_EQ(reused, out);
    }
}

}  // namespace
}  // namespace tarnvale::stats::tracer
