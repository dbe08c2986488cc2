#include "internal/stats/tracer/tracer.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "internal/stats/tracer/tracer_impl.h"

namespace tarnvale::stats::tracer {

namespace {

// The process-wide identifier source, seeded from the clock; every draw
// takes the one lock.
std::mutex seededIDLock;
std::mt19937_64 seededIDGen(static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count()));

// One draw returned as both the trace and the span identifier of a new
// root span.
std::pair<int64_t, int64_t> randomID2() {
    int64_t id = randomID();
    return {id, id};
}

WallTime orNow(WallTime t) { return t == WallTime{} ? std::chrono::system_clock::now() : t; }

}  // namespace

int64_t randomID() {
    std::lock_guard<std::mutex> lock(seededIDLock);
    return static_cast<int64_t>(seededIDGen() >> 1);
}

void SeedIDGenerator(uint64_t seed) {
    std::lock_guard<std::mutex> lock(seededIDLock);
    seededIDGen.seed(seed);
}

void SpanContext::ForeachBaggageItem(
    const std::function<bool(const std::string&, const std::string&)>& visit) const {
    if (!Baggage) return;
    for (const auto& [k, v] : *Baggage) {
        if (!visit(k, v)) return;
    }
}

SpanContext SpanContext::WithBaggageItem(std::string_view key, std::string_view value) const {
    SpanContext c = *this;
    auto b = Baggage ? std::make_shared<BaggageMap>(*Baggage) : std::make_shared<BaggageMap>();
    (*b)[std::string(key)] = std::string(value);
    c.Baggage = std::move(b);
    return c;
}

std::shared_ptr<ot::Tracer> NewWithOptions(Options opts) {
    return std::make_shared<tracerImpl>(std::move(opts));
}

ot::SpanPtr tracerImpl::StartSpan(std::string_view operation, ot::StartSpanOptions opts) {
    RawSpan raw;
    raw.Start = orNow(opts.StartTime);
    for (const ot::SpanReference& ref : opts.References) {
        if (ref.Type != ot::SpanReferenceType::ChildOf &&
            ref.Type != ot::SpanReferenceType::FollowsFrom) {
            continue;
        }
        const SpanContext* parent = AsSpanContext(ref.ReferencedContext);
        if (!parent) continue;
        raw.Context.TraceID = parent->TraceID;
        raw.Context.SpanID = randomID();
        raw.Context.Sampled = parent->Sampled;
        raw.ParentSpanID = parent->SpanID;
        if (parent->Baggage && !parent->Baggage->empty()) raw.Context.Baggage = parent->Baggage;
        break;
    }
    if (raw.Context.TraceID == 0) {
        std::tie(raw.Context.TraceID, raw.Context.SpanID) = randomID2();
        raw.Context.Sampled =
            options_.ShouldSample ? options_.ShouldSample(raw.Context.TraceID) : true;
    }
    raw.Operation = std::string(operation);
    raw.Tags = std::move(opts.Tags);
    SpanEventListener listener;
    if (options_.NewSpanEventListener) listener = options_.NewSpanEventListener();
    auto span = std::make_shared<spanImpl>(shared_from_this(), std::move(raw), listener);
    if (listener) listener(EventCreate{std::string(operation)});
    return span;
}

platform::Result<ot::SpanContextPtr> tracerImpl::Extract(ot::Format format,
                                                         const ot::Carrier& carrier) {
    switch (format) {
        case ot::Format::TextMap:
        case ot::Format::HTTPHeaders:
            return extractTextMap(carrier);
        case ot::Format::Binary:
            return ot::SpanContextPtr();
        case ot::Format::Delegator:
            return extractDelegating(carrier);
    }
    return platform::Fail(ot::ErrUnsupportedFormat());
}

Err tracerImpl::Inject(const ot::SpanContextPtr& ctx, ot::Format format, ot::Carrier& carrier) {
    switch (format) {
        case ot::Format::TextMap:
        case ot::Format::HTTPHeaders:
            return injectTextMap(ctx, carrier);
        case ot::Format::Binary:
            return {};
        case ot::Format::Delegator:
            return injectDelegating(ctx, carrier);
    }
    return ot::ErrUnsupportedFormat();
}

spanImpl::spanImpl(std::shared_ptr<tracerImpl> tracer, RawSpan raw, SpanEventListener event)
    : tracer_(std::move(tracer)), event_(std::move(event)), raw_(std::move(raw)) {}

const Options& spanImpl::TracerOptions() const { return tracer_->options(); }

ot::SpanContextPtr spanImpl::Context() const {
    std::lock_guard<std::mutex> lock(ctxMu_);
    return std::make_shared<SpanContext>(raw_.Context);
}

ot::Tracer& spanImpl::GetTracer() const { return *tracer_; }

std::string spanImpl::Operation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_.Operation;
}

WallTime spanImpl::Start() const { return raw_.Start; }

ot::Span& spanImpl::SetOperationName(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) raw_.Operation = std::move(name);
    return *this;
}

ot::Span& spanImpl::SetTag(std::string_view key, ot::Value value) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A finished span belongs to the recorder and is not changed.
        if (!finished_) {
            const uint16_t* priority = value.As<uint16_t>();
            if (key == ot::ext::SamplingPriority && priority) {
                std::lock_guard<std::mutex> cl(ctxMu_);
                raw_.Context.Sampled = *priority != 0;
            } else if (raw_.Context.Sampled || !tracer_->options().TrimUnsampledSpans) {
                auto it = raw_.Tags.find(key);
                if (it != raw_.Tags.end()) {
                    it->second = event_ ? value : std::move(value);
                } else {
                    raw_.Tags.emplace(std::string(key), event_ ? value : std::move(value));
                }
            }
        }
    }
    if (event_) event_(EventTag{std::string(key), std::move(value)});
    return *this;
}

void spanImpl::appendLog(ot::LogRecord rec) {
    int max = tracer_->options().MaxLogsPerSpan;
    if (max <= 0 || raw_.Logs.size() < size_t(max)) {
        raw_.Logs.push_back(std::move(rec));
        return;
    }
    int numOld = (max - 1) / 2;
    int numNew = max - numOld;
    raw_.Logs[size_t(numOld + numDroppedLogs_ % numNew)] = std::move(rec);
    numDroppedLogs_++;
}

void spanImpl::LogFields(std::vector<ot::Field> fields) {
    ot::LogRecord rec{std::chrono::system_clock::now(), std::move(fields)};
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) appendLog(std::move(rec));
}

void spanImpl::LogEvent(std::string event) { LogFields({{"event", ot::Value(std::move(event))}}); }

void spanImpl::LogEventWithPayload(std::string event, ot::Value payload) {
    LogFields({{"event", ot::Value(std::move(event))}, {"payload", std::move(payload)}});
}

ot::Span& spanImpl::SetBaggageItem(std::string_view key, std::string_view value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) {
        std::lock_guard<std::mutex> cl(ctxMu_);
        raw_.Context = raw_.Context.WithBaggageItem(key, value);
    }
    return *this;
}

std::string spanImpl::BaggageItem(std::string_view key) const {
    std::lock_guard<std::mutex> lock(ctxMu_);
    if (!raw_.Context.Baggage) return {};
    auto it = raw_.Context.Baggage->find(std::string(key));
    return it == raw_.Context.Baggage->end() ? std::string() : it->second;
}

void spanImpl::FinishWithOptions(ot::FinishOptions opts) {
    WallTime finish = orNow(opts.FinishTime);
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) {
        // Finishing again records the span again. The recorder may still be
        // reading the first record, so the second one is a copy.
        auto again = std::make_shared<spanImpl>(tracer_, raw_, event_);
        again->numDroppedLogs_ = numDroppedLogs_;
        lock.unlock();
        again->FinishWithOptions(std::move(opts));
        return;
    }
    int64_t duration = std::chrono::duration_cast<std::chrono::nanoseconds>(finish - raw_.Start)
                           .count();
    for (ot::LogRecord& rec : opts.LogRecords) appendLog(std::move(rec));
    for (const ot::LogData& ld : opts.BulkLogData) appendLog(ld.ToLogRecord());

    if (numDroppedLogs_ > 0) {
        std::vector<ot::LogRecord>& logs = raw_.Logs;
        int n = int(logs.size());
        int numOld = (n - 1) / 2;
        int numNew = n - numOld;
        std::rotate(logs.begin() + numOld, logs.begin() + numOld + numDroppedLogs_ % numNew,
                    logs.end());
        WallTime t = logs[size_t(numOld)].Timestamp;
        logs[size_t(numOld)] = ot::LogRecord{t,
                                             {{"event", ot::Value("dropped Span logs")},
                                              {"dropped_log_count", numDroppedLogs_ + 1},
                                              {"component", ot::Value("basictracer")}}};
    }
    raw_.Duration = duration;
    finished_ = true;
    if (event_) event_(EventFinish{raw_});
    if (const auto& rec = tracer_->options().Recorder) rec->RecordSpan(shared_from_this());
}

int32_t HostIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        const unsigned char* b = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            b = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
            b = a6.s6_addr + 12;
        } else {
            continue;
        }
        if (b[0] == 127) continue;  // loopback
        found = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        break;
    }
    freeifaddrs(list);
    return static_cast<int32_t>(found);
}

std::string FormatID(int64_t id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint64_t m = id < 0 ? uint64_t(0) - static_cast<uint64_t>(id) : static_cast<uint64_t>(id);
    char buf[17];
    int i = 17;
    do {
        buf[--i] = kDigits[m & 15];
        m >>= 4;
    } while (m != 0);
    std::string out = id < 0 ? "-" : "";
    out.append(buf + i, buf + 17);
    return out;
}

}  // namespace tarnvale::stats::tracer
