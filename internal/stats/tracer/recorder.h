// The span recorder that exports finished spans as Zipkin v1 spans, Thrift
// binary encoded, on the vq broker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
    // The queue of finished spans: a ring of RecChanLen places. While spans
    // come, one sleeping worker (the poller) looks at the queue every
    // millisecond by itself; a finishing task wakes a worker only when none
    // is awake or coming, or when those fall behind, so that a steady
    // stream of spans costs no wake-up per span.
    struct spanQueue {
        spanQueue() : ring(RecChanLen) {}
        std::mutex mu;
        std::condition_variable_any notEmpty;
        std::condition_variable_any notFull;
        std::vector<std::shared_ptr<Span>> ring;
        size_t head = 0;   // the oldest span
        size_t count = 0;  // spans queued
        bool closed = false;
        unsigned workers = 0;   // worker tasks started
        unsigned sleeping = 0;  // workers waiting on notEmpty, the poller included
        unsigned wakes = 0;     // wake-ups granted to sleeping workers, not yet taken
        unsigned blocked = 0;   // finishing tasks waiting on notFull
        bool poller = false;       // a sleeping worker is the poller
        bool pollerTimed = false;  // and it looks again within a poll interval
        unsigned idlePolls = 0;    // polls in a row that found nothing

        // Under mu: grants a wake-up when the awake workers have too much
        // queued for them; true when a worker is to be notified.
        bool wantWorker();
    };
    std::optional<std::shared_ptr<Span>> pop(spanQueue& q, const platform::Context& ctx);

    std::shared_mutex mu_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<VQPublisher> vq_;
    std::shared_ptr<spanQueue> ch_;  // none once closed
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
