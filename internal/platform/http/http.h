// Outbound HTTP on libcurl.
//
// A Client holds per-client limits and TLS settings and serves any number of
// requests at once, from any thread; every request opens a connection of its
// own (keep-alive off) and is bounded by its context.
//
//   http::ClientOptions o;
//   o.connectTimeout = o.tlsHandshakeTimeout = o.responseHeaderTimeout = 30s;
//   auto cli = http::NewClient(o).value();
//   auto req = http::NewRequest("POST", url, body);      // fails: status 2
//   req->headers = {{"Content-Type", "application/json"}};
//   auto resp = cli->Do(ctx, *req);                      // fails: 1 or 28
//   resp->status, resp->StatusLine() ("404 Not Found"), resp->body
//
// Only the headers the caller gives are sent (besides Host, Content-Length
// and Authorization for basic authentication): libcurl's own "Accept" and
// "Expect: 100-continue" are removed. Only http and https are spoken and
// redirects are not followed unless maxRedirects says so (http and https only).
// Proxies come from the environment (http_proxy, https_proxy, no_proxy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What went wrong with a request; Class gives the delivery status for it.
enum class Kind {
    Build,    // the request cannot be built (malformed method or URL): 2
    Send,     // it cannot be sent or no answer came (refused, TLS, reset...): 1
    Timeout,  // a limit of the client or the context's deadline passed: 28
    Canceled  // the context was cancelled: 28
};

// The failure of a request. It carries the method and the URL, and its text
// names them, the URL as LogURL shows it, and the cause:
// `POST "https://host/x?[redacted]": connect timeout`. The context's own
// failure (ContextCanceledErr, DeadlineExceededErr) is reachable through
// Unwrap for the context's endings.
class Failure : public platform::Failure {
  public:
    Failure(Kind kind, std::string method, std::string url, std::string cause, Err inner = {})
        : kind_(kind),
          method_(method.empty() ? "GET" : std::move(method)),
          url_(std::move(url)),
          cause_(std::move(cause)),
          inner_(std::move(inner)) {}
    Kind kind() const { return kind_; }
    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::string& cause() const { return cause_; }
    std::string Text() const override;
    Err Unwrap() const override { return inner_; }

  private:
    Kind kind_;
    std::string method_, url_, cause_;
    Err inner_;
};

// The URL as log entries and failure texts show it: its user information
// and its query as "[redacted]" (both may hold credentials or tokens).
std::string LogURL(std::string_view url);

// The delivery status of a failed request: 2 (cannot be built), 1 (cannot be
// sent, no answer) or 28 (a time-out or an ended context); 1 for any error
// that is no request failure, 0 for no error.
int StatusClass(const Err& err);
// Whether err (or what it wraps) is a request failure of that kind.
bool IsKind(const Err& err, Kind kind);

// A client certificate with its key (PEM), loaded once.
class Certificate;
Result<std::shared_ptr<const Certificate>> LoadCertificate(const std::string& certFile,
                                                           const std::string& keyFile);

// A pool of trusted authorities. A file without certificates gives an empty
// pool (which trusts no server); a file that cannot be read fails.
class CertPool;
Result<std::shared_ptr<const CertPool>> LoadCertPool(const std::string& caFile);
// The system's trusted roots (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR), loaded once per process.
std::shared_ptr<const CertPool> SystemCertPool();

struct ClientOptions {
    using Duration = std::chrono::nanoseconds;
    // Every limit: zero means none.
    Duration timeout{0};                // the whole request, the answer's body included
    Duration connectTimeout{0};         // the TCP connection (name lookup included)
    Duration tlsHandshakeTimeout{0};    // from the TCP connection to the end of the TLS handshake
    Duration responseHeaderTimeout{0};  // from the request's last byte to the answer's headers
    Duration expectContinueTimeout{0};  // wait for "100 Continue" when the caller sends "Expect"
    Duration idleConnTimeout{0};  // idle connections in the pool (none while keep-alive is off)
    Duration keepAlive{0};        // TCP keep-alive probes: idle time and interval
    bool http2 = true;            // HTTP/2 over TLS when the server offers it
    int maxRedirects = 0;         // redirects followed (http and https only)
    // Servers are verified against this pool alone; none: SystemCertPool().
    std::shared_ptr<const CertPool> roots;
    // Presented when the server asks for a client certificate.
    std::shared_ptr<const Certificate> certificate;
};

struct Request {
    std::string method = "GET";  // an empty method is sent as GET
    std::string url;
    Headers headers;
    std::string body;  // sent with Content-Length when not empty, or for POST, PUT, PATCH
    // Basic authentication (sent in the Authorization header) when set.
    std::optional<std::pair<std::string, std::string>> basicAuth;
    // Called with the status once the headers are in; false leaves the body
    // unread (the connection is closed). None: every body is read.
    std::function<bool(int status)> readBody;
};

// The most of an answer's body that is read; what follows is not read and
// the connection is closed, so that no answer can take the memory of the
// service.
inline constexpr size_t kMaxBodySize = 64 << 10;

// A request after the checks that libcurl leaves to the transfer: the method
// must be an HTTP token and the URL must parse (an empty URL is accepted; it
// fails when sent). The failure is of Kind::Build.
Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

struct Response {
    int status = 0;
    std::string reason;  // the status line's reason; the standard one for HTTP/2
    std::string proto;   // "HTTP/1.1", "HTTP/2"
    Headers headers;     // of the final answer, in order
    std::string body;       // at most kMaxBodySize bytes
    bool bodyRead = false;  // false when readBody declined it
    bool bodyCut = false;   // the body was longer than kMaxBodySize
    // A failure while the body was read, after the headers had come (the
    // body then holds what came); a failure before the headers is the error
    // of Do instead.
    Err bodyErr;

    // "404 Not Found" (the code alone when the reason is empty).
    std::string StatusLine() const;
    // The first header of that name (any letter case), or "".
    std::string Header(std::string_view name) const;
};

class Client {
  public:
    // Sends the request under ctx and waits for the answer within the
    // client's limits and the context; safe from many threads at once.
    Result<Response> Do(const Context& ctx, const Request& req) const;
    const ClientOptions& Options() const { return opts_; }

  private:
    friend Result<std::shared_ptr<Client>> NewClient(ClientOptions opts);
    explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
    ClientOptions opts_;
};

Result<std::shared_ptr<Client>> NewClient(ClientOptions opts);

// The client behind a user's interface I with its one operation Do, so
// that the user can hand a test a stand-in.
template <class I>
class ClientOf final : public I {
  public:
    explicit ClientOf(std::shared_ptr<Client> c) : c_(std::move(c)) {}
    Result<Response> Do(const Context& ctx, const Request& req) override {
        return c_->Do(ctx, req);
    }

  private:
    std::shared_ptr<Client> c_;
};

// Form fields: name to values in the order they were added.
using FormFields = std::map<std::string, std::vector<std::string>>;

// The URL-encoded form text: name=value pairs sorted by name (values of one
// name in their order), joined by "&"; letters, digits and "-_.~" stand as
// they are, a blank is "+", every other byte "%XX".
std::string EncodeForm(const FormFields& fields);

// The standard reason phrase of an HTTP status ("" when unknown).
std::string_view ReasonPhrase(int status);

// The files of a client certificate setting: the certificate and key named
// below dir (a name beginning with "/" still lies below it), by default the
// machine's host name ("tarnvale" when it cannot be read) with ".crt" and
// ".key"; the CA file as configured, by default the host name with
// ".ca.crt" below dir. Every path is cleaned ("//", "." and ".." folded).
struct ClientCertFiles {
    std::string cert, key, ca;
};
ClientCertFiles ClientCertFilesFor(std::string_view dir, std::string_view localCert,
                                   std::string_view localKey, std::string_view caCert);

}  // namespace tarnvale::platform::http
