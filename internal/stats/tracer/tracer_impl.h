// The tracer's concrete types, shared by the tracer, its propagators and the
// span recorder.
#pragma once

#include <memory>
#include <mutex>

#include "internal/stats/tracer/tracer.h"

namespace tarnvale::stats::tracer {

class tracerImpl;

class spanImpl final : public Span, public std::enable_shared_from_this<spanImpl> {
public:
    spanImpl(std::shared_ptr<tracerImpl> tracer, RawSpan raw, SpanEventListener event);

    void Finish() override { FinishWithOptions({}); }
    void FinishWithOptions(ot::FinishOptions opts) override;
    ot::SpanContextPtr Context() const override;
    // The context as it is now, without a shared copy.
    SpanContext ContextNow() const;
    ot::Span& SetOperationName(std::string name) override;
    ot::Span& SetTag(std::string_view key, ot::Value value) override;
    void LogFields(std::vector<ot::Field> fields) override;
    ot::Span& SetBaggageItem(std::string_view key, std::string_view value) override;
    std::string BaggageItem(std::string_view key) const override;
    ot::Tracer& GetTracer() const override;
    void LogEvent(std::string event) override;
    void LogEventWithPayload(std::string event, ot::Value payload) override;
    std::string Operation() const override;
    WallTime Start() const override;

    // The recorded data; read without a lock once the span is finished,
    // after which it never changes.
    const RawSpan& Raw() const { return raw_; }
    const Options& TracerOptions() const;

private:
    void appendLog(ot::LogRecord rec);

    // Held while the span is tagged or finished, across the hand-over to
    // the recorder.
    mutable std::mutex mu_;
    // Guards the fields of the context that change (sampled flag, baggage),
    // so that Context() never waits for a finish stalled by the recorder.
    mutable std::mutex ctxMu_;
    std::shared_ptr<tracerImpl> tracer_;
    SpanEventListener event_;
    RawSpan raw_;
    int numDroppedLogs_ = 0;
    bool finished_ = false;
};

class tracerImpl final : public ot::Tracer, public std::enable_shared_from_this<tracerImpl> {
public:
    explicit tracerImpl(Options opts) : options_(std::move(opts)) {}

    platform::Result<ot::SpanContextPtr> Extract(ot::Format format,
                                                 const ot::Carrier& carrier) override;
    Err Inject(const ot::SpanContextPtr& ctx, ot::Format format, ot::Carrier& carrier) override;
    Err InjectSpan(const ot::Span& span, ot::Format format, ot::Carrier& carrier) override;
    ot::SpanPtr StartSpan(std::string_view operation, ot::StartSpanOptions opts = {}) override;

    const Options& options() const { return options_; }

private:
    // Read by every span; on a line of its own, away from the reference
    // count that every span start and end changes.
    alignas(64) Options options_;
};

// B3 text maps and HTTP headers.
Err injectTextMap(const ot::SpanContextPtr& ctx, ot::Carrier& carrier);
Err injectTextMap(const SpanContext& sc, ot::Carrier& carrier);
platform::Result<ot::SpanContextPtr> extractTextMap(const ot::Carrier& carrier);
// The tracer's own format.
Err injectDelegating(const ot::SpanContextPtr& ctx, ot::Carrier& carrier);
platform::Result<ot::SpanContextPtr> extractDelegating(const ot::Carrier& carrier);

// One draw of the process-wide generator: a non-negative 63-bit number.
int64_t randomID();

}  // namespace tarnvale::stats::tracer
