// B3 propagation of span contexts through text maps and HTTP headers, and
// the tracer's own delegating format.
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/platform/text.h"
#include "internal/stats/tracer/tracer_impl.h"

namespace tarnvale::stats::tracer {

namespace {

// Held in lower case because extraction matches keys in any case. A carrier may rewrite them on
// injection: HTTP headers turn "x-b3-traceid" into "X-B3-Traceid".
constexpr std::string_view kTraceID = "x-b3-traceid";
constexpr std::string_view kSpanID = "x-b3-spanid";
constexpr std::string_view kParentSpanID = "x-b3-parentspanid";
constexpr std::string_view kSampled = "x-b3-sampled";
constexpr std::string_view kBaggagePrefix = "baggage-";
// The identifier and sampling keys a complete context needs.
constexpr int tracerStateFieldCount = 4;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits only, within 64 bits.
std::optional<uint64_t> parseHexUint(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = hexDigit(c);
        // The test comes before the shift, since a value above 0x0fffffffffffffff would lose its
        // top bits. Sixteen f digits pass, because v is exactly that limit before the last one,
        // and a seventeenth fails; leading zeros cost nothing.
        if (d < 0 || v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
        v = v << 4 | uint64_t(d);
    }
    return v;
}

// An optional sign and hexadecimal digits, within the signed 64-bit range.
std::optional<int64_t> parseHexInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::optional<uint64_t> m = parseHexUint(s);
    if (!m) return std::nullopt;
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    if (neg) {
        // The negative side reaches one further than the positive, so 8000000000000000 passes only
        // with a minus sign.
        if (*m > limit + 1) return std::nullopt;
        // The subtraction is unsigned, where it wraps: "-1" gives 0xffffffffffffffff, which
        // converts to -1. Negating a signed value would overflow for the smallest identifier.
        return static_cast<int64_t>(uint64_t(0) - *m);
    }
    if (*m > limit) return std::nullopt;
    return static_cast<int64_t>(*m);
}

// Words are tried before numbers, so "f" is false and not hexadecimal 15. The rest is read as
// hexadecimal, where only zero is false: "a" and "2" give true, while "yes" gives no result.
std::optional<bool> parseSampled(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
        if (v == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
        if (v == f) return false;
    }
    std::optional<uint64_t> n = parseHexUint(v);
    if (!n) return std::nullopt;
    return *n != 0;
}

// Whether key begins with prefix, given in lower case, in any case.
bool hasPrefixFold(std::string_view key, std::string_view prefix) {
    return key.size() >= prefix.size() &&
           platform::EqualFoldASCII(key.substr(0, prefix.size()), prefix);
}

}  // namespace

Err injectTextMap(const ot::SpanContextPtr& ctx, ot::Carrier& carrier) {
    const SpanContext* sc = AsSpanContext(ctx);
    if (!sc) return ot::ErrInvalidSpanContext();
    return injectTextMap(*sc, carrier);
}

Err injectTextMap(const SpanContext& sc, ot::Carrier& carrier) {
    ot::TextMapWriter* w = carrier.AsTextMapWriter();
    if (!w) return ot::ErrInvalidCarrier();
    // One buffer serves all three identifiers in turn, so a writer must copy the text it is given
    // and not keep the view.
    IDText id;
    w->Set(kTraceID, FormatIDTo(sc.TraceID, id));
    w->Set(kParentSpanID, FormatIDTo(sc.ParentSpanID, id));
    w->Set(kSpanID, FormatIDTo(sc.SpanID, id));
    if (sc.Sampled) w->Set(kSampled, "1");
    if (sc.Baggage) {
        for (const auto& [k, v] : *sc.Baggage) w->Set(std::string(kBaggagePrefix) + k, v);
    }
    return {};
}

platform::Result<ot::SpanContextPtr> extractTextMap(const ot::Carrier& carrier) {
    const auto* r = dynamic_cast<const ot::TextMapReader*>(&carrier);
    if (!r) return platform::Fail(ot::ErrInvalidCarrier());
    // Made shared only once found: most requests carry no context.
    SpanContext found;
    SpanContext* sc = &found;
    BaggageMap baggage;
    int count = 0;
    Err err = r->ForeachKey([&](std::string_view key, std::string_view value) -> Err {
        auto is = [key](std::string_view name) { return platform::EqualFoldASCII(key, name); };
        // Null means the key is no identifier and goes on to the sampling and baggage checks.
        int64_t* id = is(kTraceID)       ? &sc->TraceID
                      : is(kSpanID)      ? &sc->SpanID
                      : is(kParentSpanID) ? &sc->ParentSpanID
                                         : nullptr;
        if (id) {
            std::optional<int64_t> v = parseHexInt(value);
            if (!v) return ot::ErrSpanContextCorrupted();
            *id = *v;
            count++;
        } else if (is(kSampled)) {
            std::optional<bool> s = parseSampled(value);
            if (!s) return ot::ErrSpanContextCorrupted();
            sc->Sampled = *s;
            count++;
        } else if (hasPrefixFold(key, kBaggagePrefix)) {
            // The prefix is cut off and the rest lowered, so "Baggage-User-ID" is kept as
            // "user-id". Keys that differ only in case share one entry, and the last value visited
            // wins.
            baggage[platform::ToLowerASCII(std::string(key.substr(kBaggagePrefix.size())))] =
                std::string(value);
        }
        return {};
    });
    if (err) return platform::Fail(err);
    // Baggage adds nothing to the count, so baggage alone is reported as not found. One to three
    // fields give the corrupted error instead, such as trace, span and sampled without a parent.
    if (count == 0) return platform::Fail(ot::ErrSpanContextNotFound());
    if (count < tracerStateFieldCount) return platform::Fail(ot::ErrSpanContextCorrupted());
    // Set even when there are no items, unlike in extractDelegating. The map is const because
    // copies of the context share it.
    found.Baggage = std::make_shared<const BaggageMap>(std::move(baggage));
    return ot::SpanContextPtr(std::make_shared<SpanContext>(std::move(found)));
}

Err injectDelegating(const ot::SpanContextPtr& ctx, ot::Carrier& carrier) {
    // The carrier is checked before the context, the reverse of injectTextMap, which decides the
    // error returned when both are bad.
    auto* d = dynamic_cast<DelegatingCarrier*>(&carrier);
    if (!d) return ot::ErrInvalidCarrier();
    const SpanContext* sc = AsSpanContext(ctx);
    if (!sc) return ot::ErrInvalidSpanContext();
    d->SetState(sc->TraceID, sc->ParentSpanID, sc->SpanID, sc->Sampled);
    sc->ForeachBaggageItem([&](const std::string& k, const std::string& v) {
        d->SetBaggageItem(k, v);
        return true;
    });
    return {};
}

platform::Result<ot::SpanContextPtr> extractDelegating(const ot::Carrier& carrier) {
    const auto* d = dynamic_cast<const DelegatingCarrier*>(&carrier);
    if (!d) return platform::Fail(ot::ErrInvalidCarrier());
    DelegatedState st = d->State();
    auto sc = std::make_shared<SpanContext>();
    sc->TraceID = st.TraceID;
    sc->SpanID = st.SpanID;
    sc->ParentSpanID = st.ParentSpanID;
    sc->Sampled = st.Sampled;
    std::shared_ptr<BaggageMap> baggage;
    d->GetBaggage([&](const std::string& k, const std::string& v) {
        // Made on the first item, so a context without baggage keeps a null pointer, which
        // injectTextMap tests for.
        if (!baggage) baggage = std::make_shared<BaggageMap>();
        (*baggage)[k] = v;
    });
    sc->Baggage = std::move(baggage);
    return ot::SpanContextPtr(std::move(sc));
}

}  // namespace tarnvale::stats::tracer
