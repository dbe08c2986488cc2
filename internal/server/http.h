// The HTTP side of the host: listeners, the router, the middleware chain,
// error answers, the health and stats answers and the profiling routes.
//
// HTTP reads and writes the host only through HTTPHost, which the host's
// Server provides:
//   server::HTTP http(host);
//   http.Serve();  // blocks until the listeners end or one fails
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/httpserver/httpserver.h"
#include "internal/platform/pg/pg.h"
#include "internal/stats/telemetry.h"

namespace tarnvale::server {

namespace httpserver = platform::httpserver;
using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;
using platform::Duration;
using platform::Err;

// What the HTTP side uses of the host. Every operation is safe from any
// thread; the host guards its fields with its own lock.
class HTTPHost {
  public:
    virtual ~HTTPHost() = default;

    // The listen addresses.
    virtual std::vector<std::string> Addr() const = 0;
    // The health value, answered as the status of the health record.
    virtual uint32_t Health() const = 0;
    virtual void SetHealth(uint32_t health) = 0;
    // Installs the root handler of the HTTP server (under the host's write
    // lock).
    virtual void SetHandler(Handler h) = 0;
    // The HTTP server the host owns.
    virtual httpserver::Server& HTTPServer() = 0;
    // The error log and the access log (never null; the same for the host's
    // life, so that a request need not count a reference to them).
    virtual const std::shared_ptr<logger::Logger>& Log() const = 0;
    virtual const std::shared_ptr<logger::Logger>& ALog() const = 0;
    // Entries waiting in the queues of the error log and of the access log.
    virtual uint64_t LogBacklog() const = 0;
    virtual uint64_t ALogBacklog() const = 0;
    // The telemetry; may be null.
    virtual std::shared_ptr<stats::Telemetry> Tel() const = 0;
    // The database pool's statistics (one database operation of its own),
    // or nothing while the host holds no database handle.
    virtual std::optional<platform::pg::Stats> SQLStats() = 0;
};

// The request body that the access-log layer put into the context (bytes
// shared with the request, not a text of their own), when there is one.
std::optional<std::string_view> ContextRequestBody(const platform::Context& ctx);

// The status of a request whose body is above the server's limit.
inline constexpr errors::Code ErrBodyTooLarge{"InvalidRequest", 413};

// The request header through which error answers report their status to the
// access-log layer.
inline constexpr std::string_view kStatusHeader = "X-Brevanto-Status-Code";

// The health record of the health answers; empty members are left out.
struct HealthCheck {
    std::string Service;    // "service"
    std::string CommitID;   // "commit_id"
    std::string BuildTime;  // "build_time"
    uint32_t Health = 0;    // "health"

    // The JSON form, "<", ">" and "&" escaped.
    std::string JSON() const;
};

// Decodes the first JSON value of text into a health record, member names
// compared without regard to letter case; the failure text is the decoder's.
platform::Result<HealthCheck> DecodeHealthCheck(std::string_view text);

// The text of a duration as a number with its unit: "850µs", "12.5ms",
// "1m2.5s", "0s".
std::string DurationText(Duration d);

// The fields of an access-log entry about a processed request.
struct AccessFields {
    std::optional<std::string_view> Body;  // "body", when the request had one
    std::string_view Kind;              // "kind": the method
    std::string_view Latency;           // "latency"
    std::string_view Remote;            // "remote"
    int64_t Status = 0;                 // "status"
    const std::string* TraceID = nullptr;  // "trace_id", when there is one
    std::string_view URI;               // "uri"
};
// Their JSON text as the log writes an entry's fields (keys in order).
std::string AccessFieldsJSON(const AccessFields& f);

// The figures of the memory allocator and the process.
struct RuntimeFigures {
    uint64_t Alloc = 0;       // bytes held by live objects
    uint64_t TotalAlloc = 0;  // bytes allocated since start
    uint64_t Threads = 1;     // threads of the process
};
RuntimeFigures ReadRuntimeFigures();

// Whether the profiling allocator (tcmalloc) serves this process, so that
// heap profiles and exact allocation figures exist.
bool ProfilingAllocator();

class HTTP {
  public:
    explicit HTTP(HTTPHost& host);
    ~HTTP();
    HTTP(const HTTP&) = delete;
    HTTP& operator=(const HTTP&) = delete;

    // Installs Mux and serves every listen address; returns the first
    // listener failure, or nothing once every listener has ended.
    Err Serve();

    // The root handler and the second-level routers.
    void Mux(ResponseWriter& w, const Request& r);
    void HealthHandler(ResponseWriter& w, const Request& r);
    void WebhookTestHandler(ResponseWriter& w, const Request& r);

    // The middleware chain of one request of a route, outermost first:
    // context, headers, trace, stats, access log.
    Handler MakeHandler(std::string service, const std::string& method, Handler h);
    Handler ContextHandler(Handler h);
    Handler HeaderHandler(Handler h);
    Handler TraceHandler(std::string service, std::string method, Handler h);
    Handler StatsHandler(std::string service, std::string method, Handler h);
    Handler LogHandler(Handler h);
    void NotFoundHandler(ResponseWriter& w, const Request& r);

    // Writes the whole error answer, logs it and counts it.
    void RespondError(const Err& err, ResponseWriter& w, const Request& r);

    void GetHealthCheck(ResponseWriter& w, const Request& r);
    void PutHealthCheck(ResponseWriter& w, const Request& r);
    void GetStats(ResponseWriter& w, const Request& r);

  private:
    void options(ResponseWriter& w, const Request& r);
    void echo(ResponseWriter& w, const Request& r);

    HTTPHost& host_;
    // Each route's middleware chain, built once.
    struct Routes;
    std::unique_ptr<const Routes> routes_;
};

// The profiling routes; none passes through the middleware.
namespace pprof {
void Cmdline(ResponseWriter& w, const Request& r);
void Profile(ResponseWriter& w, const Request& r);
void Symbol(ResponseWriter& w, const Request& r);
void Trace(ResponseWriter& w, const Request& r);
// The index under "/debug/pprof/" and each named profile below it.
void Index(ResponseWriter& w, const Request& r);
// Whether a CPU profile is being taken now.
bool CPUProfiling();
}  // namespace pprof

}  // namespace tarnvale::server
