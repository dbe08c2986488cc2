/*
 * Turns tag and log values into text, stores tags in a sorted flat list, carries span data through
 * text maps or HTTP headers, and passes the current span along in a context. Lookup and insertion
 * of tags share one binary search, so they depend on the list staying in key order. Both carriers
 * hand their entries to a handler and stop at its first failure. Starting a span from a context
 * reads the parent out, adds it as a reference, and returns the new span with a context that holds
 * it.
 */
#include "internal/stats/tracer/opentracing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "internal/platform/text.h"

namespace tarnvale::stats::tracer::opentracing {

namespace {

std::string floatText(float f) {
    // The shortest digits that identify the float, shown like a double.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    // Widening the float directly would show its rounding error: 0.1f would become
    // 0.10000000149011612. Going through its shortest digits, "1e-01", gives the double 0.1
    // instead. The std::string copy supplies the terminating null that strtod needs and to_chars
    // does not write.
    return platform::DefaultText(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

using detail::SpanKey;

// The characters allowed in a header name, by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; c++) t[size_t(c)] = true;
    for (int c = 'A'; c <= 'Z'; c++) t[size_t(c)] = true;
    for (int c = '0'; c <= '9'; c++) t[size_t(c)] = true;
    // A plain char may be signed, so the cast keeps the index within 0 to 255.
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

std::string Value::Text() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return x;
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, float>) {
                return floatText(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return platform::DefaultText(x);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                std::string out = "[";
                for (size_t i = 0; i < x.size(); i++) {
                    if (i) out += ' ';
                    out += std::to_string(x[i]);
                }
                return out + "]";
            } else if constexpr (std::is_same_v<T, Err>) {
                return platform::DefaultText(x);
            } else {
                // Integers of every width end here; an int8_t is promoted to int, so 65 gives "65"
                // and not "A".
                return std::to_string(x);
            }
        },
        v);
}

LogRecord LogData::ToLogRecord() const {
    LogRecord r{Timestamp, {{"event", Value(Event)}}};
    if (Payload) r.Fields.push_back({"payload", *Payload});
    return r;
}

void TextMapCarrier::Set(std::string_view key, std::string_view value) {
    M[std::string(key)] = std::string(value);
}

Err TextMapCarrier::ForeachKey(
    const std::function<Err(std::string_view, std::string_view)>& handler) const {
    for (const auto& [k, v] : M) {
        if (Err e = handler(k, v)) return e;
    }
    return {};
}

namespace {
// Compares a stored tag with a bare key, so a search needs no temporary string or Value.
struct TagLess {
    bool operator()(const TagMap::value_type& t, std::string_view key) const {
        return t.first < key;
    }
};
}  // namespace

TagMap::iterator TagMap::find(std::string_view key) {
    auto it = std::lower_bound(tags_.begin(), tags_.end(), key, TagLess{});
    // lower_bound gives the first key not less than the wanted one, which may be another key: with
    // "a" and "c" stored, a search for "b" lands on "c". Hence the equality test.
    return it != tags_.end() && it->first == key ? it : tags_.end();
}

TagMap::const_iterator TagMap::find(std::string_view key) const {
    auto it = std::lower_bound(tags_.begin(), tags_.end(), key, TagLess{});
    return it != tags_.end() && it->first == key ? it : tags_.end();
}

const Value& TagMap::at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no tag " + std::string(key));
    return it->second;
}

std::pair<TagMap::iterator, bool> TagMap::emplace(std::string_view key, Value value) {
    if (tags_.empty()) tags_.reserve(8);
    auto it = std::lower_bound(tags_.begin(), tags_.end(), key, TagLess{});
    if (it != tags_.end() && it->first == key) return {it, false};
    // Inserting at the search position keeps the key order. It shifts later tags and may
    // reallocate, so iterators and references taken earlier must not be used afterwards.
    return {tags_.emplace(it, std::string(key), std::move(value)), true};
}

std::string CanonicalHeaderKey(std::string_view key) {
    std::string out;
    CanonicalHeaderKeyTo(key, out);
    return out;
}

void CanonicalHeaderKeyTo(std::string_view key, std::string& out) {
    // key must not view the text of out, which is overwritten while key is still being read.
    out.resize(key.size());
    bool upper = true;
    for (size_t i = 0; i < key.size(); i++) {
        char c = key[i];
        if (!kTokenChars[static_cast<unsigned char>(c)]) {
            // Also undoes letters already changed: "ab c" has become "Ab" when the blank is met,
            // and ends as "ab c".
            out.assign(key);  // kept as it is
            return;
        }
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        out[i] = c;
        // Any character but "-" ends the upper-case position, digits included: "x-3D" becomes
        // "X-3d".
        upper = c == '-';
    }
}

void HTTPHeadersCarrier::Set(std::string_view key, std::string_view value) {
    // Replaces the whole list of values, so setting "x-a" and then "X-A" leaves one entry with the
    // last value.
    Header[CanonicalHeaderKey(key)] = {std::string(value)};
}

Err HTTPHeadersCarrier::ForeachKey(
    const std::function<Err(std::string_view, std::string_view)>& handler) const {
    for (const auto& [k, vs] : Header) {
        for (const std::string& v : vs) {
            if (Err e = handler(k, v)) return e;
        }
    }
    return {};
}

const Err& ErrUnsupportedFormat() {
    // Built once, on the first call, even when several threads arrive together; later calls return
    // the same object.
    static const Err e = Err::Text("opentracing: Unknown or unsupported Inject/Extract format");
    return e;
}
const Err& ErrSpanContextNotFound() {
    static const Err e = Err::Text("opentracing: SpanContext not found in Extract carrier");
    return e;
}
const Err& ErrInvalidSpanContext() {
    static const Err e = Err::Text("opentracing: SpanContext type incompatible with tracer");
    return e;
}
const Err& ErrInvalidCarrier() {
    static const Err e = Err::Text("opentracing: Invalid Inject/Extract carrier");
    return e;
}
const Err& ErrSpanContextCorrupted() {
    static const Err e = Err::Text("opentracing: SpanContext data corrupted in Extract carrier");
    return e;
}

platform::Context ContextWithSpan(const platform::Context& ctx, SpanPtr span) {
    return platform::WithValue(ctx, SpanKey{}, std::move(span));
}

SpanPtr SpanFromContext(const platform::Context& ctx) {
    const SpanPtr* s = ctx.ValueAs<SpanPtr>(SpanKey{});
    return s ? *s : nullptr;
}

std::pair<SpanPtr, platform::Context> StartSpanFromContext(const platform::Context& ctx,
                                                           Tracer& tracer,
                                                           std::string_view operation,
                                                           StartSpanOptions opts) {
    if (SpanPtr parent = SpanFromContext(ctx)) {
        // The parent goes after any references the caller gave, which keep their places.
        opts.References.push_back(ChildOf(parent->Context()));
    }
    SpanPtr span = tracer.StartSpan(operation, std::move(opts));
    // Takes its own share of the span, so this must come before span is moved into the result.
    platform::Context child = ContextWithSpan(ctx, span);
    return {std::move(span), std::move(child)};
}

}  // namespace tarnvale::stats::tracer::opentracing
