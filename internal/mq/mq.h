// The queue client: one broker connection with one channel for one queue.
// It declares its exchange and queue, binds them, publishes with the binding
// key as routing key, consumes the queue through a bounded pool of delivery
// tasks, dials again when the broker ends the delivery stream, and logs the
// messages the broker returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/amqp/amqp.h"
#include "internal/platform/context.h"

namespace tarnvale::stats {
class Telemetry;
}

namespace tarnvale::mq {

using platform::Context;
using platform::Duration;
using platform::Err;

// One received message with its acknowledger (the channel it arrived on).
using Delivery = platform::amqp::Delivery;
using DeliveryStream = platform::amqp::DeliveryQueue;
using ReturnStream = platform::amqp::ReturnQueue;

// The client's view of the AMQP library.
class amqpConnection {
public:
    virtual ~amqpConnection() = default;
    virtual Err Close() = 0;
    virtual bool IsClosed() const = 0;
};

class amqpChannel {
public:
    virtual ~amqpChannel() = default;
    virtual Err Close() = 0;
    virtual errors::Result<platform::amqp::Consumer> Consume(const Context& ctx,
                                                             const std::string& queue,
                                                             const std::string& consumer,
                                                             bool autoAck, bool exclusive,
                                                             bool noLocal, bool noWait) = 0;
    // Stops a consumer; Close uses it to end deliveries before it waits for
    // the running ones.
    virtual Err Cancel(const Context& ctx, const std::string& consumer, bool noWait) = 0;
    // Bounds the deliveries the broker sends ahead of their settlement to
    // each consumer started on the channel afterwards.
    virtual Err Qos(const Context& ctx, uint16_t prefetchCount) = 0;
    virtual Err ExchangeDeclare(const Context& ctx, const std::string& name,
                                const std::string& kind, bool durable, bool autoDelete,
                                bool internal, bool noWait) = 0;
    virtual bool IsClosed() const = 0;
    virtual void NotifyReturn(std::shared_ptr<ReturnStream> q) = 0;
    virtual Err PublishWithContext(const Context& ctx, const std::string& exchange,
                                   const std::string& key, bool mandatory, bool immediate,
                                   platform::amqp::Publishing msg) = 0;
    virtual Err QueueBind(const Context& ctx, const std::string& name, const std::string& key,
                          const std::string& exchange, bool noWait) = 0;
    virtual errors::Result<platform::amqp::QueueInfo> QueueDeclare(
        const Context& ctx, const std::string& name, bool durable, bool autoDelete,
        bool exclusive, bool noWait) = 0;
};

struct Dialed {
    std::shared_ptr<amqpConnection> conn;
    std::shared_ptr<amqpChannel> chn;
};

// Given the connection URL, a connection and a channel.
using getChannelFunc = std::function<errors::Result<Dialed>(const Context&, const std::string&)>;

// The default dial: the URL with a heartbeat of 10 s (tests may give a
// shorter one) and locale "en_US", then one channel. Failures are MQ records
// "unable to connect to message queue" and "unable to open message queue
// channel" around the AMQP failure.
errors::Result<Dialed> DefaultDial(const Context& ctx, const std::string& url,
                                   Duration heartbeat = platform::amqp::kDefaultHeartbeat);

// The settings of one client. The client keeps the caller's record for its
// whole life and writes the dial function and a MaxWorkers of 1 (for 0) into
// it; nothing changes it afterwards.
struct Config {
    std::string Host;      // host, optionally with ":" and a port
    std::string User;      // never written to JSON
    std::string Password;  // never written to JSON
    // The most deliveries handled at once, and the prefetch count of the
    // consumer, so that the broker sends no more ahead than there are
    // workers for: the process holds at most this many deliveries of the
    // queue, however deep it is. The protocol's prefetch count stops at
    // 65535, so a larger limit holds up to 65535.
    uint64_t MaxWorkers = 0;
    Duration Timeout{0};
    Duration ReconnectDelay{0};
    std::string Exchange;
    std::string ExchangeType;
    std::string Queue;
    bool Durable = false;
    bool AutoDelete = false;
    bool Internal = false;
    bool Exclusive = false;
    bool NoWait = false;
    std::string BindingKey;
    getChannelFunc getChannel;  // never written to JSON
};

// "host", "max_workers", "timeout", "reconnect_delay" (nanoseconds),
// "exchange", "exchange_type", "queue", "durable", "auto_delete", "internal",
// "exclusive", "no_wait", "binding_key" (left out when empty).
nlohmann::ordered_json ToJSON(const Config& c);

struct Message {
    bool Mandatory = false;
    bool Immediate = false;
    std::string ContentType;
    std::string Body;  // left out of the JSON form
    // The publishing application's and the message's identifiers, carried
    // as the message's app-id and message-id properties when not empty.
    std::string AppId{};
    std::string MessageId{};
};
nlohmann::ordered_json ToJSON(const Message& m);

using HandlerFunc = std::function<Err(const Context&, const Delivery&)>;
// Called with a delivery when its acknowledgement or rejection fails, and
// with none after each failed attempt of a redial.
using ErrorHandlerFunc = std::function<void(const Context&, const Delivery*, const Err&)>;

struct SubOptions {
    std::string ConsumerTag;
    bool NoAck = false;
    bool NoLocal = false;
    bool Requeue = false;
    // The handler gets the deliveries one after another in their order of
    // arrival, each once the handler has returned from the one before; they
    // are acknowledged or rejected as usual. Not written to JSON.
    bool InOrder = false;
    HandlerFunc Handler;            // required; never written to JSON
    ErrorHandlerFunc ErrorHandler;  // optional; never written to JSON
};
// "consumer_tag" (left out when empty), "no_ack", "no_local", "requeue".
nlohmann::ordered_json ToJSON(const SubOptions& o);

// The members "Acknowledger" ({}), "Headers", the properties, "ConsumerTag",
// "MessageCount", "DeliveryTag", "Redelivered", "Exchange", "RoutingKey" and
// "Body", which is always null.
nlohmann::ordered_json ToJSON(const Delivery& d);
// A returned message for the log: the reply code and text, routing,
// properties and the body in base64.
nlohmann::ordered_json ToJSON(const platform::amqp::Return& r);

namespace detail {

// A readers-writer lock whose waits can end with a context; a waiting writer
// keeps new readers out.
class RWLock {
public:
    bool Lock(const Context& ctx);
    void Unlock();
    bool RLock(const Context& ctx);
    void RUnlock();

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    int readers_ = 0;
    int readersWaiting_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
};

// Holds a lock taken with RLock or Lock until the end of the scope.
class ReadHeld {
public:
    explicit ReadHeld(RWLock& l) : l_(l) {}
    ~ReadHeld() { l_.RUnlock(); }

private:
    RWLock& l_;
};
class WriteHeld {
public:
    explicit WriteHeld(RWLock& l) : l_(l) {}
    ~WriteHeld() { l_.Unlock(); }

private:
    RWLock& l_;
};

// Moves the threads whose ids are listed as finished to out, to be joined
// outside the lock that guards the lists.
void TakeFinished(std::list<std::thread>& threads, std::vector<std::thread::id>& finished,
                  std::list<std::thread>& out);

// Runs each task at once: on a thread that waits idle, or on a new thread
// when none does. A thread idle for a while ends. Short tasks that never
// block for long can go to the pool's one serial lane instead: its thread
// takes whatever has queued up in one go, so that a steady stream of them
// costs neither a thread and a wake-up each nor a turn at the pool's lock.
class TaskPool {
public:
    ~TaskPool() { Stop(); }
    void Run(std::function<void()> fn);
    // Runs fn on the serial lane, after the functions given before it.
    void RunSerial(std::function<void()> fn);
    // Waits for the queued and running tasks and joins every thread.
    void Stop();

private:
    struct idler;  // a worker waiting for its next task
    void worker(const std::shared_ptr<idler>& me);
    // Moves the threads that have ended to out, to be joined outside mu_.
    void takeFinished(std::list<std::thread>& out);
    void serial();

    std::mutex mu_;
    // The waiting workers, the one that went idle last at the back: it takes
    // the next task, on a stack and caches still warm, and those that wait
    // longest end first.
    std::list<std::shared_ptr<idler>> idle_;
    bool stop_ = false;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> finished_;  // ended, not yet joined
    // When the pool last handed the allocator's free memory back.
    std::chrono::steady_clock::time_point releasedAt_;

    std::mutex serialMu_;
    std::condition_variable serialCv_;
    std::vector<std::function<void()>> serialTasks_;
    bool serialSleeping_ = false;
    bool serialStop_ = false;
    std::thread serialThread_;
};

}  // namespace detail

class Client {
public:
    ~Client();  // cancels what still runs and joins every thread of the client

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Publishes to the exchange with the binding key as routing key.
    Err Pub(const Context& ctx, const Message& msg);
    // Starts consuming the queue; options that are absent or have no handler
    // are "invalid subscribe options".
    Err Sub(const Context& ctx, const SubOptions* opts);
    // Ends consumption and closes channel and connection for good.
    Err Close();
    // Dials again and subscribes again; the delivery loop calls it.
    void Reconnect(const Context& ctx);

    uint64_t Workers();
    bool AddWorker(uint64_t max);
    void EndWorker();

    // How many subscriptions the client still holds a context of: those
    // whose delivery loop (or the loop a redial handed it to) still runs.
    size_t Subscriptions();

private:
    friend errors::Result<std::shared_ptr<Client>> NewClient(const Context&,
                                                             std::shared_ptr<Config>,
                                                             std::shared_ptr<logger::Logger>,
                                                             std::shared_ptr<stats::Telemetry>);
    Client() = default;

    // subID names the subscription that the consumer serves (0: none of
    // the client's own, for a redial that a caller started).
    Err sub(const Context& ctx, uint64_t subID);
    void reconnect(const Context& ctx, uint64_t subID);
    void pubListener(Context ctx);
    void handler(Context ctx, uint64_t subID, std::shared_ptr<DeliveryStream> stream,
                 std::shared_ptr<const SubOptions> o);
    // Takes a slot, waiting until one frees or the context ends.
    bool takeSlot(const Context& ctx, uint64_t max);
    // Waits until no delivery runs, the limit passes or the context ends;
    // the count of those still running.
    uint64_t waitIdle(const Context& ctx, platform::TimePoint limit);
    void deliver(const Context& loopCtx, Delivery d, bool noAck, bool requeue,
                 const HandlerFunc& h, const ErrorHandlerFunc& eh, std::function<void()> ended);
    void startLoop(uint64_t subID, std::function<void()> fn);
    // Cancels the subscription's context and forgets it.
    void endSubscription(uint64_t subID);
    void closeDialed();
    // With no delivery loop to redial, a lost connection is dialled again
    // in the background, one attempt every ReconnectDelay at most, until one
    // succeeds or Close.
    void redialIdle();
    void redialLoop();
    void joinRedialer();  // once life_ has ended

    detail::RWLock lock_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<stats::Telemetry> tel_;
    std::shared_ptr<amqpConnection> conn_;
    std::shared_ptr<amqpChannel> chn_;
    bool rec_ = false;
    uint64_t workers_ = 0;
    std::mutex workerLock_;
    std::condition_variable_any slotFreed_;  // with workerLock_
    int slotWaiters_ = 0;                    // under workerLock_
    std::string cURL_;
    std::string queue_;
    std::shared_ptr<Config> cfg_;
    std::shared_ptr<SubOptions> opts_;
    std::string consumerTag_;  // of the consumer running now, if any
    platform::CancelFunc subCancel_;
    platform::CancelFunc pubCancel_;
    Context life_;  // ends with Close (the listener's context)
    std::shared_ptr<ReturnStream> chReturn_;

    // Threads: the listener, the delivery loops and the delivery tasks.
    std::mutex threadsMu_;
    std::thread listener_;
    std::list<std::thread> loops_;
    std::vector<std::thread::id> loopsDone_;
    // The subscriptions in use, by number, each with the cancel function of
    // its context and the count of delivery loops that run under it (a
    // redial starts the next loop before the old one ends).
    struct subscription {
        platform::CancelFunc cancel;
        int loops = 0;
    };
    std::map<uint64_t, subscription> subs_;
    uint64_t lastSub_ = 0;
    std::thread redialer_;
    bool redialing_ = false;                    // under threadsMu_
    platform::TimePoint nextRedial_;            // the redialer's own
    detail::TaskPool pool_;
};

// Connects, declares the exchange and the queue and binds them, every step
// under ctx: ending it ends a dial that waits (a broker that takes the
// connection and says nothing) at once. A config that is absent counts as
// an empty one; an absent logger as NullLog; telemetry may be absent.
errors::Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                                  std::shared_ptr<Config> config,
                                                  std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel);
// The same without an end of its own (each step keeps its own limit).
errors::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<Config> config,
                                                  std::shared_ptr<logger::Logger> log,
                                                  std::shared_ptr<stats::Telemetry> tel);

}  // namespace tarnvale::mq
