#include "internal/mq/telemetry.h"

#include <chrono>
#include <memory>

#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::mq::detail {

namespace ot = stats::tracer::opentracing;

std::pair<platform::Context, std::function<void()>> startMQSpan(const platform::Context& ctx,
                                                                const stats::Telemetry* tel,
                                                                std::string_view name,
                                                                const std::string& host) {
    if (!tel) return {ctx, [] {}};
    auto start = platform::Clock::now();
    ot::SpanPtr span;
    platform::Context sctx = ctx;
    if (tel->Tracer) {
        auto [sp, c] = ot::StartSpanFromContext(ctx, *tel->Tracer, name);
        sp->SetTag(ot::ext::SpanKind, "client");
        sp->SetTag(ot::ext::PeerService, "amqp");
        sp->SetTag(ot::ext::PeerHostname, host);
        span = std::move(sp);
        sctx = std::move(c);
    }
    auto finish = [tel, span, start, ctx, op = std::string(name)] {
        if (span) span->Finish();
        if (tel->Stats) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Clock::now() -
                                                                           start);
            tel->Stats->RecordDuration(tel->Metric(ctx, "latency", "amqp", op, ""), ns.count());
        }
    };
    return {std::move(sctx), std::move(finish)};
}

void countMetric(const platform::Context& ctx, const stats::Telemetry* tel,
                 std::string_view metric, std::string_view operation) {
    if (!tel || !tel->Stats) return;
    tel->Stats->Increment(tel->Metric(ctx, metric, "amqp", operation, ""));
}

}  // namespace tarnvale::mq::detail
