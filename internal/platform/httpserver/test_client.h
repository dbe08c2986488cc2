// A small HTTP/1.1 client for tests: one loopback TCP connection whose every
// wait is bounded, requests written as raw text, answers parsed with Beast.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Beast's parser trips GCC 12's uninitialised-use analysis in optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace tarnvale::testclient {

// Holds copies taken from the parsed message, so it outlives both the parser and the connection it
// came from.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool keepAlive = false;

    // Folds its own copy of the name to match the stored keys, so "Content-Type" and
    // "content-type" find the same entry. An absent header and one with an empty value both give
    // an empty string; HasHeader tells them apart.
    std::string Header(std::string name) const {
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool HasHeader(std::string name) const {
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        return headers.count(name) > 0;
    }
};

// Owns one blocking socket plus the bytes received on it but not yet parsed. Several requests can
// follow each other on the same connection as long as the server keeps it open.
class Conn {
  public:
    // Bounds each wait for data, not a whole exchange: WaitFor and Read start a new wait with
    // every ReadMore, so a server that trickles bytes can stretch them past 20 seconds.
    static constexpr std::chrono::seconds kWait{20};

    // Connects to 127.0.0.1 (or ::1 when v6) on port; check Ok().
    explicit Conn(uint16_t port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Turns off Nagle's algorithm, so small pieces sent separately go out without waiting for
        // earlier ones to be acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // If socket() failed, fd_ is -1 and connect fails as well, so this one flag covers both
        // cases.
        ok_ = rc == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time. Deleting these also rules out moves.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool Ok() const { return ok_; }
    int FD() const { return fd_; }

    bool Send(std::string_view data) {
        while (!data.empty()) {
            // The kernel may take only part of the data: if it accepts 4 of 10 bytes, the loop
            // sends the other 6. MSG_NOSIGNAL makes a write to a closed peer return an error
            // instead of killing the test process with SIGPIPE.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }

    // Reads more bytes into the buffer; false on end of stream, failure or
    // when nothing came within the wait.
    bool ReadMore(std::chrono::milliseconds wait = kWait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, size_t(n));
        return true;
    }

    // Whether the server closed the connection (within the wait) without
    // sending anything more.
    bool WaitClosed(std::chrono::milliseconds wait = kWait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Polls in slices of 200 ms so the deadline is checked again regularly; the call can
            // overrun it by up to about one slice.
            if (::poll(&p, 1, 200) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return true;
            buf_.append(tmp, size_t(n));
        }
        return false;
    }

    // Reads until the buffer holds text (kept in the buffer).
    bool WaitFor(std::string_view text) {
        // Searches what is already buffered first, so text that arrived earlier is found without
        // touching the socket.
        while (buf_.find(text) == std::string::npos) {
            if (!ReadMore()) return false;
        }
        return true;
    }
    const std::string& Buffered() const { return buf_; }

    // Reads one answer; for HEAD requests pass head = true.
    std::optional<Response> Read(bool head = false) {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> p;
        // Lifts Beast's default body limit, which would turn a large answer into a parse error.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD may announce a Content-Length yet carries no body; without this the
        // parser would wait for bytes that never come.
        p.skip(head);
        for (;;) {
            boost::system::error_code ec;
            // One put may stop after the header, so the loop goes on with the rest. Only consumed
            // bytes are erased: with "ok" as a 2-byte body followed by the start of another
            // answer, that start stays in buf_ for the next Read.
            while (!buf_.empty() && !p.is_done()) {
                size_t used = p.put(boost::asio::buffer(buf_), ec);
                // Not a failure: the unconsumed tail stays in buf_, and ReadMore appends to it
                // before parsing resumes.
                if (ec == http::error::need_more) {
                    ec = {};
                    buf_.erase(0, used);
                    break;
                }
                if (ec) return std::nullopt;
                buf_.erase(0, used);
            }
            if (p.is_done()) break;
            if (!ReadMore()) {
                // A body with neither a length nor chunked coding ends when the stream does, and
                // put_eof completes it. An answer cut short of its declared length gives an error
                // here, hence nullopt.
                p.put_eof(ec);
                if (ec || !p.is_done()) return std::nullopt;
                break;
            }
        }
        auto& m = p.get();
        Response r;
        r.status = int(m.result_int());
        for (const auto& f : m) {
            std::string name(f.name_string());
            for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto& slot = r.headers[name];
            // Repeated fields are joined in order: "a" and then "b" become "a, b".
            slot = slot.empty() ? std::string(f.value()) : slot + ", " + std::string(f.value());
        }
        r.body = m.body();
        r.keepAlive = m.keep_alive();
        return r;
    }

    // Sends a request and reads its answer.
    std::optional<Response> Do(std::string_view method, std::string_view target,
                               std::string_view body = {},
                               const std::map<std::string, std::string>& headers = {}) {
        if (!Send(Format(method, target, body, headers))) return std::nullopt;
        return Read(method == "HEAD");
    }

    // Builds the text without sending it, so a test can alter or split it before Send. For POST,
    // "/a" and "hi" it gives the request line, Host, Content-Length: 2, a blank line and "hi".
    // Extra headers are written as given, without checks or removal of duplicates.
    static std::string Format(std::string_view method, std::string_view target,
                              std::string_view body = {},
                              const std::map<std::string, std::string>& headers = {}) {
        std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
        req += "Host: test\r\n";
        for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
        // An empty POST or PUT still states a length of 0, so the server knows that no body
        // follows.
        if (!body.empty() || method == "POST" || method == "PUT") {
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        req += "\r\n";
        req += body;
        return req;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    // Filled by ReadMore and WaitClosed, consumed only by Read.
    std::string buf_;
};

// One request on a new connection.
inline std::optional<Response> Fetch(uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view body = {},
                                     const std::map<std::string, std::string>& headers = {}) {
    // The connection closes on return, even if the answer's keepAlive is true. A failed connect
    // and a failed exchange both give nullopt.
    Conn c(port);
    if (!c.Ok()) return std::nullopt;
    return c.Do(method, target, body, headers);
}

}  // namespace tarnvale::testclient
