/*
 * Forwards TCP connections from a loopback port to one fixed target and disturbs them on request:
 * resets, stalls, refusals and delays. New resolves the target, opens the listener and hands both
 * descriptors to a proxyImpl, whose single thread runs a poll loop. Each accepted connection
 * becomes a Pair with one Pipe per direction; fill reads chunks into a pipe and drain writes them
 * out once they are due. Other threads never touch the pairs: they set atomic flags or queue
 * commands, wake the loop through an eventfd and wait until it has passed them.
 */
#include "testing/proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::proxy {

namespace {

using platform::Err;

// Reads errno, so it has to run before any cleanup call that could change it.
std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with an immediate reset instead of an orderly shutdown.
void resetClose(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

using Clock = std::chrono::steady_clock;

// What one direction holds at most before it stops reading its side.
constexpr size_t kPipeLimit = 1 << 20;

// One direction of a forwarded connection: the chunks read from one side,
// each with the moment it may leave, that still have to be written to the
// other, in the order they were read.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
};

struct Pipe {
    std::deque<Chunk> chunks;
    // Stays below the front chunk's size. After 600 of 1000 bytes are written it is 600, and the
    // next send starts there with the remaining 400.
    size_t off = 0;      // bytes of the first chunk written already
    // Counts a partly written chunk in full until its last byte has gone.
    size_t queued = 0;   // bytes held in chunks
    bool ended = false;  // the reading side has closed: nothing more comes
    bool pending() const { return !chunks.empty(); }
    bool due(Clock::time_point now) const { return pending() && chunks.front().due <= now; }
    bool full() const { return queued >= kPipeLimit; }
};

struct Pair {
    int client = -1;
    int server = -1;
    Pipe up;    // client to server
    Pipe down;  // server to client
    bool dead = false;
};

class proxyImpl final : public Proxy {
public:
    // Takes ownership of both descriptors, which Close closes. The thread starts in the body, when
    // every member it uses is initialised.
    proxyImpl(int listener, int wake, uint16_t port, sockaddr_storage target, socklen_t targetLen)
        : listener_(listener), wake_(wake), port_(port), target_(target), targetLen_(targetLen) {
        thread_ = std::thread([this] { run(); });
    }
    ~proxyImpl() override { Close(); }

    uint16_t Port() const override { return port_; }
    std::string Address() const override { return "127.0.0.1:" + std::to_string(port_); }

    void Cut() override { command([this] { resetAll(); }); }
    // The flag is set before the empty command is queued. The loop runs commands at the top of a
    // round and reads the flags after them, so once the command has run, the last round under the
    // old flag is over.
    void Stall(bool on) override {
        stall_ = on;
        command([] {});
    }
    // Stops reading from the client only: chunks already in the up pipe still leave, and the
    // server's answers still pass.
    void StallUpstream(bool on) override {
        stallUp_ = on;
        command([] {});
    }
    void Refuse(bool on) override {
        refuse_ = on;
        command([] {});
    }
    void Delay(std::chrono::milliseconds min, std::chrono::milliseconds max) override {
        // A reversed range collapses to its lower bound: min 30 and max 10 delay every chunk by 30
        // ms. Chunks already queued keep the time they were given.
        if (max < min) max = min;
        command([this, min, max] {
            delayMin_ = min;
            delayMax_ = max;
        });
    }
    uint64_t Accepted() const override { return accepted_; }
    uint64_t Open() const override { return open_; }

    void Close() override {
        {
            std::lock_guard lk(mu_);
            // A second call, such as the destructor's after an explicit Close, ends here, so the
            // descriptors are closed only once.
            if (stopping_) return;
            stopping_ = true;
        }
        signal();
        // The join must come before the closes, because the loop polls both descriptors until it
        // ends.
        if (thread_.joinable()) thread_.join();
        close(listener_);
        close(wake_);
    }

private:
    // Runs fn on the proxy's thread and returns once it ran.
    void command(std::function<void()> fn) {
        std::unique_lock lk(mu_);
        if (stopping_) return;
        // Commands are numbered in queue order, so done_ >= id means this one has run. The wait
        // also ends after 10 seconds or when the proxy is stopping.
        uint64_t id = ++requested_;
        commands_.push_back(std::move(fn));
        lk.unlock();
        signal();
        lk.lock();
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_ >= id || stopping_; });
    }

    void signal() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }

    void resetAll() {
        for (auto& p : pairs_) {
            resetClose(p.client);
            resetClose(p.server);
        }
        pairs_.clear();
        open_ = 0;
    }

    void accept1() {
        int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        // Counted before the refusal check and the connect, so refused clients and those whose
        // target can't be reached are included.
        ++accepted_;
        if (refuse_) {
            resetClose(c);
            return;
        }
        int s = socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The socket is still blocking here, so the loop waits for the outcome of the connect; it
        // becomes non-blocking only afterwards, for fill and drain.
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&target_), targetLen_) != 0) {
            if (s >= 0) close(s);
            resetClose(c);
            return;
        }
        setNonBlocking(s);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pairs_.push_back(Pair{c, s, {}, {}, false});
        open_ = pairs_.size();
    }

    // When a chunk read now may leave.
    Clock::time_point dueFrom(Clock::time_point now) {
        if (delayMax_.count() <= 0) return now;
        std::uniform_int_distribution<int64_t> pick(delayMin_.count(), delayMax_.count());
        return now + std::chrono::milliseconds(pick(rng_));
    }

    // Reads what one side has into the pipe; false when the side failed.
    bool fill(int from, Pipe& p, Clock::time_point now) {
        char buf[64 * 1024];
        ssize_t n = read(from, buf, sizeof buf);
        if (n == 0) {
            p.ended = true;
            return true;
        }
        // Having nothing to read, or being interrupted, is no failure; the next poll round tries
        // again.
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        p.chunks.push_back({dueFrom(now), std::string(buf, static_cast<size_t>(n))});
        p.queued += static_cast<size_t>(n);
        return true;
    }

    // Writes the chunks whose time has come to the other side, first to
    // last, until it takes no more; false when the side failed.
    static bool drain(int to, Pipe& p, Clock::time_point now) {
        // Only the front chunk's time counts, which keeps the bytes in order under random delays:
        // if the first chunk is due in 50 ms and the second in 10 ms, both leave at 50 ms.
        while (p.due(now)) {
            const std::string& b = p.chunks.front().bytes;
            ssize_t n = send(to, b.data() + p.off, b.size() - p.off, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            p.off += static_cast<size_t>(n);
            if (p.off < b.size()) return true;
            p.queued -= b.size();
            p.off = 0;
            p.chunks.pop_front();
        }
        return true;
    }

    // How long poll may sleep: until the next chunk that waits for its time.
    int pollTimeout(Clock::time_point now, bool stalled) const {
        auto next = now + std::chrono::seconds(1);
        if (!stalled) {
            for (const auto& p : pairs_) {
                for (const Pipe* d : {&p.up, &p.down}) {
                    // Chunks already due are skipped, since they wait for POLLOUT and not for the
                    // clock.
                    if (d->pending() && d->chunks.front().due > now) {
                        next = std::min(next, d->chunks.front().due);
                    }
                }
            }
        }
        // Rounded up: a chunk due in 0.4 ms gives a sleep of 1 ms, where rounding down would give
        // 0 and keep the loop spinning until then.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::max<int64_t>(ms, 0));
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            std::vector<std::function<void()>> cmds;
            uint64_t upto;
            {
                std::lock_guard lk(mu_);
                if (stopping_) break;
                cmds.swap(commands_);
                // Taken under the same lock as the swap, so it covers exactly the commands in cmds
                // and those before them.
                upto = requested_;
            }
            for (auto& c : cmds) c();
            {
                std::lock_guard lk(mu_);
                done_ = upto;
            }
            cv_.notify_all();

            bool stalled = stall_, upStalled = stallUp_;
            auto now = Clock::now();
            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            fds.push_back({listener_, POLLIN, 0});
            // A stalled proxy does not even watch its connections, so that
            // a peer's hang-up cannot make it spin.
            for (auto& p : pairs_) {
                if (stalled) break;
                // Not polling a full pipe's source leaves further data in the kernel's buffers,
                // which in the end slows the sender down.
                short cev = upStalled || p.up.full() || p.up.ended ? 0 : POLLIN;
                short sev = p.down.full() || p.down.ended ? 0 : POLLIN;
                // POLLOUT is asked for only while a chunk is due; an idle socket is nearly always
                // writable and would make each poll return at once.
                if (p.up.due(now)) sev |= POLLOUT;
                if (p.down.due(now)) cev |= POLLOUT;
                fds.push_back({p.client, cev, 0});
                fds.push_back({p.server, sev, 0});
            }
            if (poll(fds.data(), fds.size(), pollTimeout(now, stalled)) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                // One read resets the eventfd's counter, however many signals were added to it;
                // the next round takes all queued commands together.
                [[maybe_unused]] ssize_t n = read(wake_, &v, sizeof v);
            }
            // Read again after the sleep, and used for both fill and drain, so a chunk read
            // without a delay is due at once and can leave in this same round.
            now = Clock::now();
            // Entries 0 and 1 are the eventfd and the listener. The pairs follow two by two in
            // list order, so pairs_ must not change between building fds and the end of this loop:
            // dead pairs are only marked, and accept1 runs last.
            size_t i = 2;
            for (auto& p : pairs_) {
                if (stalled) break;
                const pollfd& c = fds[i++];
                const pollfd& s = fds[i++];
                // A side that failed or hung up is read for what it says.
                bool cerr = c.revents & (POLLERR | POLLHUP | POLLNVAL);
                bool serr = s.revents & (POLLERR | POLLHUP | POLLNVAL);
                bool ok = true;
                if (!p.up.ended && (((c.revents & POLLIN) && !upStalled) || cerr)) {
                    ok = fill(p.client, p.up, now);
                }
                if (ok && !p.down.ended && ((s.revents & POLLIN) || serr)) {
                    ok = fill(p.server, p.down, now);
                }
                ok = ok && drain(p.server, p.up, now) && drain(p.client, p.down, now);
                // A side that closed ends the connection once what it sent
                // before has been passed on.
                if (!ok || (p.up.ended && !p.up.pending()) || (p.down.ended && !p.down.pending())) {
                    close(p.client);
                    close(p.server);
                    p.dead = true;
                }
            }
            pairs_.remove_if([](const Pair& p) { return p.dead; });
            open_ = pairs_.size();
            if (fds[1].revents & POLLIN) accept1();
        }
        resetAll();
        {
            std::lock_guard lk(mu_);
            // Releases callers still waiting in command, as their commands will no longer run.
            done_ = requested_;
        }
        cv_.notify_all();
    }

    const int listener_;
    const int wake_;
    const uint16_t port_;
    const sockaddr_storage target_;
    const socklen_t targetLen_;

    std::atomic<bool> stall_{false};
    std::atomic<bool> stallUp_{false};
    std::atomic<bool> refuse_{false};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> open_{0};

    // Guards stopping_, requested_, done_ and commands_.
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    uint64_t requested_ = 0;
    uint64_t done_ = 0;
    std::vector<std::function<void()>> commands_;

    // The proxy thread's own.
    std::list<Pair> pairs_;
    std::chrono::milliseconds delayMin_{0}, delayMax_{0};
    std::mt19937_64 rng_{std::random_device{}()};
    std::thread thread_;
};

}  // namespace

platform::Result<std::unique_ptr<Proxy>> New(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        return platform::Fail(Err::Text("proxy: lookup " + host + ": " + gai_strerror(rc)));
    }
    // Only the first address found is kept, copied out before the list is freed. It is not
    // contacted here; accept1 connects to it for each client.
    sockaddr_storage target{};
    socklen_t targetLen = static_cast<socklen_t>(res->ai_addrlen);
    std::memcpy(&target, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);

    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l < 0) return platform::Fail(Err::Text(sysErr("proxy: socket")));
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 128) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::string e = sysErr("proxy: listen");
        close(l);
        return platform::Fail(Err::Text(e));
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        std::string e = sysErr("proxy: eventfd");
        close(l);
        return platform::Fail(Err::Text(e));
    }
    return std::make_unique<proxyImpl>(l, wake, ntohs(a.sin_port), target, targetLen);
}

}  // namespace tarnvale::proxy
