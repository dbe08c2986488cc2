/*
 * Runs small in-process HTTP servers for tests, plain or TLS, and two kinds of port that never
 * answer. An acceptor thread waits on the listening socket and a stop pipe; Server gives an
 * accepted socket its own thread, which reads one request, records it, picks an answer and closes.
 * Tests and connection threads share queued answers, recorded requests and the held count under
 * one mutex and condition variable. Closing must shut the sockets down and wake held threads
 * before it joins them.
 */
#include "testing/httpmock/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/text.h"

namespace tarnvale::httpmock {

namespace {

// A listening socket on host with an ephemeral port.
platform::Result<std::pair<int, uint16_t>> listenOn(const std::string& host) {
    // A colon marks an IPv6 address, as an IPv4 address holds none. host must be a numeric
    // address; names are not looked up.
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return platform::Fail(platform::Err::Text("socket: " + std::string(strerror(errno))));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for both families. Zeroing it leaves the port at 0, which asks the kernel for a
    // free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
            close(fd);
            return platform::Fail(platform::Err::Text("bad listen address " + host));
        }
        len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1024) != 0) {
        // Taken before close(), which may change errno.
        std::string e = strerror(errno);
        close(fd);
        return platform::Fail(platform::Err::Text("listen on " + host + ": " + e));
    }
    // Reads back the port the kernel chose, in network byte order. The caller owns the descriptor
    // from here on.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::make_pair(fd, port);
}

// Accepts on fd until stopFd becomes readable; calls onConn for each
// accepted socket.
void acceptLoop(int fd, int stopFd, const std::function<void(int)>& onConn) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            // A signal that interrupts poll is no request to stop.
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is looked at before the listener, so clients still waiting at that moment
        // are not accepted.
        if (p[1].revents) return;
        if (p[0].revents & POLLIN) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is passed over. onConn runs on this thread and takes over the
            // socket.
            if (c >= 0) onConn(c);
        }
    }
}

// Wakes the accept loop through its pipe and joins its thread.
void stopAcceptor(int stopWrite, std::thread& acceptor) {
    // The byte is never read back, so the pipe stays readable and the stop is seen even when it is
    // written before the loop polls.
    if (stopWrite >= 0) {
        char c = 1;
        (void)!::write(stopWrite, &c, 1);
    }
    if (acceptor.joinable()) acceptor.join();
}

}  // namespace

// Tells a missing header from an empty one, for which Header() returns the same empty text.
bool Request::HasHeader(std::string_view name) const {
    for (auto& [k, v] : headers) {
        if (platform::EqualFoldASCII(k, name)) return true;
    }
    return false;
}

std::string Request::Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
        // When a header is repeated, the first one counts.
        if (platform::EqualFoldASCII(k, name)) return v;
    }
    return {};
}

// State shared by the test, the acceptor and the connection threads. mu guards the fields from
// queued to finished; opts, port and ctx are set before the acceptor starts and then stay
// unchanged until destruction.
struct Server::Impl {
    Options opts;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    uint16_t port = 0;
    SSL_CTX* ctx = nullptr;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<Answer> queued;
    std::function<Answer(const Request&)> handler;
    std::vector<Request> requests;
    uint64_t accepted = 0;
    size_t held = 0;
    // Counts Release() calls. A held thread waits for a number other than the one it saw on entry,
    // so a release frees those waiting now and none that come later.
    uint64_t releases = 0;
    bool closing = false;
    std::set<int> openFds;
    // A list, because finished and the threads keep iterators into it that must survive other
    // insertions and removals.
    std::list<std::thread> conns;
    std::vector<std::list<std::thread>::iterator> finished;  // ended, not yet joined
    std::thread acceptor;

    // One connection's byte stream, plain or TLS.
    struct Stream {
        int fd = -1;
        // Null on a plain connection. The Stream frees it, whereas fd is closed by the thread
        // started in onConn.
        SSL* ssl = nullptr;
        std::string buf;  // read but not consumed

        ~Stream() {
            if (ssl) SSL_free(ssl);
        }
        // Reads more bytes into buf; false at the end or on failure.
        bool more() {
            char tmp[16384];
            ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
        bool write(std::string_view s) {
            while (!s.empty()) {
                // Either call may take only part of s, hence the loop. MSG_NOSIGNAL keeps a send
                // to a closed peer from raising SIGPIPE; SSL_write has no such flag, so Start
                // ignores the signal.
                ssize_t n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                                : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                s.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        }
        // A line ending in CRLF (without it); false when none comes.
        bool line(std::string& out) {
            for (;;) {
                // One read may bring several lines or the start of the body; what follows the CRLF
                // stays in buf for the next call.
                size_t p = buf.find("\r\n");
                if (p != std::string::npos) {
                    out = buf.substr(0, p);
                    buf.erase(0, p + 2);
                    return true;
                }
                // A peer that sends no line end is given up once more than 1 MiB (1 << 20 bytes)
                // is waiting.
                if (buf.size() > (1 << 20) || !more()) return false;
            }
        }
        // Appends to out instead of replacing it, which lets readRequest gather chunks one after
        // another in r.body.
        bool exact(size_t n, std::string& out) {
            while (buf.size() < n) {
                if (!more()) return false;
            }
            out.append(buf, 0, n);
            buf.erase(0, n);
            return true;
        }
    };

    // Returns false when the stream ends early or a line has the wrong shape. std::stoul may also
    // throw on a bad length, which the thread in onConn catches; both ways the connection closes
    // unanswered.
    bool readRequest(Stream& s, Request& r) {
        std::string line;
        if (!s.line(line)) return false;
        // For "GET /a HTTP/1.1" a is 3 and b is 6, so the target is the 2 characters from index 4.
        // A line with a single space has a == b and is refused.
        size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || a == b) return false;
        r.method = line.substr(0, a);
        r.target = line.substr(a + 1, b - a - 1);
        r.version = line.substr(b + 1);
        for (;;) {
            if (!s.line(line)) return false;
            if (line.empty()) break;
            size_t c = line.find(':');
            if (c == std::string::npos) return false;
            std::string v = line.substr(c + 1);
            size_t f = v.find_first_not_of(" \t");
            v = f == std::string::npos ? "" : v.substr(f);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            r.headers.emplace_back(line.substr(0, c), v);
        }
        if (platform::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                if (!s.line(line)) return false;
                // Sizes are hexadecimal, so 1a means 26 bytes. stoul stops at the first other
                // character, which passes over a chunk extension.
                size_t n = std::stoul(line, nullptr, 16);
                if (n == 0) {
                    // Trailer lines after the last chunk are read up to the empty line and
                    // dropped.
                    while (s.line(line) && !line.empty()) {
                    }
                    break;
                }
                // The line read takes the CRLF that follows the chunk's data.
                if (!s.exact(n, r.body) || !s.line(line)) return false;
            }
        } else if (r.HasHeader("Content-Length")) {
            size_t n = std::stoul(r.Header("Content-Length"));
            if (!s.exact(n, r.body)) return false;
        }
        return true;
    }

    // Waits until Release() or Close(); counted in held meanwhile.
    void hold() {
        std::unique_lock lk(mu);
        // Read under the lock before waiting, so a Release() from then on cannot be missed.
        // Entering at 4, the wait ends once the count is 5.
        uint64_t gen = releases;
        held++;
        // Wakes WaitHeld(), which waits for held to grow.
        cv.notify_all();
        cv.wait(lk, [&] { return closing || releases != gen; });
        held--;
    }

    // Handles one connection from handshake to answer on its own thread. It may return at any
    // point, since the caller in onConn closes the socket.
    void serve(int fd) {
        Stream s;
        s.fd = fd;
        if (ctx) {
            s.ssl = SSL_new(ctx);
            SSL_set_fd(s.ssl, fd);
            // A failed handshake, for instance for want of a required client certificate, leaves
            // no entry in requests, although onConn has already counted the connection.
            if (SSL_accept(s.ssl) != 1) {
                ERR_clear_error();
                return;
            }
        }
        Request r;
        if (!readRequest(s, r)) return;
        if (s.ssl) {
            r.tlsResumed = SSL_session_reused(s.ssl) == 1;
            // The get1 call hands over a reference, which is why the certificate is freed below.
            if (X509* peer = SSL_get1_peer_certificate(s.ssl)) {
                char name[512];
                X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
                r.peerCert = name;
                X509_free(peer);
            }
        }
        Answer ans;
        {
            std::unique_lock lk(mu);
            // Recorded before an answer is chosen or held, so WaitRequests() can return while the
            // client is still waiting.
            requests.push_back(r);
            cv.notify_all();
            // Pushed answers go first, in order. The handler is asked only when the queue is
            // empty, and with neither the default Answer is sent.
            if (!queued.empty()) {
                ans = std::move(queued.front());
                queued.pop_front();
            } else if (handler) {
                // Copied and then called without the lock, so the handler may use Server methods
                // that take mu. Several connections can be inside it at the same time.
                auto h = handler;
                lk.unlock();
                ans = h(r);
            }
        }
        // With both flags set, the connection is held first and dropped after the release.
        if (ans.hold) hold();
        if (ans.drop) return;
        std::string reason =
            ans.reason.empty() ? std::string(platform::http::ReasonPhrase(ans.status)) : ans.reason;
        std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + reason + "\r\n";
        bool hasLength = false;
        for (auto& [k, v] : ans.headers) {
            // A length given by the answer is kept as it is, even when it differs from the body's
            // size.
            if (platform::EqualFoldASCII(k, "Content-Length")) hasLength = true;
            out += k + ": " + v + "\r\n";
        }
        if (!hasLength) out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (ans.cutBody) {
            // Only half the body follows the headers: of 10 bytes announced, 5 are sent. The hold
            // then keeps the client waiting for the rest until Release() or Close().
            out += ans.body.substr(0, ans.body.size() / 2);
            s.write(out);
            hold();
            return;
        }
        out += ans.body;
        if (s.write(out) && s.ssl) SSL_shutdown(s.ssl);
    }

    void onConn(int fd) {
        std::lock_guard lk(mu);
        accepted++;
        cv.notify_all();
        // Checked under the lock that close() takes to set it, so no thread is added once closing
        // has begun.
        if (closing) {
            ::close(fd);
            return;
        }
        // These threads queued themselves while holding mu, which this thread holds now. They need
        // it no more, so joining them cannot deadlock.
        for (auto it : finished) {
            it->join();
            conns.erase(it);
        }
        finished.clear();
        openFds.insert(fd);
        // The element is made first so that the thread can carry an iterator to its own entry. mu
        // stays locked until onConn returns, so the thread cannot reach its cleanup before the
        // assignment is done.
        conns.emplace_back();
        auto it = std::prev(conns.end());
        *it = std::thread([this, fd, it] {
            try {
                serve(fd);
            } catch (const std::exception&) {
                // a malformed request: the connection is closed unanswered
            }
            std::lock_guard lk2(mu);
            // Taken out before the descriptor is closed, under the same lock. Otherwise close()
            // could shut down a number the kernel has already given to another file.
            openFds.erase(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            // While closing, close() joins the threads itself, so nothing is queued here.
            if (!closing) finished.push_back(it);
        });
    }

    // Shutting the sockets down ends blocked reads, and the notify ends the holds. The acceptor is
    // joined next so that no new thread can appear, then the connection threads. A second call
    // returns at once.
    void close() {
        {
            std::lock_guard lk(mu);
            if (closing) return;
            closing = true;
            for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
        }
        cv.notify_all();
        stopAcceptor(stopPipe[1], acceptor);
        // The threads are moved out and joined without the lock, because each needs mu for its own
        // cleanup.
        std::list<std::thread> all;
        {
            std::lock_guard lk(mu);
            all.swap(conns);
            finished.clear();
        }
        for (auto& t : all) t.join();
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
    }

    ~Impl() {
        // Joins the threads first, since they use the pipe and the TLS context released below.
        close();
        for (int fd : stopPipe) {
            if (fd >= 0) ::close(fd);
        }
        if (ctx) SSL_CTX_free(ctx);
    }
};

platform::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
    // TLS writes to a client that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // On an early return the destructor of impl closes whatever was opened up to that point.
    auto impl = std::make_unique<Impl>();
    impl->opts = opts;
    // Without a certificate file ctx stays null, which makes serve() talk plain HTTP and URL()
    // begin with http.
    if (!opts.certFile.empty()) {
        impl->ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(impl->ctx, opts.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl->ctx, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return platform::Fail(platform::Err::Text("unable to load the server certificate"));
        if (!opts.clientCAFile.empty()) {
            if (SSL_CTX_load_verify_locations(impl->ctx, opts.clientCAFile.c_str(), nullptr) != 1)
                return platform::Fail(platform::Err::Text("unable to load the client CA"));
            // With a client CA set, a client that shows no certificate fails the handshake rather
            // than being let through without one.
            SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
        }
    }
    auto l = listenOn(opts.host);
    if (!l) return platform::Fail(l.error());
    impl->listenFd = l->first;
    impl->port = l->second;
    if (pipe2(impl->stopPipe, O_CLOEXEC) != 0)
        return platform::Fail(platform::Err::Text("pipe failed"));
    // The pointer stays valid when impl moves into the Server, since the Impl itself does not
    // move, and its destructor joins the thread.
    Impl* p = impl.get();
    impl->acceptor = std::thread(
        [p] { acceptLoop(p->listenFd, p->stopPipe[0], [p](int fd) { p->onConn(fd); }); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
Server::~Server() = default;

uint16_t Server::Port() const {
    return impl_->port;
}

std::string Server::URL() const {
    std::string host = impl_->opts.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(impl_->ctx ? "https://" : "http://") + host + ":" +
           std::to_string(impl_->port);
}

void Server::Push(Answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->queued.push_back(std::move(a));
}

void Server::SetHandler(std::function<Answer(const Request&)> h) {
    std::lock_guard lk(impl_->mu);
    impl_->handler = std::move(h);
}

std::vector<Request> Server::Requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

std::vector<Request> Server::WaitRequests(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // The wait's result is not reported. On a timeout fewer than n requests come back, so the
    // caller has to check the size.
    impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
    return impl_->requests;
}

uint64_t Server::Accepted() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepted;
}

size_t Server::Held() const {
    std::lock_guard lk(impl_->mu);
    return impl_->held;
}

bool Server::WaitHeld(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // True once at least n connections are held at the same time, false when the timeout passes
    // first.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->held >= n; });
}

void Server::Release() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->releases++;
    }
    impl_->cv.notify_all();
}

void Server::Close() {
    impl_->close();
}

// Accepted sockets are kept open but never read or written, so a client connects and then waits in
// vain. fds also serves as the count of accepted connections.
struct SilentListener::Impl {
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<int> fds;
    std::thread acceptor;

    void close() {
        // Done before taking mu, because the acceptor's callback locks it too and joining under
        // the lock could deadlock. After the join nothing can add to fds.
        stopAcceptor(stopPipe[1], acceptor);
        std::lock_guard lk(mu);
        for (int fd : fds) ::close(fd);
        fds.clear();
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
    }
    ~Impl() {
        close();
        for (int fd : stopPipe) {
            if (fd >= 0) ::close(fd);
        }
    }
};

platform::Result<std::unique_ptr<SilentListener>> SilentListener::Start(std::string host) {
    auto impl = std::make_unique<Impl>();
    auto l = listenOn(host);
    if (!l) return platform::Fail(l.error());
    impl->listenFd = l->first;
    if (pipe2(impl->stopPipe, O_CLOEXEC) != 0)
        return platform::Fail(platform::Err::Text("pipe failed"));
    Impl* p = impl.get();
    impl->acceptor = std::thread([p] {
        acceptLoop(p->listenFd, p->stopPipe[0], [p](int fd) {
            std::lock_guard lk(p->mu);
            p->fds.push_back(fd);
            p->cv.notify_all();
        });
    });
    std::unique_ptr<SilentListener> s(new SilentListener());
    s->impl_ = std::move(impl);
    s->port_ = l->second;
    return s;
}

SilentListener::~SilentListener() = default;

uint64_t SilentListener::Accepted() const {
    std::lock_guard lk(impl_->mu);
    // Close() empties fds, so the count is 0 after it.
    return impl_->fds.size();
}

bool SilentListener::WaitAccepted(uint64_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->fds.size() >= n; });
}

void SilentListener::Close() {
    impl_->close();
}

// The port is bound and listening, but accept is never called on it, so connections stay in the
// kernel's queue.
platform::Result<std::unique_ptr<StuckPort>> StuckPort::Start() {
    std::unique_ptr<StuckPort> s(new StuckPort());
    s->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A backlog of 0 asks for the shortest accept queue, so that few fillers are needed.
    if (s->listenFd_ < 0 || bind(s->listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(s->listenFd_, 0) != 0)
        return platform::Fail(platform::Err::Text("unable to listen"));
    getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    s->port_ = ntohs(a.sin_port);
    // Connections that fill the accept queue; later handshakes are dropped.
    for (int i = 0; i < 2; i++) {
        // Non-blocking, so connect() returns at once even when its handshake cannot finish. The
        // sockets stay open until the destructor to keep their places in the queue.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), len);
        s->fillers_.push_back(c);
    }
    // Waits up to 5 seconds for the first filler's connection to settle before the port is handed
    // to the caller.
    pollfd p{s->fillers_[0], POLLOUT, 0};
    poll(&p, 1, 5000);
    return s;
}

StuckPort::~StuckPort() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace tarnvale::httpmock
