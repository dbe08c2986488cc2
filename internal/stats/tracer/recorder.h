// The span recorder that exports finished spans as Zipkin v1 spans, Thrift
// binary encoded, on the vq broker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/stats/tracer/tracer.h"
#include "internal/stats/tracer/zipkincore/zipkincore_types.h"

namespace tarnvale::stats::tracer {

// Room of the span queue.
inline constexpr size_t RecChanLen = 2048;

// The exchange and the route of an exported span.
inline constexpr std::string_view kSpanExchange = "logging";
std::string ZipkinRoute(int64_t traceID);

class VQRecorder final : public SpanRecorder {
public:
    VQRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<VQPublisher> vq,
               unsigned workers);
    ~VQRecorder() override;
    VQRecorder(const VQRecorder&) = delete;
    VQRecorder& operator=(const VQRecorder&) = delete;

    // Queues the span, waiting while the queue is full; after Close the span
    // is dropped.
    void RecordSpan(std::shared_ptr<Span> span) override;
    // Stops the workers and drops what is still queued; waits for the
    // workers to end. Later calls do nothing.
    void Close() override;

    // The body of one worker task.
    void Worker(const platform::Context& ctx);

private:
    // The queue of finished spans (in recorder.cpp).
    struct spanQueue;
    // Moves the next few spans into batch (cleared first); false once the
    // worker is to stop.
    bool take(spanQueue& q, const platform::Context& ctx, std::vector<std::shared_ptr<Span>>& batch);

    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<VQPublisher> vq_;
    const std::unique_ptr<spanQueue> ch_;
    std::mutex mu_;  // guards cancels_ and threads_
    std::vector<platform::CancelFunc> cancels_;
    std::vector<std::thread> threads_;
};

// A recorder with trace/workers worker tasks (0 counts as 1).
std::shared_ptr<VQRecorder> NewVQRecorder(std::shared_ptr<logger::Logger> log,
                                          std::shared_ptr<VQPublisher> vq);
// The same with a given number of workers (0 counts as 1).
std::shared_ptr<VQRecorder> NewVQRecorderWorkers(std::shared_ptr<logger::Logger> log,
                                                 std::shared_ptr<VQPublisher> vq,
                                                 unsigned workers);

// The Zipkin v1 form of a finished span of this tracer; none for a span of
// another kind. The endpoint's address is HostIPv4(), or the one given.
std::optional<zipkincore::Span> BuildZipkinThrift(const Span& span);
std::optional<zipkincore::Span> BuildZipkinThrift(const Span& span, int32_t hostIPv4);

// The Thrift binary encoding of BuildZipkinThrift's span, byte for byte,
// written directly; none for a span of another kind.
std::optional<std::string> EncodeZipkinThrift(const Span& span, int32_t hostIPv4);

// The text of a log record's annotation: the "event" field alone, or every
// field as a JSON object; cut after maxLength bytes.
std::string MaterializeWithJSON(const std::vector<ot::Field>& fields, int maxLength);

}  // namespace tarnvale::stats::tracer
