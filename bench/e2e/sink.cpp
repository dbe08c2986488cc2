// A webhook sink for the end-to-end benchmark: accepts HTTP/1.1 POSTs on loopback,
// answers 200 at once and records each request's arrival time and body.
//
//   e2e_sink PORT OUTFILE [MAX_SECONDS]
//
// Control requests (any method):
//   /_count  answers the number of recorded requests
//   /_flush  appends every record to OUTFILE as "<unix ns>\t<body>\n" (line breaks in
//            the body become blanks), forgets them and answers how many were written
// It stops on SIGINT or SIGTERM, or after MAX_SECONDS (default 3600).
//
// Every connection is served by one event loop: a system under test that opens a
// connection per request (as a webhook client with keep-alive off does) costs the
// sink a few system calls per request, not a thread, so the sink's own cost does
// not set the pace of the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

std::vector<std::pair<int64_t, std::string>> g_records;
std::string g_outfile;

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;
constexpr auto kIdle = std::chrono::seconds(120);

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string Flush() {
    std::vector<std::pair<int64_t, std::string>> records;
    records.swap(g_records);
    FILE* f = std::fopen(g_outfile.c_str(), "a");
    if (f == nullptr) return "cannot open " + g_outfile + ": " + std::strerror(errno) + "\n";
    for (auto& [ns, body] : records) {
        for (char& c : body) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::fprintf(f, "%lld\t", static_cast<long long>(ns));
        std::fwrite(body.data(), 1, body.size(), f);
        std::fputc('\n', f);
    }
    bool ok = std::fclose(f) == 0;
    if (!ok) return "cannot write " + g_outfile + "\n";
    return std::to_string(records.size()) + "\n";
}

std::string Answer(int code, std::string_view body, bool keep) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Bad Request") +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    head.append(body);
    return head;
}

// One connection: the bytes read and not yet taken, the request being read, and
// the answers not yet written.
struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    std::chrono::steady_clock::time_point active;
    bool closing = false;   // close once out is written
    bool finished = false;  // no further request is read
    bool writing = false;   // registered for EPOLLOUT

    // The request whose head has been read.
    bool head = false;
    size_t bodyAt = 0;  // offset of its body in `in`
    size_t length = 0;
    bool chunked = false;
    bool close = false;
    bool continued = false;
    std::string target;
};

enum class Parse { kNeedMore, kDone, kBad };

// The head of a request at the front of c.in, once all of it is there.
Parse ReadHead(Conn& c) {
    // Stray CRLFs between requests.
    size_t start = 0;
    while (c.in.compare(start, 2, "\r\n") == 0) start += 2;
    if (start > 0) c.in.erase(0, start);
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() > kMaxHeader ? Parse::kBad : Parse::kNeedMore;
    std::string_view head(c.in.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) return Parse::kBad;
    c.target.assign(line.substr(a + 1, b - a - 1));
    c.length = 0;
    c.chunked = c.close = c.continued = false;
    bool expect = false;
    for (size_t at = eol; at != std::string_view::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string_view h =
            head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
        at = next;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = Lower(h.substr(0, colon));
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        if (name == "content-length") {
            c.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
            if (c.length > kMaxBody) return Parse::kBad;
        } else if (name == "transfer-encoding") {
            c.chunked = Lower(value).find("chunked") != std::string::npos;
        } else if (name == "connection") {
            c.close = Lower(value).find("close") != std::string::npos;
        } else if (name == "expect") {
            expect = Lower(value).find("100-continue") != std::string::npos;
        }
    }
    c.bodyAt = end + 4;
    c.head = true;
    if (expect && c.in.size() == c.bodyAt) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.continued = true;
    }
    return Parse::kDone;
}

// The body of the request whose head was read, into body; used is where the
// request ends in c.in.
Parse ReadBody(Conn& c, std::string& body, size_t& used) {
    if (!c.chunked) {
        if (c.in.size() - c.bodyAt < c.length) return Parse::kNeedMore;
        body.assign(c.in, c.bodyAt, c.length);
        used = c.bodyAt + c.length;
        return Parse::kDone;
    }
    size_t at = c.bodyAt;
    body.clear();
    for (;;) {
        size_t eol = c.in.find("\r\n", at);
        if (eol == std::string::npos) {
            return c.in.size() - at > kMaxHeader ? Parse::kBad : Parse::kNeedMore;
        }
        size_t n = std::strtoull(c.in.c_str() + at, nullptr, 16);
        at = eol + 2;
        if (n == 0) {
            // Trailers up to the empty line.
            for (;;) {
                size_t t = c.in.find("\r\n", at);
                if (t == std::string::npos) return Parse::kNeedMore;
                bool empty = t == at;
                at = t + 2;
                if (empty) break;
            }
            used = at;
            return Parse::kDone;
        }
        if (body.size() + n > kMaxBody) return Parse::kBad;
        if (c.in.size() - at < n + 2) return Parse::kNeedMore;
        body.append(c.in, at, n);
        at += n + 2;
    }
}

// Answers every complete request in c.in; false when the connection is bad.
bool Serve(Conn& c) {
    while (!c.finished) {
        if (!c.head) {
            Parse p = ReadHead(c);
            if (p == Parse::kBad) {
                c.out += Answer(400, "bad request\n", false);
                c.closing = c.finished = true;
                return true;
            }
            if (p == Parse::kNeedMore) return true;
        }
        std::string body;
        size_t used = 0;
        Parse p = ReadBody(c, body, used);
        if (p == Parse::kBad) return false;
        if (p == Parse::kNeedMore) return true;
        int64_t at = NowNs();
        c.in.erase(0, used);
        c.head = false;
        if (c.target.starts_with("/_count")) {
            c.out += Answer(200, std::to_string(g_records.size()) + "\n", !c.close);
        } else if (c.target.starts_with("/_flush")) {
            c.out += Answer(200, Flush(), !c.close);
        } else {
            g_records.emplace_back(at, std::move(body));
            c.out += Answer(200, "", !c.close);
        }
        if (c.close) c.closing = c.finished = true;
    }
    return true;
}

class Loop {
public:
    Loop(int ep, int lfd) : ep_(ep), lfd_(lfd) {}

    ~Loop() {
        for (auto& [fd, c] : conns_) ::close(fd);
    }

    void Accept() {
        for (;;) {
            int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN, or out of descriptors until some close
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->active = std::chrono::steady_clock::now();
            conns_[fd] = std::move(c);
        }
    }

    void Ready(int fd, uint32_t events) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        Conn& c = *it->second;
        c.active = std::chrono::steady_clock::now();
        bool ok = true;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ok = ReadAll(c);
        if (ok) ok = Serve(c);
        if (ok) ok = WriteOut(c);
        if (!ok || (c.closing && c.out.empty())) Drop(fd);
    }

    // Connections quiet for longer than kIdle are closed.
    void Sweep() {
        auto now = std::chrono::steady_clock::now();
        std::vector<int> idle;
        for (auto& [fd, c] : conns_) {
            if (now - c->active > kIdle) idle.push_back(fd);
        }
        for (int fd : idle) Drop(fd);
    }

private:
    // Reads what the socket has; false at its end (with nothing left to
    // answer) or on an error.
    bool ReadAll(Conn& c) {
        char tmp[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
            if (n > 0) {
                c.in.append(tmp, static_cast<size_t>(n));
                if (c.in.size() > kMaxHeader + kMaxBody) return false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // The peer is done sending: answer what it sent, then close.
            c.closing = true;
            return n == 0;
        }
    }

    bool WriteOut(Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;
        }
        bool want = !c.out.empty();
        if (want != c.writing) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
            ev.data.fd = c.fd;
            if (::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return false;
            c.writing = want;
        }
        return true;
    }

    void Drop(int fd) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns_.erase(fd);
    }

    int ep_;
    int lfd_;
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT OUTFILE [MAX_SECONDS]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    g_outfile = argv[2];
    int max_seconds = argc > 3 ? std::atoi(argv[3]) : 3600;

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0) {
        std::perror("e2e_sink: bind/listen");
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.fd = lfd;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) != 0) {
        std::perror("e2e_sink: epoll");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    auto nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    {
        Loop loop(ep, lfd);
        std::vector<epoll_event> events(1024);
        while (g_signalled == 0 && std::chrono::steady_clock::now() < deadline) {
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
            if (n < 0 && errno != EINTR) {
                std::perror("e2e_sink: epoll_wait");
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == lfd) {
                    loop.Accept();
                } else {
                    loop.Ready(events[i].data.fd, events[i].events);
                }
            }
            if (auto now = std::chrono::steady_clock::now(); now >= nextSweep) {
                loop.Sweep();
                nextSweep = now + std::chrono::seconds(1);
            }
        }
    }
    ::close(lfd);
    ::close(ep);
    std::fputs(Flush().c_str(), stderr);
    return 0;
}
