/*
 * Turns an error into the JSON answer of the service, together with its log entry, metrics and
 * trace tags. The error is first brought into the form of a record, whose status then drives all
 * the rest. Maintenance errors leave early with a fixed body and none of the reporting.
 */
#include "internal/request/request.h"
#include "internal/server/http.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::server {

namespace ot = stats::tracer::opentracing;

namespace {

constexpr std::string_view kMaintenanceBody =
    "{\"status\":\"The service is currently undergoing maintenance\"}\n";

// The first path segment ("" for "/"); a path without a leading "/" is its
// own endpoint up to its first "/".
std::string endpoint(std::string_view path) {
    // "/health/x" gives "health" and "webhook/x" gives "webhook". Used as a metric label, this
    // keeps the rest of the path out of the label.
    if (!path.empty() && path.front() == '/') {
        std::string_view rest = path.substr(1);
        return std::string(rest.substr(0, rest.find('/')));
    }
    return std::string(path.substr(0, path.find('/')));
}

}  // namespace

void HTTP::RespondError(const Err& err, ResponseWriter& w, const Request& r) {
    const platform::Context& ctx = r.Ctx();
    Err e = err;
    if (!errors::AsRecord(e)) {
        // A bare cancellation or deadline error is replaced by the one derived from the request's
        // context, if there is one.
        if (e.Is(platform::ContextCanceledErr()) || e.Is(platform::DeadlineExceededErr())) {
            if (auto c = errors::Context(ctx)) e = c;
        }
        if (!errors::AsRecord(e)) {
            // Whatever still has no record is wrapped as a server error, so the dereference below
            // has something to point at; an empty error gets a fixed text.
            e = errors::Wrap(err, errors::ErrServer, err ? err.Text() : "unknown error");
        }
    }
    const errors::Error& rec = *errors::AsRecord(e);
    int status = static_cast<int>(rec.Status);
    // Set ahead of the maintenance branch, so the request carries the status on both paths.
    r.Headers().Set(kStatusHeader, std::to_string(status));
    const auto& log = host_.Log();

    if (errors::Has(e, errors::ErrMaintenance)) {
        w.WriteHeader(status);
        if (Err we = w.Write(kMaintenanceBody)) {
            log->Write(ctx, logger::LvlError, we, {}, "unable to encode error into JSON");
        }
        return;
    }

    logger::Fields fields{{"kind", r.Method()}, {"uri", r.Target()}};
    if (auto body = ContextRequestBody(ctx)) fields["request_body"] = std::string(*body);
    auto remote = request::ContextRemote(ctx);
    std::string from = remote ? *remote : r.RemoteAddr();
    if (!from.empty()) fields["remote"] = from;
    std::string op = endpoint(r.Path());

    // A 404 is logged as a warning, a 500 as an error.
    log->Write(ctx, status < 500 ? logger::LvlWarn : logger::LvlError, e, std::move(fields),
               rec.Msg);

    // Telemetry is optional as a whole, and so are its statistics and its tracer, hence a check
    // for each.
    if (auto tel = host_.Tel()) {
        if (tel->Stats) {
            tel->Stats->RecordValue(tel->Metric(ctx, "status_code", "error", op, ""),
                                    static_cast<double>(status));
            tel->Stats->Increment(tel->Metric(ctx, "status_code", std::to_string(status), op, ""));
        }
        if (tel->Tracer) {
            if (ot::SpanPtr span = ot::SpanFromContext(ctx)) {
                span->SetTag(ot::ext::HTTPStatusCode, static_cast<uint16_t>(status));
                span->SetTag(ot::ext::Error, true);
            }
        }
    }

    w.WriteHeader(status);
    if (Err we = w.Write(rec.JSON(true) + "\n")) {
        log->Write(ctx, logger::LvlError, we, {}, "unable to encode error into JSON");
    }
}

}  // namespace tarnvale::server
