#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stop_token>

#include "internal/platform/http/http.h"
#include "internal/platform/http/tls.h"
#include "internal/platform/text.h"

namespace tarnvale::platform::http {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string_view::npos)
            return false;
    }
    return true;
}

// The URL's scheme in lower case, or "" when it names none.
std::string schemeOf(std::string_view url) {
    size_t c = url.find(':');
    if (c == std::string_view::npos || c == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    std::string s;
    for (char ch : url.substr(0, c)) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (!std::isalnum(u) && ch != '+' && ch != '-' && ch != '.') return {};
        s += static_cast<char>(std::tolower(u));
    }
    return s;
}

std::string methodOf(const Request& req) {
    return req.method.empty() ? "GET" : req.method;
}

Err failure(Kind kind, const Request& req, std::string cause, Err inner = {}) {
    return Err(
        std::make_shared<Failure>(kind, req.method, req.url, std::move(cause), std::move(inner)));
}

Err checkRequest(const Request& req) {
    if (!req.method.empty() && !isToken(req.method))
        return failure(Kind::Build, req, "invalid method " + req.method);
    for (unsigned char c : req.url) {
        if (c < 0x20 || c == 0x7f)
            return failure(Kind::Build, req, "invalid control character in URL");
    }
    if (schemeOf(req.url).empty()) return {};  // fails when sent: no scheme to speak
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
        return failure(Kind::Build, req, std::string("malformed URL: ") + curl_url_strerror(rc));
    return {};
}

struct Transfer {
    const Request* req = nullptr;
    Response resp;
    int status = 0;            // of the answer being read (interim ones included)
    bool headersDone = false;  // the final answer's headers are in
    bool declined = false;     // readBody said no
    bool cut = false;          // the body went past kMaxBodySize
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->headersDone) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        Response& r = t->resp;
        r.headers.clear();
        size_t sp = line.find(' ');
        r.proto = std::string(line.substr(0, sp));
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) {
            code = code * 10 + (rest[i] - '0');
            i++;
        }
        t->status = code;
        r.status = code;
        std::string_view reason = i < rest.size() ? rest.substr(i + 1) : std::string_view();
        while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
        r.reason = std::string(reason);
        if (r.reason.empty() && !r.proto.starts_with("HTTP/1"))
            r.reason = std::string(ReasonPhrase(code));
        return len;
    }
    if (line.empty()) {
        if (t->status < 200) return len;  // an interim answer ended
        t->headersDone = true;
        if (t->req->readBody && !t->req->readBody(t->status)) {
            t->declined = true;
            return 0;  // ends the transfer before the body
        }
        return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t->resp.headers.empty()) {
        t->resp.headers.back().second += " ";
        t->resp.headers.back().second += std::string(line.substr(line.find_first_not_of(" \t")));
        return len;
    }
    size_t c = line.find(':');
    if (c == std::string_view::npos) return len;
    std::string_view v = line.substr(c + 1);
    size_t f = v.find_first_not_of(" \t");
    v = f == std::string_view::npos ? std::string_view() : v.substr(f);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, c)), std::string(v));
    return len;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    size_t room = kMaxBodySize - t->resp.body.size();
    if (len <= room) {
        t->resp.body.append(data, len);
        return len;
    }
    // The rest is never read: the transfer ends here and its connection
    // is closed.
    t->resp.body.append(data, room);
    t->cut = true;
    return 0;
}

// The sockets of one transfer, so that the end of the TCP handshake can be
// seen: libcurl's connect time is only set once TLS is done as well.
struct Sockets {
    std::vector<curl_socket_t> fds;
    bool connected = false;

    bool Connected() {
        for (curl_socket_t fd : fds) {
            sockaddr_storage ss;
            socklen_t len = sizeof ss;
            if (!connected && getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
                connected = true;
        }
        return connected;
    }
};

curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(ud)->fds.push_back(fd);
    return fd;
}

int onCloseSocket(void* ud, curl_socket_t fd) {
    auto& fds = static_cast<Sockets*>(ud)->fds;
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    return close(fd);
}

struct TLSSetup {
    const CertPool* roots;
    const Certificate* cert;
};

CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
    auto* s = static_cast<TLSSetup*>(ud);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (!s->roots->Install(ctx)) return CURLE_SSL_CERTPROBLEM;
    if (s->cert && !s->cert->Install(ctx)) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

long seconds(ClientOptions::Duration d) {
    return std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// A transfer's easy handle and the multi handle that drives it, kept from
// one request to the next: new ones cost, for every request, a socket pair
// (the multi handle's wakeup), an easy handle more (its connection cache's),
// hash tables and buffers. A pair goes back only after a transfer that
// ended, reset to libcurl's defaults; it holds no connection then
// (keep-alive is off), and each request caches no name and keeps no TLS
// session in it, so that every request goes out as one on new handles would.
struct Handles {
    CURL* h = nullptr;
    CURLM* m = nullptr;
    uint64_t generation = 0;  // of forks: a forked child makes its own
};

class HandlePool {
  public:
    static HandlePool& Get() {
        // Never destroyed: requests may still run at exit.
        static HandlePool* p = [] {
            auto* pool = new HandlePool();
            pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                           [] {
                               HandlePool& c = Get();
                               c.generation_++;
                               c.mu_.unlock();
                           });
            return pool;
        }();
        return *p;
    }

    // Handles from the pool, or new ones (h or m null when libcurl cannot
    // make them).
    Handles Take() {
        for (;;) {
            Handles x;
            {
                std::lock_guard lk(mu_);
                if (idle_.empty()) {
                    x.generation = generation_;
                    break;
                }
                x = idle_.back();
                idle_.pop_back();
                if (x.generation == generation_) return x;
            }
            // Made before a fork: the parent's wakeup sockets are in them.
            cleanup(x);
        }
        Handles x{curl_easy_init(), curl_multi_init(), 0};
        std::lock_guard lk(mu_);
        x.generation = generation_;
        return x;
    }

    // Back to the pool after a transfer that ended, with the easy handle out
    // of the multi handle; cleaned up when the pool is full.
    void Give(Handles x) {
        curl_easy_reset(x.h);
        {
            std::lock_guard lk(mu_);
            if (idle_.size() < kMaxIdle && x.generation == generation_) {
                idle_.push_back(x);
                return;
            }
        }
        cleanup(x);
    }

    static void cleanup(Handles x) {
        if (x.m) curl_multi_cleanup(x.m);
        if (x.h) {
            // A reset handle has signals on again, and its cleanup would
            // swap the process's SIGPIPE handler twice, under a lock that
            // every thread of the process shares: in a burst, one such
            // pair per request beyond the pool.
            curl_easy_setopt(x.h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_cleanup(x.h);
        }
    }

  private:
    // As many as requests at once usually come to; a burst beyond makes new
    // ones. Each idle pair holds two descriptors and its buffers.
    static constexpr size_t kMaxIdle = 64;

    HandlePool() { idle_.reserve(kMaxIdle); }

    std::mutex mu_;
    std::vector<Handles> idle_;
    uint64_t generation_ = 0;
};

// The handles of one request; they go back to the pool when the transfer
// ended, and are cleaned up when it was stopped half-way.
struct Easy {
    Handles x = HandlePool::Get().Take();
    CURL* h = x.h;
    CURLM* m = x.m;
    curl_slist* headers = nullptr;
    bool added = false;
    bool ended = false;
    ~Easy() {
        if (added) curl_multi_remove_handle(m, h);
        if (ended && h && m) {
            HandlePool::Get().Give(x);
        } else {
            HandlePool::cleanup(x);
        }
        curl_slist_free_all(headers);
    }
};

bool hasHeader(const Headers& hs, std::string_view name) {
    return std::any_of(hs.begin(), hs.end(),
                       [&](auto& kv) { return platform::EqualFoldASCII(kv.first, name); });
}

}  // namespace

std::string Failure::Text() const {
    return method_ + " \"" + LogURL(url_) + "\": " + cause_;
}

int StatusClass(const Err& err) {
    if (!err) return 0;
    const Failure* f = err.Find<Failure>();
    if (!f) return 1;
    switch (f->kind()) {
        case Kind::Build:
            return 2;
        case Kind::Send:
            return 1;
        case Kind::Timeout:
        case Kind::Canceled:
            return 28;
    }
    return 1;
}

bool IsKind(const Err& err, Kind kind) {
    const Failure* f = err.Find<Failure>();
    return f && f->kind() == kind;
}

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    if (Err e = checkRequest(r)) return Fail(e);
    return r;
}

std::string Response::StatusLine() const {
    std::string s = std::to_string(status);
    if (!reason.empty()) s += " " + reason;
    return s;
}

std::string Response::Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
        if (platform::EqualFoldASCII(k, name)) return v;
    }
    return {};
}

Result<std::shared_ptr<Client>> NewClient(ClientOptions opts) {
    globalInit();
    if (!opts.roots) opts.roots = SystemCertPool();
    return std::shared_ptr<Client>(new Client(std::move(opts)));
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
    if (Err e = checkRequest(req)) return Fail(e);
    std::string scheme = schemeOf(req.url);
    if (scheme != "http" && scheme != "https")
        return Fail(failure(Kind::Send, req, "unsupported protocol scheme \"" + scheme + "\""));
    if (Err e = ctx.Err()) {
        return Fail(
            failure(e.Is(ContextCanceledErr()) ? Kind::Canceled : Kind::Timeout, req, e.Text(), e));
    }

    Sockets socks;  // outlives the handle, which closes its sockets through it
    Easy x;
    if (!x.h || !x.m) return Fail(failure(Kind::Send, req, "unable to set up a transfer"));
    CURL* h = x.h;
    Transfer t;
    t.req = &req;
    char errbuf[CURL_ERROR_SIZE] = {0};
    TLSSetup tls{opts_.roots.get(), opts_.certificate.get()};
    const std::string method = methodOf(req);

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (opts_.maxRedirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
    }
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The handles serve later requests, of other clients too: as on handles
    // of its own, each request looks its names up afresh, resumes no TLS
    // session and verifies against its own client's store (libcurl would
    // otherwise keep a connection's store in the multi handle for the next).
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     opts_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The store of the ssl-context hook is the only source of trust: neither
    // libcurl's bundle nor its certificate directory is loaded.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
    curl_easy_setopt(
        h, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(duration_cast<milliseconds>(opts_.expectContinueTimeout).count()));
    if (opts_.keepAlive > ClientOptions::Duration::zero()) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(opts_.keepAlive));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds(opts_.keepAlive));
    }
    if (opts_.idleConnTimeout > ClientOptions::Duration::zero())
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, seconds(opts_.idleConnTimeout));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &socks);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &socks);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    const bool withBody =
        !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (req.basicAuth) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, req.basicAuth->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
    }
    for (auto& [k, v] : req.headers) {
        // "Name;" is libcurl's form of a header with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        x.headers = curl_slist_append(x.headers, line.c_str());
    }
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
        if (!hasHeader(req.headers, own))
            x.headers = curl_slist_append(x.headers, (std::string(own) + ":").c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers);

    if (curl_multi_add_handle(x.m, h) != CURLM_OK)
        return Fail(failure(Kind::Send, req, "unable to start the transfer"));
    x.added = true;
    CURLM* m = x.m;
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });

    using Dur = ClientOptions::Duration;
    const auto start = Clock::now();
    const bool https = scheme == "https";
    std::optional<TimePoint> sentAt;       // the request's last byte went out
    std::optional<TimePoint> connectedAt;  // the TCP handshake ended
    const auto ctxDeadline = ctx.Deadline();

    // The end of the transfer: done (with libcurl's result) or stopped by a
    // limit or the context (with that failure).
    CURLcode result = CURLE_OK;
    Err stopped;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            stopped = failure(Kind::Send, req, "transfer failed");
            break;
        }
        int left = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) {
            x.ended = true;
            break;
        }

        const auto now = Clock::now();
        if (Err e = ctx.Err()) {
            stopped = failure(e.Is(ContextCanceledErr()) ? Kind::Canceled : Kind::Timeout, req,
                              e.Text(), e);
            break;
        }
        curl_off_t tPre = 0, uploaded = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &tPre);
        if (!connectedAt && (tPre > 0 || socks.Connected())) connectedAt = now;
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (!sentAt && tPre > 0 && static_cast<size_t>(uploaded) >= req.body.size()) sentAt = now;

        // The nearest moment at which a limit would pass.
        std::optional<TimePoint> next;
        auto limit = [&](TimePoint at) {
            if (!next || at < *next) next = at;
            return now >= at;
        };
        const Dur zero = Dur::zero();
        if (opts_.timeout > zero && limit(start + opts_.timeout)) {
            stopped = failure(Kind::Timeout, req, "client timeout exceeded");
            break;
        }
        if (opts_.connectTimeout > zero && !connectedAt && limit(start + opts_.connectTimeout)) {
            stopped = failure(Kind::Timeout, req, "connect timeout");
            break;
        }
        if (https && opts_.tlsHandshakeTimeout > zero && connectedAt && tPre == 0 &&
            limit(*connectedAt + opts_.tlsHandshakeTimeout)) {
            stopped = failure(Kind::Timeout, req, "TLS handshake timeout");
            break;
        }
        if (opts_.responseHeaderTimeout > zero && sentAt && !t.headersDone &&
            limit(*sentAt + opts_.responseHeaderTimeout)) {
            stopped = failure(Kind::Timeout, req, "timeout awaiting response headers");
            break;
        }
        if (ctxDeadline) limit(*ctxDeadline);
        // Phases are looked at again at least every 50 ms: libcurl does not
        // wake the wait when it moves from one phase to the next.
        auto wait = milliseconds(50);
        if (next)
            wait = std::clamp(duration_cast<milliseconds>(*next - now) + milliseconds(1),
                              milliseconds(1), wait);
        curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    Response& resp = t.resp;
    if (!stopped && result == CURLE_OK) {
        resp.bodyRead = true;
        return std::move(resp);
    }
    if (!stopped && t.declined && result == CURLE_WRITE_ERROR) return std::move(resp);
    if (!stopped && t.cut && result == CURLE_WRITE_ERROR) {
        resp.bodyRead = true;
        resp.bodyCut = true;
        return std::move(resp);
    }
    if (!stopped) {
        std::string cause =
            errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        Kind kind = Kind::Send;
        if (result == CURLE_OPERATION_TIMEDOUT) kind = Kind::Timeout;
        if (result == CURLE_URL_MALFORMAT) kind = Kind::Build;
        stopped = failure(kind, req, cause);
    }
    // A redirect that cannot be followed fails the request, although the
    // headers of the redirect were in.
    bool redirectFailed =
        result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_TOO_MANY_REDIRECTS;
    if (t.headersDone && !redirectFailed) {
        resp.bodyErr = stopped;
        return std::move(resp);
    }
    return Fail(stopped);
}

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
    }
    return {};
}

}  // namespace tarnvale::platform::http
