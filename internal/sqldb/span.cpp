#include "internal/sqldb/span.h"

#include <chrono>

#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::sqldb {

namespace ot = stats::tracer::opentracing;

std::pair<platform::Context, FinishFunc> startDBSpan(const platform::Context& ctx,
                                                     const std::shared_ptr<stats::Telemetry>& tel,
                                                     std::string_view operation,
                                                     const std::string& inst,
                                                     const std::string& user,
                                                     std::string_view statement) {
    if (!tel) return {ctx, [](const platform::Err&) {}};
    auto start = platform::Clock::now();
    ot::SpanPtr span;
    platform::Context sctx = ctx;
    if (tel->Tracer) {
        auto [sp, c] = ot::StartSpanFromContext(ctx, *tel->Tracer, operation);
        sp->SetTag(ot::ext::SpanKind, "client");
        sp->SetTag("db.type", "sql");
        sp->SetTag("db.instance", inst);
        sp->SetTag("db.user", user);
        if (!statement.empty()) sp->SetTag("db.statement", statement);
        span = std::move(sp);
        sctx = std::move(c);
    }
    FinishFunc finish = [tel, span, start, ctx,
                         op = std::string(operation)](const platform::Err& err) {
        if (span) {
            if (err) span->SetTag("error", true);
            span->Finish();
        }
        if (tel->Stats) {
            if (err) tel->Stats->Increment(tel->Metric(ctx, "errors", "sql", op, ""));
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Clock::now() -
                                                                           start);
            tel->Stats->RecordDuration(tel->Metric(ctx, "latency", "sql", op, ""), ns.count());
        }
    };
    return {std::move(sctx), std::move(finish)};
}

}  // namespace tarnvale::sqldb
