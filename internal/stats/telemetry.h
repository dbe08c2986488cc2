// Telemetry: the one per-process bundle of the host name, the metric
// registry, the tracer and the span recorder that exports finished spans.
//
// Typical use by a client:
//   auto name = tel->Metric(ctx, "mq_pubs", "amqp", "pub", "");
//   tel->Stats->Increment(name);
//   tel->Stats->RecordDuration(tel->Metric(ctx, "latency", "amqp", "pub", ""), elapsed);
//   auto [span, sctx] = tracer::opentracing::StartSpanFromContext(ctx, *tel->Tracer, "pub");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/stats/stats.h"
#include "internal/stats/tracer/recorder.h"
#include "internal/stats/tracer/tracer.h"

namespace tarnvale::stats {

// What tests replace: the clock of the registry and the wait before the
// clean-up of restored metrics.
struct TelemetryOptions {
    // Unix seconds; the system clock when empty.
    std::function<uint64_t()> Now = {};
    // Waits for the duration; returns false when the stop token ended the
    // wait first. A timed wait on the stop token when empty.
    std::function<bool(std::stop_token, platform::Duration)> Sleep = {};
};

class Telemetry {
public:
    Telemetry(std::string host, std::shared_ptr<::tarnvale::stats::Stats> stats,
              std::shared_ptr<tracer::ot::Tracer> tracer,
              std::shared_ptr<tracer::VQRecorder> traceRec, std::shared_ptr<logger::Logger> log,
              TelemetryOptions opts);
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // The host name, or "unknown".
    const std::string Host;
    // The metric registry.
    const std::shared_ptr<::tarnvale::stats::Stats> Stats;
    // The tracer; it records into the span recorder.
    const std::shared_ptr<tracer::ot::Tracer> Tracer;

    // Pre-creates the service's metrics and re-creates the names of the
    // stats file.
    errors::Err InitializeStats();

    // The full metric name: metric|ST[component:tarnvale,service:...,
    // host:...,kind:...,operation:...(,units:...)].
    std::string Metric(const platform::Context& ctx, std::string_view metric,
                       std::string_view kind, std::string_view operation,
                       std::string_view units) const;
    // The same with ",key:value" for each pair before the closing bracket.
    std::string MetricData(const platform::Context& ctx, std::string_view metric,
                           std::string_view kind, std::string_view operation,
                           std::string_view units,
                           const std::map<std::string, std::string>& pairs) const;

    // The registry JSON, also written to the stats file when one is set (a
    // failed write is only logged).
    errors::Result<std::string> JSONMetrics(const platform::Context& ctx) const;

    // Closes the span recorder: its workers stop and spans still queued are
    // dropped. The registry stays usable.
    void Close();

private:
    std::string metricName(const platform::Context& ctx, std::string_view metric,
                           std::string_view kind, std::string_view operation,
                           std::string_view units,
                           const std::map<std::string, std::string>* pairs) const;
    void startCleanup(std::vector<std::string> counters, std::vector<std::string> histograms,
                      std::vector<std::string> texts);

    std::shared_ptr<tracer::VQRecorder> traceRec_;
    std::shared_ptr<logger::Logger> log_;
    TelemetryOptions opts_;
    std::jthread cleanup_;
};

// The tracer's options of the service: every trace sampled, at most 100 logs
// per span, tag texts cut at 65535 bytes, service "tarnvale".
tracer::Options TelemetryTracerOptions(std::shared_ptr<tracer::SpanRecorder> rec);

// The most span recorder workers the telemetry starts, whatever
// trace/workers says.
inline constexpr uint64_t kMaxTraceWorkers = 64;

// Builds the telemetry: starts the span recorder's workers (trace/workers,
// at most kMaxTraceWorkers), builds the
// registry and the tracer and runs InitializeStats, whose failure it
// returns. Either argument may be null.
errors::Result<std::shared_ptr<Telemetry>> NewTelemetry(std::shared_ptr<logger::Logger> log,
                                                        std::shared_ptr<tracer::VQPublisher> vq,
                                                        TelemetryOptions opts = {});

}  // namespace tarnvale::stats
