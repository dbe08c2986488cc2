// The server on Beast. Listeners accept on Asio, no more connections at once
// than the server's bound; each connection then runs on a thread of its own
// over its socket: waits for input and output go through poll with the
// header-read or idle limit, Beast's parser reads the request and the answer
// is written whole. Another thread stops a connection by shutting its socket
// down, which ends any wait on it at once.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
// Beast's parser trips GCC 12's uninitialised-use analysis in optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "internal/platform/httpserver/httpserver.h"
#include "internal/platform/text.h"

namespace tarnvale::platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace detail {

struct ListenerImpl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    bool serving = false;  // under the server's lock
    bool closed = false;   // under the server's lock

    void postClose() {
        asio::post(ioc, [this] {
            error_code ec;
            acceptor.close(ec);
        });
    }
};

struct Session {
    enum class State { Idle, Active };

    int fd = -1;  // closed by the session after it left the server
    std::string remote;
    std::thread thread;  // under the server's lock
    bool abandoned = false;  // under the server's lock: left running by Close
    std::atomic<State> state{State::Idle};

    // Ends every wait on the socket; the session then closes it.
    void postClose() { ::shutdown(fd, SHUT_RDWR); }
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(const Options& opts);

    Err serve(const std::shared_ptr<Listener>& l);
    Err shutdown(const Context& ctx);
    Err close();

    void serveSession(const std::shared_ptr<Session>& s);
    void sessionEnded(Session* s);
    bool markActive(Session* s);
    bool markIdle(Session* s);
    void reapLocked(std::vector<std::thread>& out);
    void closeListenersLocked();
    // Sessions whose threads Close has not left running.
    bool drainedLocked() const { return conns_.size() == abandoned_; }

    struct Settings {
        Duration idle;
        Duration header;
        int64_t maxBody;
    };
    Settings settings() const;
    // The handler a session holds, refreshed when SetHandler has replaced
    // it since (a counter read per request, not a shared pointer).
    void refreshHandler(std::shared_ptr<const Handler>& h, uint64_t& gen) const;

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    // Read by every request without the lock.
    std::atomic<int64_t> idleNs_;
    std::atomic<int64_t> headerNs_;
    const int64_t maxBody_;
    const size_t maxConns_;
    const Duration abandonAfter_;
    mutable std::mutex handlerMu_;
    std::shared_ptr<const Handler> handler_;  // guarded by handlerMu_
    std::atomic<uint64_t> handlerGen_{0};     // raised under handlerMu_
    std::atomic<bool> shutting_{false};       // set under the lock
    bool closed_ = false;
    Context base_;
    CancelFunc cancelBase_;
    std::set<ListenerImpl*> listeners_;
    std::map<Session*, std::shared_ptr<Session>> conns_;
    size_t abandoned_ = 0;  // of conns_
    std::vector<std::thread> finished_;
    std::vector<std::thread> starts_;
};

}  // namespace detail

namespace {

using detail::Session;

std::string_view view(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

enum class Got { Data, Closed, Timeout };

// Reads what the socket has into buf, waiting until the deadline at most.
Got readMore(int fd, std::string& buf, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Got::Timeout;
            wait = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return Got::Closed;
        if (r <= 0) continue;
        char tmp[16384];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf.append(tmp, size_t(n));
            return Got::Data;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Got::Closed;
    }
}

// After a send that the socket did not take: whether it can take more
// within the wait (a peer that reads nothing for that long is given up).
bool waitWritable(int fd, Duration wait) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int ms = -1;
    if (wait.count() > 0) {
        ms = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(wait).count(), INT_MAX));
    }
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    }
}

bool sendAll(int fd, std::string_view data, Duration wait) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (!waitWritable(fd, wait)) return false;
            continue;
        }
        if (n == 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// Sends the head and then the body, in one call while the socket takes
// both; each wait for the socket to take more lasts at most wait.
bool sendAll(int fd, std::string_view head, std::string_view body, Duration wait) {
    while (!head.empty()) {
        iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = body.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (!waitWritable(fd, wait)) return false;
            continue;
        }
        if (n == 0) return false;
        size_t sent = size_t(n);
        size_t fromHead = std::min(sent, head.size());
        head.remove_prefix(fromHead);
        body.remove_prefix(sent - fromHead);
    }
    return sendAll(fd, body, wait);
}

// Feeds the parser what buf holds until done() or the input runs out;
// consumed bytes leave buf.
template <class Done>
void feed(http::basic_parser<true>& p, std::string& buf, error_code& ec, Done done) {
    while (!buf.empty() && !done()) {
        size_t used = p.put(asio::buffer(buf), ec);
        buf.erase(0, used);
        if (ec == http::error::need_more) {
            ec = {};
            return;
        }
        if (ec || used == 0) return;
    }
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether a byte of the word is CR or LF.
bool hasLineBreak(uint64_t x) {
    uint64_t cr = x ^ (kOnes * '\r');
    uint64_t lf = x ^ (kOnes * '\n');
    return ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs) != 0;
}

// Copies the text to p without its CR and LF bytes.
char* putCleanBytes(char* p, std::string_view t) {
    for (char c : t) {
        if (c != '\r' && c != '\n') *p++ = c;
    }
    return p;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether a byte of the sixteen is CR or LF (one vector compare on most
// machines).
bool hasLineBreak16(const char* s) {
    Bytes16 x;
    std::memcpy(&x, s, 16);
    auto m = (x == '\r') | (x == '\n');
    uint64_t lo, hi;
    std::memcpy(&lo, &m, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&m) + 8, 8);
    return (lo | hi) != 0;
}

// The same, sixteen, eight or four bytes at a time, the last ones
// overlapping those before: a line break in a value (an echoed request
// header, say) must not start a header or an answer of its own, and most
// texts have none.
char* putClean(char* p, std::string_view t) {
    const char* s = t.data();
    size_t n = t.size();
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) {
            if (hasLineBreak16(s + i)) return putCleanBytes(p, t);
            std::memcpy(p + i, s + i, 16);
        }
        if (hasLineBreak16(s + n - 16)) return putCleanBytes(p, t);
        std::memcpy(p + n - 16, s + n - 16, 16);
        return p + n;
    }
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        if (hasLineBreak(a) || hasLineBreak(b)) return putCleanBytes(p, t);
        std::memcpy(p, &a, 8);
        std::memcpy(p + n - 8, &b, 8);
        return p + n;
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        if (hasLineBreak(uint64_t(a) | uint64_t(b) << 32)) return putCleanBytes(p, t);
        std::memcpy(p, &a, 4);
        std::memcpy(p + n - 4, &b, 4);
        return p + n;
    }
    return putCleanBytes(p, t);
}

char* put(char* p, std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
}

// Three digits; the status is 200-999 here.
char* putStatus(char* p, int status) {
    p[0] = char('0' + status / 100);
    p[1] = char('0' + status / 10 % 10);
    p[2] = char('0' + status % 10);
    return p + 3;
}

// The answer's head in out (its room kept from the last answer): the
// status line, the handler's fields, the body's length when the status has
// one, the connection's fate.
void writeHead(std::string& out, int status, const Header& h, size_t bodyBytes, bool withBody,
               bool keep, bool http10) {
    std::string_view reason = view(http::obsolete_reason(http::int_to_status(unsigned(status))));
    bool unknown = reason == "<unknown-status>";
    size_t room = 128 + reason.size();
    for (const auto& f : h.All()) room += f.Name.size() + f.Value.size() + 4;
    out.resize_and_overwrite(room, [&](char* begin, size_t) {
        char* p = put(begin, "HTTP/1.1 ");
        p = putStatus(p, status);
        *p++ = ' ';
        if (unknown) {
            p = putStatus(put(p, "status code "), status);
        } else {
            p = put(p, reason);
        }
        p = put(p, "\r\n");
        for (const auto& f : h.All()) {
            p = put(putClean(p, f.Name), ": ");
            p = put(putClean(p, f.Value), "\r\n");
        }
        if (withBody) {
            p = put(p, "Content-Length: ");
            p = std::to_chars(p, p + 20, bodyBytes).ptr;
            p = put(p, "\r\n");
        }
        if (!keep) {
            p = put(p, "Connection: close\r\n");
        } else if (http10) {
            p = put(p, "Connection: keep-alive\r\n");
        }
        p = put(p, "\r\n");
        return size_t(p - begin);
    });
}

// A text kept for a connection's life gives back its room when one request
// made it large.
void trimKept(std::string& s) {
    constexpr size_t kKeepBytes = 64 << 10;
    if (s.capacity() > kKeepBytes) std::string().swap(s);
    s.clear();
}

std::string endpointText(const tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

bool temporaryAcceptFailure(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE;
}

class Writer final : public ResponseWriter {
  public:
    // send sends the answer (once) and tells whether it went.
    Writer(const Context& ctx, std::function<bool()> send) : ctx_(ctx), send_(std::move(send)) {}
    Header& Headers() override { return header; }
    void WriteHeader(int s) override {
        if (status == 0) status = s;
    }
    Err Write(std::string_view data) override {
        if (ctx_.Done()) return Err::Text("http: connection closed");
        if (sent_) return {};  // the answer is gone: nothing more is sent
        if (status == 0) status = 200;
        ownBody();
        body_.append(data);
        return {};
    }
    Err WriteShared(SharedText data) override {
        if (ctx_.Done()) return Err::Text("http: connection closed");
        if (sent_) return {};
        if (status == 0) status = 200;
        if (data.Text.empty()) return {};
        if (body_.empty() && !shared_.Owner && data.Owner) {
            // The whole body so far: sent from where it is.
            shared_ = std::move(data);
            return {};
        }
        ownBody();
        body_.append(data.Text);
        return {};
    }
    // The body to send.
    std::string_view Body() const { return shared_.Owner ? shared_.Text : body_; }
    Err Finish() override {
        if (!Send()) return Err::Text("http: connection closed");
        return {};
    }

    // Sends the answer unless that was done; whether it went. A shared
    // body is let go once it has gone.
    bool Send() {
        if (!sent_) {
            sent_ = true;
            went_ = send_();
            shared_ = {};
        }
        return went_;
    }

    // Ready for the connection's next request: nothing of the last answer
    // is left but room.
    void Reset() {
        header.Clear();
        status = 0;
        trimKept(body_);
        shared_ = {};
        sent_ = went_ = false;
    }

    Header header;
    int status = 0;

  private:
    // A shared body that more is written to becomes the writer's own.
    void ownBody() {
        if (!shared_.Owner) return;
        body_.assign(shared_.Text);
        shared_ = {};
    }

    std::string body_;
    SharedText shared_;  // the body when Owner is set
    const Context& ctx_;
    const std::function<bool()> send_;
    bool sent_ = false;
    bool went_ = false;
};

bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// The parts of a request target into the line: origin form ("/p?q"),
// absolute form ("http://h/p?q") or "*"; false for a malformed escape.
bool parseTarget(Request::Line& line) {
    std::string_view rest = line.Target;
    if (size_t scheme = rest.find("://");
        !rest.empty() && scheme != std::string_view::npos && rest.front() != '/') {
        rest.remove_prefix(scheme + 3);
        size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::string_view path = rest;
    line.RawQuery.clear();
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        line.RawQuery.assign(rest.substr(q + 1));
    }
    size_t bad = 0;
    return detail::DecodePathInto(path, line.Path, bad);
}

}  // namespace

namespace detail {

// Bytes in pages of their own that grow in place (the system moves the
// pages, not the bytes) and go back to the system at once when let go.
class Pages {
  public:
    Pages() = default;
    Pages(Pages&& o) noexcept { *this = std::move(o); }
    Pages(const Pages&) = delete;
    Pages& operator=(Pages&& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        std::swap(room_, o.room_);
        return *this;
    }
    ~Pages() {
        if (p_) ::munmap(p_, room_);
    }

    size_t Size() const { return size_; }
    const char* Data() const { return p_; }
    // Room is taken a mebibyte at a time; false when the system has none.
    bool Append(std::string_view data) {
        if (data.empty()) return true;
        size_t need = size_ + data.size();
        if (need > room_) {
            constexpr size_t kStep = size_t(1) << 20;
            size_t room = (need + kStep - 1) / kStep * kStep;
            void* p = p_ ? ::mremap(p_, room_, room, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return false;
            p_ = static_cast<char*>(p);
            room_ = room;
        }
        std::memcpy(p_ + size_, data.data(), data.size());
        size_ = need;
        return true;
    }

  private:
    char* p_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
};

// Parses a request into the connection's kept request parts: the line's
// method, target and host, the header map and the body, each written into
// the room the last request left. The first Host, Expect and Connection
// fields are noted on the way, as the message's own lookups would find
// them. The header's fields are put in name order once it is read whole.
class RequestParser final : public http::basic_parser<true> {
  public:
    RequestParser(Request::Line& line, Header& header, std::string& body)
        : line_(line), header_(header), body_(body) {
        line_.Host.clear();
        trimKept(body_);
    }

    // The header's fields are parsed by the deadline or not at all (a
    // header of a great many fields is parsed in one call).
    void HeaderBy(std::optional<Clock::time_point> deadline) { headerBy_ = deadline; }
    bool TimedOut() const { return timedOut_; }

    http::verb method() const { return method_; }
    int version() const { return version_; }
    bool expectsContinue() const { return expectContinue_; }
    // The answer may keep the connection: HTTP/1.1 unless the first
    // Connection field says "close", HTTP/1.0 only when it says
    // "keep-alive".
    bool keepAlive() const {
        if (version_ < 11) return connKeepAlive_;
        return !connClose_;
    }

  private:
    void on_request_impl(http::verb method, beast::string_view methodText,
                         beast::string_view target, int version, error_code&) override {
        method_ = method;
        version_ = version;
        line_.Method.assign(methodText.data(), methodText.size());
        line_.Target.assign(target.data(), target.size());
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       error_code& ec) override {
        if (headerBy_ && ++fields_ % 1024 == 0 && Clock::now() >= *headerBy_) {
            timedOut_ = true;
            ec = http::error::header_limit;
            return;
        }
        header_.addParsed(view(nameText), view(value));
        bool first = (seen_ & bit(name)) == 0;
        seen_ |= bit(name);
        if (!first) return;
        if (name == http::field::host) {
            line_.Host.assign(value.data(), value.size());
        } else if (name == http::field::expect) {
            expectContinue_ = EqualFoldASCII(view(value), "100-continue");
        } else if (name == http::field::connection) {
            http::token_list tokens(value);
            connClose_ = tokens.exists("close");
            connKeepAlive_ = tokens.exists("keep-alive");
        }
    }
    void on_header_impl(error_code&) override { header_.sortParsed(); }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        declared_ = length ? static_cast<size_t>(*length) : 0;
    }
    size_t on_body_impl(beast::string_view data, error_code& ec) override {
        if (!append(view(data))) ec = http::error::body_limit;
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        if (!append(view(data))) ec = http::error::body_limit;
        return data.size();
    }
    // The body's room grows with what arrives, never past the declared
    // length: a request that declares a large body and sends little of it
    // costs only what it sent. A small body grows in the string itself; a
    // large one in pages of its own that grow in place and are handed on as
    // they are (the room a string leaves behind each time it grows would
    // stay with the allocator, and a copy into one would hold it twice).
    // False when there is no memory for it.
    bool append(std::string_view data) {
        if (large_.Size() > 0) return large_.Append(data);
        size_t need = body_.size() + data.size();
        if (need > kSmallBody) {
            if (!large_.Append(body_) || !large_.Append(data)) return false;
            body_.clear();
            return true;
        }
        if (need > body_.capacity()) {
            size_t room = std::max({need, 2 * body_.capacity(), size_t(16) << 10});
            if (declared_ >= need) room = std::min(room, declared_);
            std::string grown;
            grown.reserve(room);  // from an empty string: exactly this room
            grown.append(body_);
            body_.swap(grown);
        }
        body_.append(data.data(), data.size());
        return true;
    }
    void on_finish_impl(error_code&) override {}

  public:
    // A large body read whole, in the pages it was read into; nothing when
    // the body is in the string.
    std::optional<SharedText> TakeLarge() {
        if (large_.Size() == 0) return std::nullopt;
        auto pages = std::make_shared<const Pages>(std::move(large_));
        return SharedText{pages, std::string_view(pages->Data(), pages->Size())};
    }

  private:

    static unsigned bit(http::field f) {
        switch (f) {
            case http::field::host:
                return 1;
            case http::field::expect:
                return 2;
            case http::field::connection:
                return 4;
            default:
                return 0;
        }
    }

    Request::Line& line_;
    Header& header_;
    std::string& body_;
    http::verb method_ = http::verb::unknown;
    int version_ = 11;
    unsigned seen_ = 0;
    bool expectContinue_ = false;
    bool connClose_ = false;
    bool connKeepAlive_ = false;
    std::optional<Clock::time_point> headerBy_;
    size_t fields_ = 0;
    size_t declared_ = 0;  // the body's declared length, 0 when none
    static constexpr size_t kSmallBody = size_t(1) << 20;
    Pages large_;
    bool timedOut_ = false;
};

}  // namespace detail

namespace {

// A text of the kept request parts gives back its room when one request
// made it large.
void trimLine(Request::Line& line) {
    constexpr size_t kKeepBytes = 4 << 10;
    for (std::string* t : {&line.Method, &line.Target, &line.Path, &line.RawQuery, &line.Host,
                           &line.RemoteAddr}) {
        if (t->capacity() > kKeepBytes) std::string().swap(*t);
    }
}

}  // namespace


Listener::~Listener() = default;

namespace detail {

Core::Core(const Options& opts)
    : idleNs_(opts.IdleTimeout.count()),
      headerNs_(opts.ReadHeaderTimeout.count()),
      maxBody_(opts.MaxBodyBytes),
      maxConns_(opts.MaxConnections > 0 ? opts.MaxConnections : kDefaultMaxConnections),
      abandonAfter_(opts.AbandonAfter.count() > 0 ? opts.AbandonAfter : kDefaultAbandonAfter) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ = ctx;
    cancelBase_ = cancel;
    handler_ = std::make_shared<const Handler>([](ResponseWriter& w, const Request&) {
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
    });
}

void Core::refreshHandler(std::shared_ptr<const Handler>& h, uint64_t& gen) const {
    if (h && handlerGen_.load(std::memory_order_acquire) == gen) return;
    std::lock_guard lk(handlerMu_);
    h = handler_;
    gen = handlerGen_.load(std::memory_order_relaxed);
}

Err Core::serve(const std::shared_ptr<Listener>& l) {
    if (!l || !l->impl_) return Err::Text("http: no listener");
    ListenerImpl* li = l->impl_.get();
    {
        std::lock_guard lk(mu_);
        if (shutting_) return ErrServerClosed();
        if (li->serving) return Err::Text("http: listener already served");
        li->serving = true;
        listeners_.insert(li);
    }

    Err result;
    asio::steady_timer pause(li->ioc);
    std::function<void()> accept;
    accept = [&] {
        {
            // At the bound, further connections wait in the listener's
            // queue until a connection ends.
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return conns_.size() < maxConns_ || li->closed; });
        }
        li->acceptor.async_accept([&](const error_code& ec, tcp::socket sock) {
            if (ec) {
                {
                    std::lock_guard lk(mu_);
                    if (li->closed || ec == asio::error::operation_aborted) {
                        result = ErrServerClosed();
                        return;
                    }
                }
                if (temporaryAcceptFailure(ec)) {
                    pause.expires_after(std::chrono::milliseconds(100));
                    pause.async_wait([&](const error_code& e) {
                        if (!e) accept();
                    });
                    return;
                }
                result = Err::Text("accept tcp " + l->Addr() + ": " + ec.message());
                return;
            }
            // The connection's own thread owns a copy of the socket, whose
            // reads and writes wait in poll.
            auto s = std::make_shared<Session>();
            error_code e;
            s->remote = endpointText(sock.remote_endpoint(e));
            s->fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
            sock.close(e);
            if (s->fd < 0) {
                accept();
                return;
            }
            int flags = ::fcntl(s->fd, F_GETFL);
            ::fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<std::thread> done;
            bool started = false;
            {
                std::lock_guard lk(mu_);
                reapLocked(done);
                if (!closed_) {
                    conns_[s.get()] = s;
                    s->thread = std::thread([core = shared_from_this(), s] { core->serveSession(s); });
                    started = true;
                }
            }
            if (!started) ::close(s->fd);
            for (auto& t : done) t.join();
            accept();
        });
    };
    accept();
    li->ioc.run();

    std::lock_guard lk(mu_);
    listeners_.erase(li);
    if (shutting_) return ErrServerClosed();
    return result;
}

Core::Settings Core::settings() const {
    Duration header(headerNs_.load());
    Duration idle(idleNs_.load());
    if (idle.count() <= 0) idle = header;
    return Settings{idle, header, maxBody_};
}

// A session marks itself before it looks at the stop flag, and a stop sets
// the flag before it looks at the sessions: one of the two always sees the
// other.
bool Core::markIdle(Session* s) {
    if (shutting_) return false;
    s->state = Session::State::Idle;
    return !shutting_;
}

bool Core::markActive(Session* s) {
    s->state = Session::State::Active;
    return !shutting_;
}

void Core::serveSession(const std::shared_ptr<Session>& s) {
    const int fd = s->fd;
    std::string buf;
    Settings cfg = settings();
    auto answerPlain = [&](std::string_view statusText) {
        std::string out = "HTTP/1.1 ";
        out += statusText;
        out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        out += statusText;
        (void)sendAll(fd, out, cfg.idle);
    };

    std::shared_ptr<const Handler> handler;
    uint64_t handlerGen = 0;
    // The session's requests hang below a context of its own, ended with the
    // server's: copies of a request's context then count references on the
    // session's node, not on the one node that every session shares.
    const Context sessionCtx = WithCancel(base_).first;
    // The answer and its head, used again for each request: sent when the
    // handler finishes it or returns, whichever comes first.
    bool keep = false, head = false, http10 = false;
    std::string out;
    Writer w(sessionCtx, [&] {
        if (w.status < 200 || w.status > 999) w.status = w.status == 0 ? 200 : 500;
        if (shutting_) keep = false;
        bool withBody = bodyAllowed(w.status);
        std::string_view body = w.Body();
        writeHead(out, w.status, w.header, body.size(), withBody, keep, http10);
        bool sent = sendAll(fd, out, withBody && !head ? body : "", cfg.idle);
        trimKept(out);
        return sent;
    });
    // The request's parts and its body's text, kept for the next request.
    std::shared_ptr<Request::Shared> parts;
    std::string bodyText;
    auto limit = [](Duration d) -> std::optional<Clock::time_point> {
        if (d.count() <= 0) return std::nullopt;
        return Clock::now() + d;
    };
    for (bool first = true;; first = false) {
        cfg = settings();
        if (!first && !markIdle(s.get())) break;
        // The wait for the request's first byte: the idle limit on a kept
        // connection, the header limit on a new one.
        std::optional<Clock::time_point> headerBy = limit(cfg.header);
        if (buf.empty()) {
            if (readMore(fd, buf, first ? headerBy : limit(cfg.idle)) != Got::Data) break;
            if (!first) headerBy = limit(cfg.header);
        }
        if (!markActive(s.get())) break;

        // The request's parts, those of the last request used again unless
        // a handler kept a copy of it (its count is then above one). The
        // fence orders this thread's reuse after every access of a copy
        // that another thread released.
        if (!parts || parts.use_count() != 1) {
            parts = std::make_shared<Request::Shared>();
        } else {
            std::atomic_thread_fence(std::memory_order_acquire);
            parts->header.Clear();
            parts->body = Body();
            trimLine(parts->line);
        }
        RequestParser p(parts->line, parts->header, bodyText);
        p.header_limit(1 << 20);
        p.HeaderBy(headerBy);
        // The declared length is checked below, a chunked length while
        // reading.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec;
        bool gone = false;
        for (;;) {
            feed(p, buf, ec, [&] { return p.is_header_done(); });
            if (ec || p.is_header_done()) break;
            if (readMore(fd, buf, headerBy) != Got::Data) {
                gone = true;
                break;
            }
        }
        if (gone || p.TimedOut()) break;
        if (ec) {
            if (ec == http::error::header_limit)
                answerPlain("431 Request Header Fields Too Large");
            else
                answerPlain("400 Bad Request");
            break;
        }

        keep = p.keepAlive();
        Body& body = parts->body;
        const bool hadBody = !p.is_done();
        if (p.content_length() && *p.content_length() > static_cast<uint64_t>(cfg.maxBody)) {
            // Refused without reading it; the answer closes the connection.
            body = Body({}, ErrBodyTooLarge());
            keep = false;
        } else if (!p.is_done()) {
            if (p.version() >= 11 && p.expectsContinue() && buf.empty()) {
                if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", cfg.idle)) break;
            }
            // The body comes within the header-read limit from the header's
            // end; a client that stops sending it is given up.
            std::optional<Clock::time_point> bodyBy = limit(cfg.header);
            p.body_limit(static_cast<uint64_t>(cfg.maxBody));
            for (;;) {
                feed(p, buf, ec, [&] { return p.is_done(); });
                if (ec || p.is_done()) break;
                if (readMore(fd, buf, bodyBy) != Got::Data) {
                    gone = true;
                    break;
                }
            }
            if (gone) break;
            if (ec == http::error::body_limit) {
                body = Body({}, ErrBodyTooLarge());
                keep = false;
            } else if (ec) {
                answerPlain("400 Bad Request");
                break;
            } else if (auto large = p.TakeLarge()) {
                body.Replace(std::move(*large));
            } else {
                body = Body(std::move(bodyText));
            }
        }

        if (!parseTarget(parts->line)) {
            answerPlain("400 Bad Request");
            break;
        }
        parts->line.RemoteAddr.assign(s->remote);
        head = p.method() == http::verb::head;
        http10 = p.version() < 11;

        refreshHandler(handler, handlerGen);
        w.Reset();
        {
            Request r(parts, sessionCtx);
            try {
                (*handler)(w, r);
            } catch (...) {
                // A handler must not throw; the connection is given up.
                keep = false;
                if (w.status == 0) w.status = 500;
            }
        }
        bool sent = w.Send();
        // The request's body is not kept while the connection waits for
        // its next request.
        if (hadBody && parts.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            parts->body = Body();
        }
        if (!sent || !keep) break;
    }

    ::shutdown(fd, SHUT_WR);
    sessionEnded(s.get());
    ::close(fd);
}

void Core::sessionEnded(Session* s) {
    // The threads of sessions that ended before are joined here (each has
    // only its socket's close left), so that ended threads do not pile up
    // while no connection comes.
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu_);
        reapLocked(done);
        if (s->thread.joinable()) finished_.push_back(std::move(s->thread));
        if (s->abandoned) --abandoned_;
        conns_.erase(s);
        cv_.notify_all();
    }
    for (auto& t : done) t.join();
}

void Core::reapLocked(std::vector<std::thread>& out) {
    for (auto& t : finished_) out.push_back(std::move(t));
    finished_.clear();
}

void Core::closeListenersLocked() {
    for (ListenerImpl* li : listeners_) {
        if (!li->closed) {
            li->closed = true;
            li->postClose();
        }
    }
    cv_.notify_all();  // listeners waiting for a free place
}

Err Core::shutdown(const Context& ctx) {
    std::vector<std::thread> done;
    bool drained;
    {
        std::unique_lock lk(mu_);
        shutting_ = true;
        closeListenersLocked();
        for (auto& [p, s] : conns_) {
            if (s->state == Session::State::Idle) s->postClose();
        }
        drained = cv_.wait(lk, ctx.StopToken(), [&] { return drainedLocked(); });
        reapLocked(done);
        if (drained) {
            for (auto& t : starts_) done.push_back(std::move(t));
            starts_.clear();
        }
    }
    for (auto& t : done) t.join();
    if (!drained) {
        Err e = ctx.Err();
        return e ? e : DeadlineExceededErr();
    }
    return {};
}

Err Core::close() {
    std::vector<std::thread> done;
    size_t left = 0;
    {
        std::unique_lock lk(mu_);
        shutting_ = true;
        closed_ = true;
        closeListenersLocked();
        for (auto& [p, s] : conns_) s->postClose();
        cancelBase_();
        // Every wait on a socket ends now; a handler that does not watch
        // its request's context is waited for a bounded time, then left to
        // end on its own.
        if (!cv_.wait_for(lk, abandonAfter_, [&] { return drainedLocked(); })) {
            for (auto& [p, s] : conns_) {
                if (s->abandoned) continue;
                s->abandoned = true;
                s->thread.detach();
                ++abandoned_;
                ++left;
            }
        }
        reapLocked(done);
        for (auto& t : starts_) done.push_back(std::move(t));
        starts_.clear();
    }
    for (auto& t : done) t.join();
    if (left > 0) {
        return Err::Text("http: " + std::to_string(left) +
                         (left == 1 ? " handler" : " handlers") + " still running after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            abandonAfter_)
                                            .count()) +
                         "ms, left to end on their own");
    }
    return {};
}

}  // namespace detail

Server::Server(Options opts) : c_(std::make_shared<detail::Core>(opts)) {}

Server::~Server() {
    Close();
}

void Server::SetHandler(Handler h) {
    auto next = std::make_shared<const Handler>(std::move(h));
    std::lock_guard lk(c_->handlerMu_);
    c_->handler_.swap(next);
    c_->handlerGen_.fetch_add(1, std::memory_order_release);
}

void Server::SetIdleTimeout(Duration d) {
    c_->idleNs_.store(d.count());
}

void Server::SetReadHeaderTimeout(Duration d) {
    c_->headerNs_.store(d.count());
}

size_t Server::Connections() const {
    std::lock_guard lk(c_->mu_);
    return c_->conns_.size();
}

Result<std::shared_ptr<Listener>> Server::Listen(std::string_view address) {
    std::string host, port = "0";
    if (!address.empty()) {
        size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return Fail(Err::Text("listen tcp " + std::string(address) + ": address " +
                                  std::string(address) + ": missing port in address"));
        }
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        if (port.empty()) port = "0";
    }
    auto fail = [&](const error_code& ec) {
        return Fail(Err::Text("listen tcp " + std::string(address) + ": " + ec.message()));
    };

    std::shared_ptr<Listener> l(new Listener());
    l->impl_ = std::make_unique<detail::ListenerImpl>();
    auto& acc = l->impl_->acceptor;
    error_code ec;
    tcp::resolver resolver(l->impl_->ioc);
    auto flags = tcp::resolver::passive;
    auto results = resolver.resolve(host.empty() ? "::" : host, port, flags, ec);
    if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, flags, ec);
    if (ec) return fail(ec);
    if (results.empty()) return fail(asio::error::host_not_found);
    tcp::endpoint ep = results.begin()->endpoint();
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            ep = r.endpoint();
            break;
        }
    }
    auto open = [&](const tcp::endpoint& at) -> error_code {
        error_code e;
        if (acc.is_open()) acc.close(e);
        acc.open(at.protocol(), e);
        if (e) return e;
        if (host.empty() && at.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), e);
        acc.set_option(asio::socket_base::reuse_address(true), e);
        acc.bind(at, e);
        if (e) return e;
        acc.listen(asio::socket_base::max_listen_connections, e);
        return e;
    };
    ec = open(ep);
    if (ec && host.empty() && ep.protocol() == tcp::v6()) {
        // No IPv6 on this machine: every IPv4 interface instead.
        ec = open(tcp::endpoint(tcp::v4(), ep.port()));
    }
    if (ec) return fail(ec);
    tcp::endpoint bound = acc.local_endpoint(ec);
    if (ec) return fail(ec);
    l->port_ = bound.port();
    l->addr_ = endpointText(bound);
    return l;
}

Err Server::Serve(const std::shared_ptr<Listener>& l) {
    return c_->serve(l);
}

void Server::Start(std::shared_ptr<Listener> l, std::function<void(Err)> done) {
    std::lock_guard lk(c_->mu_);
    c_->starts_.emplace_back([c = c_.get(), l = std::move(l), done = std::move(done)] {
        Err e = c->serve(l);
        if (done) done(e);
    });
}

Err Server::Shutdown(const Context& ctx) {
    return c_->shutdown(ctx);
}

Err Server::Close() {
    return c_->close();
}

}  // namespace tarnvale::platform::httpserver
