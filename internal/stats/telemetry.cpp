/*
 * Builds the telemetry object, names its metrics and carries the set of known metric names from
 * one run to the next through a stats file. NewTelemetry wires the trace recorder, the tracer and
 * the registry together and then runs InitializeStats, which creates a fixed set of entries and
 * adds the names found in the file. A background thread later removes those file names that saw no
 * update. JSONMetrics serves the registry and rewrites the file that the next start reads. The
 * registry is shared with the clean-up thread, which holds its own reference to it.
 */
#include "internal/stats/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/request/request.h"

namespace tarnvale::stats {

namespace {

// A metric that exists from the start. The four strings go to Metric in this order, and the last
// field picks the registry call that creates the entry.
struct preCreated {
    std::string_view metric, kind, operation, units;
    enum { Counter, Text, Hist } as;
};

// Entries made from this table are served before their first update. They also stay out of the
// clean-up, which covers only names that the stats file added. An empty units string leaves the
// units part out of the name.
constexpr preCreated kPreCreated[] = {
    {"alloc", "server", "stats", "", preCreated::Counter},
    {"total_alloc", "server", "stats", "", preCreated::Counter},
    {"goroutines", "server", "stats", "", preCreated::Counter},
    {"log_backlog_error", "server", "stats", "", preCreated::Counter},
    {"log_backlog_access", "server", "stats", "", preCreated::Counter},
    {"commit_id", "server", "stats", "", preCreated::Text},
    {"errors", "sql", "exec", "", preCreated::Counter},
    {"errors", "sql", "query", "", preCreated::Counter},
    {"errors", "sql", "query_row", "", preCreated::Counter},
    {"errors", "sql", "stats", "", preCreated::Counter},
    {"errors", "sql", "transaction", "", preCreated::Counter},
    {"open_connections", "sql", "stats", "", preCreated::Counter},
    {"in_use", "sql", "stats", "", preCreated::Counter},
    {"idle", "sql", "stats", "", preCreated::Counter},
    {"wait_count", "sql", "stats", "", preCreated::Counter},
    {"wait_duration", "sql", "stats", "", preCreated::Hist},
    {"mq_errors", "amqp", "pub", "", preCreated::Counter},
    {"mq_errors", "amqp", "sub", "", preCreated::Counter},
    {"mq_pubs", "amqp", "pub", "", preCreated::Counter},
    {"mq_subs", "amqp", "sub", "", preCreated::Counter},
    {"mq_dels", "amqp", "sub", "", preCreated::Counter},
    {"state_error", "state", "write", "operations", preCreated::Counter},
    {"state_error", "state", "init", "operations", preCreated::Counter},
    {"state_init", "state", "init", "operations", preCreated::Counter},
    {"state_received", "state", "get", "operations", preCreated::Counter},
    {"state_saved", "state", "write", "operations", preCreated::Counter},
};

std::string hostName() {
    // The fallback keeps the host part of each metric name from being empty.
    std::string h = errors::HostName();
    return h.empty() ? "unknown" : h;
}

// Takes the error number as an argument because calls made between the failure and this point,
// such as close, can overwrite errno.
platform::Err sysErr(std::string_view op, const std::string& path, int err) {
    return platform::Err::Text(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The whole file; a missing file reads as empty.
platform::Result<std::string> readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is the normal state before the first JSONMetrics call has written one, so it
        // is not an error.
        if (errno == ENOENT) return std::string();
        return platform::Fail(sysErr("open", path, errno));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the same read is tried again.
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return platform::Fail(sysErr("read", path, e));
        }
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

// Writes the data to a new file beside path and renames it over path, so
// that a failed write never leaves a truncated file behind.
platform::Err writeFileAtomic(const std::string& path, std::string_view data) {
    static std::atomic<uint64_t> seq{0};
    // The process id keeps two processes apart and the counter keeps calls within one process
    // apart, as in "stats.tmp.4242.0" and "stats.tmp.4242.1". O_EXCL makes the open fail if the
    // name exists all the same.
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(seq++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return sysErr("open", tmp, errno);
    auto fail = [&](std::string_view op) {
        // Has to come first, since close and unlink may change errno.
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return sysErr(op, tmp, e);
    };
    size_t off = 0;
    // One write may take only part of the data, so the loop goes on from the offset reached. Empty
    // data skips it and yields an empty file.
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        off += size_t(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file whose content was not yet stored.
    if (fsync(fd) != 0) return fail("sync");
    // Does not go through fail, which would close the descriptor a second time; by then another
    // thread could have been given the same number.
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return sysErr("close", tmp, e);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return sysErr("rename", tmp, e);
    }
    return {};
}

// Waits for d and returns true, or returns false as soon as a stop is requested. No one notifies
// the local condition variable; the stop token wakes it, and the predicate that stays false makes
// a spurious wake-up resume the wait.
bool sleepOn(std::stop_token stop, platform::Duration d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

Telemetry::Telemetry(std::string host, std::shared_ptr<::tarnvale::stats::Stats> stats,
                     std::shared_ptr<tracer::ot::Tracer> tracer,
                     std::shared_ptr<tracer::VQRecorder> traceRec,
                     std::shared_ptr<logger::Logger> log, TelemetryOptions opts)
    : Host(std::move(host)),
      Stats(std::move(stats)),
      Tracer(std::move(tracer)),
      traceRec_(std::move(traceRec)),
      log_(logger::OrNull(std::move(log))),
      opts_(std::move(opts)) {
    // The clean-up thread calls Sleep without checking it, so an empty one is filled in here.
    if (!opts_.Sleep) opts_.Sleep = sleepOn;
}

Telemetry::~Telemetry() {
    // The clean-up waits for its delay; a telemetry that goes away ends the
    // wait (std::jthread stops and joins).
    Close();
}

// Closes the trace recorder only; a waiting clean-up thread goes on until the object is destroyed.
// When InitializeStats fails, NewTelemetry calls this and the destructor calls it again.
void Telemetry::Close() {
    if (traceRec_) traceRec_->Close();
}

// Yields names such as
// "mq_pubs|ST[component:tarnvale,service:tarnvale,host:h1,kind:amqp,operation:pub]". The name is
// the registry key, so any change in the order or spelling of the parts makes a different metric.
// Pairs follow in the map's key order, which gives equal maps equal names.
std::string Telemetry::metricName(const platform::Context& ctx, std::string_view metric,
                                  std::string_view kind, std::string_view operation,
                                  std::string_view units,
                                  const std::map<std::string, std::string>* pairs) const {
    const std::string* svc = ctx.ValueAs<std::string>(request::CtxKeyService);
    std::string_view service = svc ? std::string_view(*svc) : std::string_view("tarnvale");
    std::string out;
    // The 80 covers the fixed text, 62 characters when units are present. Pairs are not counted,
    // so the string may still grow.
    out.reserve(metric.size() + service.size() + Host.size() + kind.size() + operation.size() +
                units.size() + 80);
    out.append(metric).append("|ST[component:tarnvale,service:").append(service);
    out.append(",host:").append(Host);
    out.append(",kind:").append(kind);
    out.append(",operation:").append(operation);
    if (!units.empty()) out.append(",units:").append(units);
    if (pairs) {
        for (const auto& [k, v] : *pairs) out.append(",").append(k).append(":").append(v);
    }
    out.push_back(']');
    return out;
}

std::string Telemetry::Metric(const platform::Context& ctx, std::string_view metric,
                              std::string_view kind, std::string_view operation,
                              std::string_view units) const {
    return metricName(ctx, metric, kind, operation, units, nullptr);
}

// With an empty map the name is the same as the one from Metric.
std::string Telemetry::MetricData(const platform::Context& ctx, std::string_view metric,
                                  std::string_view kind, std::string_view operation,
                                  std::string_view units,
                                  const std::map<std::string, std::string>& pairs) const {
    return metricName(ctx, metric, kind, operation, units, &pairs);
}

// Creates the table's entries first, then those named in the stats file. The whole file is checked
// before its first entry is made, so a malformed one adds nothing and gives an error. Must run
// before metrics are updated, as it sets the table's counters back to 0.
errors::Err Telemetry::InitializeStats() {
    if (!Stats) return errors::New(errors::ErrStats, "stats recorder not initialized");
    // The service goes into each name, so later updates reach these entries only with a context
    // that carries the same service.
    platform::Context ctx = request::WithValue(platform::Context::Background(),
                                               request::CtxKeyService, config::ServiceName());
    for (const preCreated& p : kPreCreated) {
        std::string name = Metric(ctx, p.metric, p.kind, p.operation, p.units);
        switch (p.as) {
            case preCreated::Counter:
                Stats->Set(name, 0);
                break;
            case preCreated::Text:
                Stats->SetText(name, "");
                break;
            case preCreated::Hist:
                Stats->NewHistogram(name);
                break;
        }
    }

    std::string file = config::StatsFile();
    if (file.empty()) return {};
    auto fail = [&](const platform::Err& cause, const char* msg) -> errors::Err {
        errors::ErrorPtr e = errors::Wrap(cause, errors::ErrStats, msg);
        log_->Write(ctx, logger::LvlError, e, {{"file", file}}, msg);
        return e;
    };
    platform::Result<std::string> data = readFile(file);
    if (!data) return fail(data.error(), "unable to read metrics stats data file");
    // Covers both a missing file and an empty one: there is nothing to restore.
    if (data->empty()) return {};
    platform::Result<nlohmann::json> doc = platform::json::ParseFirst(*data);
    // A top-level null is accepted and restores nothing; an array, number or string is an error.
    if (doc && !doc->is_object() && !doc->is_null()) {
        doc = platform::Fail(platform::Err::Text("stats data is not an object of metric records"));
    }
    if (doc && doc->is_object()) {
        for (const auto& [name, rec] : doc->items()) {
            // Accepts null, or an object whose "_type" is absent, null or a string. So {"x":5}
            // rejects the file, while {"x":{"_value":1}} passes and is merely skipped below.
            const bool ok = rec.is_null() || (rec.is_object() && (!rec.contains("_type") ||
                                                                  rec["_type"].is_string() ||
                                                                  rec["_type"].is_null()));
            if (!ok) {
                // The assignment destroys the document being iterated. The message copies the name
                // before that, and the loop must end at once after it.
                doc = platform::Fail(
                    platform::Err::Text("stats data holds an invalid record for " + name));
                break;
            }
        }
    }
    if (!doc) return fail(doc.error(), "unable to decode metrics stats data file");

    std::vector<std::string> counters, histograms, texts;
    if (doc->is_object()) {
        for (const auto& [name, rec] : doc->items()) {
            // Names already present, such as the table's, are left alone and stay out of the
            // lists, so the clean-up does not remove them.
            if (rec.is_null() || Stats->Get(name)) continue;
            auto t = rec.find("_type");
            if (t == rec.end() || !t->is_string()) continue;
            const std::string& type = t->get_ref<const std::string&>();
            // Types are single letters; an empty string must not reach the switch on the first
            // character.
            if (type.size() != 1) continue;
            // Only the type is taken from the record, not its value: counters restart at 0,
            // histograms and texts empty. That is also the state by which RemoveUnchanged later
            // recognizes a name nobody used.
            switch (type[0]) {
                case 'L':
                case 'l':
                case 'I':
                case 'i':
                case 'n':
                    Stats->Set(name, 0);
                    counters.push_back(name);
                    break;
                case 'H':
                case 'h':
                    Stats->NewHistogram(name);
                    histograms.push_back(name);
                    break;
                case 's':
                    Stats->SetText(name, "");
                    texts.push_back(name);
                    break;
                default:
                    break;
            }
        }
    }
    if (!counters.empty() || !histograms.empty() || !texts.empty()) {
        startCleanup(std::move(counters), std::move(histograms), std::move(texts));
    }
    return {};
}

void Telemetry::startCleanup(std::vector<std::string> counters,
                             std::vector<std::string> histograms, std::vector<std::string> texts) {
    platform::Duration delay = config::StatsClearOld();
    // A delay of zero turns the clean-up off, and the restored names stay.
    if (delay.count() == 0) return;
    // The thread captures the registry pointer, the sleep function and the lists, but not this
    // object. Destroying or reassigning the jthread requests a stop and joins, which ends the
    // sleep early.
    cleanup_ = std::jthread([stats = Stats, sleep = opts_.Sleep, delay,
                             counters = std::move(counters), histograms = std::move(histograms),
                             texts = std::move(texts)](std::stop_token stop) {
        // A sleep cut short by a stop removes nothing.
        if (!sleep(stop, delay)) return;
        stats->RemoveUnchanged(counters, histograms, texts);
    });
}

// Returns the JSON even when the file cannot be written; that failure is only logged. Without a
// configured file nothing is written.
errors::Result<std::string> Telemetry::JSONMetrics(const platform::Context& ctx) const {
    if (!Stats) {
        return errors::Fail(errors::New(errors::ErrStats, "stats recorder not initialized"));
    }
    platform::Result<std::string> data = Stats->JSONMetrics();
    if (!data) {
        errors::ErrorPtr e =
            errors::Wrap(data.error(), errors::ErrStats, "unable to retrieve stats JSON data");
        log_->Write(ctx, logger::LvlError, e, {{"data", ""}}, "unable to retrieve stats JSON data");
        return errors::Fail(e);
    }
    std::string file = config::StatsFile();
    if (!file.empty()) {
        if (platform::Err err = writeFileAtomic(file, *data)) {
            errors::ErrorPtr e = errors::Wrap(err, errors::ErrStats,
                                              "unable to write metrics stats to data file");
            log_->Write(ctx, logger::LvlError, e, {{"file", file}},
                        "unable to write metrics stats to data file");
        }
    }
    return data;
}

tracer::Options TelemetryTracerOptions(std::shared_ptr<tracer::SpanRecorder> rec) {
    tracer::Options o;
    // Samples every trace, whatever its id.
    o.ShouldSample = [](int64_t) { return true; };
    o.MaxLogsPerSpan = 100;
    o.MaxTagValueLength = 65535;
    o.Service = "tarnvale";
    o.Recorder = std::move(rec);
    return o;
}

errors::Result<std::shared_ptr<Telemetry>> NewTelemetry(std::shared_ptr<logger::Logger> log,
                                                        std::shared_ptr<tracer::VQPublisher> vq,
                                                        TelemetryOptions opts) {
    // Must come before the worker count, which dereferences the logger.
    log = logger::OrNull(std::move(log));
    std::string host = hostName();
    // A mistyped trace/workers must not start threads by the thousand.
    auto workers = static_cast<unsigned>(
        logger::BoundedCount(*log, "trace/workers", config::TraceWorkers(), kMaxTraceWorkers));
    std::shared_ptr<tracer::VQRecorder> rec =
        tracer::NewVQRecorderWorkers(log, std::move(vq), workers);
    // Reads the clock from opts before opts is moved into the telemetry object below.
    auto stats = std::make_shared<::tarnvale::stats::Stats>(opts.Now);

    auto tracer = tracer::NewWithOptions(TelemetryTracerOptions(rec));

    // The recorder is handed over beside the tracer that uses it, so that Close can reach it.
    auto tel = std::make_shared<Telemetry>(std::move(host), std::move(stats), std::move(tracer),
                                           rec, log, std::move(opts));
    // A stats file that cannot be read or decoded makes the whole construction fail, and the
    // recorder is closed before the error is returned.
    if (errors::Err e = tel->InitializeStats()) {
        tel->Close();
        return errors::Fail(e);
    }
    return tel;
}

}  // namespace tarnvale::stats
