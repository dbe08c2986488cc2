/*
 * Dials a TCP peer with non-blocking sockets and moves bytes to and from it, reporting failures as
 * error texts. Dial resolves the host, tries its addresses in turn and hands the first connected
 * socket to a Conn. Reads and writes try the system call first and turn to waitFor only when the
 * socket is not ready; waitFor polls in short slices and checks the closed flag and the deadline
 * between them. BufReader serves small reads from memory.
 */
#include "govq/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnvale::govq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one wait lasts before the connection's state is looked at again.
constexpr auto kSlice = 100ms;

constexpr const char* kClosed = "use of closed network connection";
constexpr const char* kTimeout = "i/o timeout";

std::string sysText(int err) { return std::strerror(err); }

// The wait in whole milliseconds, from 0 to 100. Rounding up matters near the deadline: 0.3 ms
// left gives 1, where rounding down would give 0 and make the caller's loop spin.
int pollMs(Clock::time_point deadline, bool limited) {
    auto left = limited ? deadline - Clock::now() : Clock::duration(kSlice);
    auto slice = std::clamp<Clock::duration>(left, Clock::duration::zero(), kSlice);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
}

// Connects one address; the socket on success, else -1 with *why set.
int connectOne(const addrinfo* ai, Clock::time_point deadline, const std::atomic<bool>& stop,
               std::string* why) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *why = "socket: " + sysText(errno);
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        *why = "connect: " + sysText(errno);
        close(fd);
        return -1;
    }
    for (;;) {
        if (stop.load()) {
            *why = "operation was canceled";
            break;
        }
        if (Clock::now() >= deadline) {
            *why = kTimeout;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, pollMs(deadline, true));
        if (n < 0 && errno != EINTR) {
            *why = "poll: " + sysText(errno);
            break;
        }
        if (n <= 0) continue;
        // Readiness only says that the attempt has ended; SO_ERROR tells how, zero meaning
        // connected.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) return fd;
        *why = "connect: " + sysText(soErr);
        break;
    }
    close(fd);
    return -1;
}

}  // namespace

platform::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& host, uint16_t port,
                                                   Duration timeout, bool noDelay,
                                                   const std::atomic<bool>& stop) {
    std::string addr = fmt::format("{}:{}", host, port);
    auto fail = [&](const std::string& why) {
        return platform::Fail(Err::Text(fmt::format("dial tcp {}: {}", addr, why)));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    }
    auto deadline = Clock::now() + timeout;
    std::string why = "no address";
    int fd = -1;
    for (const addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = connectOne(ai, deadline, stop, &why);
        // The deadline is shared by all addresses, so once it has passed no other address is
        // tried. Other failures, such as a refused connection, move on to the next one.
        if (why == kTimeout) break;
    }
    freeaddrinfo(res);
    if (fd < 0) return fail(why);
    int on = noDelay ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::shared_ptr<Conn>(new Conn(fd));
}

// The descriptor is released here and not in Close, so its number cannot be reused while another
// holder of the connection is still polling it.
Conn::~Conn() { ::close(fd_); }

void Conn::Close() {
    // The flag is set before the shutdown wakes a blocked poll, so waitFor finds it set when it
    // looks again.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// An empty Err means ready. Poll also reports an error or a hang-up unasked, and the caller's next
// send or receive then yields the actual cause.
Err Conn::waitFor(short events, Clock::time_point deadline, bool limited) {
    for (;;) {
        if (closed_.load()) return Err::Text(kClosed);
        if (limited && Clock::now() >= deadline) return Err::Text(kTimeout);
        pollfd p{fd_, events, 0};
        int n = poll(&p, 1, pollMs(deadline, limited));
        if (n < 0 && errno != EINTR) return Err::Text("poll: " + sysText(errno));
        if (n > 0) return {};
    }
}

Err Conn::Write(const void* p, size_t n, size_t& written) {
    iovec iov{const_cast<void*>(p), n};
    written = 0;
    Err e = WriteV(&iov, 1);
    if (!e) written = n;
    return e;
}

Err Conn::WriteV(iovec* iov, int count) {
    bool limited = stall_ > Duration::zero();
    auto deadline = Clock::now() + stall_;
    while (count > 0) {
        if (closed_.load()) return Err::Text(kClosed);
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would by
        // default end the process.
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return Err::Text("write tcp: " + sysText(errno));
            }
            if (Err e = waitFor(POLLOUT, deadline, limited)) return e;
            continue;
        }
        // Progress renews the deadline, so the limit bounds a stall and not the whole transfer.
        deadline = Clock::now() + stall_;
        auto left = static_cast<size_t>(n);
        // Drops the buffers that went out whole and trims the next. With lengths 10, 20 and 5 and
        // 15 bytes sent, the first is dropped and the second resumes 5 bytes in, with 15 left.
        // Empty buffers are dropped too.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return {};
}

Err Conn::Read(void* p, size_t n, size_t& got) {
    got = 0;
    bool limited = read_stall_ > Duration::zero();
    auto deadline = Clock::now() + read_stall_;
    for (;;) {
        if (closed_.load()) return Err::Text(kClosed);
        ssize_t r = recv(fd_, p, n, 0);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return {};
        }
        // A local shutdown also makes recv return 0, so the flag tells Close from the peer's end
        // of stream.
        if (r == 0) return closed_.load() ? Err::Text(kClosed) : Err::Text("EOF");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Err::Text("read tcp: " + sysText(errno));
        if (Err e = waitFor(POLLIN, deadline, limited)) return e;
    }
}

Err BufReader::Read(void* p, size_t n, size_t& got) {
    if (off_ == end_) {
        // A large read bypasses the buffer.
        if (n >= buf_.size()) return r_.Read(p, n, got);
        size_t filled = 0;
        if (Err e = r_.Read(buf_.data(), buf_.size(), filled)) return e;
        off_ = 0;
        end_ = filled;
    }
    // May give less than asked: with 100 bytes buffered and n at 300, got is 100 and the caller
    // reads again for the rest.
    got = std::min(n, end_ - off_);
    std::memcpy(p, buf_.data() + off_, got);
    off_ += got;
    return {};
}

}  // namespace tarnvale::govq
