// The service host: the Server record that owns every long-lived part of
// the service, the interfaces through which it drives them, the queue
// wiring, the queue handlers and the two ways of stopping.
//
//   auto srv = server::NewServer(log, alog);   // health 200, vq client, telemetry
//   srv->ConnectSQL();                          // database handle (failure only logged)
//   srv->ConnectMQ();                           // shared state, dispatchers, queues
//   srv->Serve();                               // HTTP until stopped
//   srv->Shutdown(ctx);  or  srv->Close();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/mq/mq.h"
#include "internal/platform/context.h"
#include "internal/platform/task_group.h"
#include "internal/server/http.h"
#include "internal/state/records.h"
#include "internal/state/state.h"
#include "internal/state/with_lock.h"

namespace tarnvale::format {
struct Message;
class StateAccessor;
}  // namespace tarnvale::format
namespace tarnvale::email {
struct Message;
}
namespace tarnvale::webhook {
struct Message;
}
namespace tarnvale::sms {
struct Message;
}
namespace tarnvale::sqldb {
class SQLDB;
}
namespace tarnvale::vq {
class Client;
}

namespace tarnvale::server {

namespace detail {
struct QueueDesc;  // one queue of the wiring
}  // namespace detail

using platform::Context;
using platform::Result;

// The vq client: the error log's and the telemetry's publisher.
class VQClient {
public:
    virtual ~VQClient() = default;
    virtual void Close() = 0;
};

// One queue's client; it is also the publisher that the shared state and the
// format dispatcher are lent.
class MQClient : public state::MQClient {
public:
    virtual Err Close() = 0;
    virtual Err Sub(const Context& ctx, const mq::SubOptions& opts) = 0;
};

class FormatDispatcher {
public:
    virtual ~FormatDispatcher() = default;
    virtual void AddQueue(const std::string& name, std::shared_ptr<state::MQClient> client) = 0;
    virtual void Close() = 0;
    virtual Err RecordError(const Context& ctx, const Err& err) = 0;
    // msg is absent for a body that is the JSON literal null.
    virtual Err Send(const Context& ctx, format::Message* msg) = 0;
};

class EmailDispatcher {
public:
    virtual ~EmailDispatcher() = default;
    virtual Err RecordError(const Context& ctx, const Err& err) = 0;
    virtual Err Send(const Context& ctx, email::Message* msg) = 0;
};

class SMSDispatcher {
public:
    virtual ~SMSDispatcher() = default;
    virtual Err Close() = 0;
    virtual Err RecordError(const Context& ctx, const Err& err) = 0;
    virtual Err Send(const Context& ctx, sms::Message* msg) = 0;
};

class WebhookDispatcher {
public:
    virtual ~WebhookDispatcher() = default;
    virtual Err RecordError(const Context& ctx, const Err& err) = 0;
    virtual Err Send(const Context& ctx, webhook::Message* msg) = 0;
};

// The shared state as the host drives it and lends it to the dispatchers.
class StateAccessor {
public:
    virtual ~StateAccessor() = default;
    virtual void AddQueue(const std::string& name, std::shared_ptr<state::MQClient> client) = 0;
    virtual void Close() = 0;
    // Once the parts that lock have stopped, with "all" still open.
    virtual void Farewell() = 0;
    virtual Result<state::StateData> Get(const Context& ctx, const std::string& key) = 0;
    virtual Err Init(const Context& ctx) = 0;
    virtual Result<state::Error> InsertError(const Context& ctx, state::Error rec) = 0;
    virtual Result<state::NotificationAlert> InsertNotificationAlert(
        const Context& ctx, state::NotificationAlert rec) = 0;
    virtual Result<state::NotificationAttempt> InsertNotificationAttempt(
        const Context& ctx, state::NotificationAttempt rec) = 0;
    virtual Result<state::NotificationError> InsertNotificationError(
        const Context& ctx, state::NotificationError rec) = 0;
    virtual Result<state::SMSLog> InsertSMSLog(const Context& ctx, state::SMSLog rec) = 0;
    virtual Result<std::string> InstanceID(const Context& ctx) = 0;
    virtual Err IsLock(const Context& ctx) = 0;
    virtual std::pair<Context, Err> Lock(const Context& ctx) = 0;
    // Lock, body and Unlock as one; the shared state runs the bodies of
    // the tasks that wait for the lock one after another where the lock is.
    virtual state::Exclusively Exclusive(const Context& ctx, const state::LockedBody& body) {
        return state::LockBodyUnlock(*this, ctx, body);
    }
    virtual Err ReqInit(const Context& ctx) = 0;
    virtual Err Set(const Context& ctx, const state::StateData& data) = 0;
    virtual std::pair<Context, Err> Unlock(const Context& ctx) = 0;
    virtual Err Update(const Context& ctx, const state::ControlMessage& msg) = 0;
    virtual Err Write(const Context& ctx, const state::StateData& data) = 0;
    // Whether a state message of that origin is this instance's own, of keys
    // alone, whose echo applies nothing but its origin (so is not decoded).
    virtual bool OwnDataMessage(const state::Origin&) { return false; }
    // The echo of such a message, its origin in ctx.
    virtual Err WriteOwnEcho(const Context& ctx) { return Write(ctx, state::StateData{}); }
};

// How the host makes its parts; tests replace some of them. Every member
// left empty is filled with the real constructor by NewServer.
struct Parts {
    // A queue's client, made under the context (a stop ends a dial).
    std::function<Result<std::shared_ptr<MQClient>>(const Context&, std::shared_ptr<mq::Config>,
                                                    std::shared_ptr<logger::Logger>,
                                                    std::shared_ptr<stats::Telemetry>)>
        NewMQ;
    std::function<Result<std::shared_ptr<StateAccessor>>(std::string path,
                                                         std::shared_ptr<sqldb::SQLDB> db,
                                                         std::shared_ptr<logger::Logger> log)>
        NewState;
    // The format dispatcher, told which delivery queues this instance
    // connects: its timers send nothing until each has been handed over.
    std::function<Result<std::shared_ptr<FormatDispatcher>>(
        std::shared_ptr<StateAccessor>, std::shared_ptr<logger::Logger>,
        std::vector<std::string> awaited)>
        NewFormat;
    std::function<Result<std::shared_ptr<WebhookDispatcher>>(std::shared_ptr<StateAccessor>,
                                                             std::shared_ptr<logger::Logger>)>
        NewWebhook;
    std::function<Result<std::shared_ptr<EmailDispatcher>>(std::shared_ptr<StateAccessor>,
                                                           std::shared_ptr<logger::Logger>)>
        NewEmail;
    std::function<Result<std::shared_ptr<SMSDispatcher>>(std::shared_ptr<StateAccessor>,
                                                         std::shared_ptr<logger::Logger>)>
        NewSMS;
    // The database handle of ConnectSQL: made and connected.
    std::function<std::pair<std::shared_ptr<sqldb::SQLDB>, Err>(
        std::shared_ptr<logger::Logger>, std::shared_ptr<stats::Telemetry>)>
        NewSQL;
    // The vq client (none without a vq host).
    std::function<std::shared_ptr<vq::Client>(std::shared_ptr<logger::Logger>)> NewVQ;
};

class Server final : public HTTPHost {
public:
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // HTTPHost.
    std::vector<std::string> Addr() const override;
    uint32_t Health() const override;
    void SetHealth(uint32_t health) override;
    void SetHandler(Handler h) override;
    httpserver::Server& HTTPServer() override { return *srv_; }
    const std::shared_ptr<logger::Logger>& Log() const override;
    const std::shared_ptr<logger::Logger>& ALog() const override;
    uint64_t LogBacklog() const override;
    uint64_t ALogBacklog() const override;
    std::shared_ptr<stats::Telemetry> Tel() const override;
    std::optional<platform::pg::Stats> SQLStats() override;

    std::shared_ptr<sqldb::SQLDB> SQL() const;
    std::shared_ptr<StateAccessor> State() const;
    std::shared_ptr<FormatDispatcher> Format() const;
    std::shared_ptr<WebhookDispatcher> Webhook() const;
    std::shared_ptr<SMSDispatcher> SMS() const;
    std::shared_ptr<EmailDispatcher> Email() const;
    // The client of a queue by its name ("all", "control", "first",
    // "format", "webhook", "email", "sms", "slack", "pagerduty",
    // "victorops"), or none.
    std::shared_ptr<MQClient> Queue(std::string_view name) const;
    // The idle and header-read limits of the HTTP server.
    Duration IdleTimeout() const { return idle_; }

    // Opens the database handle once; a failure is only logged.
    Err ConnectSQL();
    // Creates the shared state and the dispatchers and connects every queue
    // (the state queues in this call, the others in tasks of their own).
    Err ConnectMQ();
    // Serves HTTP until it is stopped; the first listener failure.
    Err Serve();
    // Graceful stop (HTTP requests in progress may finish within
    // server/timeout) and immediate stop; each at most once.
    void Shutdown(const Context& ctx);
    void Close();

    // Queue handlers: no error acknowledges the delivery, any error rejects it.
    Err FormatHandler(const Context& ctx, const mq::Delivery& d);
    Err EmailHandler(const Context& ctx, const mq::Delivery& d);
    Err SMSHandler(const Context& ctx, const mq::Delivery& d);
    Err WebhookHandler(const Context& ctx, const mq::Delivery& d);
    Err StateHandler(const Context& ctx, const mq::Delivery& d);
    Err StateControlHandler(const Context& ctx, const mq::Delivery& d);
    Err SlackHandler(const Context& ctx, const mq::Delivery& d);
    Err PagerDutyHandler(const Context& ctx, const mq::Delivery& d);
    Err VictorOpsHandler(const Context& ctx, const mq::Delivery& d);
    // The handler of the in-order "all" queue: a message holding
    // "initialize" runs StateHandler in a task of its own, since Init takes
    // the cluster lock, whose messages arrive on this very queue.
    Err StateAllHandler(const Context& ctx, const mq::Delivery& d);

    void FormatErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void EmailErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void SMSErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void WebhookErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void StateErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void StateControlErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void SlackErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void PagerDutyErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);
    void VictorOpsErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err);

    // For tests: puts a part in its field as ConnectMQ would.
    void SetPartsForTest(std::shared_ptr<StateAccessor> st, std::shared_ptr<FormatDispatcher> f,
                         std::shared_ptr<WebhookDispatcher> w, std::shared_ptr<EmailDispatcher> e,
                         std::shared_ptr<SMSDispatcher> s);
    void SetQueueForTest(std::string_view name, std::shared_ptr<MQClient> client);
    void SetVQForTest(std::shared_ptr<VQClient> vqc);

private:
    // StateHandler for a body already decoded into data.
    Err handleStateMessage(const Context& ctx, const mq::Delivery& d,
                           Result<state::StateData> data);
    // Applies a state message through write, under its origin, and counts
    // and logs the outcome; message is what the log shows of it.
    Err writeState(const Context& ctx, const mq::Delivery& d,
                   const std::function<Err(const Context&)>& write,
                   const std::function<nlohmann::ordered_json()>& message);
    friend Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Logger>,
                                                     std::shared_ptr<logger::Logger>, Parts);
    Server() = default;

    std::shared_ptr<MQClient>* field(std::string_view name);
    // Connects the queue, stores its client, subscribes it and hands it
    // over; ends early once ctx ends.
    void connectQueue(const Context& ctx, const detail::QueueDesc& q);
    void startConnect(const Context& ctx, const detail::QueueDesc& q);
    // The dispatcher of the queue of that name, when it has one, made into
    // its field; the format dispatcher waits for the awaited queues.
    Err newDispatcher(std::string_view name, std::vector<std::string> awaited = {});
    // Runs attempt until it succeeds, each failure given to failed and
    // followed by a wait of delay() (read afresh); false once ctx has ended.
    static bool retry(const Context& ctx, Duration (*delay)(), const std::function<Err()>& attempt,
                      const std::function<void(const Err&)>& failed);
    // Waits d or until ctx ends; false when ctx ended.
    static bool pause(const Context& ctx, Duration d);
    // A task of the queue work (a connect, an initialisation), counted so
    // that a stop can wait for them a bounded time.
    void goTask(std::function<void()> fn);
    // The first step of either stop: health 503, no client stored from
    // then on, and the queue work cancelled.
    void beginStop(std::string_view text);
    // The last step: the tasks waited for a bounded time, "server stopped".
    void endStop();
    struct closeTexts;
    void closeSequence(const closeTexts& texts);
    // Waits for the tasks at most the bound (none: until they end) and
    // joins them when they have ended; whether they had.
    bool joinTasks(std::optional<Duration> bound = std::nullopt);

    Err deliveryDecodeFailure(const Context& ctx, const mq::Delivery& d, std::string_view kind,
                              std::string_view text, const Err& cause,
                              const std::function<Err(const Context&, const Err&)>& record);
    void countDelivery(const Context& ctx, std::string_view kind, int32_t accountID,
                       const Err& sendErr);
    void count(const Context& ctx, std::string_view metric, std::string_view kind,
               std::string_view op, const std::string& account, uint64_t v);
    void countState(const Context& ctx, std::string_view metric, std::string_view op,
                    uint64_t v);
    void logError(const Context& ctx, std::string_view text, const mq::Delivery* d,
                  const Err& err);

    Parts parts_;
    std::unique_ptr<httpserver::Server> srv_;
    std::unique_ptr<HTTP> http_;
    Duration idle_{0};

    // Read by every request: not under mu_.
    std::atomic<uint32_t> health_{200};
    // Set by NewServer before the server is shared, then only read: not
    // under mu_.
    std::shared_ptr<logger::Logger> alog_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<stats::Telemetry> tel_;

    mutable std::shared_mutex mu_;
    std::vector<std::string> addr_;
    std::vector<platform::CancelFunc> cancels_;
    std::shared_ptr<sqldb::SQLDB> sdb_;
    std::shared_ptr<VQClient> vqc_;
    std::shared_ptr<StateAccessor> state_;
    std::shared_ptr<MQClient> stateAllMQ_, stateFirstMQ_, stateControlMQ_;
    std::shared_ptr<FormatDispatcher> format_;
    std::shared_ptr<MQClient> formatMQ_;
    std::shared_ptr<WebhookDispatcher> webhook_;
    std::shared_ptr<MQClient> webhookMQ_;
    std::shared_ptr<SMSDispatcher> sms_;
    std::shared_ptr<MQClient> smsMQ_;
    std::shared_ptr<EmailDispatcher> email_;
    std::shared_ptr<MQClient> emailMQ_;
    std::shared_ptr<MQClient> slackMQ_, pagerdutyMQ_, victoropsMQ_;
    bool stopping_ = false;  // a stop has begun: connect tasks store nothing more
    Context queueCtx_;       // the queue-work context, once ConnectMQ made it

    // The delivery queues not yet handed to the format dispatcher: the
    // format queue is subscribed to once there is none.
    std::mutex deliveryMu_;
    std::condition_variable_any deliveryCv_;
    size_t deliveryPending_ = 0;  // under deliveryMu_

    std::mutex tasksMu_;
    std::condition_variable tasksCv_;
    size_t tasksRunning_ = 0;   // under tasksMu_
    platform::TaskGroup tasks_;  // connect tasks, initialisations of the "all" queue
};

// Builds the record: listen addresses, health 200, the vq client (none
// without a vq host), the HTTP limits and the telemetry. Either log may be
// absent (NullLog).
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Logger> log,
                                          std::shared_ptr<logger::Logger> alog, Parts parts = {});

// server/address split at every single blank.
std::vector<std::string> SplitAddresses(std::string_view value);

// The first JSON value of body and nothing after it (the whole body when it
// holds no complete value, so that the decoder reports the failure).
std::string_view FirstJSONValue(std::string_view body);

}  // namespace tarnvale::server
