/*
 * Opens the client span of a database operation and, when it ends, finishes that span and records
 * its metrics. startDBSpan fills a DBSpan with the start time, the telemetry and the caller's
 * context; Finish reads them back once, and a non-null tel_ is what marks the operation as still
 * open.
 */
#include "internal/sqldb/span.h"

#include <chrono>

#include "internal/stats/telemetry.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::sqldb {

namespace ot = stats::tracer::opentracing;

std::pair<platform::Context, DBSpan> startDBSpan(const platform::Context& ctx,
                                                 const std::shared_ptr<stats::Telemetry>& tel,
                                                 std::string_view operation,
                                                 const std::string& inst, const std::string& user,
                                                 std::string_view statement) {
    DBSpan end;
    if (!tel) return {ctx, std::move(end)};
    // The clock starts before the tracing work, so the recorded latency covers it too.
    end.start_ = platform::Clock::now();
    platform::Context sctx = ctx;
    if (tel->Tracer) {
        auto [sp, c] = ot::StartSpanFromContext(ctx, *tel->Tracer, operation);
        sp->SetTag(ot::ext::SpanKind, "client");
        sp->SetTag("db.type", "sql");
        sp->SetTag("db.instance", inst);
        sp->SetTag("db.user", user);
        if (!statement.empty()) sp->SetTag("db.statement", statement);
        end.span_ = std::move(sp);
        sctx = std::move(c);
    }
    end.tel_ = tel;
    end.ctx_ = ctx;
    end.operation_ = operation;
    return {std::move(sctx), std::move(end)};
}

void DBSpan::Finish(const platform::Err& err) {
    if (!tel_) return;
    // The emptied pointer makes a second call return at the test above. Moving a DBSpan empties
    // its tel_ in the same way, so Finish on the old one does nothing.
    std::shared_ptr<stats::Telemetry> tel = std::move(tel_);  // leaves tel_ empty
    if (span_) {
        if (err) span_->SetTag("error", true);
        span_->Finish();
        span_.reset();
    }
    if (tel->Stats) {
        if (err) tel->Stats->Increment(tel->Metric(ctx_, "errors", "sql", operation_, ""));
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Clock::now() - start_);
        tel->Stats->RecordDuration(tel->Metric(ctx_, "latency", "sql", operation_, ""), ns.count());
    }
}

}  // namespace tarnvale::sqldb
