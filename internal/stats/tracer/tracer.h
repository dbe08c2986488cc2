// The service's own tracer behind the tracing interface of opentracing.h:
// random 63-bit identifiers, span contexts carried by B3 headers, and
// finished spans handed to a span recorder.
//
// Typical use by a client:
//   auto [span, sctx] = opentracing::StartSpanFromContext(ctx, *tel->Tracer, "pub");
//   span->SetTag(opentracing::ext::SpanKind, opentracing::ext::SpanKindRPCClient);
//   ... work under sctx ...
//   span->Finish();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::stats::tracer {

namespace ot = opentracing;
using platform::Err;
using WallTime = ot::WallTime;

using BaggageMap = std::map<std::string, std::string>;

// The tracer's span context. The baggage map is immutable and shared
// between copies.
struct SpanContext final : public ot::SpanContext {
    int64_t TraceID = 0;       // 0 means none
    int64_t ParentSpanID = 0;  // only filled by extraction
    int64_t SpanID = 0;
    bool Sampled = false;
    std::shared_ptr<const BaggageMap> Baggage;
    bool Debug = false;

    void ForeachBaggageItem(
        const std::function<bool(const std::string&, const std::string&)>& visit) const override;
    // A copy with one more baggage item (or a replaced one).
    SpanContext WithBaggageItem(std::string_view key, std::string_view value) const;
};

// The context as this tracer's own type, or nullptr for any other kind.
inline const SpanContext* AsSpanContext(const ot::SpanContextPtr& c) {
    return dynamic_cast<const SpanContext*>(c.get());
}

// The recorded data of a span.
struct RawSpan {
    SpanContext Context;
    int64_t ParentSpanID = 0;  // SpanID of the context the span was started from
    std::string Operation;
    WallTime Start{};
    int64_t Duration = -1;  // nanoseconds; -1 while open
    ot::TagMap Tags;
    std::vector<ot::LogRecord> Logs;
};

// Span events, delivered to a span's listener when the tracer's options
// give a listener factory.
struct EventCreate {
    std::string OperationName;
};
struct EventTag {
    std::string Key;
    ot::Value Value;
};
struct EventFinish {
    RawSpan Raw;
};
using SpanEvent = std::variant<EventCreate, EventTag, EventFinish>;
using SpanEventListener = std::function<void(const SpanEvent&)>;

// The tracer's span: the interface's operations plus its operation name and
// start time.
class Span : public ot::Span {
public:
    virtual std::string Operation() const = 0;
    virtual WallTime Start() const = 0;
};

// Receives every finished span.
class SpanRecorder {
public:
    virtual ~SpanRecorder() = default;
    virtual void Close() = 0;
    virtual void RecordSpan(std::shared_ptr<Span> span) = 0;
};

// The vq broker publisher that exported spans go to. The payload is handed
// over and not used by the caller afterwards.
class VQPublisher {
public:
    virtual ~VQPublisher() = default;
    virtual platform::Err Pub(const platform::Context& ctx, std::string_view exchange,
                              std::string_view route, std::string payload) = 0;
};

struct Options {
    // Consulted for every new trace; no function means every trace.
    std::function<bool(int64_t traceID)> ShouldSample;
    // When true an unsampled span stores no tags.
    bool TrimUnsampledSpans = false;
    std::shared_ptr<SpanRecorder> Recorder;
    std::function<SpanEventListener()> NewSpanEventListener;
    bool DropAllLogs = false;  // not consulted
    // The most log records a span keeps; 0 means no limit.
    int MaxLogsPerSpan = 0;
    // The longest tag or log text the Zipkin export keeps, in bytes.
    int MaxTagValueLength = 0;
    // The service name of exported spans.
    std::string Service;
};

std::shared_ptr<ot::Tracer> NewWithOptions(Options opts);

// The state a carrier of the tracer's own format (ot::Format::Delegator)
// keeps.
struct DelegatedState {
    int64_t TraceID = 0;
    int64_t SpanID = 0;
    int64_t ParentSpanID = 0;
    bool Sampled = false;
};

// A carrier that stores a span context itself.
class DelegatingCarrier : public virtual ot::Carrier {
public:
    virtual void GetBaggage(
        const std::function<void(const std::string&, const std::string&)>& visit) const = 0;
    virtual void SetBaggageItem(std::string_view key, std::string_view value) = 0;
    virtual void SetState(int64_t traceID, int64_t parentSpanID, int64_t spanID,
                          bool sampled) = 0;
    virtual DelegatedState State() const = 0;
};

// Reseeds the process-wide identifier generator (for tests; it is seeded
// from the clock at start).
void SeedIDGenerator(uint64_t seed);

// The first IPv4 address of a non-loopback interface with a network mask as
// a × 2^24 + b × 2^16 + c × 2^8 + d, or 0 when there is none.
int32_t HostIPv4();

// Identifiers as signed numbers in lower-case hexadecimal without leading
// zeros ("-" and the magnitude for a negative one).
std::string FormatID(int64_t id);
// The same written into buf, without a string of its own.
using IDText = char[17];
std::string_view FormatIDTo(int64_t id, IDText& buf);

}  // namespace tarnvale::stats::tracer
