#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/platform/uuid.h"
#include "internal/request/request.h"
#include "internal/server/http.h"
#include "internal/stats/tracer/opentracing.h"

namespace tarnvale::server {

namespace ot = stats::tracer::opentracing;
using platform::Clock;
using platform::Context;

namespace {

constexpr std::string_view kAllowHeaders =
    "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, "
    "User-Agent, X-B3-TraceId, X-B3-ParentSpanId, X-B3-SpanId, X-B3-Sampled";

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
// prefix given in lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string readHostName() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return "unknown";
    buf[sizeof buf - 1] = '\0';
    return buf[0] ? std::string(buf) : std::string("unknown");
}

// The host name, read again by each thread at most once a second: it rarely
// changes, and a system call per answer would cost more than the answer. The
// coarse clock is enough to tell a second and costs less to read.
const std::string& hostName() {
    struct cache {
        std::string name;
        bool made = false;
        time_t readAt = 0;  // seconds of the coarse monotonic clock
    };
    thread_local cache c;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (!c.made || now.tv_sec != c.readAt) {
        c.name = readHostName();
        c.readAt = now.tv_sec;
        c.made = true;
    }
    return c.name;
}

std::string newTraceID() {
    auto id = platform::NewUUID();
    return id ? std::move(*id) : std::string();
}

// Whether an origin belongs to the web domain: a subdomain of it, the
// domain itself, or the domain after "https://" or "http://".
bool ourOrigin(std::string_view origin, std::string_view domain) {
    auto schemeAnd = [&](std::string_view scheme) {
        return origin.size() == scheme.size() + domain.size() && startsWith(origin, scheme) &&
               origin.substr(scheme.size()) == domain;
    };
    bool subdomain = origin.size() > domain.size() && endsWith(origin, domain) &&
                     origin[origin.size() - domain.size() - 1] == '.';
    return subdomain || origin == domain || schemeAnd("https://") || schemeAnd("http://");
}

// A B3 value as clients send it, quoted or with a "0x" before the digits,
// made plain in place.
void cleanB3(std::string& value) {
    std::string_view v = value;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (startsWith(v, "0x")) v.remove_prefix(2);
    if (v.size() == value.size()) return;
    size_t from = size_t(v.data() - value.data());
    value.erase(from + v.size());
    value.erase(0, from);
}

// Go's strconv failure texts, which operators' tools match.
Err parseStatus(const std::string& text, int64_t& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    if (ec == std::errc::result_out_of_range) {
        return Err::Text("strconv.ParseInt: parsing " + platform::QuoteText(text) +
                         ": value out of range");
    }
    if (ec != std::errc() || p != end || text.empty()) {
        out = 0;
        return Err::Text("strconv.ParseInt: parsing " + platform::QuoteText(text) +
                         ": invalid syntax");
    }
    return {};
}

// The request's own header map as the tracer's carrier. Only the B3 and
// baggage fields carry a span context: the others are not shown to it.
class HeaderReader final : public ot::TextMapReader {
  public:
    explicit HeaderReader(const httpserver::Header& h) : h_(h) {}
    Err ForeachKey(const std::function<Err(std::string_view, std::string_view)>& handler)
        const override {
        for (const auto& f : h_.All()) {
            if (!startsWithFold(f.Name, "x-b3-") && !startsWithFold(f.Name, "baggage-")) continue;
            if (Err e = handler(f.Name, f.Value)) return e;
        }
        return {};
    }

  private:
    const httpserver::Header& h_;
};

// Writes what the tracer injects into the request's header map, each field
// replacing the values it had, under its canonical name. It keeps the trace
// id it wrote, and whether it wrote the sampling field, so that the caller
// need not look them up again.
class HeaderWriter final : public ot::TextMapWriter {
  public:
    explicit HeaderWriter(httpserver::Header& h) : h_(h) {}
    void Set(std::string_view key, std::string_view value) override {
        const known& k = canonical(key);
        if (k.role == Role::traceID) {
            traceID_.assign(value);
            wroteTraceID_ = true;
        } else if (k.role == Role::sampled) {
            wroteSampled_ = true;
        }
        h_.Replace(k.name, value);
    }

    // The value of "X-B3-TraceId" written, or null when none was.
    std::string* TraceID() { return wroteTraceID_ ? &traceID_ : nullptr; }
    bool WroteSampled() const { return wroteSampled_; }

  private:
    enum class Role { other, traceID, sampled };
    struct known {
        std::string key, name;
        Role role = Role::other;
    };

    // The canonical names of the last few keys, kept per thread: the tracer
    // writes the same few keys into every request.
    static const known& canonical(std::string_view key) {
        thread_local std::array<known, 8> names;
        thread_local size_t next = 0;
        for (const known& k : names) {
            if (!k.key.empty() && k.key == key) return k;
        }
        known& k = names[next++ % names.size()];
        k.key.assign(key);
        ot::CanonicalHeaderKeyTo(key, k.name);
        k.role = platform::EqualFoldASCII(key, "x-b3-traceid")   ? Role::traceID
                 : platform::EqualFoldASCII(key, "x-b3-sampled") ? Role::sampled
                                                                 : Role::other;
        return k;
    }

    httpserver::Header& h_;
    std::string traceID_;
    bool wroteTraceID_ = false;
    bool wroteSampled_ = false;
};

// The names of a route's request counter and latency histogram, kept per
// thread for the last route and service it served: the names change only
// with the telemetry, the route and the service name of the request. Their
// registry slots are used by that thread only.
struct requestMetrics {
    std::string requests, latency;
    mutable stats::Stats::Slot requestsSlot, latencySlot;
};

std::shared_ptr<const requestMetrics> requestMetricNames(const stats::Telemetry& tel,
                                                         const Context& ctx,
                                                         const std::string& kind,
                                                         const std::string& operation) {
    struct cache {
        const stats::Telemetry* tel = nullptr;
        std::string host;
        std::optional<std::string> service;
        std::string kind, operation;
        std::shared_ptr<const requestMetrics> names;
    };
    thread_local cache c;
    const std::string* svc = ctx.ValueAs<std::string>(request::CtxKeyService);
    bool same = c.names && c.tel == &tel && c.host == tel.Host && c.kind == kind &&
                c.operation == operation && c.service.has_value() == (svc != nullptr) &&
                (!svc || *c.service == *svc);
    if (!same) {
        c.tel = &tel;
        c.host = tel.Host;
        c.service = svc ? std::optional<std::string>(*svc) : std::nullopt;
        c.kind = kind;
        c.operation = operation;
        auto names = std::make_shared<requestMetrics>();
        names->requests = tel.Metric(ctx, "requests", kind, operation, "");
        names->latency = tel.Metric(ctx, "latency", kind, operation, "");
        c.names = std::move(names);
    }
    return c.names;
}

// Runs its action when the scope ends, also when it ends abnormally.
template <class F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// The telemetry that the trace layer took for the request its thread
// serves, handed to the stats layer inside it: a request takes one
// reference to the host's telemetry, not one per layer, and both layers see
// the same one.
struct handedTelemetry {
    const HTTPHost* host = nullptr;
    const stats::Telemetry* tel = nullptr;
};
thread_local handedTelemetry handed;

// Hands tel over for the scope of the inner layers, then restores what was
// handed before.
class HandTelemetry {
  public:
    HandTelemetry(const HTTPHost& host, const stats::Telemetry* tel) : saved_(handed) {
        handed = {&host, tel};
    }
    ~HandTelemetry() { handed = saved_; }
    HandTelemetry(const HandTelemetry&) = delete;
    HandTelemetry& operator=(const HandTelemetry&) = delete;

  private:
    handedTelemetry saved_;
};

}  // namespace

std::string DurationText(Duration d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    // Written from the end: "-2562047h47m16.854775808s" is the longest.
    char buf[32];
    char* p = buf + sizeof buf;
    auto put = [&p](std::string_view s) {
        p -= s.size();
        std::memcpy(p, s.data(), s.size());
    };
    auto digits = [&p](uint64_t v) {
        do {
            *--p = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
    };
    // The last prec digits of v as a fraction, trailing zeros (and a point
    // before none) left out; gives the whole part.
    auto fraction = [&p](uint64_t v, int prec) {
        bool any = false;
        for (int i = 0; i < prec; ++i) {
            char digit = char('0' + v % 10);
            any = any || digit != '0';
            if (any) *--p = digit;
            v /= 10;
        }
        if (any) *--p = '.';
        return v;
    };
    constexpr uint64_t kSecond = 1000000000;
    if (u < kSecond) {
        int prec = u < 1000 ? 0 : u < 1000000 ? 3 : 6;
        put(u < 1000 ? "ns" : u < 1000000 ? "µs" : "ms");
        digits(fraction(u, prec));
    } else {
        put("s");
        uint64_t seconds = fraction(u, 9);
        digits(seconds % 60);
        if (uint64_t minutes = seconds / 60; minutes > 0) {
            put("m");
            digits(minutes % 60);
            if (uint64_t hours = minutes / 60; hours > 0) {
                put("h");
                digits(hours);
            }
        }
    }
    if (neg) *--p = '-';
    return std::string(p, size_t(buf + sizeof buf - p));
}

Handler HTTP::MakeHandler(std::string service, const std::string& method, Handler h) {
    std::string lower = platform::ToLowerASCII(method);
    // The trace and stats layers pass the request on untouched while the
    // telemetry lacks their part, so one chain serves whatever the
    // telemetry is when the request comes.
    Handler chain = LogHandler(std::move(h));
    chain = StatsHandler(service, lower, std::move(chain));
    chain = TraceHandler(service, lower, std::move(chain));
    chain = HeaderHandler(std::move(chain));
    return ContextHandler(std::move(chain));
}

Handler HTTP::ContextHandler(Handler h) {
    return [h = std::move(h)](ResponseWriter& w, const Request& r) {
        Duration timeout = config::ServerTimeout();
        if (timeout.count() == 0) timeout = std::chrono::seconds(30);
        // Ends the request's context when the request is done.
        platform::TimeoutScope scope(r.Ctx(), timeout);
        const std::string* sent = r.Headers().Find("X-B3-TraceId");
        std::string traceID = sent && !sent->empty() ? *sent : newTraceID();
        Context c = platform::WithValues(scope.Ctx(), request::CtxKeyService, config::ServiceName(),
                                         request::CtxKeyTraceID, std::move(traceID));
        h(w, r.WithContext(std::move(c)));
    };
}

Handler HTTP::HeaderHandler(Handler h) {
    return [this, h = std::move(h)](ResponseWriter& w, const Request& r) {
        // Texts are copied into the answer's header map from where they are
        // kept (the request's header, this thread's settings and host name),
        // in the map's own order of names: each goes after the last.
        const std::string* sent = r.Headers().Find("Origin");
        std::string_view origin = sent ? std::string_view(*sent) : std::string_view();
        httpserver::Header& out = w.Headers();
        if (ourOrigin(origin, config::ServerDomainRef())) {
            out.Set("Access-Control-Allow-Credentials", "true");
            out.Set("Access-Control-Allow-Headers", kAllowHeaders);
            out.Set("Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS");
            if (config::ServerForceSSL() && startsWith(origin, "http://")) {
                out.Set("Access-Control-Allow-Origin", "https://" + std::string(origin.substr(7)));
            } else {
                out.Set("Access-Control-Allow-Origin", origin);
            }
        }
        const std::string& host = hostName();
        out.Set("Content-Type", "application/json; charset=utf-8");
        out.Set("Vary", "Accept-Encoding, Origin");
        out.Set("X-Brevanto-Server", host);
        out.Set("X-Brevanto-Tag", config::ServiceCommitIDRef());
        out.Set("X-Brevanto-Version", config::ServiceVersionRef());
        out.Set("X-Service-Instance", host);
        if (config::ServiceMaintenance()) {
            RespondError(errors::New(errors::ErrMaintenance, "service is undergoing maintenance"),
                         w, r);
            return;
        }
        h(w, r);
    };
}

Handler HTTP::TraceHandler(std::string service, std::string method, Handler h) {
    // The server span's tags, made once: a request copies them and sets its
    // path.
    ot::TagMap tags = {{std::string(ot::ext::HTTPMethod), method},
                       {std::string(ot::ext::HTTPUrl), ""},
                       {std::string(ot::ext::SpanKind), ot::ext::SpanKindRPCServer},
                       {std::string(ot::ext::PeerService), service}};
    size_t urlAt = size_t(tags.find(ot::ext::HTTPUrl) - tags.begin());
    return [this, service = std::move(service), tags = std::move(tags), urlAt, h = std::move(h)](
               ResponseWriter& w, const Request& r) {
        auto tel = host_.Tel();
        HandTelemetry hand(host_, tel.get());
        if (!tel || !tel->Tracer) {
            h(w, r);
            return;
        }
        ot::Tracer& tracer = *tel->Tracer;
        httpserver::Header& hd = r.Headers();
        // A B3 field keeps its first value only, cleaned: the later values
        // (a name's values stand together in the map) go in one pass that
        // moves each field kept once.
        auto& fields = hd.All();
        bool traceID = false;
        size_t kept = 0;
        for (size_t i = 0; i < fields.size(); ++i) {
            auto& f = fields[i];
            bool b3 = startsWithFold(f.Name, "x-b3");
            if (b3 && kept > 0 && platform::EqualFoldASCII(fields[kept - 1].Name, f.Name)) continue;
            if (b3) {
                cleanB3(f.Value);
                traceID = traceID || platform::EqualFoldASCII(f.Name, "x-b3-traceid");
            }
            if (kept != i) fields[kept] = std::move(f);
            ++kept;
        }
        fields.erase(fields.begin() + std::ptrdiff_t(kept), fields.end());
        // Sampling is forced: extraction sees it so, and the inner layers
        // see "1" unless the tracer injects its own value (below).
        if (traceID) hd.Set("X-B3-Sampled", "1");

        ot::StartSpanOptions opts;
        // Without a trace id the headers carry no parent (the tracer would
        // find none, or a partial one, which is not reported): most
        // requests come so, and are spared the search.
        if (traceID) {
            auto parent = tracer.Extract(ot::Format::HTTPHeaders, HeaderReader(hd));
            if (parent) {
                opts.References.push_back(ot::ChildOf(*parent));
            } else if (!parent.error().Is(ot::ErrSpanContextNotFound()) &&
                       !parent.error().Is(ot::ErrSpanContextCorrupted())) {
                std::string msg = "unable to extract trace information from headers";
                host_.Log()->Write(r.Ctx(), logger::LvlWarn,
                                   errors::Wrap(parent.error(), errors::ErrInvalidHeader, msg),
                                   {}, msg);
            }
        }
        // Given at the start: one tagging instead of a locked call per tag.
        opts.Tags = tags;
        (opts.Tags.begin() + std::ptrdiff_t(urlAt))->second = ot::Value(r.Path());
        ot::SpanPtr span = tracer.StartSpan(service, std::move(opts));
        OnExit finish{[&span] { span->Finish(); }};

        HeaderWriter injected(hd);
        if (Err e = tracer.InjectSpan(*span, ot::Format::HTTPHeaders, injected)) {
            host_.Log()->Write(
                r.Ctx(), logger::LvlWarn, e,
                logger::Fields{{"host", r.Host()}, {"path", r.Path()}, {"qs", r.RawQuery()}},
                "unable to inject tracing info into headers");
        }
        // Set now or before: the same field and value.
        if (!traceID && !injected.WroteSampled()) hd.Set("X-B3-Sampled", "1");

        std::string id;
        if (std::string* written = injected.TraceID()) {
            id = std::move(*written);
        } else {
            id = hd.Get("X-B3-TraceId");
        }
        if (id.empty()) {
            auto known = request::ContextTraceID(r.Ctx());
            id = known && !known->empty() ? *known : newTraceID();
        }
        h(w, r.WithContext(ot::ContextWithSpanAndValue(r.Ctx(), span, request::CtxKeyTraceID,
                                                       std::move(id))));
    };
}

Handler HTTP::StatsHandler(std::string service, std::string method, Handler h) {
    return [this, service = std::move(service), method = std::move(method), h = std::move(h)](
               ResponseWriter& w, const Request& r) {
        // The trace layer's telemetry when this one runs inside it.
        std::shared_ptr<stats::Telemetry> owned;
        const stats::Telemetry* tel = handed.tel;
        if (handed.host != &host_) {
            owned = host_.Tel();
            tel = owned.get();
        }
        if (!tel || !tel->Stats) {
            h(w, r);
            return;
        }
        auto start = Clock::now();
        auto names = requestMetricNames(*tel, r.Ctx(), method, service);
        tel->Stats->Add(names->requestsSlot, names->requests, 1);
        OnExit record{[&] {
            tel->Stats->RecordDuration(names->latencySlot, names->latency, Clock::now() - start);
        }};
        h(w, r);
    };
}

std::optional<std::string_view> ContextRequestBody(const Context& ctx) {
    if (const auto* t = ctx.ValueAs<httpserver::SharedText>(request::CtxKeyRequestBody)) return t->Text;
    if (const auto* t = ctx.ValueAs<std::string>(request::CtxKeyRequestBody)) return *t;
    return std::nullopt;
}

std::string AccessFieldsJSON(const AccessFields& f) {
    namespace json = platform::json;
    std::string out;
    out.reserve(128 + f.Kind.size() + f.Latency.size() + f.Remote.size() + f.URI.size() +
                (f.Body ? f.Body->size() : 0) + (f.TraceID ? f.TraceID->size() : 0));
    auto text = [&out](std::string_view key, std::string_view v) {
        out += key;
        json::AppendString(out, v, false);
    };
    out += '{';
    if (f.Body) {
        text("\"body\":", *f.Body);
        out += ',';
    }
    text("\"kind\":", f.Kind);
    text(",\"latency\":", f.Latency);
    text(",\"remote\":", f.Remote);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, f.Status).ptr;
    out += ",\"status\":";
    out.append(digits, end);
    if (f.TraceID) text(",\"trace_id\":", *f.TraceID);
    text(",\"uri\":", f.URI);
    out += '}';
    return out;
}

Handler HTTP::LogHandler(Handler h) {
    return [this, h = std::move(h)](ResponseWriter& w, const Request& r) {
        auto start = Clock::now();
        httpserver::Header& hd = r.Headers();
        hd.Set(kStatusHeader, "200");
        const std::string* forwarded = hd.Find("X-Forwarded-For");
        std::string remote = forwarded && !forwarded->empty() ? *forwarded : r.RemoteAddr();
        Context ctx = request::WithValue(r.Ctx(), request::CtxKeyRemote, remote);
        const Context withoutBody = ctx;

        // The body is held once, where the server read it: the context's
        // value, the body's reader and the access log's entry read it in
        // place.
        bool tooLarge = false;
        std::optional<std::string_view> body;
        if (auto read = r.RequestBody().ReadAllShared(); read && !read->Text.empty()) {
            body = read->Text;
            r.RequestBody().Replace(*read);
            ctx = platform::WithValue(ctx, request::CtxKeyRequestBody, std::move(*read));
        } else if (!read) {
            tooLarge = read.error().Is(httpserver::ErrBodyTooLarge());
        }
        // The fields the request came with, as a map only for the entries
        // that are not made for every request.
        auto requestFields = [&] {
            logger::Fields fields;
            if (body) fields.try_emplace(fields.end(), "body", std::string(*body));
            fields.try_emplace(fields.end(), "kind", r.Method());
            fields.try_emplace(fields.end(), "remote", remote);
            fields.try_emplace(fields.end(), "uri", r.Target());
            return fields;
        };
        const auto& alog = host_.ALog();
        if (alog->Enabled(logger::LvlDebug)) {
            alog->Write(ctx, logger::LvlDebug, {}, requestFields(), "request received");
        }

        Request inner = r.WithContext(ctx);
        if (tooLarge) {
            // A body above the server's limit was never read into memory.
            RespondError(errors::New(ErrBodyTooLarge, "request body too large"), w, inner);
        } else {
            h(w, inner);
        }
        // The answer is complete (the layers around this one add nothing
        // to it afterwards): the client has it while the request is logged
        // and measured.
        (void)w.Finish();

        int64_t status = 0;
        const std::string* statusText = hd.Find(kStatusHeader);
        if (Err e = parseStatus(statusText ? *statusText : std::string(), status)) {
            host_.Log()->Write(ctx, logger::LvlWarn, e, requestFields(),
                               "unable to retrieve status code from header");
        }
        logger::Level level = status < 300   ? logger::LvlInfo
                              : status < 500 ? logger::LvlWarn
                                             : logger::LvlError;
        if (!alog->Enabled(level)) return;
        std::string latency = DurationText(Clock::now() - start);
        std::string fields = AccessFieldsJSON({.Body = body,
                                               .Kind = r.Method(),
                                               .Latency = latency,
                                               .Remote = remote,
                                               .Status = status,
                                               .TraceID = logger::TraceIDOf(ctx),
                                               .URI = r.Target()});
        if (body) {
            // The entry holds a text of its own: the body goes before the
            // entry waits for the log's writer (the answer has gone).
            r.RequestBody().Replace(std::string());
            inner = r;
            ctx = withoutBody;
        }
        alog->EmitRendered(ctx, level, std::move(fields), "request processed", true);
    };
}

}  // namespace tarnvale::server
