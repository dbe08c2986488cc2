#include "internal/stats/tracer/recorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <tuple>
#include <limits>
#include <system_error>
#include <map>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/platform/hand_off.h"
#include "internal/platform/json.h"
#include "internal/stats/tracer/tracer_impl.h"
#include "internal/stats/tracer/zipkincore/encode.h"

namespace tarnvale::stats::tracer {

namespace {

std::string cut(std::string s, int maxLength) {
    if (maxLength >= 0 && s.size() > size_t(maxLength)) s.resize(size_t(maxLength));
    return s;
}

int64_t micros(WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() /
           1000;
}

// The text of a log field's value.
std::string fieldText(const ot::Value& v) {
    if (const bool* b = v.As<bool>()) return *b ? "true" : "false";
    if (const double* d = v.As<double>()) return fmt::format("{:f}", *d);
    if (const float* f = v.As<float>()) return fmt::format("{:f}", *f);
    return v.Text();
}

// A tag's annotation value and type.
std::pair<std::string, zipkincore::AnnotationType::type> tagValue(const ot::Value& v,
                                                                  int maxLength) {
    if (const std::string* s = v.As<std::string>()) {
        return {cut(*s, maxLength), zipkincore::AnnotationType::STRING};
    }
    if (const ot::Bytes* b = v.As<ot::Bytes>()) {
        return {cut(std::string(b->begin(), b->end()), maxLength),
                zipkincore::AnnotationType::BYTES};
    }
    if (const bool* f = v.As<bool>()) {
        return {std::string(1, *f ? '\x01' : '\x00'), zipkincore::AnnotationType::BOOL};
    }
    return {cut(v.Text(), maxLength), zipkincore::AnnotationType::STRING};
}

zipkincore::BinaryAnnotation tagAnnotation(const std::string& key, const ot::Value& v,
                                           int maxLength) {
    zipkincore::BinaryAnnotation a;
    a.key = key;
    std::tie(a.value, a.annotation_type) = tagValue(v, maxLength);
    return a;
}

// The value of the "lc" annotation: the component tag uncut, else the
// service.
std::string localComponent(const RawSpan& raw, const Options& opts) {
    auto comp = raw.Tags.find(ot::ext::Component);
    return comp != raw.Tags.end() ? comp->second.Text() : opts.Service;
}

// Thrift's binary protocol, written straight into a text: big-endian
// numbers, texts after their 32-bit length, a field as its type and
// number before its value, a struct ended by a stop byte.
class thriftWriter {
  public:
    static constexpr uint8_t kBool = 2, kI16 = 6, kI32 = 8, kI64 = 10, kString = 11,
                             kStruct = 12, kList = 15;

    explicit thriftWriter(std::string& out) : out_(out) {}

    void Field(uint8_t type, int16_t id) {
        out_ += char(type);
        I16(id);
    }
    void Stop() { out_ += '\0'; }
    void Byte(uint8_t v) { out_ += char(v); }
    void I16(int16_t v) { be(uint16_t(v), 2); }
    void I32(int32_t v) { be(uint32_t(v), 4); }
    void I64(int64_t v) { be(uint64_t(v), 8); }
    void String(std::string_view v) {
        I32(int32_t(v.size()));
        out_ += v;
    }
    void ListBegin(uint8_t elem, size_t n) {
        Byte(elem);
        I32(int32_t(n));
    }
    void Raw(std::string_view bytes) { out_ += bytes; }

  private:
    void be(uint64_t v, int n) {
        char b[8];
        for (int i = 0; i < n; ++i) b[i] = char((v >> (8 * (n - 1 - i))) & 0xff);
        out_.append(b, size_t(n));
    }
    std::string& out_;
};

}  // namespace

std::string ZipkinRoute(int64_t traceID) { return "zipkin.thrift." + FormatID(traceID); }

std::string MaterializeWithJSON(const std::vector<ot::Field>& fields, int maxLength) {
    std::map<std::string, std::string> m;
    for (const ot::Field& f : fields) m[f.Key] = fieldText(f.Val);
    if (m.size() == 1 && m.begin()->first == "event") return cut(m.begin()->second, maxLength);
    std::string out;
    platform::json::Writer w(out, true);
    w.BeginObject();
    for (const auto& [k, v] : m) w.Key(k).String(v);
    w.EndObject();
    if (w.Failed()) return w.Error().Text();
    return cut(std::move(out), maxLength);
}

std::optional<zipkincore::Span> BuildZipkinThrift(const Span& s) {
    return BuildZipkinThrift(s, HostIPv4());
}

std::optional<zipkincore::Span> BuildZipkinThrift(const Span& s, int32_t hostIPv4) {
    const auto* sp = dynamic_cast<const spanImpl*>(&s);
    if (!sp) return std::nullopt;
    const RawSpan& raw = sp->Raw();
    const Options& opts = sp->TracerOptions();

    zipkincore::Endpoint ep;
    ep.ipv4 = hostIPv4;
    ep.port = 0;
    ep.service_name = opts.Service;

    zipkincore::Span z;
    z.trace_id = raw.Context.TraceID;
    z.name = raw.Operation;
    z.id = raw.Context.SpanID;
    if (raw.ParentSpanID != 0) z.__set_parent_id(raw.ParentSpanID);
    for (const ot::LogRecord& rec : raw.Logs) {
        zipkincore::Annotation a;
        a.timestamp = micros(rec.Timestamp);
        a.value = MaterializeWithJSON(rec.Fields, opts.MaxTagValueLength);
        a.__set_host(ep);
        z.annotations.push_back(std::move(a));
    }

    zipkincore::BinaryAnnotation lc;
    lc.key = "lc";
    lc.value = localComponent(raw, opts);
    lc.annotation_type = zipkincore::AnnotationType::STRING;
    lc.__set_host(ep);
    z.binary_annotations.push_back(std::move(lc));
    for (const auto& [k, v] : raw.Tags) {
        z.binary_annotations.push_back(tagAnnotation(k, v, opts.MaxTagValueLength));
    }

    z.debug = raw.Context.Debug;
    z.__isset.debug = raw.Context.Debug;
    z.__set_timestamp(micros(raw.Start));
    z.__set_duration(raw.Duration / 1000);
    return z;
}

std::optional<std::string> EncodeZipkinThrift(const Span& s, int32_t hostIPv4) {
    const auto* sp = dynamic_cast<const spanImpl*>(&s);
    if (!sp) return std::nullopt;
    const RawSpan& raw = sp->Raw();
    const Options& opts = sp->TracerOptions();
    using T = thriftWriter;

    // The endpoint as a struct field's value, the same for every annotation.
    std::string host;
    {
        T w(host);
        w.Field(T::kI32, 1);
        w.I32(hostIPv4);
        w.Field(T::kI16, 2);
        w.I16(0);
        w.Field(T::kString, 3);
        w.String(opts.Service);
        w.Stop();
    }

    std::string out;
    out.reserve(256 + raw.Tags.size() * (64 + host.size()) + raw.Logs.size() * (64 + host.size()));
    T w(out);
    w.Field(T::kI64, 1);
    w.I64(raw.Context.TraceID);
    w.Field(T::kString, 3);
    w.String(raw.Operation);
    w.Field(T::kI64, 4);
    w.I64(raw.Context.SpanID);
    if (raw.ParentSpanID != 0) {
        w.Field(T::kI64, 5);
        w.I64(raw.ParentSpanID);
    }
    w.Field(T::kList, 6);
    w.ListBegin(T::kStruct, raw.Logs.size());
    for (const ot::LogRecord& rec : raw.Logs) {
        w.Field(T::kI64, 1);
        w.I64(micros(rec.Timestamp));
        w.Field(T::kString, 2);
        w.String(MaterializeWithJSON(rec.Fields, opts.MaxTagValueLength));
        w.Field(T::kStruct, 3);
        w.Raw(host);
        w.Stop();
    }
    w.Field(T::kList, 8);
    w.ListBegin(T::kStruct, 1 + raw.Tags.size());
    auto annotation = [&](std::string_view key, std::string_view value,
                          zipkincore::AnnotationType::type type, bool withHost) {
        w.Field(T::kString, 1);
        w.String(key);
        w.Field(T::kString, 2);
        w.String(value);
        w.Field(T::kI32, 3);
        w.I32(int32_t(type));
        if (withHost) {
            w.Field(T::kStruct, 4);
            w.Raw(host);
        }
        w.Stop();
    };
    annotation("lc", localComponent(raw, opts), zipkincore::AnnotationType::STRING, true);
    for (const auto& [k, v] : raw.Tags) {
        if (const std::string* text = v.As<std::string>();
            text && (opts.MaxTagValueLength < 0 || text->size() <= size_t(opts.MaxTagValueLength))) {
            // The common case, without a copy.
            annotation(k, *text, zipkincore::AnnotationType::STRING, false);
            continue;
        }
        auto [value, type] = tagValue(v, opts.MaxTagValueLength);
        annotation(k, value, type, false);
    }
    if (raw.Context.Debug) {
        w.Field(T::kBool, 9);
        w.Byte(1);
    }
    w.Field(T::kI64, 10);
    w.I64(micros(raw.Start));
    w.Field(T::kI64, 11);
    w.I64(raw.Duration / 1000);
    w.Stop();
    return out;
}

namespace {

// Spans queued per awake worker before another worker is woken.
constexpr size_t kBacklogPerWorker = 64;
// The most spans a worker takes from the queue at once: few, so that a
// worker held in a publish holds back few, but enough that the workers do
// not meet on their lock once per span.
constexpr size_t kTakeAtOnce = 16;
// How often the poller looks at the queue, and after how many polls in a
// row without a span it sleeps until it is woken.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr unsigned kIdlePolls = 100;

// How long a worker uses the host address it last read before it reads the
// interfaces again.
constexpr auto kHostAddressAge = std::chrono::seconds(1);

}  // namespace

// The queue of finished spans. A finishing task hands its span over without
// a lock (platform::HandOff); the workers take what waits under their own
// lock. While spans come, one sleeping worker (the poller) looks at the
// queue every millisecond by itself; a finishing task wakes a worker only
// when none is awake or coming, or when those fall behind, so that a steady
// stream of spans costs no wake-up per span.
struct VQRecorder::spanQueue {
    spanQueue() : in(RecChanLen) {}

    platform::HandOff<std::shared_ptr<Span>> in;
    std::atomic<unsigned> workers{0};  // worker tasks started

    std::mutex mu;  // the workers' lock: all below
    std::condition_variable_any notEmpty;
    std::deque<std::shared_ptr<Span>> ready;  // taken from in, oldest first
    unsigned sleeping = 0;  // workers waiting on notEmpty, the poller included
    unsigned wakes = 0;     // wake-ups granted to sleeping workers, not yet taken
    bool poller = false;       // a sleeping worker is the poller
    bool pollerTimed = false;  // and it looks again within a poll interval
    unsigned idlePolls = 0;    // polls in a row that found nothing

    // What finishing tasks read without the lock, set under it: sleeping
    // workers not yet called, and the workers awake, called or polling.
    std::atomic<unsigned> callable{0};
    std::atomic<unsigned> coming{0};

    void publish() {
        callable.store(sleeping - wakes, std::memory_order_seq_cst);
        coming.store(workers.load(std::memory_order_relaxed) - sleeping + wakes +
                         (poller && pollerTimed ? 1 : 0),
                     std::memory_order_seq_cst);
    }

    // Whether a finishing task that has just queued a span with queued
    // spans counted has to look under the lock (see wantWorker).
    bool mayWantWorker(size_t queued) const {
        if (callable.load(std::memory_order_seq_cst) == 0) return false;
        unsigned c = coming.load(std::memory_order_seq_cst);
        return c == 0 || queued > size_t(c) * kBacklogPerWorker;
    }

    // Under mu: grants a wake-up when the awake workers have too much
    // queued for them; true when a worker is to be notified.
    bool wantWorker() {
        if (sleeping <= wakes) return false;  // every sleeper is already called
        // Workers awake or called, and the poller that comes by itself.
        unsigned c = workers.load(std::memory_order_relaxed) - sleeping + wakes +
                     (poller && pollerTimed ? 1 : 0);
        if (c > 0 && in.Counted() <= size_t(c) * kBacklogPerWorker) return false;
        ++wakes;
        publish();
        return true;
    }
};

VQRecorder::VQRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<VQPublisher> vq,
                       unsigned workers)
    : log_(logger::OrNull(std::move(log))),
      vq_(std::move(vq)),
      ch_(std::make_unique<spanQueue>()) {
    // With no worker nothing would drain the queue and a finishing task
    // would wait forever once it is full.
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; i++) {
        auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
        {
            std::lock_guard<std::mutex> lock(ch_->mu);
            ch_->workers.fetch_add(1);
            ch_->publish();
        }
        try {
            threads_.emplace_back([this, ctx = ctx] { Worker(ctx); });
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> lock(ch_->mu);
                ch_->workers.fetch_sub(1);
                ch_->publish();
            }
            // The system refuses more threads: work with those there are.
            log_->Write(platform::Context::Background(), logger::LvlError,
                        Err::Text(e.what()), {}, "unable to start span recorder worker");
            cancel();
            break;
        }
        cancels_.push_back(cancel);
    }
}

VQRecorder::~VQRecorder() { Close(); }

void VQRecorder::RecordSpan(std::shared_ptr<Span> span) {
    spanQueue& q = *ch_;
    // Without a worker (the system refused every thread) nothing drains
    // the queue: the span is dropped instead of holding its task forever.
    if (q.workers.load(std::memory_order_relaxed) == 0) return;
    auto p = q.in.Push(std::move(span));
    if (!p.ok) return;
    if (q.in.Closed()) {
        // Close may have emptied the queue before this span was in it.
        std::vector<std::shared_ptr<Span>> dropped;
        q.in.Collect(dropped);
        return;
    }
    if (!q.mayWantWorker(p.queued)) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(q.mu);
        wake = q.wantWorker();
    }
    if (wake) q.notEmpty.notify_one();
}

void VQRecorder::Close() {
    std::vector<std::thread> threads;
    std::deque<std::shared_ptr<Span>> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& cancel : cancels_) cancel();
        cancels_.clear();
        spanQueue& q = *ch_;
        q.in.Close();
        {
            std::lock_guard<std::mutex> ql(q.mu);
            dropped.swap(q.ready);
            q.in.Collect(dropped);
            q.notEmpty.notify_all();
        }
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

bool VQRecorder::take(spanQueue& q, const platform::Context& ctx,
                      std::vector<std::shared_ptr<Span>>& batch) {
    batch.clear();  // before the lock: the spans are freed here
    std::stop_token stop = ctx.StopToken();
    std::unique_lock<std::mutex> lock(q.mu);
    for (;;) {
        if (q.in.Closed() || stop.stop_requested()) return false;
        if (q.ready.empty()) q.in.Collect(q.ready);
        if (!q.ready.empty()) break;
        auto called = [&] { return q.in.Closed() || q.wakes > 0; };
        bool polling = !q.poller;
        ++q.sleeping;
        if (polling) {
            q.poller = true;
            q.pollerTimed = q.idlePolls < kIdlePolls;
        }
        // Said before the last look, so that a finishing task that queues a
        // span after it sees this worker sleeping (see HandOff).
        q.publish();
        bool woken = false;
        if (q.in.Empty()) {
            if (polling && q.pollerTimed) {
                woken = q.notEmpty.wait_for(lock, stop, kPollInterval, called);
            } else {
                woken = q.notEmpty.wait(lock, stop, called);
            }
        }
        --q.sleeping;
        if (polling) {
            q.poller = false;
            q.idlePolls = q.in.Counted() > 0 ? 0 : q.idlePolls + 1;
        }
        if (woken && q.wakes > 0) --q.wakes;  // this worker's call
        if (q.wakes > q.sleeping) q.wakes = q.sleeping;
        q.publish();
    }
    if (ctx.Done()) return false;
    size_t n = std::min(kTakeAtOnce, q.ready.size());
    for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(q.ready.front()));
        q.ready.pop_front();
    }
    q.in.Release(n);
    q.idlePolls = 0;
    bool wakeWorker = q.wantWorker();
    lock.unlock();
    if (wakeWorker) q.notEmpty.notify_one();
    return true;
}

void VQRecorder::Worker(const platform::Context& ctx) {
    spanQueue& q = *ch_;
    const std::shared_ptr<VQPublisher>& vq = vq_;
    const std::shared_ptr<logger::Logger>& log = log_;
    const logger::Fields spanField{{"span", nlohmann::ordered_json::object()}};
    // The interface addresses cost the kernel a dump of every address: a
    // steady stream of spans reads them once a second, not once a span.
    int32_t host = 0;
    std::optional<std::chrono::steady_clock::time_point> hostRead;
    auto record = [&](const Span& span) {
        auto now = std::chrono::steady_clock::now();
        if (!hostRead || now - *hostRead >= kHostAddressAge) {
            host = HostIPv4();
            hostRead = now;
        }
        std::optional<std::string> bytes = EncodeZipkinThrift(span, host);
        if (!bytes) {
            log->Write(ctx, logger::LvlWarn,
                       errors::New(errors::ErrTrace, "attempt to record invalid span type"),
                       spanField, "invalid span type");
            return;
        }
        if (!vq) return;
        // The span is one of this tracer's (it was encoded).
        int64_t traceID = static_cast<const spanImpl&>(span).Raw().Context.TraceID;
        if (Err e = vq->Pub(ctx, kSpanExchange, ZipkinRoute(traceID), std::move(*bytes))) {
            log->Write(ctx, logger::LvlError, e, spanField, "unable to publish span to vq");
        }
    };
    std::vector<std::shared_ptr<Span>> batch;
    while (take(q, ctx, batch)) {
        for (const std::shared_ptr<Span>& span : batch) {
            // Close drops what is still queued, taken spans included.
            if (ctx.Done()) break;
            record(*span);
        }
    }
    batch.clear();
}

std::shared_ptr<VQRecorder> NewVQRecorder(std::shared_ptr<logger::Logger> log,
                                          std::shared_ptr<VQPublisher> vq) {
    uint64_t n = config::TraceWorkers();
    unsigned workers = n > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                                : unsigned(n);
    return NewVQRecorderWorkers(std::move(log), std::move(vq), workers);
}

std::shared_ptr<VQRecorder> NewVQRecorderWorkers(std::shared_ptr<logger::Logger> log,
                                                 std::shared_ptr<VQPublisher> vq,
                                                 unsigned workers) {
    return std::make_shared<VQRecorder>(std::move(log), std::move(vq), workers);
}

}  // namespace tarnvale::stats::tracer
