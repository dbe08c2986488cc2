// The tracing interface in the OpenTracing model: tracer, span, span
// context, references, carrier formats and the standard tag names. The
// tracer of this package implements it; callers hold spans through it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::stats::tracer::opentracing {

using platform::Err;
using platform::Result;
using WallTime = std::chrono::system_clock::time_point;

// The value of a tag or of a log field. Integers keep their width and
// signedness (a "sampling.priority" counts only as an unsigned 16-bit value).
using Bytes = std::vector<uint8_t>;
using ValueVariant = std::variant<std::string, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                                  uint16_t, uint32_t, uint64_t, float, double, Bytes, Err>;

struct Value {
    ValueVariant v;

    Value() = default;
    Value(std::string s) : v(std::move(s)) {}           // NOLINT(google-explicit-constructor)
    Value(std::string_view s) : v(std::string(s)) {}    // NOLINT(google-explicit-constructor)
    Value(const char* s) : v(std::string(s ? s : "")) {}  // NOLINT(google-explicit-constructor)
    Value(bool b) : v(b) {}                             // NOLINT(google-explicit-constructor)
    template <std::integral I>
        requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) : v(normalise(i)) {}  // NOLINT(google-explicit-constructor)
    Value(float f) : v(f) {}         // NOLINT(google-explicit-constructor)
    Value(double d) : v(d) {}        // NOLINT(google-explicit-constructor)
    Value(Bytes b) : v(std::move(b)) {}  // NOLINT(google-explicit-constructor)
    Value(Err e) : v(std::move(e)) {}    // NOLINT(google-explicit-constructor)
    // An error record or another failure object.
    template <class F>
        requires std::is_base_of_v<platform::Failure, F>
    Value(std::shared_ptr<F> f) : v(Err(std::move(f))) {}  // NOLINT(google-explicit-constructor)

    template <class T>
    const T* As() const {
        return std::get_if<T>(&v);
    }

    // The default text form ("%+v"): texts unchanged, numbers in decimal
    // (floats in their shortest form), bytes as "[1 2 3]", errors as their
    // text.
    std::string Text() const;

private:
    // long and long long are both 64 bits here: map every integer type to
    // the fixed-width alternative of its size and signedness.
    template <std::integral I>
    static auto normalise(I i) {
        if constexpr (std::is_signed_v<I>) {
            if constexpr (sizeof(I) == 1) return int8_t(i);
            else if constexpr (sizeof(I) == 2) return int16_t(i);
            else if constexpr (sizeof(I) == 4) return int32_t(i);
            else return int64_t(i);
        } else {
            if constexpr (sizeof(I) == 1) return uint8_t(i);
            else if constexpr (sizeof(I) == 2) return uint16_t(i);
            else if constexpr (sizeof(I) == 4) return uint32_t(i);
            else return uint64_t(i);
        }
    }
};

// Tags by key, in key order: a flat list, since a span holds a few and each
// would otherwise cost a tree node. A key given twice keeps its first value.
class TagMap {
public:
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    TagMap() = default;
    TagMap(std::initializer_list<value_type> tags) {
        for (const auto& [k, v] : tags) emplace(k, v);
    }

    iterator begin() { return tags_.begin(); }
    iterator end() { return tags_.end(); }
    const_iterator begin() const { return tags_.begin(); }
    const_iterator end() const { return tags_.end(); }
    size_t size() const { return tags_.size(); }
    bool empty() const { return tags_.empty(); }

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The value of a key that is there (std::out_of_range otherwise).
    const Value& at(std::string_view key) const;
    // Adds the tag unless the key is there; the tag and whether it was added.
    std::pair<iterator, bool> emplace(std::string_view key, Value value);

private:
    std::vector<value_type> tags_;
};

// One typed log field.
struct Field {
    std::string Key;
    Value Val;
};

struct LogRecord {
    WallTime Timestamp;
    std::vector<Field> Fields;
};

// The older form of a log entry: an event text and an optional payload.
struct LogData {
    WallTime Timestamp;
    std::string Event;
    std::optional<Value> Payload;

    // The standard conversion: "event" and, with a payload, "payload".
    LogRecord ToLogRecord() const;
};

// A span context as the interface sees it: the tracer's own type behind it
// is found with dynamic_cast.
class SpanContext {
public:
    virtual ~SpanContext() = default;
    // Calls visit for each baggage item until it returns false.
    virtual void ForeachBaggageItem(
        const std::function<bool(const std::string&, const std::string&)>& visit) const = 0;
};

using SpanContextPtr = std::shared_ptr<const SpanContext>;

enum class SpanReferenceType { ChildOf, FollowsFrom };

struct SpanReference {
    SpanReferenceType Type = SpanReferenceType::ChildOf;
    SpanContextPtr ReferencedContext;
};

inline SpanReference ChildOf(SpanContextPtr ctx) {
    return {SpanReferenceType::ChildOf, std::move(ctx)};
}
inline SpanReference FollowsFrom(SpanContextPtr ctx) {
    return {SpanReferenceType::FollowsFrom, std::move(ctx)};
}

struct StartSpanOptions {
    std::vector<SpanReference> References = {};
    WallTime StartTime = {};  // the epoch means now
    TagMap Tags = {};
};

struct FinishOptions {
    WallTime FinishTime = {};  // the epoch means now
    std::vector<LogRecord> LogRecords = {};
    std::vector<LogData> BulkLogData = {};
};

class Tracer;

class Span {
public:
    virtual ~Span() = default;

    virtual void Finish() = 0;
    virtual void FinishWithOptions(FinishOptions opts) = 0;
    // A copy of the span's context; its baggage is shared, not copied.
    virtual SpanContextPtr Context() const = 0;
    virtual Span& SetOperationName(std::string name) = 0;
    virtual Span& SetTag(std::string_view key, Value value) = 0;
    virtual void LogFields(std::vector<Field> fields) = 0;
    virtual Span& SetBaggageItem(std::string_view key, std::string_view value) = 0;
    virtual std::string BaggageItem(std::string_view key) const = 0;
    virtual Tracer& GetTracer() const = 0;
    virtual void LogEvent(std::string event) = 0;
    virtual void LogEventWithPayload(std::string event, Value payload) = 0;
};

using SpanPtr = std::shared_ptr<Span>;

// Carrier formats. Any other value is unsupported.
enum class Format : int {
    Binary = 0,
    TextMap = 1,
    HTTPHeaders = 2,
    // The tracer's own format: the carrier stores the context itself.
    Delegator = 3,
};

class TextMapWriter;

class Carrier {
public:
    virtual ~Carrier() = default;
    // The carrier as a text map writer, or null when it is none: what a
    // dynamic_cast gives, at the cost of a call.
    virtual TextMapWriter* AsTextMapWriter() { return nullptr; }
};

class TextMapWriter : public virtual Carrier {
public:
    virtual void Set(std::string_view key, std::string_view value) = 0;
    TextMapWriter* AsTextMapWriter() override { return this; }
};

class TextMapReader : public virtual Carrier {
public:
    // Calls handler once per key and value (a key with several values once
    // per value) and stops at the first failure, which it returns.
    virtual Err ForeachKey(
        const std::function<Err(std::string_view key, std::string_view value)>& handler) const = 0;
};

// A plain map of texts.
class TextMapCarrier final : public TextMapWriter, public TextMapReader {
public:
    TextMapCarrier() = default;
    explicit TextMapCarrier(std::map<std::string, std::string> m) : M(std::move(m)) {}
    void Set(std::string_view key, std::string_view value) override;
    Err ForeachKey(const std::function<Err(std::string_view, std::string_view)>& handler)
        const override;

    std::map<std::string, std::string> M;
};

// HTTP headers: keys are stored in canonical form ("X-B3-Traceid"), each
// with its values.
class HTTPHeadersCarrier final : public TextMapWriter, public TextMapReader {
public:
    HTTPHeadersCarrier() = default;
    explicit HTTPHeadersCarrier(std::map<std::string, std::vector<std::string>> h)
        : Header(std::move(h)) {}
    void Set(std::string_view key, std::string_view value) override;
    Err ForeachKey(const std::function<Err(std::string_view, std::string_view)>& handler)
        const override;

    std::map<std::string, std::vector<std::string>> Header;
};

// The canonical form of an HTTP header name: the first letter and every
// letter after a "-" upper case, the rest lower case. A name holding a
// blank or another character not allowed in a header name is kept as it is.
std::string CanonicalHeaderKey(std::string_view key);
// The same made in out, which keeps its room from one call to the next.
void CanonicalHeaderKeyTo(std::string_view key, std::string& out);

class Tracer {
public:
    virtual ~Tracer() = default;

    // The span context stored in the carrier. The binary format yields no
    // context and no error.
    virtual Result<SpanContextPtr> Extract(Format format, const Carrier& carrier) = 0;
    virtual Err Inject(const SpanContextPtr& ctx, Format format, Carrier& carrier) = 0;
    // Injects the span's context, as Inject(span.Context(), ...) does; a
    // tracer may read its own spans' context in place instead of copying it.
    virtual Err InjectSpan(const Span& span, Format format, Carrier& carrier) {
        return Inject(span.Context(), format, carrier);
    }
    virtual SpanPtr StartSpan(std::string_view operation, StartSpanOptions opts = {}) = 0;
};

// The interface's standard failures; compare with Err::Is.
const Err& ErrUnsupportedFormat();
const Err& ErrSpanContextNotFound();
const Err& ErrInvalidSpanContext();
const Err& ErrInvalidCarrier();
const Err& ErrSpanContextCorrupted();

// A child of ctx that carries span; SpanFromContext reads it back (nullptr
// when ctx carries none).
platform::Context ContextWithSpan(const platform::Context& ctx, SpanPtr span);

namespace detail {
// The key of the span in a context.
struct SpanKey {
    bool operator==(const SpanKey&) const = default;
};
}  // namespace detail

// WithValue(ContextWithSpan(ctx, span), key, value), made in one allocation.
template <class K, class V>
platform::Context ContextWithSpanAndValue(const platform::Context& ctx, SpanPtr span,
                                          const K& key, V&& value) {
    return platform::WithValues(ctx, detail::SpanKey{}, std::move(span), key,
                                std::forward<V>(value));
}
SpanPtr SpanFromContext(const platform::Context& ctx);

// Starts a span with tracer, as a child of the span that ctx carries (if
// any), and returns it with a child of ctx that carries the new span.
std::pair<SpanPtr, platform::Context> StartSpanFromContext(const platform::Context& ctx,
                                                           Tracer& tracer,
                                                           std::string_view operation,
                                                           StartSpanOptions opts = {});

// Standard tag names and span kinds.
namespace ext {
inline constexpr std::string_view SpanKind = "span.kind";
inline constexpr std::string_view Component = "component";
inline constexpr std::string_view SamplingPriority = "sampling.priority";
inline constexpr std::string_view PeerService = "peer.service";
inline constexpr std::string_view PeerHostname = "peer.hostname";
inline constexpr std::string_view PeerHostIPv4 = "peer.ipv4";
inline constexpr std::string_view PeerHostIPv6 = "peer.ipv6";
inline constexpr std::string_view PeerPort = "peer.port";
inline constexpr std::string_view PeerAddress = "peer.address";
inline constexpr std::string_view HTTPUrl = "http.url";
inline constexpr std::string_view HTTPMethod = "http.method";
inline constexpr std::string_view HTTPStatusCode = "http.status_code";
inline constexpr std::string_view DBInstance = "db.instance";
inline constexpr std::string_view DBStatement = "db.statement";
inline constexpr std::string_view DBType = "db.type";
inline constexpr std::string_view DBUser = "db.user";
inline constexpr std::string_view MessageBusDestination = "message_bus.destination";
inline constexpr std::string_view Error = "error";

inline constexpr std::string_view SpanKindRPCClient = "client";
inline constexpr std::string_view SpanKindRPCServer = "server";
inline constexpr std::string_view SpanKindProducer = "producer";
inline constexpr std::string_view SpanKindConsumer = "consumer";
}  // namespace ext

}  // namespace tarnvale::stats::tracer::opentracing
