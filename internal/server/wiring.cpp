// Queue wiring: the real parts behind the host's interfaces, the shared
// state and the dispatchers, and the connect task of every queue.
#include <chrono>

#include "internal/config/config.h"
#include "internal/email/dispatcher.h"
#include "internal/email/message.h"
#include "internal/format/dispatcher.h"
#include "internal/format/message.h"
#include "internal/server/server.h"
#include "internal/sms/dispatcher.h"
#include "internal/sms/message.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/accessor.h"
#include "internal/state/control_message.h"
#include "internal/vq/vq.h"
#include "internal/webhook/dispatcher.h"
#include "internal/webhook/message.h"

namespace tarnvale::server {

namespace {

// A consumer tag with this value means the queue is connected and stored, but nothing is consumed
// from it: connectQueue skips the subscription, and for the format queue ConnectMQ also makes no
// dispatcher.
constexpr std::string_view kNoSub = "nosub";

// Adapts the concrete client to the interface the server works with. Each call is passed straight
// on and its error comes back unchanged. The client is shared, so copies of the pointer held
// elsewhere keep it alive beyond this wrapper.
class mqClient final : public MQClient {
public:
    explicit mqClient(std::shared_ptr<mq::Client> c) : c_(std::move(c)) {}
    Err Pub(const Context& ctx, const mq::Message& msg) override { return c_->Pub(ctx, msg); }
    Err Close() override { return c_->Close(); }
    // The interface takes the options by reference and the client takes a pointer. The pointer
    // refers to the caller's object, so connectQueue keeps its options alive throughout the call.
    Err Sub(const Context& ctx, const mq::SubOptions& opts) override { return c_->Sub(ctx, &opts); }

private:
    std::shared_ptr<mq::Client> c_;
};

// The shared state, which also serves as every dispatcher's own accessor.
using stateAccessor = state::Forwarder<StateAccessor, format::StateAccessor, webhook::StateAccessor,
                                      email::StateAccessor, sms::StateAccessor>;

// Of the four dispatcher adapters this is the one with AddQueue, because formatted messages are
// published to the delivery queues and connectQueue hands those clients over here.
class formatDispatcher final : public FormatDispatcher {
public:
    explicit formatDispatcher(std::shared_ptr<format::Dispatcher> d) : d_(std::move(d)) {}
    void AddQueue(const std::string& name, std::shared_ptr<state::MQClient> client) override {
        d_->AddQueue(name, std::move(client));
    }
    // The wrapped Close result, if there is one, is not passed on, as the interface returns void
    // here. The SMS adapter does return an Err.
    void Close() override { d_->Close(); }
    Err RecordError(const Context& ctx, const Err& err) override { return d_->RecordError(ctx, err); }
    Err Send(const Context& ctx, format::Message* msg) override { return d_->Send(ctx, msg); }

private:
    std::shared_ptr<format::Dispatcher> d_;
};

// Has no Close, unlike the format and SMS adapters, so the wrapped dispatcher is released through
// its shared pointer.
class webhookDispatcher final : public WebhookDispatcher {
public:
    explicit webhookDispatcher(std::shared_ptr<webhook::Dispatcher> d) : d_(std::move(d)) {}
    Err RecordError(const Context& ctx, const Err& err) override { return d_->RecordError(ctx, err); }
    Err Send(const Context& ctx, webhook::Message* msg) override { return d_->Send(ctx, msg); }

private:
    std::shared_ptr<webhook::Dispatcher> d_;
};

class emailDispatcher final : public EmailDispatcher {
public:
    explicit emailDispatcher(std::shared_ptr<email::Dispatcher> d) : d_(std::move(d)) {}
    Err RecordError(const Context& ctx, const Err& err) override { return d_->RecordError(ctx, err); }
    Err Send(const Context& ctx, email::Message* msg) override { return d_->Send(ctx, msg); }

private:
    std::shared_ptr<email::Dispatcher> d_;
};

class smsDispatcher final : public SMSDispatcher {
public:
    explicit smsDispatcher(std::shared_ptr<sms::Dispatcher> d) : d_(std::move(d)) {}
    Err Close() override { return d_->Close(); }
    Err RecordError(const Context& ctx, const Err& err) override { return d_->RecordError(ctx, err); }
    Err Send(const Context& ctx, sms::Message* msg) override { return d_->Send(ctx, msg); }

private:
    std::shared_ptr<sms::Dispatcher> d_;
};

template <class T>
std::shared_ptr<T> packageAccessor(const std::shared_ptr<StateAccessor>& st) {
    // A cross-cast from the host's accessor to one dispatcher's own accessor interface. It works
    // for stateAccessor, which implements all of them. An accessor supplied through Parts that
    // lacks the wanted interface gives null, which the factories turn into noAccessor(). The
    // result shares ownership with st.
    return std::dynamic_pointer_cast<T>(st);
}

Err noAccessor() {
    return errors::New(errors::ErrState, "the shared state cannot serve as the dispatcher's");
}

}  // namespace

// Fills in just the factories that are still empty, so a caller can replace one part and keep the
// real ones for the rest. After this call the server can invoke the factories without checking
// them for null.
void fillParts(Parts& p) {
    if (!p.NewMQ) {
        p.NewMQ = [](const Context& ctx, std::shared_ptr<mq::Config> cfg,
                     std::shared_ptr<logger::Logger> log,
                     std::shared_ptr<stats::Telemetry> tel) -> Result<std::shared_ptr<MQClient>> {
            // The result has to be tested before it is dereferenced. On failure the error is
            // passed up as it is, and connectQueue logs it and tries again.
            auto c = mq::NewClient(ctx, std::move(cfg), std::move(log), std::move(tel));
            if (!c) return platform::Fail(c.error());
            return std::shared_ptr<MQClient>(std::make_shared<mqClient>(*c));
        };
    }
    if (!p.NewState) {
        p.NewState = [](std::string path, std::shared_ptr<sqldb::SQLDB> db,
                        std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<StateAccessor>> {
            // A null database is allowed here: the state is then made with a null database handle
            // instead of a converted one.
            auto s = state::NewState(std::move(path), db ? state::DBFrom(db) : nullptr,
                                     std::move(log));
            if (!s) return platform::Fail(s.error());
            // The state is wrapped in the forwarder, not returned bare, because packageAccessor
            // later needs an object that implements the dispatchers' interfaces as well.
            return std::shared_ptr<StateAccessor>(std::make_shared<stateAccessor>(*s));
        };
    }
    if (!p.NewFormat) {
        p.NewFormat = [](std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log,
                         std::vector<std::string> awaited)
            -> Result<std::shared_ptr<FormatDispatcher>> {
            auto acc = packageAccessor<format::StateAccessor>(st);
            if (!acc) return platform::Fail(noAccessor());
            // The awaited names are the delivery queues that ConnectMQ intends to connect. The
            // same names are used later in AddQueue, so the two must match exactly.
            auto d = format::NewDispatcher(acc, std::move(log), {}, std::move(awaited));
            if (!d) return platform::Fail(d.error());
            return std::shared_ptr<FormatDispatcher>(std::make_shared<formatDispatcher>(*d));
        };
    }
    if (!p.NewWebhook) {
        p.NewWebhook = [](std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<WebhookDispatcher>> {
            auto acc = packageAccessor<webhook::StateAccessor>(st);
            if (!acc) return platform::Fail(noAccessor());
            auto d = webhook::NewDispatcher(acc, std::move(log));
            if (!d) return platform::Fail(d.error());
            return std::shared_ptr<WebhookDispatcher>(std::make_shared<webhookDispatcher>(*d));
        };
    }
    if (!p.NewEmail) {
        p.NewEmail = [](std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<EmailDispatcher>> {
            auto acc = packageAccessor<email::StateAccessor>(st);
            if (!acc) return platform::Fail(noAccessor());
            auto d = email::NewDispatcher(acc, std::move(log));
            if (!d) return platform::Fail(d.error());
            return std::shared_ptr<EmailDispatcher>(std::make_shared<emailDispatcher>(*d));
        };
    }
    if (!p.NewSMS) {
        p.NewSMS = [](std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<SMSDispatcher>> {
            auto acc = packageAccessor<sms::StateAccessor>(st);
            if (!acc) return platform::Fail(noAccessor());
            auto d = sms::NewDispatcher(acc, std::move(log));
            if (!d) return platform::Fail(d.error());
            return std::shared_ptr<SMSDispatcher>(std::make_shared<smsDispatcher>(*d));
        };
    }
    if (!p.NewSQL) {
        // Returns a pair rather than a Result, so the caller receives the database object even
        // when Connect failed and can decide what to do with it alongside the error.
        p.NewSQL = [](std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel) {
            auto db = sqldb::NewSQLConn("tarnvale", std::move(log), std::move(tel));
            Err e = db->Connect();
            return std::pair<std::shared_ptr<sqldb::SQLDB>, Err>(db, e);
        };
    }
    if (!p.NewVQ) {
        p.NewVQ = [](std::shared_ptr<logger::Logger> log) {
            return vq::NewClient(std::nullopt, std::move(log));
        };
    }
}

namespace {

// The getters of one queue section's settings.
struct section {
    // Plain function pointers, so a setting is read when it is called for and not when the tables
    // below are initialised. The sections hold nothing but function addresses and do not depend on
    // the configuration having been loaded first.
    std::string (*host)();
    std::string (*user)();
    std::string (*password)();
    Duration (*timeout)();
    uint64_t (*maxWorkers)();
    Duration (*reconnectDelay)();
    std::string (*exchange)();
    std::string (*exchangeType)();
    std::string (*consumerTag)();
};

// The initialisers are positional and must follow the field order of section. Several neighbouring
// getters have the same type, so swapping user and password, for instance, would still compile.
// The address of this object also matters: connectQueue recognises a state queue by comparing its
// section pointer with it.
const section kState{config::StateMQHost,       config::StateMQUser,
                     config::StateMQPass,       config::StateMQTimeout,
                     config::StateMQMaxWorkers, config::StateMQReconnectDelay,
                     config::StateMQExchange,   config::StateMQExchangeType,
                     config::StateMQConsumerTag};
const section kFormat{config::FormatMQHost,        config::FormatMQUser,
                      config::FormatMQPass,        config::FormatMQTimeout,
                      config::FormatMQMaxWorkers,  config::FormatMQReconnectDelay,
                      config::FormatMQExchange,    config::FormatMQExchangeType,
                      config::FormatMQConsumerTag};
const section kWebhook{config::WebhookMQHost,       config::WebhookMQUser,
                       config::WebhookMQPass,       config::WebhookMQTimeout,
                       config::WebhookMQMaxWorkers, config::WebhookMQReconnectDelay,
                       config::WebhookMQExchange,   config::WebhookMQExchangeType,
                       config::WebhookMQConsumerTag};
const section kEmail{config::EmailMQHost,       config::EmailMQUser,
                     config::EmailMQPass,       config::EmailMQTimeout,
                     config::EmailMQMaxWorkers, config::EmailMQReconnectDelay,
                     config::EmailMQExchange,   config::EmailMQExchangeType,
                     config::EmailMQConsumerTag};
const section kSMS{config::SMSMQHost,       config::SMSMQUser,
                   config::SMSMQPass,       config::SMSMQTimeout,
                   config::SMSMQMaxWorkers, config::SMSMQReconnectDelay,
                   config::SMSMQExchange,   config::SMSMQExchangeType,
                   config::SMSMQConsumerTag};
const section kSlack{config::SlackMQHost,       config::SlackMQUser,
                     config::SlackMQPass,       config::SlackMQTimeout,
                     config::SlackMQMaxWorkers, config::SlackMQReconnectDelay,
                     config::SlackMQExchange,   config::SlackMQExchangeType,
                     config::SlackMQConsumerTag};
const section kPagerDuty{config::PagerDutyMQHost,       config::PagerDutyMQUser,
                         config::PagerDutyMQPass,       config::PagerDutyMQTimeout,
                         config::PagerDutyMQMaxWorkers, config::PagerDutyMQReconnectDelay,
                         config::PagerDutyMQExchange,   config::PagerDutyMQExchangeType,
                         config::PagerDutyMQConsumerTag};
const section kVictorOps{config::VictorOpsMQHost,       config::VictorOpsMQUser,
                         config::VictorOpsMQPass,       config::VictorOpsMQTimeout,
                         config::VictorOpsMQMaxWorkers, config::VictorOpsMQReconnectDelay,
                         config::VictorOpsMQExchange,   config::VictorOpsMQExchangeType,
                         config::VictorOpsMQConsumerTag};

}  // namespace

// One queue: its section, its name and binding key, its handlers, the name
// it is stored and handed over under and the words that name it in the log
// texts.
struct detail::QueueDesc {
    // Doubles as a key: connectQueue compares it with "all", "first" and "format", looks up the
    // storage field by it and passes it to AddQueue, and newDispatcher chooses a factory by it.
    // Renaming a queue here means changing those places too.
    std::string_view name;
    std::string_view words;
    // Not owned. It points to one of the constants above, and several queues may share one, as the
    // three state queues do.
    const section* sec;
    std::string (*queue)();
    std::string (*bindingKey)();
    // Member function pointers, bound to the server instance in connectQueue when the subscription
    // is made.
    Err (Server::*handler)(const Context&, const mq::Delivery&);
    void (Server::*errorHandler)(const Context&, const mq::Delivery*, const Err&);

    // Builds a fresh configuration from the current settings. connectQueue calls it once per queue
    // and reuses the result, so retries dial with the same values even if a setting changes
    // meanwhile; the retry delay is read anew each time.
    mq::Config config() const {
        mq::Config c;
        c.Host = sec->host();
        c.User = sec->user();
        c.Password = sec->password();
        c.Timeout = sec->timeout();
        c.MaxWorkers = sec->maxWorkers();
        c.ReconnectDelay = sec->reconnectDelay();
        c.Exchange = sec->exchange();
        c.ExchangeType = sec->exchangeType();
        c.Queue = queue();
        c.BindingKey = bindingKey();
        // These five flags are the same for all queues and do not come from the configuration.
        c.Durable = true;
        c.AutoDelete = false;
        c.NoWait = true;
        c.Internal = false;
        c.Exclusive = false;
        return c;
    }
};

namespace {

using Q = detail::QueueDesc;

// Connected in this order, one after another, by the start-up task.
const Q kStateQueues[] = {
    {"all", "shared state", &kState, config::StateMQQueue, config::StateMQBindingKeyAll,
     &Server::StateAllHandler, &Server::StateErrorHandler},
    {"control", "shared state", &kState, config::StateMQQueueControl,
     config::StateMQBindingKeyControl, &Server::StateControlHandler,
     &Server::StateControlErrorHandler},
    {"first", "shared state", &kState, config::StateMQQueue, config::StateMQBindingKeyFirst,
     &Server::StateHandler, &Server::StateErrorHandler},
};
// Kept apart from the delivery queues because its task must wait until they have been connected.
const Q kFormatQueue{"format", "alert formatting", &kFormat, config::FormatMQQueue,
                     config::FormatMQBindingKey, &Server::FormatHandler,
                     &Server::FormatErrorHandler};
// Each connected by a task of its own, started in this order.
const Q kDeliveryQueues[] = {
    {"webhook", "webhook", &kWebhook, config::WebhookMQQueue, config::WebhookMQBindingKey,
     &Server::WebhookHandler, &Server::WebhookErrorHandler},
    {"email", "email", &kEmail, config::EmailMQQueue, config::EmailMQBindingKey,
     &Server::EmailHandler, &Server::EmailErrorHandler},
    {"slack", "slack", &kSlack, config::SlackMQQueue, config::SlackMQBindingKey,
     &Server::SlackHandler, &Server::SlackErrorHandler},
    {"pagerduty", "pagerduty", &kPagerDuty, config::PagerDutyMQQueue,
     config::PagerDutyMQBindingKey, &Server::PagerDutyHandler, &Server::PagerDutyErrorHandler},
    {"victorops", "victorops", &kVictorOps, config::VictorOpsMQQueue,
     config::VictorOpsMQBindingKey, &Server::VictorOpsHandler, &Server::VictorOpsErrorHandler},
    {"sms", "SMS", &kSMS, config::SMSMQQueue, config::SMSMQBindingKey, &Server::SMSHandler,
     &Server::SMSErrorHandler},
};

// A dispatcher made into its field under the host's write lock.
template <class D>
Err makeInto(std::shared_ptr<D>& field, Result<std::shared_ptr<D>> made, const errors::Code& code,
             const char* text) {
    // On failure the field keeps its former value, and the cause is wrapped with the dispatcher's
    // own code and text. The field is assigned only after a successful result.
    if (!made) return errors::Wrap(made.error(), code, text);
    field = *made;
    return {};
}

}  // namespace

// Makes the dispatcher that belongs to a queue name and stores it in its field. The awaited list
// is used for "format" alone. The outcome is an error from the factory, a cancellation error after
// a stop, or no error.
Err Server::newDispatcher(std::string_view name, std::vector<std::string> awaited) {
    // Held exclusively while the factory runs, so a stop cannot slip in between the check and the
    // assignment. The mutex is not recursive: a factory that tried to lock it again would block.
    std::unique_lock lk(mu_);
    // Nothing would close a dispatcher made after the stop.
    if (stopping_) return platform::ContextCanceledErr();
    if (name == "format") {
        return makeInto(format_, parts_.NewFormat(state_, log_, std::move(awaited)),
                        errors::ErrFormat, "unable to setup alert formatting dispatcher");
    }
    if (name == "webhook") {
        return makeInto(webhook_, parts_.NewWebhook(state_, log_), errors::ErrWebhook,
                        "unable to setup webhook dispatcher");
    }
    if (name == "email") {
        return makeInto(email_, parts_.NewEmail(state_, log_), errors::ErrEmail,
                        "unable to setup email dispatcher");
    }
    if (name == "sms") {
        return makeInto(sms_, parts_.NewSMS(state_, log_), errors::ErrSMS,
                        "unable to setup sms dispatcher");
    }
    // Reached for "slack", "pagerduty" and "victorops", which have no dispatcher of their own.
    // That is not an error, since ConnectMQ calls this for each delivery queue alike.
    return {};
}

// Brings the queues up in dependency order: the shared state, the state queues one by one, the
// format dispatcher, then background tasks for the format and delivery queues. It blocks while a
// state queue is being retried, but returns without waiting for the background tasks, so a
// successful return does not mean that the delivery queues are connected.
Err Server::ConnectMQ() {
    auto [ctx, cancel] = platform::WithCancel(Context());
    {
        std::unique_lock lk(mu_);
        // Registered under the same lock that guards stopping_. Either the stop finds this cancel
        // in the list, or the check below sees that the stop has begun; there is no gap between
        // the two.
        cancels_.push_back(cancel);
        queueCtx_ = ctx;
        // A stop that came first has called the cancels already: nothing
        // is dialled after it.
        if (stopping_) {
            // The stop has already gone through the list, so this late cancel has to be called
            // here for ctx to carry an error.
            cancel();
            return ctx.Err();
        }
        auto st = parts_.NewState(config::StatePath(), sdb_, log_);
        if (!st) {
            return errors::Wrap(st.error(), errors::ErrState, "unable to setup shared state accessor");
        }
        // Must be set before the loop below, because connectQueue gives up on a state queue when
        // State() returns null.
        state_ = *st;
    }
    for (const Q& q : kStateQueues) {
        connectQueue(ctx, q);
        // connectQueue returns nothing, so the context is how a stop during its retries is noticed
        // here.
        if (ctx.Done()) return ctx.Err();
    }
    // A delivery queue is connected unless its section's max_workers is 0;
    // the format dispatcher waits for those.
    std::vector<const Q*> delivery;
    // Filled in step with delivery. With max_workers 0 for slack and sms, for example, both lists
    // hold webhook, email, pagerduty and victorops, and deliveryPending_ becomes 4.
    std::vector<std::string> awaited;
    for (const Q& q : kDeliveryQueues) {
        if (q.sec->maxWorkers() == 0) continue;
        delivery.push_back(&q);
        awaited.emplace_back(q.name);
    }
    // Without a format subscription there is nothing to format, so no dispatcher is made. The
    // format queue is still connected by its task below, and connectQueue then finds Format() null
    // and skips the handover.
    if (kFormat.consumerTag() != kNoSub) {
        if (Err e = newDispatcher("format", std::move(awaited))) return e;
    }
    {
        // The count has to be in place before any task starts: the format task would otherwise
        // test an outdated value, and a fast delivery task could lower the count before it was
        // set. If no delivery queue is configured the count is 0 and the format task goes ahead at
        // once.
        std::lock_guard lk(deliveryMu_);
        deliveryPending_ = delivery.size();
    }
    // Messages are taken from the format queue once every delivery queue
    // they are published to is connected: one taken before would fail for
    // want of its publisher, for good.
    goTask([this, ctx] {
        {
            std::unique_lock lk(deliveryMu_);
            // The wait ends when the count reaches 0 or when the context is cancelled. It returns
            // the value of the predicate, so false means the stop came while queues were still
            // pending, and the format queue is then left alone.
            if (!deliveryCv_.wait(lk, ctx.StopToken(), [&] { return deliveryPending_ == 0; })) {
                return;
            }
        }
        connectQueue(ctx, kFormatQueue);
    });
    for (const Q* q : delivery) {
        // The dispatcher is made before the queue's task starts, so it exists by the time the
        // subscription can bring in a message.
        if (Err e = newDispatcher(q->name)) return e;
        startConnect(ctx, *q);
    }
    return {};
}

void Server::startConnect(const Context& ctx, const detail::QueueDesc& q) {
    // q is captured by reference and used after this call has returned. That works because the
    // descriptors passed in are namespace-scope constants; a descriptor on the stack would dangle.
    // ctx is captured by value.
    goTask([this, ctx, &q] { connectQueue(ctx, q); });
}

// Stores a connected client in its field, unless a stop has begun, which
// then closes it here: nothing else would.
static bool storeClient(std::shared_mutex& mu, const bool& stopping, std::shared_ptr<MQClient>* f,
                        const std::shared_ptr<MQClient>& c) {
    {
        // stopping is a reference to the server's flag, so it is read here under the lock and not
        // at the call. The inner scope releases the lock before the client is closed, which keeps
        // a slow close from holding up other users of the mutex.
        std::unique_lock lk(mu);
        if (!stopping) {
            *f = c;
            return true;
        }
    }
    (void)c->Close();
    // Tells connectQueue to give up on the queue: the client is closed and must not be handed to
    // anyone.
    return false;
}

// Runs attempt until it succeeds or the context is cancelled, and returns true only for success.
// The first try is immediate and the delay follows each failure. With a delay of 5 s and two
// failures, the tries start about 0, 5 and 10 s in, not counting the time they take, failed is
// called twice and the result is true.
bool Server::retry(const Context& ctx, Duration (*delay)(), const std::function<Err()>& attempt,
                   const std::function<void(const Err&)>& failed) {
    for (;;) {
        if (ctx.Done()) return false;
        Err e = attempt();
        // Success counts even if the context was cancelled during the attempt. After a connect,
        // storeClient deals with that case by checking the stop flag.
        if (!e) return true;
        // A failure that the stop caused is no failure of the queue.
        if (ctx.Done()) return false;
        failed(e);
        // The delay is read again for each round. A stop during the pause ends the loop without
        // another attempt.
        if (!pause(ctx, delay())) return false;
    }
}

// Takes one queue through its whole start: configuration, connection, storage, handover and
// subscription. It does not return an error; failures are logged and retried until they succeed or
// the context ends. The order of handover and subscription differs: state queues are handed over
// before subscribing, the others afterwards.
void Server::connectQueue(const Context& ctx, const detail::QueueDesc& q) {
    const std::string name(q.name);
    const std::string words(q.words);
    // The state queues are handed to the shared state once connected.
    const bool stateQueue = q.sec == &kState;
    // The state queues name themselves in their entries.
    auto named = [&](logger::Fields f) {
        if (stateQueue) f.emplace("queue", name);
        return f;
    };
    // Fetched once and used throughout. It may be null for queues outside the state section, where
    // only the format handover uses it, behind a check of its own.
    auto st = State();
    if (stateQueue && !st) {
        Log()->Write(ctx, logger::LvlError, {}, named({}),
                     "unable to connect to state message queue without state accessor");
        return;
    }
    mq::Config cfg = q.config();
    if (name == "all") {
        // Without its own "all" queue the instance would take state, control
        // and format messages that then fail for want of the lock: it waits
        // until the identifier can be had.
        bool got = retry(
            ctx, q.sec->reconnectDelay,
            [&]() -> Err {
                auto id = st->InstanceID(ctx);
                if (!id) return id.error();
                // Appended only on success, after which retry stops, so the suffix is added once
                // however many attempts failed. A queue "state" and an identifier "i7" give
                // "state.i7". The "all" and "first" queues share one configured name, and this
                // suffix separates them.
                cfg.Queue += "." + *id;
                return {};
            },
            [&](const Err&) {
                Log()->Write(ctx, logger::LvlError, {}, named({}), "unable to retrieve instance_id");
            });
        if (!got) return;
    }

    // Taken after the identifier has been appended, so that the log entries show the queue name
    // actually used.
    auto cfgJSON = mq::ToJSON(cfg);
    std::shared_ptr<MQClient> client;
    bool connected = retry(
        ctx, q.sec->reconnectDelay,
        [&]() -> Err {
            // Each attempt receives its own copy of the configuration, so one that is altered or
            // kept by a failed attempt does not affect the next.
            auto c = parts_.NewMQ(ctx, std::make_shared<mq::Config>(cfg), Log(), Tel());
            if (!c) return c.error();
            client = *c;
            return {};
        },
        [&](const Err& e) {
            Log()->Write(ctx, logger::LvlError, e, named({{"config", cfgJSON}}),
                         "unable to connect to " + words + " message queue");
        });
    // The order of the tests matters: client is set only when connected is true, so storeClient
    // must not run otherwise.
    if (!connected || !storeClient(mu_, stopping_, field(name), client)) return;
    // Done before the initialisation request and the subscription below, so the shared state
    // already has this client when either begins.
    if (stateQueue) st->AddQueue(name, client);

    std::string tag = q.sec->consumerTag();
    if (tag != kNoSub) {
        if (name == "first") {
            Log()->Write(ctx, logger::LvlDebug, {}, {}, "requesting shared state initialization...");
            // A failed request is logged and not repeated; the queue is subscribed all the same.
            if (Err e = st->ReqInit(ctx)) {
                Log()->Write(ctx, logger::LvlError, e, named({}),
                             "unable to request shared state initialization");
            }
            // Leaves one reconnect delay between the request and the start of consumption on this
            // queue. A stop during that time ends the start-up here.
            if (!pause(ctx, q.sec->reconnectDelay())) return;
        }
        mq::SubOptions o;
        o.ConsumerTag = tag;
        // The state messages of the "all" queue are applied in arrival order.
        o.InOrder = name == "all";
        // Copies the member pointer out of the descriptor and binds it to this server. The server
        // must outlive the subscription, as the handler holds a bare this.
        o.Handler = [this, h = q.handler](const Context& c, const mq::Delivery& d) {
            return (this->*h)(c, d);
        };
        o.ErrorHandler = [this, h = q.errorHandler](const Context& c, const mq::Delivery* d,
                                                     const Err& e) { (this->*h)(c, d, e); };
        bool subscribed = retry(
            ctx, q.sec->reconnectDelay, [&] { return client->Sub(ctx, o); },
            [&](const Err& e) {
                Log()->Write(ctx, logger::LvlError, e, named({{"options", mq::ToJSON(o)}}),
                             "unable to subscribe to " + words + " message queue");
            });
        // Reached only on a stop. The pending count is not lowered, but the format task does not
        // hang, because the same context ends its wait.
        if (!subscribed) return;
        Log()->Write(ctx, logger::LvlDebug, {}, named({}),
                     "subscribed to " + words + " message queue");
    }
    // State queues were handed over above and are not part of the delivery count.
    if (stateQueue) return;
    if (name == "format") {
        if (st) st->AddQueue("format", client);
        return;
    }
    // The publisher is registered before the count goes down. In the reverse order the format task
    // could begin consuming while this queue was still unknown to the format dispatcher.
    if (auto f = Format()) f->AddQueue(name, client);
    {
        std::lock_guard lk(deliveryMu_);
        // The test keeps the counter from dropping below zero. With four queues pending, the first
        // three bring it to 1 and the last one to 0.
        if (deliveryPending_ > 0) --deliveryPending_;
    }
    // Sent for each queue, not just the last; the waiting task checks the count again and sleeps
    // on while it is above 0.
    deliveryCv_.notify_all();
}

}  // namespace tarnvale::server
