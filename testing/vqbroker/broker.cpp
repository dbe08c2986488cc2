/*
 * Runs a scriptable broker on a loopback socket, one thread per accepted connection plus one to
 * accept and one for heartbeats. A connection's first four bytes decide whether it is served as a
 * command or a data connection. A successful authentication on a command connection issues the key
 * that a data connection must then present. Tests change the settings through the setters, while
 * the serving threads record what they read in a State; one mutex guards both, and one condition
 * variable signals changes to either. Close must finish before the object goes away, because every
 * thread uses its members.
 */
#include "testing/vqbroker/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tarnvale::vqbroker {

namespace {

using platform::Err;
using namespace std::chrono_literals;

// The opening word of a connection, read big-endian by serve. The last two both lead to serveData;
// kPeerMagic also makes it expect a sender and hops in each message.
constexpr uint32_t kCmdMagic = 0xCC50CAFE;
constexpr uint32_t kDataMagic = 0xCC50FACE;
constexpr uint32_t kPeerMagic = 0xCC50FEED;

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, uint32_t v) {
    // Writes the high byte first, so 0x01020304 goes out as 01 02 03 04. The shift must be signed,
    // or the loop's end test would never fail.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// One accepted connection: a blocking socket read through a buffer, and
// writes serialised by a lock (heartbeats come from another thread).
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    // The descriptor is closed only when the last shared_ptr to the peer goes, so a thread still
    // sending or receiving can't hit a descriptor number that has been reused.
    ~Peer() { ::close(fd_); }

    // Uses shutdown instead of close: it wakes a thread blocked in recv while leaving the
    // descriptor valid. The exchange makes repeated calls harmless.
    void Drop() {
        if (!dropped_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }
    bool Dropped() const { return dropped_; }

    bool Send(const std::string& bytes) {
        // Held for the whole loop, because send may accept only part of the bytes and another
        // thread's heartbeat would otherwise land inside a reply.
        std::lock_guard lk(write_mu_);
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the test process.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Fills exactly n bytes or returns false at end of stream or on error, when part of the output
    // may already be written. With 1 byte buffered and n = 4 it copies 1, refills, then copies 3.
    // Only the peer's own serving thread reads, so the buffer needs no lock.
    bool Read(void* p, size_t n) {
        auto* out = static_cast<char*>(p);
        while (n > 0) {
            if (pos_ == len_) {
                ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                pos_ = 0;
                len_ = static_cast<size_t>(got);
            }
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            out += take;
            pos_ += take;
            n -= take;
        }
        return true;
    }
    bool U8(uint8_t& v) { return Read(&v, 1); }
    bool U16(uint16_t& v) {
        unsigned char b[2];
        if (!Read(b, 2)) return false;
        // Big-endian: bytes 12 34 give 0x1234.
        v = static_cast<uint16_t>(b[0] << 8 | b[1]);
        return true;
    }
    bool U32(uint32_t& v) {
        unsigned char b[4];
        if (!Read(b, 4)) return false;
        v = 0;
        for (unsigned char c : b) v = v << 8 | c;
        return true;
    }
    bool Str8(std::string& s) {
        uint8_t n = 0;
        if (!U8(n)) return false;
        s.resize(n);
        return Read(s.data(), n);
    }
    bool Str16(std::string& s) {
        uint16_t n = 0;
        if (!U16(n)) return false;
        s.resize(n);
        return Read(s.data(), n);
    }

private:
    const int fd_;
    std::atomic<bool> dropped_{false};
    std::mutex write_mu_;
    char buf_[256 * 1024];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// mu_ is released before any socket read or send, so a client that stops reading can't block the
// setters, Snapshot or the other connections.
class brokerImpl final : public Broker {
public:
    brokerImpl(int listener, uint16_t port) : listener_(listener), port_(port) {
        // The threads start in the constructor body, once all members are initialised, because
        // they use the lock and the settings at once.
        accept_thread_ = std::thread([this] { acceptLoop(); });
        hb_thread_ = std::thread([this] { heartbeatLoop(); });
    }
    ~brokerImpl() override { Close(); }

    uint16_t Port() const override { return port_; }

    void SetAuth(AuthMode mode) override { set([&] { auth_ = mode; }); }
    void SetAuthReply(std::string bytes) override {
        set([&] {
            // Mode and bytes change under one lock, so no connection sees Raw with the previous
            // reply.
            auth_ = AuthMode::Raw;
            raw_auth_ = std::move(bytes);
        });
    }
    void SetHeartbeats(Duration interval) override { set([&] { hb_interval_ = interval; }); }
    void SetAnswerBinds(bool on) override { set([&] { answer_binds_ = on; }); }
    void SetAnswerUnbinds(bool on) override { set([&] { answer_unbinds_ = on; }); }
    void SetNextRoute(uint32_t id) override { set([&] { next_route_ = id; }); }
    void SetStatus(std::map<std::string, uint32_t> entries) override {
        set([&] { status_ = std::move(entries); });
    }
    void SetKeepMessages(bool on) override { set([&] { keep_ = on; }); }
    void SetAcceptData(bool on) override { set([&] { accept_data_ = on; }); }

    void DropCommand() override {
        if (auto p = latest(cmd_)) p->Drop();
    }
    void DropData() override {
        if (auto p = latest(data_)) p->Drop();
    }
    Err SendCommandBytes(const std::string& bytes) override { return sendTo(cmd_, bytes); }
    Err SendDataBytes(const std::string& bytes) override { return sendTo(data_, bytes); }
    Err SendMessage(const Msg& m) override { return sendTo(data_, EncodeMsg(m)); }

    State Snapshot() const override {
        std::lock_guard lk(mu_);
        return st_;
    }
    bool Wait(const std::function<bool(const State&)>& pred, Duration timeout) override {
        std::unique_lock lk(mu_);
        // pred runs with mu_ held, so it must look only at the State it is given; calling Snapshot
        // or a setter from it would deadlock.
        return cv_.wait_for(lk, timeout, [&] { return pred(st_); });
    }

    void Close() override {
        // Set before mu_ is taken: acceptLoop checks closed_ under the same lock, so a new peer is
        // dropped either by the loop below or by acceptLoop itself.
        if (closed_.exchange(true)) return;
        {
            std::lock_guard lk(mu_);
            for (auto& p : peers_) p->Drop();
        }
        cv_.notify_all();
        // Joined before threads_ is drained, since this thread is the one that adds to it.
        accept_thread_.join();
        hb_thread_.join();
        for (;;) {
            std::thread t;
            {
                std::lock_guard lk(mu_);
                if (threads_.empty()) break;
                // The thread is moved out and joined without the lock, because serve needs mu_ to
                // finish.
                t = std::move(threads_.front());
                threads_.pop_front();
            }
            t.join();
        }
        ::close(listener_);
    }

private:
    template <class F>
    void set(F f) {
        {
            std::lock_guard lk(mu_);
            f();
        }
        cv_.notify_all();
    }
    void changed(const std::function<void(State&)>& f) {
        {
            std::lock_guard lk(mu_);
            f(st_);
        }
        cv_.notify_all();
    }
    // Takes a reference to cmd_ or data_ so that the member is read only under the lock. The copy
    // keeps the peer alive for the caller. An ended connection stays here until a newer one
    // replaces it, so sending to it gives "send failed", not "no such connection".
    std::shared_ptr<Peer> latest(const std::shared_ptr<Peer>& which) {
        std::lock_guard lk(mu_);
        return which;
    }
    Err sendTo(const std::shared_ptr<Peer>& which, const std::string& bytes) {
        auto p = latest(which);
        if (!p) return Err::Text("no such connection");
        if (!p->Send(bytes)) return Err::Text("send failed");
        return {};
    }

    void acceptLoop() {
        while (!closed_) {
            pollfd pf{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice closed_ without a connection arriving.
            if (poll(&pf, 1, 50) <= 0) continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            auto peer = std::make_shared<Peer>(fd);
            std::lock_guard lk(mu_);
            // Close may have dropped the others already.
            if (closed_) peer->Drop();
            peers_.push_back(peer);
            threads_.emplace_back([this, peer] { serve(peer); });
        }
    }

    void heartbeatLoop() {
        std::unique_lock lk(mu_);
        auto next = std::chrono::steady_clock::now();
        while (!closed_) {
            if (hb_interval_ <= Duration::zero()) {
                cv_.wait_for(lk, 20ms);
                // The wait may have ended because an interval was just set, so hb_interval_ is
                // read again here and the first heartbeat comes one full interval later.
                next = std::chrono::steady_clock::now() + hb_interval_;
                continue;
            }
            if (std::chrono::steady_clock::now() < next) {
                cv_.wait_until(lk, std::min(next, std::chrono::steady_clock::now() + 20ms));
                continue;
            }
            // Counted from now and not from the old deadline, so a late wake-up doesn't cause a
            // burst of heartbeats.
            next = std::chrono::steady_clock::now() + hb_interval_;
            std::vector<std::shared_ptr<Peer>> targets;
            for (auto& p : cmd_peers_) {
                if (!p->Dropped()) targets.push_back(p);
            }
            // The shared_ptr copies in targets keep the peers alive while the lock is released for
            // sending.
            lk.unlock();
            std::string hb;
            put16(hb, 0xBEA7);
            for (auto& p : targets) p->Send(hb);
            lk.lock();
        }
    }

    void serve(const std::shared_ptr<Peer>& peer) {
        uint32_t magic = 0;
        if (peer->U32(magic)) {
            if (magic == kCmdMagic) serveCommand(peer);
            if (magic == kDataMagic || magic == kPeerMagic) serveData(peer, magic == kPeerMagic);
        }
        peer->Drop();
        std::lock_guard lk(mu_);
        peers_.remove(peer);
        cmd_peers_.remove(peer);
    }

    void serveCommand(const std::shared_ptr<Peer>& peer) {
        {
            std::lock_guard lk(mu_);
            // Set before authentication, so DropCommand and SendCommandBytes also reach a
            // connection whose authentication is withheld.
            cmd_ = peer;
            ++st_.commandConns;
        }
        cv_.notify_all();
        AuthRequest a;
        if (!peer->U16(a.command) || !peer->U16(a.method) || !peer->Str16(a.user) ||
            !peer->Str16(a.queue) || !peer->Str16(a.pass)) {
            return;
        }
        std::string reply;
        bool raw = false;
        {
            std::lock_guard lk(mu_);
            st_.auths.push_back(a);
            // Remembered because a setter may change auth_ once the lock is released.
            raw = auth_ == AuthMode::Raw;
            switch (auth_) {
                case AuthMode::Accept: {
                    std::string key = fmt::format("key-{}", ++keys_);
                    // Stored before the reply is sent, so the client can open its data connection
                    // as soon as it has the key. Only the latest key is valid. The first reply is
                    // AA00, length 0005, then "key-1".
                    valid_key_ = key;
                    put16(reply, 0xAA00);
                    put16(reply, static_cast<uint16_t>(key.size()));
                    reply += key;
                    cmd_peers_.push_back(peer);
                    break;
                }
                case AuthMode::Refuse:
                    put16(reply, 0xEEEE);
                    break;
                case AuthMode::Withhold:
                    break;
                case AuthMode::Raw:
                    reply = raw_auth_;
                    break;
            }
        }
        cv_.notify_all();
        if (!reply.empty() && !peer->Send(reply)) return;
        // After a Raw reply, returning makes serve close the connection. Refuse and Withhold go on
        // reading commands until the client leaves.
        if (raw) return;
        for (;;) {
            uint16_t code = 0;
            if (!peer->U16(code)) return;
            if (!command(peer, code)) return;
        }
    }

    // Reads one command's fields and answers it; false ends the connection.
    bool command(const std::shared_ptr<Peer>& peer, uint16_t code) {
        std::string reply;
        std::string entry;
        switch (code) {
            case 0x4848: {
                uint16_t ms = 0;
                if (!peer->U16(ms)) return false;
                // The request is only recorded; the sending interval changes through SetHeartbeats
                // alone.
                entry = fmt::format("hbreq {}", ms);
                break;
            }
            case 0xBEA7:
                entry = "hb";
                break;
            case 0xB170: {
                BindRequest b;
                if (!peer->U16(b.flags) || !peer->Str16(b.exchange) || !peer->Str16(b.program)) {
                    return false;
                }
                entry = "bind " + b.exchange;
                // This lock ends with the case's block, before changed takes the same mutex below.
                // The bind is stored first, so a waiter that sees the "bind" entry also finds the
                // request.
                std::lock_guard lk(mu_);
                st_.binds.push_back(b);
                if (answer_binds_) {
                    put16(reply, 0xB171);
                    // After SetNextRoute(7) the next two answered binds get 7 and 8; an unanswered
                    // one uses up no number.
                    put32(reply, next_route_++);
                }
                break;
            }
            case 0x071B: {
                UnbindRequest u;
                if (!peer->U32(u.routeId) || !peer->Str16(u.exchange)) return false;
                entry = fmt::format("unbind {}", u.routeId);
                std::lock_guard lk(mu_);
                st_.unbinds.push_back(u);
                if (answer_unbinds_) {
                    put16(reply, 0x171B);
                    put32(reply, 1);
                }
                break;
            }
            case 0xC7A7: {
                entry = "status";
                std::lock_guard lk(mu_);
                put16(reply, 0x57A7);
                // Each entry is a length, the name and a 32-bit value, and a zero length ends the
                // list. An entry "a" with value 2 gives 57A7 0001 61 00000002 0000.
                for (const auto& [k, v] : status_) {
                    put16(reply, static_cast<uint16_t>(k.size()));
                    reply += k;
                    put32(reply, v);
                }
                put16(reply, 0);
                break;
            }
            default:
                changed([&](State& s) { s.commands.push_back(fmt::format("unknown {:04x}", code)); });
                // The length of an unknown command's fields can't be known, so the start of the
                // next command can't be found and the connection ends.
                return false;
        }
        changed([&](State& s) { s.commands.push_back(entry); });
        // An empty reply means that no answer is due or that it is withheld; the connection stays
        // open.
        return reply.empty() || peer->Send(reply);
    }

    void serveData(const std::shared_ptr<Peer>& peer, bool peerMode) {
        std::string key;
        if (!peer->Str16(key)) return;
        {
            std::lock_guard lk(mu_);
            // valid_key_ is empty until an authentication is accepted, so an empty key is refused
            // explicitly.
            if (!accept_data_ || key.empty() || key != valid_key_) {
                ++st_.dataRejected;
                cv_.notify_all();
                return;
            }
            data_ = peer;
            ++st_.dataConns;
        }
        cv_.notify_all();
        for (;;) {
            Msg m;
            m.peer = peerMode;
            if (!peer->Str8(m.exchange) || !peer->Str8(m.route) || !peer->Read(m.msgid.data(), 16)) {
                return;
            }
            if (peerMode) {
                uint8_t h = 0;
                if (!peer->Str8(m.sender) || !peer->U8(h)) return;
                m.hops.resize(h);
                // Hops are copied in the host's byte order, as EncodeMsg writes them, unlike the
                // big-endian lengths. Three hops take 12 bytes.
                if (!peer->Read(m.hops.data(), h * sizeof(uint32_t))) return;
            }
            uint32_t n = 0;
            if (!peer->U32(n)) return;
            m.payload.resize(n);
            if (!peer->Read(m.payload.data(), n)) return;
            changed([&](State& s) {
                ++s.messageCount;
                // The size is added before the message is moved away. With keep_ off, only the two
                // totals grow.
                s.payloadBytes += m.payload.size();
                if (keep_) s.messages.push_back(std::move(m));
            });
        }
    }

    const int listener_;
    const uint16_t port_;
    std::atomic<bool> closed_{false};

    // Guards the members from st_ to threads_. closed_ is atomic because acceptLoop also reads it
    // without the lock.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    State st_;
    AuthMode auth_ = AuthMode::Accept;
    std::string raw_auth_;
    Duration hb_interval_{0};
    bool answer_binds_ = true;
    bool answer_unbinds_ = true;
    uint32_t next_route_ = 1;
    std::map<std::string, uint32_t> status_;
    bool keep_ = true;
    bool accept_data_ = true;
    uint64_t keys_ = 0;
    std::string valid_key_;
    std::shared_ptr<Peer> cmd_;
    std::shared_ptr<Peer> data_;
    std::list<std::shared_ptr<Peer>> peers_;
    std::list<std::shared_ptr<Peer>> cmd_peers_;  // authenticated ones, for heartbeats
    std::list<std::thread> threads_;
    std::thread accept_thread_;
    std::thread hb_thread_;
};

}  // namespace

size_t State::Count(std::string_view commandPrefix) const {
    size_t n = 0;
    // Matches by prefix, so "hb" also counts entries such as "hbreq 500"; "bind" doesn't count
    // "unbind 1".
    for (const auto& c : commands) n += c.starts_with(commandPrefix) ? 1 : 0;
    return n;
}

std::string EncodeMsg(const Msg& m) {
    std::string out;
    auto str8 = [&](const std::string& s) {
        // The length is a single byte, so these strings, like the hop list, must not exceed 255
        // elements.
        out.push_back(static_cast<char>(s.size()));
        out += s;
    };
    str8(m.exchange);
    str8(m.route);
    out.append(reinterpret_cast<const char*>(m.msgid.data()), m.msgid.size());
    // Sender and hop count are written whatever m.peer says. With exchange "ex", route "r", no
    // sender or hops and payload "hi", the result is 3 + 2 + 16 + 1 + 1 + 4 + 2 = 29 bytes.
    str8(m.sender);
    out.push_back(static_cast<char>(m.hops.size()));
    for (uint32_t h : m.hops) out.append(reinterpret_cast<const char*>(&h), sizeof h);
    put32(out, static_cast<uint32_t>(m.payload.size()));
    out += m.payload;
    return out;
}

platform::Result<std::unique_ptr<Broker>> Broker::Start() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::Fail(Err::Text(std::string("socket: ") + std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the system picks a free one and getsockname writes it back into
    // a. Once listen succeeds, clients can connect even before the accept thread runs.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The message is built before close, which may overwrite errno.
        Err e = Err::Text(std::string("listen: ") + std::strerror(errno));
        close(fd);
        return platform::Fail(e);
    }
    // The broker now owns the descriptor and closes it in Close.
    return std::unique_ptr<Broker>(new brokerImpl(fd, ntohs(a.sin_port)));
}

}  // namespace tarnvale::vqbroker
