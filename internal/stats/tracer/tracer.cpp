#include "internal/stats/tracer/tracer.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <typeinfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "internal/stats/tracer/tracer_impl.h"

namespace tarnvale::stats::tracer {

namespace {

// The process-wide identifier source, seeded from the clock. A thread takes
// its identifiers from it a block at a time, so that threads making spans
// at once do not meet at its lock for every one; a thread's identifiers
// still follow one another in the source's order, and a new seed discards
// every block drawn before it.
std::mutex seededIDLock;
std::mt19937_64 seededIDGen(static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count()));
std::atomic<uint64_t> seedGeneration{0};  // raised under the lock by each seeding

constexpr size_t kIDBlock = 16;
struct idBlock {
    uint64_t generation = 0;
    size_t next = kIDBlock;  // the first identifier not handed out
    int64_t ids[kIDBlock];
};
thread_local idBlock threadIDs;

// One draw returned as both the trace and the span identifier of a new
// root span.
std::pair<int64_t, int64_t> randomID2() {
    int64_t id = randomID();
    return {id, id};
}

WallTime orNow(WallTime t) { return t == WallTime{} ? std::chrono::system_clock::now() : t; }

}  // namespace

int64_t randomID() {
    idBlock& b = threadIDs;
    if (b.next == kIDBlock || b.generation != seedGeneration.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(seededIDLock);
        b.generation = seedGeneration.load(std::memory_order_relaxed);
        for (int64_t& id : b.ids) id = static_cast<int64_t>(seededIDGen() >> 1);
        b.next = 0;
    }
    return b.ids[b.next++];
}

void SeedIDGenerator(uint64_t seed) {
    std::lock_guard<std::mutex> lock(seededIDLock);
    seededIDGen.seed(seed);
    seedGeneration.fetch_add(1, std::memory_order_release);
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

Err tracerImpl::InjectSpan(const ot::Span& span, ot::Format format, ot::Carrier& carrier) {
    // The span class is final: comparing the type is enough, and cheaper
    // than a dynamic_cast.
    if (typeid(span) != typeid(spanImpl) ||
        (format != ot::Format::TextMap && format != ot::Format::HTTPHeaders)) {
        return Inject(span.Context(), format, carrier);
    }
    return injectTextMap(static_cast<const spanImpl&>(span).ContextNow(), carrier);
}

spanImpl::spanImpl(std::shared_ptr<tracerImpl> tracer, RawSpan raw, SpanEventListener event)
    : tracer_(std::move(tracer)), event_(std::move(event)), raw_(std::move(raw)) {}

const Options& spanImpl::TracerOptions() const { return tracer_->options(); }

ot::SpanContextPtr spanImpl::Context() const {
    return std::make_shared<SpanContext>(ContextNow());
}

SpanContext spanImpl::ContextNow() const {
    std::lock_guard<std::mutex> lock(ctxMu_);
    return raw_.Context;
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
                    raw_.Tags.emplace(key, event_ ? value : std::move(value));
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

namespace {

// The address as a × 2^24 + b × 2^16 + c × 2^8 + d when it is a usable IPv4
// address (4 bytes, or 16 bytes of the form ::ffff:a.b.c.d) outside the
// loopback network; none otherwise.
std::optional<uint32_t> usableIPv4(int family, const unsigned char* addr) {
    const unsigned char* b = nullptr;
    if (family == AF_INET) {
        b = addr;
    } else if (family == AF_INET6) {
        in6_addr a6;
        std::memcpy(&a6, addr, sizeof a6);
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
        b = addr + 12;
    } else {
        return std::nullopt;
    }
    if (b[0] == 127) return std::nullopt;  // loopback
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The addresses through getifaddrs, for systems without a routing socket.
int32_t hostIPv4Getifaddrs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        const unsigned char* b = nullptr;
        if (a->ifa_addr->sa_family == AF_INET) {
            b = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            b = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
        } else {
            continue;
        }
        if (auto ip = usableIPv4(a->ifa_addr->sa_family, b)) {
            found = *ip;
            break;
        }
    }
    freeifaddrs(list);
    return static_cast<int32_t>(found);
}

// A routing socket of the calling thread, kept open between dumps: opening
// and closing one takes a lock of the kernel that every thread shares.
class routeSocket {
public:
    ~routeSocket() { Drop(); }
    int Get() {
        if (fd_ >= 0) return fd_;
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        // The kernel answers at once; the bound only keeps a lost answer
        // from holding the thread.
        timeval limit{1, 0};
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            Drop();
        }
        return fd_;
    }
    // After a failure the socket may hold the rest of a dump: a fresh one
    // next time.
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    uint32_t NextSeq() { return ++seq_; }

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

// The first usable address of one family's dump (none when it has none);
// none at all when the dump cannot be read.
std::optional<std::optional<uint32_t>> dumpAddresses(unsigned char family) {
    static thread_local routeSocket sock;
    int fd = sock.Get();
    if (fd < 0) return std::nullopt;
    struct dropOnFailure {
        routeSocket& s;
        bool ok = false;
        ~dropOnFailure() {
            if (!ok) s.Drop();
        }
    } guard{sock};

    struct {
        nlmsghdr h;
        ifaddrmsg m;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = sock.NextSeq();
    req.m.ifa_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof req)) return std::nullopt;

    alignas(nlmsghdr) char buf[16384];
    std::optional<uint32_t> found;
    for (;;) {
        iovec iov{buf, sizeof buf};
        sockaddr_nl from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC) || from.nl_pid != 0) return std::nullopt;
        size_t left = size_t(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != req.h.nlmsg_seq) continue;  // left from an earlier dump
            if (h->nlmsg_type == NLMSG_DONE) {
                guard.ok = true;
                return found;
            }
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != RTM_NEWADDR || found) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
            const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            size_t want = m->ifa_family == AF_INET ? 4 : m->ifa_family == AF_INET6 ? 16 : 0;
            if (want == 0) continue;
            // The local address when the dump gives one (the other end of a
            // point-to-point link is the plain address then).
            const unsigned char* address = nullptr;
            const unsigned char* local = nullptr;
            int attrLen = int(IFA_PAYLOAD(h));
            for (auto* a = IFA_RTA(m); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (RTA_PAYLOAD(a) < want) continue;
                if (a->rta_type == IFA_ADDRESS) {
                    address = static_cast<const unsigned char*>(RTA_DATA(a));
                } else if (a->rta_type == IFA_LOCAL) {
                    local = static_cast<const unsigned char*>(RTA_DATA(a));
                }
            }
            const unsigned char* addr = local ? local : address;
            if (addr) found = usableIPv4(m->ifa_family, addr);
        }
    }
}

}  // namespace

// The interface addresses straight from the kernel's address dumps, which
// getifaddrs reads too, without its dump of every link with its statistics
// first and without a new socket for every call. The kernel lists the IPv4
// addresses before the IPv6 ones, so the IPv6 dump (for an address of the
// form ::ffff:a.b.c.d) is needed only when no IPv4 address qualifies.
int32_t HostIPv4() {
    for (unsigned char family : {AF_INET, AF_INET6}) {
        auto found = dumpAddresses(family);
        if (!found) return hostIPv4Getifaddrs();
        if (*found) return static_cast<int32_t>(**found);
    }
    return 0;
}

std::string_view FormatIDTo(int64_t id, IDText& buf) {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint64_t m = id < 0 ? uint64_t(0) - static_cast<uint64_t>(id) : static_cast<uint64_t>(id);
    size_t i = sizeof buf;
    do {
        buf[--i] = kDigits[m & 15];
        m >>= 4;
    } while (m != 0);
    if (id < 0) buf[--i] = '-';
    return std::string_view(buf + i, sizeof buf - i);
}

std::string FormatID(int64_t id) {
    IDText buf;
    return std::string(FormatIDTo(id, buf));
}

}  // namespace tarnvale::stats::tracer
