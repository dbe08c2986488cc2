// An AMQP 0-9-1 client over rabbitmq-c.
//
// rabbitmq-c is not thread-safe and services heartbeats only inside its own
// calls. Each Connection therefore has one I/O thread that drives the
// library's connection: it sends what other threads hand it (publishes,
// acknowledgements, rejections, methods, closing), reads every frame the
// broker sends, answers heartbeats, and keeps calling into the library while
// nothing else happens, so that a connection that only publishes stays alive.
// Every use of the library is under one lock; a publish, acknowledgement or
// rejection is written by its caller directly while the I/O thread does not
// hold it and the socket takes the bytes at once, and a reader waiting for a
// consumer's next delivery reads the socket itself meanwhile, so that the
// delivery reaches it without a hand-over from the I/O thread. No call of this layer waits
// on the broker without a bound: each takes a Context or has a limit of its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::platform::amqp {

using namespace std::chrono_literals;

inline constexpr Duration kDefaultHeartbeat = 10s;
inline constexpr char kLocale[] = "en_US";
// The bound of a dial (TCP connect and handshake) and of a method call whose
// context has no earlier deadline.
inline constexpr Duration kDefaultTimeout = 30s;

// A connection or channel exception from the broker, or the failure of the
// transport, in the text form "Exception (<code>) Reason: <quoted reason>".
class Error final : public Failure {
public:
    Error(int code, std::string reason, bool server)
        : Code(code), Reason(std::move(reason)), Server(server) {}
    std::string Text() const override;

    const int Code;
    const std::string Reason;
    const bool Server;  // sent by the broker
};

// 504 "channel/connection is not open": every operation on a closed channel
// or connection fails with this, unless the broker gave a reason of its own.
Err ErrClosed();

// Message properties as the broker delivers them.
struct Properties {
    nlohmann::json Headers;  // an object, or null when there are none
    std::string ContentType;
    std::string ContentEncoding;
    uint8_t DeliveryMode = 0;
    uint8_t Priority = 0;
    std::string CorrelationId;
    std::string ReplyTo;
    std::string Expiration;
    std::string MessageId;
    std::optional<int64_t> Timestamp;  // Unix seconds
    std::string Type;
    std::string UserId;
    std::string AppId;
};

// Standard base64 with padding (message bodies in log records).
std::string Base64(std::string_view data);
// The RFC 3339 text of a time stamp in UTC; "0001-01-01T00:00:00Z" for none.
std::string FormatTimestamp(std::optional<int64_t> unixSeconds);

// What a publish carries: a content type, a body and, when given, the
// application and message identifiers; the message has no headers, no
// delivery mode (it is transient), priority 0 and no time stamp.
struct Publishing {
    std::string ContentType;
    std::string Body;
    std::string AppId{};      // left out when empty
    std::string MessageId{};  // left out when empty
};

class Channel;

// The acknowledger of a delivery: the channel it arrived on.
class Acknowledger {
public:
    virtual ~Acknowledger() = default;
    virtual Err Ack(uint64_t tag, bool multiple) = 0;
    virtual Err Reject(uint64_t tag, bool requeue) = 0;
    // As Ack and Reject, but they return at once; done gets the result
    // exactly once, on the connection's I/O thread or on the calling thread
    // (when the channel is closed already), and must not block.
    virtual void AckAsync(uint64_t tag, bool multiple, std::function<void(Err)> done) = 0;
    virtual void RejectAsync(uint64_t tag, bool requeue, std::function<void(Err)> done) = 0;
};

struct Delivery : Properties {
    std::shared_ptr<Acknowledger> Acker;  // absent in a delivery that no channel made
    std::string ConsumerTag;
    uint32_t MessageCount = 0;
    uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange;
    std::string RoutingKey;
    std::string Body;

    // Acknowledge or reject through the channel the delivery arrived on; a
    // delivery without acknowledger fails with "delivery not initialized".
    Err Ack(bool multiple) const;
    Err Reject(bool requeue) const;
    void AckAsync(bool multiple, std::function<void(Err)> done) const;
    void RejectAsync(bool requeue, std::function<void(Err)> done) const;
};

// A message the broker gave back (basic.return).
struct Return : Properties {
    uint16_t ReplyCode = 0;
    std::string ReplyText;
    std::string Exchange;
    std::string RoutingKey;
    std::string Body;
};

namespace detail {
// A reader that waits for a consumer's next delivery reads the connection's
// socket itself meanwhile, instead of sleeping until the I/O thread reads
// the delivery and wakes it: the delivery then reaches its reader with no
// hand-over between threads, and the I/O thread is not woken for it.
class Pump {
public:
    virtual ~Pump() = default;
    // Waits until the socket has bytes, wake is signalled, ctx ends or a
    // bound passes, and reads what the socket has. False when it cannot
    // read (the connection is gone, or another thread holds the socket):
    // the caller then waits for the I/O thread instead.
    virtual bool Wait(const Context& ctx, int wake) = 0;
};
int NewWakeFd();  // an eventfd; -1 when none can be had
void SignalFd(int fd);
void DrainFd(int fd);
void CloseFd(int fd);
}  // namespace detail

// A queue between the I/O thread and a reader: unbounded, safe for any
// thread. Close drops what waits and ends every Next with Closed.
enum class Recv { Item, Closed, Done };

template <class T>
class Queue {
public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() { detail::CloseFd(wake_); }

    // Lets a waiting Next read the connection itself (before the first Next).
    void SetPump(std::weak_ptr<detail::Pump> pump) {
        std::lock_guard lk(mu_);
        if (wake_ < 0) wake_ = detail::NewWakeFd();
        if (wake_ >= 0) pump_ = std::move(pump);
    }
    void Push(T v) {
        bool wake, signal;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            items_.push_back(std::move(v));
            wake = waiting_ > 0;
            // A reader that pushes while it reads the socket sees the item
            // when its read ends.
            signal = pumping_ > 1 || (pumping_ == 1 && pumpingHere_ != this);
        }
        if (wake) cv_.notify_one();
        if (signal) detail::SignalFd(wake_);
    }
    void Close() {
        bool signal;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            items_.clear();
            signal = pumping_ > 0;
        }
        cv_.notify_all();
        if (signal) detail::SignalFd(wake_);
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    // Waits for the next item, the closing of the queue or the end of ctx.
    Recv Next(const Context& ctx, T& out) {
        std::unique_lock lk(mu_);
        while (items_.empty() && !closed_) {
            std::shared_ptr<detail::Pump> pump = ctx.Done() ? nullptr : pump_.lock();
            if (pump) {
                ++pumping_;
                lk.unlock();
                pumpingHere_ = this;
                bool read = pump->Wait(ctx, wake_);
                pumpingHere_ = nullptr;
                pump.reset();
                lk.lock();
                --pumping_;
                if (read) continue;
            }
            ++waiting_;
            cv_.wait_until(lk, ctx.StopToken(), ctx.Deadline().value_or(TimePoint::max()),
                           [&] { return closed_ || !items_.empty(); });
            --waiting_;
            break;
        }
        if (closed_) return Recv::Closed;
        if (items_.empty()) return Recv::Done;
        out = std::move(items_.front());
        items_.pop_front();
        return Recv::Item;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<T> items_;
    bool closed_ = false;
    int waiting_ = 0;
    std::weak_ptr<detail::Pump> pump_;
    int wake_ = -1;   // set once, before the first Next
    int pumping_ = 0;  // readers inside the pump's Wait
    // The queue whose pump the thread is inside (Next does not nest).
    static inline thread_local const Queue* pumpingHere_ = nullptr;
};

using DeliveryQueue = Queue<Delivery>;
using ReturnQueue = Queue<Return>;

// A started consumer: its deliveries and its tag.
struct Consumer {
    std::shared_ptr<DeliveryQueue> Deliveries;
    std::string Tag;
};

// The broker's answer to a queue declaration (with no-wait: the name asked
// for and zero counts).
struct QueueInfo {
    std::string Name;
    uint32_t Messages = 0;
    uint32_t Consumers = 0;
};

struct DialOptions {
    // Whole seconds are sent to the broker; below 1 s counts as 1 s.
    Duration Heartbeat = kDefaultHeartbeat;
    // Bound of the TCP connect and of the handshake together.
    Duration Timeout = kDefaultTimeout;
};

namespace detail {
class Core;
struct ChannelState;
}  // namespace detail

class Connection {
public:
    ~Connection();  // closes the connection and ends its I/O thread
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a further channel.
    Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx);
    // Sends connection.close, waits a bounded time for its answer, and ends
    // the I/O thread. A second Close gives ErrClosed.
    Err Close();
    bool IsClosed() const;
    // The local TCP port of the connection (as the broker sees the peer).
    uint16_t LocalPort() const;

private:
    friend Result<std::shared_ptr<Connection>> Dial(const Context&, const std::string&,
                                                    const DialOptions&);
    explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// Connects to an "amqp://user:password@host:port/vhost" URL (user and
// password percent-decoded; port 5672 when there is none; vhost "/" when the
// path is empty or "/") with locale "en_US", logs in with PLAIN and starts the
// connection's I/O thread. Failures name the address, never the password.
Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                         const DialOptions& opts = {});

class Channel final : public Acknowledger, public std::enable_shared_from_this<Channel> {
public:
    // Sends channel.close and waits a bounded time for its answer.
    Err Close();
    bool IsClosed() const;

    Err ExchangeDeclare(const Context& ctx, const std::string& name, const std::string& kind,
                        bool durable, bool autoDelete, bool internal, bool noWait);
    Result<QueueInfo> QueueDeclare(const Context& ctx, const std::string& name, bool durable,
                                   bool autoDelete, bool exclusive, bool noWait);
    Err QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                  const std::string& exchange, bool noWait);
    // Starts a consumer. An empty consumer tag is replaced by a unique one
    // (so that the consumer can be cancelled also with no-wait). The queue
    // closes when the consumer is cancelled (by Cancel or by the broker) or
    // the channel closes.
    Result<Consumer> Consume(const Context& ctx, const std::string& queue,
                             const std::string& consumerTag, bool autoAck, bool exclusive,
                             bool noLocal, bool noWait);
    // Stops a consumer: the broker sends it nothing more.
    Err Cancel(const Context& ctx, const std::string& consumerTag, bool noWait);
    // Sets how many deliveries the broker sends each consumer that starts on
    // this channel from now on ahead of their acknowledgements (basic.qos,
    // which RabbitMQ applies per consumer); 0 lifts the limit. Waits for the
    // broker's answer.
    Err Qos(const Context& ctx, uint16_t prefetchCount);
    // Returns once the message is written (by the caller or by the I/O
    // thread) or has failed to be.
    Err Publish(const Context& ctx, const std::string& exchange, const std::string& key,
                bool mandatory, bool immediate, Publishing msg);
    // Registers a queue for the messages the broker returns on this channel.
    // The channel drops the registration when it closes; the queue itself
    // stays open, so one queue can follow the channels of a connection that
    // its owner dials again.
    void NotifyReturn(std::shared_ptr<ReturnQueue> q);

    Err Ack(uint64_t tag, bool multiple) override;
    Err Reject(uint64_t tag, bool requeue) override;
    void AckAsync(uint64_t tag, bool multiple, std::function<void(Err)> done) override;
    void RejectAsync(uint64_t tag, bool requeue, std::function<void(Err)> done) override;

    uint16_t ID() const;

private:
    friend class Connection;
    void settleAsync(int op, uint64_t tag, bool flag, std::function<void(Err)> done);
    Channel(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelState> st)
        : core_(std::move(core)), st_(std::move(st)) {}
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::ChannelState> st_;
};

}  // namespace tarnvale::platform::amqp
