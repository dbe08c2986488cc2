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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

std::atomic<bool> g_stop{false};
std::mutex g_mu;
std::vector<std::pair<int64_t, std::string>> g_records;
std::string g_outfile;

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Buffered reads that give up when the sink stops or the peer goes quiet for long.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // More bytes into buf_; false at end of stream, error or stop.
    bool Fill() {
        char tmp[65536];
        int idle_ms = 0;
        while (!g_stop.load()) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, 200);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) {
                idle_ms += 200;
                if (idle_ms > 120000) return false;
                continue;
            }
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    // A line ending in CRLF (without it), or false.
    bool Line(std::string& out, size_t limit) {
        for (;;) {
            size_t at = buf_.find("\r\n", pos_);
            if (at != std::string::npos) {
                out.assign(buf_, pos_, at - pos_);
                pos_ = at + 2;
                return true;
            }
            if (buf_.size() - pos_ > limit) return false;
            Compact();
            if (!Fill()) return false;
        }
    }

    bool Take(size_t n, std::string& out) {
        while (buf_.size() - pos_ < n) {
            Compact();
            if (!Fill()) return false;
        }
        out.append(buf_, pos_, n);
        pos_ += n;
        return true;
    }

private:
    void Compact() {
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

std::string Flush() {
    std::vector<std::pair<int64_t, std::string>> records;
    {
        std::lock_guard lock(g_mu);
        records.swap(g_records);
    }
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

void Answer(int fd, int code, std::string_view body, bool keep) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Bad Request") +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    head.append(body);
    SendAll(fd, head);
}

void Serve(int fd) {
    Reader in(fd);
    std::string line;
    for (;;) {
        if (!in.Line(line, kMaxHeader)) break;
        if (line.empty()) continue;  // stray CRLF between requests
        std::string target;
        {
            size_t a = line.find(' ');
            size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (b == std::string::npos) {
                Answer(fd, 400, "bad request line\n", false);
                break;
            }
            target = line.substr(a + 1, b - a - 1);
        }
        size_t length = 0;
        bool chunked = false, close = false, bad = false;
        for (;;) {
            if (!in.Line(line, kMaxHeader)) {
                bad = true;
                break;
            }
            if (line.empty()) break;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = Lower(std::string_view(line).substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            if (name == "content-length") {
                length = std::strtoull(value.c_str(), nullptr, 10);
                if (length > kMaxBody) bad = true;
            } else if (name == "transfer-encoding") {
                chunked = Lower(value).find("chunked") != std::string::npos;
            } else if (name == "connection") {
                close = Lower(value).find("close") != std::string::npos;
            } else if (name == "expect" && Lower(value).find("100-continue") != std::string::npos) {
                SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        if (bad) break;
        std::string body;
        if (chunked) {
            for (;;) {
                if (!in.Line(line, kMaxHeader)) return (void)::close(fd);
                size_t n = std::strtoull(line.c_str(), nullptr, 16);
                if (n == 0) {
                    while (in.Line(line, kMaxHeader) && !line.empty()) {
                    }
                    break;
                }
                if (body.size() + n > kMaxBody || !in.Take(n, body) || !in.Line(line, 2)) {
                    return (void)::close(fd);
                }
            }
        } else if (length > 0 && !in.Take(length, body)) {
            break;
        }
        int64_t at = NowNs();
        if (target.starts_with("/_count")) {
            size_t n;
            {
                std::lock_guard lock(g_mu);
                n = g_records.size();
            }
            Answer(fd, 200, std::to_string(n) + "\n", !close);
        } else if (target.starts_with("/_flush")) {
            Answer(fd, 200, Flush(), !close);
        } else {
            {
                std::lock_guard lock(g_mu);
                g_records.emplace_back(at, std::move(body));
            }
            Answer(fd, 200, "", !close);
        }
        if (close) break;
    }
    ::close(fd);
}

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

    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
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
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    // One thread per connection; those whose connection has ended are
    // joined as new ones come, so that a long run of short connections
    // does not keep every ended thread's stack (and its memory mappings)
    // until the end. A thread that cannot be started serves on this one.
    struct conn {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<conn> conns;
    auto reap = [&conns] {
        for (auto it = conns.begin(); it != conns.end();) {
            if (!it->done->load()) {
                ++it;
                continue;
            }
            it->thread.join();
            it = conns.erase(it);
        }
    };
    while (g_signalled == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            conns.push_back({std::thread([fd, done] {
                                 Serve(fd);
                                 done->store(true);
                             }),
                             done});
        } catch (const std::system_error&) {
            Serve(fd);
        }
    }
    g_stop.store(true);
    ::close(lfd);
    for (auto& c : conns) c.thread.join();
    std::fputs(Flush().c_str(), stderr);
    return 0;
}
