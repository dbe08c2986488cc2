#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/platform/amqp/amqp.h"
#include "internal/platform/amqp/table.h"
#include "internal/platform/text.h"

namespace tarnvale::platform::amqp {

std::string Error::Text() const {
    return "Exception (" + std::to_string(Code) + ") Reason: " + QuoteText(Reason);
}

Err ErrClosed() {
    static const Err e(std::make_shared<Error>(504, "channel/connection is not open", false));
    return e;
}

namespace detail {

namespace {

// How long Close waits for the broker to confirm a close.
constexpr Duration kCloseTimeout = 5s;
// Frames read in one go before queued requests get their turn; the requests
// of a round are at most those queued at its start, so neither side starves
// the other.
constexpr int kFramesPerRound = 32;
// A caller writes a message of at most this size itself while the socket's
// send queue fills less than a quarter of its buffer, and a larger one only
// while it fits in what is left of that quarter: then the write does not
// block, and a caller never sits in a write that a stalled broker does not
// take.
constexpr size_t kDirectWriteBody = 16 * 1024;
// How long a caller spins for the library's lock held by another thread
// before it hands its request to the I/O thread instead: a round of the I/O
// thread or a read by a waiting consumer holds it for microseconds, against
// two hand-overs between threads for a request the I/O thread writes.
constexpr auto kLockSpin = std::chrono::microseconds(30);
// The bytes of a message's frames beside its names, content type and body
// (at most about 60), rounded up.
constexpr size_t kFrameOverhead = 128;

Err transportError(int status) {
    return Err(std::make_shared<Error>(501, amqp_error_string2(status), false));
}

Err serverError(int code, const amqp_bytes_t& text) {
    return Err(std::make_shared<Error>(code, BytesText(text), true));
}

// The failure of a wait that ended at its limit: the context's own when the
// limit was the context's deadline (its timer may not have fired yet), else
// a timeout of the operation.
Err limitErr(const Context& ctx, TimePoint limit, const std::string& what) {
    if (Err e = ctx.Err()) return e;
    if (auto d = ctx.Deadline(); d && *d <= limit) return DeadlineExceededErr();
    return Err::Text(what);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Takes the lock if it frees within kLockSpin.
bool lockBriefly(std::unique_lock<std::mutex>& lk) {
    if (lk.try_lock()) return true;
    auto until = std::chrono::steady_clock::now() + kLockSpin;
    do {
        for (int i = 0; i < 32; ++i) cpuRelax();
        if (lk.try_lock()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

int NewWakeFd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void SignalFd(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void DrainFd(int fd) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// The completion of one request, shared by the caller and the I/O thread.
struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> done{false};
    bool blocked = false;  // under mu: the caller sleeps on cv
    Err err;               // set before done
    QueueInfo info;
    std::atomic<bool> abandoned{false};

    void Finish(Err e) {
        std::lock_guard lk(mu);
        if (done.load(std::memory_order_relaxed)) return;
        err = std::move(e);
        done.store(true, std::memory_order_release);
        if (blocked) cv.notify_all();
    }

    // The result, or the context's failure or a timeout when either comes
    // first; the request is then abandoned and, if not yet sent, dropped.
    Err Wait(const Context& ctx, TimePoint limit) {
        std::unique_lock lk(mu);
        if (!done) {
            blocked = true;
            TimePoint until = std::min(limit, ctx.Deadline().value_or(TimePoint::max()));
            cv.wait_until(lk, ctx.StopToken(), until, [&] { return done.load(); });
            blocked = false;
        }
        if (done) return err;
        abandoned = true;
        return limitErr(ctx, limit, "amqp: no answer from the broker in time");
    }
};

inline void finish(const std::shared_ptr<Waiter>& w, Err e) {
    if (w) w->Finish(std::move(e));
}

struct ChannelState;
using ReplyFn = std::function<void(ChannelState&, void* decoded, Waiter&)>;
using SentFn = std::function<void(ChannelState&)>;

struct Pending {
    amqp_method_number_t reply;
    std::shared_ptr<Waiter> w;
    ReplyFn onReply;
};

struct ChannelState {
    explicit ChannelState(uint16_t channel) : id(channel) {}

    const uint16_t id;
    std::atomic<bool> closed{false};
    std::weak_ptr<Channel> self;

    std::mutex mu;
    Err closeErr;                                       // under mu
    std::vector<std::shared_ptr<ReturnQueue>> returns;  // under mu

    // Under the connection's libMu_.
    std::deque<Pending> pending;
    std::map<std::string, std::shared_ptr<DeliveryQueue>> consumers;
    enum class In { None, Deliver, Return } in = In::None;
    bool header = false;
    uint64_t remaining = 0;
    Delivery d;
    Return r;

    Err Why() {
        std::lock_guard lk(mu);
        return closeErr ? closeErr : ErrClosed();
    }
};

enum class Op { Publish, Ack, Reject, Method, Close };

struct Request {
    Op op = Op::Method;
    std::shared_ptr<ChannelState> ch;
    std::shared_ptr<Waiter> w;
    // Instead of a waiter: called once with the result, on the I/O thread
    // (or on the submitting thread when the connection is gone).
    std::function<void(Err)> done;
    // Publish
    std::string exchange, key, contentType, body, appId, messageId;
    bool mandatory = false, immediate = false;
    // Ack, Reject
    uint64_t tag = 0;
    bool flag = false;
    // Method: encodes and sends it; reply 0 when the broker sends no answer.
    std::function<int(amqp_connection_state_t, amqp_channel_t)> send;
    amqp_method_number_t reply = 0;
    ReplyFn onReply;
    SentFn sent;
    bool opens = false;   // channel.open: the channel joins the connection
    bool closes = false;  // channel.close: the channel is closed once it is sent
};

// Hands a request its result, through its waiter or its callback.
inline void complete(Request& r, Err e) {
    if (r.done) {
        auto done = std::move(r.done);
        r.done = nullptr;
        done(std::move(e));
        return;
    }
    finish(r.w, std::move(e));
}

// The library's connection and everything the I/O thread keeps about it are
// used under libMu_: by the I/O thread for each round of work, which it lets
// go of only to sleep, by a caller that writes a message itself while the
// I/O thread sleeps or is between rounds, saving both a hand-over, and by a
// consumer's reader that waits for its next delivery and reads the socket
// itself meanwhile (Wait). While such a reader watches the socket, the I/O
// thread does not: it sleeps until a request, a heartbeat's time or the
// reader's leaving, so that it is not woken by what the reader takes.
class Core final : public Pump {
public:
    Core(amqp_connection_state_t conn, int fd, uint16_t localPort, Duration heartbeat)
        : conn_(conn), fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), localPort_(localPort) {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (fd_ >= 0 && wake_ >= 0 && epoll_ >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = wake_;
            ready_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0;
            ev.events = watch_;
            ev.data.fd = fd_;
            ready_ = ready_ && epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev) == 0;
        }
        // The library sends heartbeats and notices missing ones only inside
        // its calls; the broker's own heartbeats, twice per interval, wake
        // the thread too.
        idlePollMs_ = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat).count() / 2, 100,
            5000));
    }
    ~Core() {
        if (thread_.joinable()) {
            Close();
            Join();
        } else if (conn_) {
            // Never started (an ended thread has released both).
            amqp_destroy_connection(conn_);
            if (fd_ >= 0) ::close(fd_);
        }
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
    }

    // Whether the thread's means of waking could be made.
    bool Ready() const { return ready_; }
    void Start() { thread_ = std::thread([this] { run(); }); }

    bool Closed() const { return closed_; }
    uint16_t LocalPort() const { return localPort_; }

    uint16_t NextChannel() {
        std::lock_guard lk(mu_);
        return ++lastChannel_;
    }

    // Hands a request to the I/O thread; false once the connection is gone.
    bool Submit(Request&& r) {
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            if (stopped_) return false;
            queue_.push_back(std::move(r));
            if (sleeping_) {
                sleeping_ = false;
                wake = true;
            }
        }
        if (wake) wakeUp();
        return true;
    }

    // Writes a publish, an acknowledgement or a rejection on the caller's
    // thread when the I/O thread is not at work and the socket takes the
    // bytes at once; no result when the request must go through the I/O
    // thread instead.
    std::optional<Err> TryWrite(Request& r) {
        std::unique_lock lib(libMu_, std::defer_lock);
        if (!lockBriefly(lib)) return std::nullopt;
        if (dead_ || broken_) return ErrClosed();
        if (closing_ || r.ch->closed) return r.ch->Why();
        // Requests that wait for the socket go first.
        if (!held_.empty() || !takeRoom(r, true)) return std::nullopt;
        int rc = write(r);
        if (rc == AMQP_STATUS_OK) return Err();
        // The I/O thread, which owns the socket's end, shuts the connection.
        Err e = transportError(rc);
        broken_ = e;
        lib.unlock();
        wakeUp();
        return e;
    }

    Err Call(const Context& ctx, Request&& r, QueueInfo* info = nullptr,
             Duration limit = kDefaultTimeout) {
        auto w = std::make_shared<Waiter>();
        r.w = w;
        if (!Submit(std::move(r))) return ErrClosed();
        Err e = w->Wait(ctx, Clock::now() + limit);
        if (!e && info) {
            std::lock_guard lk(w->mu);
            *info = w->info;
        }
        return e;
    }

    Err Close() {
        Request r;
        r.op = Op::Close;
        Err e = Call(Context::Background(), std::move(r), nullptr, kCloseTimeout + 1s);
        // Without an answer in time the I/O thread may sit in a write that a
        // stalled broker never takes (the library writes without a limit):
        // cutting the socket fails that write, and the thread ends.
        if (e) abortSocket();
        return e;
    }

    void Join() {
        std::lock_guard lk(joinMu_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    bool Wait(const Context& ctx, int wake) override {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return false;
            ++polling_;
            ++readers_;
            watch();
        }
        int timeout = idlePollMs_;
        if (auto d = ctx.Deadline()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, idlePollMs_));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
        {
            std::stop_callback onStop(ctx.StopToken(), [wake] { SignalFd(wake); });
            ::poll(fds, 2, timeout);
        }
        if (fds[1].revents & POLLIN) DrainFd(wake);
        {
            // From here on the socket may close: shutdown waits for this.
            std::lock_guard lk(mu_);
            if (--polling_ == 0 && stopped_) pollDone_.notify_all();
        }
        bool read = true;
        if (fds[0].revents != 0) {
            std::unique_lock lib(libMu_, std::defer_lock);
            read = lockBriefly(lib);
            // A failure found here ends the connection on this thread; the
            // I/O thread then ends too. Frames left over in the library's
            // buffer no longer show on the socket: the I/O thread reads them.
            if (read && !dead_ && readFrames() && !dead_) wakeUp();
        }
        std::lock_guard lk(mu_);
        --readers_;
        if (!stopped_) watch();
        return read;
    }

private:
    void abortSocket() {
        std::lock_guard lk(fdMu_);
        if (fdOpen_) ::shutdown(fd_, SHUT_RDWR);
    }

    void wakeUp() { SignalFd(wake_); }

    // Under mu_, while the socket is open: what the I/O thread's sleep
    // watches the socket for.
    void watch() {
        uint32_t want =
            (readers_ == 0 ? uint32_t{EPOLLIN} : 0u) | (heldOut_ ? uint32_t{EPOLLOUT} : 0u);
        if (want == watch_) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = fd_;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev) == 0) watch_ = want;
    }

    // One round: the requests queued by now, then what the broker sent.
    // Whether another round follows at once, the time left to a close's
    // deadline otherwise, and whether the thread ends.
    struct roundEnd {
        bool again = false;
        bool end = false;
        int timeout = 0;
        bool held = false;  // requests wait until the socket takes bytes
    };

    // Whether the request's bytes go into the socket at once: while its
    // send queue fills less than a quarter of its buffer. The queue only
    // shrinks between writes, so once measured it stays below the quarter
    // while the bytes written since fit in the room left then: most writes
    // need no measuring of their own, which would cost two system calls
    // beside the library's three sends.
    // A body above kDirectWriteBody goes in only when it fits in the room
    // left (strict), else only when the thread can wait for the socket.
    bool takeRoom(const Request& r, bool strict = false) {
        int64_t need = static_cast<int64_t>(kFrameOverhead + r.exchange.size() + r.key.size() +
                                            r.contentType.size() + r.appId.size() +
                                            r.messageId.size() + r.body.size());
        bool large = strict && r.op == Op::Publish && r.body.size() > kDirectWriteBody;
        if (room_ < 0 || (large && room_ < need)) {
            int queued = 0, buffer = 0;
            socklen_t len = sizeof buffer;
            if (ioctl(fd_, SIOCOUTQ, &queued) != 0 ||
                getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0 ||
                queued > buffer / 4) {
                return false;
            }
            room_ = buffer / 4 - queued;
        }
        if (large && room_ < need) return false;
        room_ -= need;
        return true;
    }

    // Whether the socket takes bytes now, as the kernel sees it (or has
    // failed, which the write then reports).
    bool writable() const {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, 0) != 0;
    }

    roundEnd round() {
        std::lock_guard lib(libMu_);
        if (Err e = broken_; e && !dead_) shutdown(e);
        {
            std::lock_guard lk(mu_);
            if (held_.empty()) {
                held_.swap(queue_);
            } else {
                std::move(queue_.begin(), queue_.end(), std::back_inserter(held_));
                queue_.clear();
            }
        }
        // A request is written only while the socket takes bytes: a broker
        // that stops reading (its flow control) would otherwise leave the
        // thread inside the library's write, reading nothing it sends
        // meanwhile. The rest wait, in order, for the socket.
        while (!held_.empty()) {
            if (!dead_ && !takeRoom(held_.front()) && !writable()) {
                // Those whose callers gave up need no turn.
                std::erase_if(held_, [](Request& r) {
                    if (!r.w || !r.w->abandoned) return false;
                    complete(r, ErrClosed());
                    return true;
                });
                break;
            }
            Request r = std::move(held_.front());
            held_.pop_front();
            if (dead_) {
                complete(r, ErrClosed());
            } else {
                handle(r);
            }
        }
        if (dead_) return {false, true, 0};
        bool more = readFrames();
        if (dead_) return {false, true, 0};
        if (closing_ && Clock::now() >= closeDeadline_) {
            shutdown(nullptr);
            return {false, true, 0};
        }
        if (more || amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return {true};
        int timeout = idlePollMs_;
        if (closing_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(closeDeadline_ - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, idlePollMs_));
        }
        return {false, false, timeout, !held_.empty()};
    }

    void run() {
        for (;;) {
            roundEnd r = round();
            if (r.end) break;
            if (r.again) continue;
            {
                std::lock_guard lk(mu_);
                if (!queue_.empty()) continue;
                sleeping_ = true;
                heldOut_ = r.held;
                watch();
            }
            // Callers may write while the thread sleeps here; what the
            // broker sends meanwhile wakes it, unless a reader watches the
            // socket.
            epoll_event evs[2];
            int n = ::epoll_wait(epoll_, evs, 2, r.timeout);
            {
                std::lock_guard lk(mu_);
                sleeping_ = false;
            }
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.fd == wake_) DrainFd(wake_);
            }
        }
        std::deque<Request> rest;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            rest.swap(queue_);
        }
        for (auto& r : rest) complete(r, ErrClosed());
    }

    // Reads what the broker sent, up to a round's share; true when more may
    // be waiting.
    bool readFrames() {
        for (int n = 0; n < kFramesPerRound; ++n) {
            amqp_frame_t f;
            timeval tv{0, 1};
            int rc = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
            if (rc == AMQP_STATUS_TIMEOUT) {
                amqp_maybe_release_buffers(conn_);
                return false;
            }
            if (rc != AMQP_STATUS_OK) {
                shutdown(transportError(rc));
                return false;
            }
            onFrame(f);
            if (dead_) return false;
        }
        amqp_maybe_release_buffers(conn_);
        return true;
    }

    void handle(Request& r) {
        if (r.op == Op::Close) {
            startClose(r);
            return;
        }
        ChannelState& ch = *r.ch;
        if (r.opens) {
            channels_[ch.id] = r.ch;
        } else if (ch.closed || closing_) {
            complete(r, ch.Why());
            return;
        }
        if (r.w && r.w->abandoned) {
            complete(r, ErrClosed());
            return;
        }
        int rc = write(r);
        if (rc != AMQP_STATUS_OK) {
            Err e = transportError(rc);
            complete(r, e);
            shutdown(e);
            return;
        }
        if (r.closes) closeChannel(r.ch, nullptr);
        if (r.sent) r.sent(ch);
        if (r.reply != 0) {
            ch.pending.push_back(Pending{r.reply, r.w, std::move(r.onReply)});
            return;
        }
        complete(r, nullptr);
    }

    int write(Request& r) {
        uint16_t id = r.ch->id;
        switch (r.op) {
            case Op::Publish: {
                amqp_basic_properties_t props{};
                if (!r.contentType.empty()) {
                    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
                    props.content_type = Bytes(r.contentType);
                }
                if (!r.appId.empty()) {
                    props._flags |= AMQP_BASIC_APP_ID_FLAG;
                    props.app_id = Bytes(r.appId);
                }
                if (!r.messageId.empty()) {
                    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
                    props.message_id = Bytes(r.messageId);
                }
                return amqp_basic_publish(conn_, id, Bytes(r.exchange), Bytes(r.key), r.mandatory,
                                          r.immediate, &props, Bytes(r.body));
            }
            case Op::Ack: return amqp_basic_ack(conn_, id, r.tag, r.flag);
            case Op::Reject: return amqp_basic_reject(conn_, id, r.tag, r.flag);
            case Op::Method: return r.send(conn_, id);
            case Op::Close: break;
        }
        return AMQP_STATUS_OK;
    }

    void onFrame(const amqp_frame_t& f) {
        if (f.channel == 0) {
            if (f.frame_type == AMQP_FRAME_METHOD) onConnectionMethod(f.payload.method);
            return;
        }
        auto it = channels_.find(f.channel);
        if (it == channels_.end()) return;
        std::shared_ptr<ChannelState> ch = it->second;
        switch (f.frame_type) {
            case AMQP_FRAME_METHOD: onChannelMethod(ch, f.payload.method); break;
            case AMQP_FRAME_HEADER: {
                if (ch->in == ChannelState::In::None || ch->header) break;
                Properties& p = ch->in == ChannelState::In::Deliver
                                    ? static_cast<Properties&>(ch->d)
                                    : static_cast<Properties&>(ch->r);
                CopyProperties(*static_cast<amqp_basic_properties_t*>(f.payload.properties.decoded),
                               p);
                ch->header = true;
                ch->remaining = f.payload.properties.body_size;
                std::string& body = ch->in == ChannelState::In::Deliver ? ch->d.Body : ch->r.Body;
                body.reserve(std::min<uint64_t>(ch->remaining, 1 << 20));
                if (ch->remaining == 0) completeMessage(*ch);
                break;
            }
            case AMQP_FRAME_BODY: {
                if (ch->in == ChannelState::In::None || !ch->header) break;
                const amqp_bytes_t& b = f.payload.body_fragment;
                std::string& body = ch->in == ChannelState::In::Deliver ? ch->d.Body : ch->r.Body;
                body.append(static_cast<const char*>(b.bytes), b.len);
                ch->remaining -= std::min<uint64_t>(ch->remaining, b.len);
                if (ch->remaining == 0) completeMessage(*ch);
                break;
            }
            default: break;
        }
    }

    void onConnectionMethod(const amqp_method_t& m) {
        if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
            Err why = serverError(c->reply_code, c->reply_text);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            shutdown(why);
        } else if (m.id == AMQP_CONNECTION_CLOSE_OK_METHOD && closing_) {
            shutdown(nullptr);
        }
    }

    void onChannelMethod(const std::shared_ptr<ChannelState>& sp, const amqp_method_t& m) {
        ChannelState& ch = *sp;
        switch (m.id) {
            case AMQP_BASIC_DELIVER_METHOD: {
                auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
                ch.in = ChannelState::In::Deliver;
                ch.header = false;
                ch.d = Delivery{};
                ch.d.ConsumerTag = BytesText(d->consumer_tag);
                ch.d.DeliveryTag = d->delivery_tag;
                ch.d.Redelivered = d->redelivered != 0;
                ch.d.Exchange = BytesText(d->exchange);
                ch.d.RoutingKey = BytesText(d->routing_key);
                break;
            }
            case AMQP_BASIC_RETURN_METHOD: {
                auto* r = static_cast<amqp_basic_return_t*>(m.decoded);
                ch.in = ChannelState::In::Return;
                ch.header = false;
                ch.r = Return{};
                ch.r.ReplyCode = r->reply_code;
                ch.r.ReplyText = BytesText(r->reply_text);
                ch.r.Exchange = BytesText(r->exchange);
                ch.r.RoutingKey = BytesText(r->routing_key);
                break;
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
                Err why = serverError(c->reply_code, c->reply_text);
                amqp_channel_close_ok_t ok{};
                int rc = amqp_send_method(conn_, ch.id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                closeChannel(sp, why);
                channels_.erase(ch.id);
                if (rc != AMQP_STATUS_OK) shutdown(transportError(rc));
                break;
            }
            case AMQP_CHANNEL_CLOSE_OK_METHOD:
                completePending(ch, m);
                channels_.erase(ch.id);
                break;
            case AMQP_BASIC_CANCEL_METHOD: {
                // The broker ended the consumer (its queue was deleted, say).
                auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
                std::string tag = BytesText(c->consumer_tag);
                endConsumer(ch, tag);
                if (!c->nowait) {
                    amqp_basic_cancel_ok_t ok{};
                    ok.consumer_tag = Bytes(tag);
                    amqp_send_method(conn_, ch.id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                }
                break;
            }
            case AMQP_CHANNEL_FLOW_METHOD: {
                amqp_channel_flow_ok_t ok{};
                ok.active = static_cast<amqp_channel_flow_t*>(m.decoded)->active;
                amqp_send_method(conn_, ch.id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
                break;
            }
            default: completePending(ch, m); break;
        }
    }

    void completePending(ChannelState& ch, const amqp_method_t& m) {
        if (ch.pending.empty() || ch.pending.front().reply != m.id) return;
        Pending p = std::move(ch.pending.front());
        ch.pending.pop_front();
        if (p.w && p.onReply) {
            std::lock_guard lk(p.w->mu);
            p.onReply(ch, m.decoded, *p.w);
        } else if (p.onReply) {
            Waiter none;
            p.onReply(ch, m.decoded, none);
        }
        finish(p.w, nullptr);
    }

    void completeMessage(ChannelState& ch) {
        if (ch.in == ChannelState::In::Deliver) {
            auto it = ch.consumers.find(ch.d.ConsumerTag);
            if (it != ch.consumers.end() && !ch.closed) {
                ch.d.Acker = ch.self.lock();
                it->second->Push(std::move(ch.d));
            }
        } else if (ch.in == ChannelState::In::Return) {
            std::vector<std::shared_ptr<ReturnQueue>> qs;
            {
                std::lock_guard lk(ch.mu);
                qs = ch.returns;
            }
            for (auto& q : qs) q->Push(ch.r);
        }
        ch.in = ChannelState::In::None;
        ch.header = false;
        ch.d = Delivery{};
        ch.r = Return{};
    }

    static void endConsumer(ChannelState& ch, const std::string& tag) {
        auto it = ch.consumers.find(tag);
        if (it == ch.consumers.end()) return;
        it->second->Close();
        ch.consumers.erase(it);
    }

    // Marks a channel closed: its calls in flight fail, its consumers'
    // queues close and its return registrations are dropped.
    void closeChannel(const std::shared_ptr<ChannelState>& sp, Err why) {
        ChannelState& ch = *sp;
        {
            std::lock_guard lk(ch.mu);
            if (!ch.closeErr && why) ch.closeErr = why;
            ch.returns.clear();
        }
        ch.closed = true;
        Err e = why ? why : ErrClosed();
        for (auto& p : ch.pending) finish(p.w, e);
        ch.pending.clear();
        for (auto& [tag, q] : ch.consumers) q->Close();
        ch.consumers.clear();
        ch.in = ChannelState::In::None;
        ch.d = Delivery{};
        ch.r = Return{};
    }

    void startClose(Request& r) {
        closeWaiters_.push_back(r.w);
        if (closing_) return;
        closing_ = true;
        closed_ = true;
        for (auto& [id, ch] : channels_) closeChannel(ch, nullptr);
        amqp_connection_close_t c{};
        c.reply_code = AMQP_REPLY_SUCCESS;
        c.reply_text = amqp_cstring_bytes("closed by client");
        if (amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &c) != AMQP_STATUS_OK) {
            shutdown(nullptr);
            return;
        }
        closeDeadline_ = Clock::now() + kCloseTimeout;
    }

    // Ends the connection: every channel closes with the reason (or as
    // closed by the client when there is none) and the socket is released.
    void shutdown(Err why) {
        if (dead_) return;
        dead_ = true;
        closed_ = true;
        std::deque<Request> rest;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            rest.swap(queue_);
        }
        for (auto& [id, ch] : channels_) closeChannel(ch, why);
        channels_.clear();
        rest.insert(rest.begin(), std::make_move_iterator(held_.begin()),
                    std::make_move_iterator(held_.end()));
        held_.clear();
        for (auto& r : rest) complete(r, ErrClosed());
        for (auto& w : closeWaiters_) finish(w, nullptr);
        closeWaiters_.clear();
        {
            // Readers that watch the socket have been woken by the closing
            // of their queues; they let go of it before it closes.
            std::unique_lock lk(mu_);
            pollDone_.wait(lk, [&] { return polling_ == 0; });
        }
        {
            // The socket closes with the connection; its number may then be
            // reused, so abortSocket must not touch it afterwards.
            std::lock_guard lk(fdMu_);
            fdOpen_ = false;
            amqp_destroy_connection(conn_);
            ::close(fd_);
        }
        conn_ = nullptr;
        // When a reader ended the connection, the I/O thread learns of it.
        wakeUp();
    }

    amqp_connection_state_t conn_;
    // A second descriptor of the library's socket, which the library closes
    // itself on some faults (a missed heartbeat) while a reader may still
    // watch it: this one stays open, and its number unused by anything
    // else, until the connection ends here.
    const int fd_;
    const uint16_t localPort_;
    int wake_ = -1;
    std::atomic<bool> closed_{false};
    std::mutex fdMu_;
    bool fdOpen_ = true;  // under fdMu_

    int epoll_ = -1;  // the I/O thread's sleep: wake_ and the socket
    bool ready_ = false;

    int idlePollMs_;
    std::mutex mu_;
    std::deque<Request> queue_;  // under mu_
    bool sleeping_ = false;      // under mu_
    bool stopped_ = false;       // under mu_
    uint16_t lastChannel_ = 0;   // under mu_
    // Under mu_: readers inside Wait, those of them that may still poll
    // the socket, what the I/O thread's sleep watches the socket for, and
    // whether the thread has requests that wait for the socket to take bytes.
    int readers_ = 0;
    int polling_ = 0;
    std::condition_variable pollDone_;
    uint32_t watch_ = EPOLLIN;
    bool heldOut_ = false;

    // Under libMu_.
    std::mutex libMu_;
    Err broken_;  // a caller's write failed: the I/O thread shuts the connection
    // Bytes that may still be written before the send queue must be
    // measured again; below 0: unknown.
    int64_t room_ = -1;
    std::map<uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::deque<Request> held_;  // taken from queue_, not yet written
    bool dead_ = false;
    bool closing_ = false;
    TimePoint closeDeadline_;
    std::vector<std::shared_ptr<Waiter>> closeWaiters_;

    std::mutex joinMu_;
    std::thread thread_;
};

}  // namespace detail

using detail::Bytes;
using detail::Core;
using detail::Op;
using detail::Request;

// ---- Delivery ----

Err Delivery::Ack(bool multiple) const {
    if (!Acker) return Err::Text("delivery not initialized");
    return Acker->Ack(DeliveryTag, multiple);
}

Err Delivery::Reject(bool requeue) const {
    if (!Acker) return Err::Text("delivery not initialized");
    return Acker->Reject(DeliveryTag, requeue);
}

void Delivery::AckAsync(bool multiple, std::function<void(Err)> done) const {
    if (!Acker) return done(Err::Text("delivery not initialized"));
    Acker->AckAsync(DeliveryTag, multiple, std::move(done));
}

void Delivery::RejectAsync(bool requeue, std::function<void(Err)> done) const {
    if (!Acker) return done(Err::Text("delivery not initialized"));
    Acker->RejectAsync(DeliveryTag, requeue, std::move(done));
}

// ---- Dial ----

namespace {

std::string hostPort(const std::string& host, int port) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string errnoText(int e) {
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// A connected non-blocking TCP socket; the wait observes ctx and the deadline.
Result<int> connectTCP(const Context& ctx, const std::string& host, int port, TimePoint deadline) {
    std::string addr = hostPort(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        return Fail(Err::Text("dial tcp: lookup " + host + ": " + gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = errnoText(errno);
            continue;
        }
        int rc, err;
        {
            // Cancelling the context ends the wait at once. The callback ends
            // with this scope, before the socket closes, so that a late cancel
            // cannot reach a descriptor that another thread got meanwhile.
            std::stop_callback onStop(ctx.StopToken(), [fd] { ::shutdown(fd, SHUT_RDWR); });
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
            err = rc == 0 ? 0 : errno;
            if (rc != 0 && err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
                int soErr = 0;
                socklen_t len = sizeof soErr;
                if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 &&
                    soErr == 0) {
                    rc = 0;
                } else {
                    err = n <= 0 ? ETIMEDOUT : (soErr != 0 ? soErr : errno);
                }
            }
        }
        if (Err e = ctx.Err()) {
            ::close(fd);
            return Fail(e);
        }
        if (rc != 0 && err == ETIMEDOUT) {
            ::close(fd);
            return Fail(detail::limitErr(ctx, deadline, "dial tcp " + addr + ": i/o timeout"));
        }
        if (rc == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = errnoText(err);
        ::close(fd);
    }
    return Fail(Err::Text("dial tcp " + addr + ": " + last));
}

Err loginError(const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return Err(std::make_shared<Error>(c->reply_code, detail::BytesText(c->reply_text), true));
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        return detail::transportError(r.library_error);
    }
    return Err(std::make_shared<Error>(501, "unexpected answer to the login", false));
}

timeval toTimeval(Duration d) {
    auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(),
                                1000);
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                         const DialOptions& opts) {
    std::vector<char> buf(url.begin(), url.end());
    buf.push_back('\0');
    amqp_connection_info ci;
    amqp_default_connection_info(&ci);
    if (amqp_parse_url(buf.data(), &ci) != AMQP_STATUS_OK) {
        return Fail(Err::Text("invalid AMQP URL"));
    }
    if (ci.ssl) return Fail(Err::Text("amqps URLs are not supported"));
    std::string host = ci.host, user = ci.user, password = ci.password;
    std::string vhost = ci.vhost[0] ? ci.vhost : "/";
    int port = ci.port;

    TimePoint deadline = std::min(Clock::now() + opts.Timeout,
                                  ctx.Deadline().value_or(TimePoint::max()));
    auto fd = connectTCP(ctx, host, port, deadline);
    if (!fd) return Fail(fd.error());

    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    uint16_t localPort = 0;
    if (getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
        localPort = ntohs(local.ss_family == AF_INET6
                              ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }

    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = conn ? amqp_tcp_socket_new(conn) : nullptr;
    if (!sock) {
        ::close(*fd);
        if (conn) amqp_destroy_connection(conn);
        return Fail(Err::Text("amqp: out of memory"));
    }
    amqp_tcp_socket_set_sockfd(sock, *fd);
    timeval tv = toTimeval(deadline - Clock::now());
    amqp_set_handshake_timeout(conn, &tv);

    // Announce that the client understands a broker's basic.cancel, so that
    // a consumer whose queue goes away learns of it.
    amqp_table_entry_t caps[1];
    caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    caps[0].value.value.boolean = 1;
    amqp_table_entry_t props[1];
    props[0].key = amqp_cstring_bytes("capabilities");
    props[0].value.kind = AMQP_FIELD_KIND_TABLE;
    props[0].value.value.table = amqp_table_t{1, caps};
    amqp_table_t properties{1, props};

    int heartbeat = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.Heartbeat).count()));
    amqp_rpc_reply_t reply;
    {
        int raw = *fd;
        std::stop_callback onStop(ctx.StopToken(), [raw] { ::shutdown(raw, SHUT_RDWR); });
        reply = amqp_login_with_properties(conn, vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS,
                                           AMQP_DEFAULT_FRAME_SIZE, heartbeat, &properties,
                                           AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
    }
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        Err e = ctx.Err() ? ctx.Err() : loginError(reply);
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            reply.library_error == AMQP_STATUS_TIMEOUT) {
            e = detail::limitErr(ctx, deadline, "amqp: handshake with " + hostPort(host, port) +
                                               " timed out");
        }
        amqp_destroy_connection(conn);
        return Fail(e);
    }
    auto core = std::make_shared<Core>(conn, *fd, localPort, opts.Heartbeat);
    if (!core->Ready()) return Fail(Err::Text("amqp: no means of waking the connection's thread"));
    core->Start();
    return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

// ---- Connection ----

Connection::~Connection() { Close(); }

Err Connection::Close() {
    Err e = core_->Close();
    core_->Join();
    return e;
}

bool Connection::IsClosed() const { return core_->Closed(); }

uint16_t Connection::LocalPort() const { return core_->LocalPort(); }

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx) {
    if (core_->Closed()) return Fail(ErrClosed());
    auto st = std::make_shared<detail::ChannelState>(core_->NextChannel());
    std::shared_ptr<Channel> ch(new Channel(core_, st));
    st->self = ch;
    Request r;
    r.ch = st;
    r.opens = true;
    r.reply = AMQP_CHANNEL_OPEN_OK_METHOD;
    r.send = [](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_channel_open_t m{};
        return amqp_send_method(c, id, AMQP_CHANNEL_OPEN_METHOD, &m);
    };
    if (Err e = core_->Call(ctx, std::move(r))) return Fail(e);
    return ch;
}

// ---- Channel ----

uint16_t Channel::ID() const { return st_->id; }

bool Channel::IsClosed() const { return st_->closed || core_->Closed(); }

Err Channel::Close() {
    if (IsClosed()) return ErrClosed();
    Request r;
    r.ch = st_;
    r.closes = true;
    r.reply = AMQP_CHANNEL_CLOSE_OK_METHOD;
    r.send = [](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_channel_close_t m{};
        m.reply_code = AMQP_REPLY_SUCCESS;
        m.reply_text = amqp_cstring_bytes("closed by client");
        return amqp_send_method(c, id, AMQP_CHANNEL_CLOSE_METHOD, &m);
    };
    return core_->Call(Context::Background(), std::move(r), nullptr, detail::kCloseTimeout);
}

Err Channel::ExchangeDeclare(const Context& ctx, const std::string& name, const std::string& kind,
                             bool durable, bool autoDelete, bool internal, bool noWait) {
    Request r;
    r.ch = st_;
    r.reply = noWait ? 0 : AMQP_EXCHANGE_DECLARE_OK_METHOD;
    r.send = [=](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_exchange_declare_t m{};
        m.exchange = Bytes(name);
        m.type = Bytes(kind);
        m.durable = durable;
        m.auto_delete = autoDelete;
        m.internal = internal;
        m.nowait = noWait;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_EXCHANGE_DECLARE_METHOD, &m);
    };
    return core_->Call(ctx, std::move(r));
}

Result<QueueInfo> Channel::QueueDeclare(const Context& ctx, const std::string& name, bool durable,
                                        bool autoDelete, bool exclusive, bool noWait) {
    Request r;
    r.ch = st_;
    r.reply = noWait ? 0 : AMQP_QUEUE_DECLARE_OK_METHOD;
    r.send = [=](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_queue_declare_t m{};
        m.queue = Bytes(name);
        m.durable = durable;
        m.auto_delete = autoDelete;
        m.exclusive = exclusive;
        m.nowait = noWait;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_QUEUE_DECLARE_METHOD, &m);
    };
    r.onReply = [](detail::ChannelState&, void* decoded, detail::Waiter& w) {
        auto* ok = static_cast<amqp_queue_declare_ok_t*>(decoded);
        w.info = QueueInfo{detail::BytesText(ok->queue), ok->message_count, ok->consumer_count};
    };
    QueueInfo info{name, 0, 0};
    if (Err e = core_->Call(ctx, std::move(r), noWait ? nullptr : &info)) return Fail(e);
    return info;
}

Err Channel::QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                       const std::string& exchange, bool noWait) {
    Request r;
    r.ch = st_;
    r.reply = noWait ? 0 : AMQP_QUEUE_BIND_OK_METHOD;
    r.send = [=](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_queue_bind_t m{};
        m.queue = Bytes(name);
        m.exchange = Bytes(exchange);
        m.routing_key = Bytes(key);
        m.nowait = noWait;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_QUEUE_BIND_METHOD, &m);
    };
    return core_->Call(ctx, std::move(r));
}

namespace {
std::string uniqueConsumerTag() {
    static std::atomic<uint64_t> n{0};
    return "ctag-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}
}  // namespace

Result<Consumer> Channel::Consume(const Context& ctx, const std::string& queue,
                                  const std::string& consumerTag, bool autoAck, bool exclusive,
                                  bool noLocal, bool noWait) {
    std::string tag = consumerTag.empty() ? uniqueConsumerTag() : consumerTag;
    auto q = std::make_shared<DeliveryQueue>();
    q->SetPump(core_);
    Request r;
    r.ch = st_;
    r.reply = noWait ? 0 : AMQP_BASIC_CONSUME_OK_METHOD;
    r.send = [=](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_basic_consume_t m{};
        m.queue = Bytes(queue);
        m.consumer_tag = Bytes(tag);
        m.no_local = noLocal;
        m.no_ack = autoAck;
        m.exclusive = exclusive;
        m.nowait = noWait;
        m.arguments = amqp_empty_table;
        return amqp_send_method(c, id, AMQP_BASIC_CONSUME_METHOD, &m);
    };
    // The consumer is known before the broker can send it anything.
    r.sent = [tag, q](detail::ChannelState& ch) { ch.consumers[tag] = q; };
    if (Err e = core_->Call(ctx, std::move(r))) {
        q->Close();
        return Fail(e);
    }
    return Consumer{q, tag};
}

Err Channel::Cancel(const Context& ctx, const std::string& consumerTag, bool noWait) {
    Request r;
    r.ch = st_;
    r.reply = noWait ? 0 : AMQP_BASIC_CANCEL_OK_METHOD;
    r.send = [=](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_basic_cancel_t m{};
        m.consumer_tag = Bytes(consumerTag);
        m.nowait = noWait;
        return amqp_send_method(c, id, AMQP_BASIC_CANCEL_METHOD, &m);
    };
    auto end = [consumerTag](detail::ChannelState& ch) {
        auto it = ch.consumers.find(consumerTag);
        if (it == ch.consumers.end()) return;
        it->second->Close();
        ch.consumers.erase(it);
    };
    if (noWait) {
        r.sent = end;
    } else {
        r.onReply = [end](detail::ChannelState& ch, void*, detail::Waiter&) { end(ch); };
    }
    return core_->Call(ctx, std::move(r));
}

Err Channel::Qos(const Context& ctx, uint16_t prefetchCount) {
    Request r;
    r.ch = st_;
    r.reply = AMQP_BASIC_QOS_OK_METHOD;
    r.send = [prefetchCount](amqp_connection_state_t c, amqp_channel_t id) {
        amqp_basic_qos_t m{};
        m.prefetch_count = prefetchCount;
        return amqp_send_method(c, id, AMQP_BASIC_QOS_METHOD, &m);
    };
    return core_->Call(ctx, std::move(r));
}

Err Channel::Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                     bool mandatory, bool immediate, Publishing msg) {
    if (Err e = ctx.Err()) return e;
    if (IsClosed()) return st_->Why();
    Request r;
    r.op = Op::Publish;
    r.ch = st_;
    r.exchange = exchange;
    r.key = key;
    r.mandatory = mandatory;
    r.immediate = immediate;
    r.contentType = std::move(msg.ContentType);
    r.body = std::move(msg.Body);
    r.appId = std::move(msg.AppId);
    r.messageId = std::move(msg.MessageId);
    if (auto e = core_->TryWrite(r)) return *e;
    return core_->Call(ctx, std::move(r));
}

void Channel::NotifyReturn(std::shared_ptr<ReturnQueue> q) {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->returns.push_back(std::move(q));
}

Err Channel::Ack(uint64_t tag, bool multiple) {
    if (IsClosed()) return st_->Why();
    Request r;
    r.op = Op::Ack;
    r.ch = st_;
    r.tag = tag;
    r.flag = multiple;
    if (auto e = core_->TryWrite(r)) return *e;
    return core_->Call(Context::Background(), std::move(r));
}

void Channel::AckAsync(uint64_t tag, bool multiple, std::function<void(Err)> done) {
    settleAsync(static_cast<int>(Op::Ack), tag, multiple, std::move(done));
}

void Channel::RejectAsync(uint64_t tag, bool requeue, std::function<void(Err)> done) {
    settleAsync(static_cast<int>(Op::Reject), tag, requeue, std::move(done));
}

void Channel::settleAsync(int op, uint64_t tag, bool flag, std::function<void(Err)> done) {
    if (IsClosed()) {
        done(st_->Why());
        return;
    }
    Request r;
    r.op = static_cast<Op>(op);
    r.ch = st_;
    r.tag = tag;
    r.flag = flag;
    if (auto e = core_->TryWrite(r)) return done(*e);
    r.done = done;
    if (!core_->Submit(std::move(r))) done(ErrClosed());
}

Err Channel::Reject(uint64_t tag, bool requeue) {
    if (IsClosed()) return st_->Why();
    Request r;
    r.op = Op::Reject;
    r.ch = st_;
    r.tag = tag;
    r.flag = requeue;
    if (auto e = core_->TryWrite(r)) return *e;
    return core_->Call(Context::Background(), std::move(r));
}

}  // namespace tarnvale::platform::amqp
