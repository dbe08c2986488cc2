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

constexpr std::string_view kNoSub = "nosub";

class mqClient final : public MQClient {
public:
    explicit mqClient(std::shared_ptr<mq::Client> c) : c_(std::move(c)) {}
    Err Pub(const Context& ctx, const mq::Message& msg) override { return c_->Pub(ctx, msg); }
    Err Close() override { return c_->Close(); }
    Err Sub(const Context& ctx, const mq::SubOptions& opts) override { return c_->Sub(ctx, &opts); }

private:
    std::shared_ptr<mq::Client> c_;
};

// The shared state, which also serves as every dispatcher's own accessor.
using stateAccessor = state::Forwarder<StateAccessor, format::StateAccessor, webhook::StateAccessor,
                                      email::StateAccessor, sms::StateAccessor>;

class formatDispatcher final : public FormatDispatcher {
public:
    explicit formatDispatcher(std::shared_ptr<format::Dispatcher> d) : d_(std::move(d)) {}
    void AddQueue(const std::string& name, std::shared_ptr<state::MQClient> client) override {
        d_->AddQueue(name, std::move(client));
    }
    void Close() override { d_->Close(); }
    Err RecordError(const Context& ctx, const Err& err) override { return d_->RecordError(ctx, err); }
    Err Send(const Context& ctx, format::Message* msg) override { return d_->Send(ctx, msg); }

private:
    std::shared_ptr<format::Dispatcher> d_;
};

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
    return std::dynamic_pointer_cast<T>(st);
}

Err noAccessor() {
    return errors::New(errors::ErrState, "the shared state cannot serve as the dispatcher's");
}

}  // namespace

void fillParts(Parts& p) {
    if (!p.NewMQ) {
        p.NewMQ = [](std::shared_ptr<mq::Config> cfg, std::shared_ptr<logger::Logger> log,
                     std::shared_ptr<stats::Telemetry> tel) -> Result<std::shared_ptr<MQClient>> {
            auto c = mq::NewClient(std::move(cfg), std::move(log), std::move(tel));
            if (!c) return platform::Fail(c.error());
            return std::shared_ptr<MQClient>(std::make_shared<mqClient>(*c));
        };
    }
    if (!p.NewState) {
        p.NewState = [](std::string path, std::shared_ptr<sqldb::SQLDB> db,
                        std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<StateAccessor>> {
            auto s = state::NewState(std::move(path), db ? state::DBFrom(db) : nullptr,
                                     std::move(log));
            if (!s) return platform::Fail(s.error());
            return std::shared_ptr<StateAccessor>(std::make_shared<stateAccessor>(*s));
        };
    }
    if (!p.NewFormat) {
        p.NewFormat = [](std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log)
            -> Result<std::shared_ptr<FormatDispatcher>> {
            auto acc = packageAccessor<format::StateAccessor>(st);
            if (!acc) return platform::Fail(noAccessor());
            auto d = format::NewDispatcher(acc, std::move(log));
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

// One queue of the format or delivery stage.
struct Server::queueSpec {
    std::string name;   // the field and hand-over name
    std::string words;  // the queue in the log texts
    std::function<mq::Config()> config;
    std::function<std::string()> consumerTag;
    std::function<Duration()> reconnectDelay;
    mq::HandlerFunc handler;
    mq::ErrorHandlerFunc errorHandler;
};

namespace {

// The settings of a queue section, as every client takes them.
#define TV_QUEUE_CONFIG(P)                                  \
    [] {                                                    \
        mq::Config c;                                       \
        c.Host = config::P##MQHost();                       \
        c.User = config::P##MQUser();                       \
        c.Password = config::P##MQPass();                   \
        c.Timeout = config::P##MQTimeout();                 \
        c.MaxWorkers = config::P##MQMaxWorkers();           \
        c.ReconnectDelay = config::P##MQReconnectDelay();   \
        c.Exchange = config::P##MQExchange();               \
        c.ExchangeType = config::P##MQExchangeType();       \
        c.Queue = config::P##MQQueue();                     \
        c.Durable = true;                                   \
        c.AutoDelete = false;                               \
        c.NoWait = true;                                    \
        c.Internal = false;                                 \
        c.Exclusive = false;                                \
        return c;                                           \
    }

mq::Config stateConfig() { return TV_QUEUE_CONFIG(State)(); }

#define TV_SECTION_CONFIG(P)                          \
    [] {                                              \
        mq::Config c = TV_QUEUE_CONFIG(P)();          \
        c.BindingKey = config::P##MQBindingKey();     \
        return c;                                     \
    }

}  // namespace

#define TV_QUEUE_SPEC(P, NAME, WORDS, HANDLER)                                              \
    queueSpec {                                                                             \
        NAME, WORDS, TV_SECTION_CONFIG(P), [] { return config::P##MQConsumerTag(); },       \
            [] { return config::P##MQReconnectDelay(); },                                   \
            [this](const Context& c, const mq::Delivery& d) { return HANDLER##Handler(c, d); }, \
            [this](const Context& c, const mq::Delivery* d, const Err& e) {                 \
                HANDLER##ErrorHandler(c, d, e);                                             \
            },                                                                              \
    }

Err Server::ConnectMQ() {
    auto [ctx, cancel] = platform::WithCancel(Context());
    {
        std::unique_lock lk(mu_);
        cancels_.push_back(cancel);
        queueCtx_ = ctx;
        auto st = parts_.NewState(config::StatePath(), sdb_, log_);
        if (!st) {
            return errors::Wrap(st.error(), errors::ErrState, "unable to setup shared state accessor");
        }
        state_ = *st;
    }
    connectStateMQ(ctx, "all");
    connectStateMQ(ctx, "control");
    connectStateMQ(ctx, "first");

    if (config::FormatMQConsumerTag() != kNoSub) {
        std::unique_lock lk(mu_);
        auto f = parts_.NewFormat(state_, log_);
        if (!f) {
            return errors::Wrap(f.error(), errors::ErrFormat,
                                "unable to setup alert formatting dispatcher");
        }
        format_ = *f;
    }
    startConnect(ctx, TV_QUEUE_SPEC(Format, "format", "alert formatting", Format));

    if (config::WebhookMQMaxWorkers() != 0) {
        {
            std::unique_lock lk(mu_);
            auto w = parts_.NewWebhook(state_, log_);
            if (!w) return errors::Wrap(w.error(), errors::ErrWebhook, "unable to setup webhook dispatcher");
            webhook_ = *w;
        }
        startConnect(ctx, TV_QUEUE_SPEC(Webhook, "webhook", "webhook", Webhook));
    }
    if (config::EmailMQMaxWorkers() != 0) {
        {
            std::unique_lock lk(mu_);
            auto e = parts_.NewEmail(state_, log_);
            if (!e) return errors::Wrap(e.error(), errors::ErrEmail, "unable to setup email dispatcher");
            email_ = *e;
        }
        startConnect(ctx, TV_QUEUE_SPEC(Email, "email", "email", Email));
    }
    if (config::SlackMQMaxWorkers() != 0) {
        startConnect(ctx, TV_QUEUE_SPEC(Slack, "slack", "slack", Slack));
    }
    if (config::PagerDutyMQMaxWorkers() != 0) {
        startConnect(ctx, TV_QUEUE_SPEC(PagerDuty, "pagerduty", "pagerduty", PagerDuty));
    }
    if (config::VictorOpsMQMaxWorkers() != 0) {
        startConnect(ctx, TV_QUEUE_SPEC(VictorOps, "victorops", "victorops", VictorOps));
    }
    if (config::SMSMQMaxWorkers() != 0) {
        {
            std::unique_lock lk(mu_);
            auto s = parts_.NewSMS(state_, log_);
            if (!s) return errors::Wrap(s.error(), errors::ErrSMS, "unable to setup sms dispatcher");
            sms_ = *s;
        }
        startConnect(ctx, TV_QUEUE_SPEC(SMS, "sms", "SMS", SMS));
    }
    return {};
}

void Server::startConnect(const Context& ctx, const queueSpec& q) {
    std::lock_guard lk(tasksMu_);
    connects_.emplace_back([this, ctx, q] { connectQueue(ctx, q); });
}

// Stores a connected client in its field, unless a stop has begun, which
// then closes it here: nothing else would.
static bool storeClient(std::shared_mutex& mu, const bool& stopping, std::shared_ptr<MQClient>* f,
                        const std::shared_ptr<MQClient>& c) {
    {
        std::unique_lock lk(mu);
        if (!stopping) {
            *f = c;
            return true;
        }
    }
    (void)c->Close();
    return false;
}

void Server::connectQueue(const Context& ctx, const queueSpec& q) {
    auto cfg = std::make_shared<mq::Config>(q.config());
    auto cfgJSON = mq::ToJSON(*cfg);
    std::shared_ptr<MQClient> client;
    for (;;) {
        auto c = parts_.NewMQ(std::make_shared<mq::Config>(*cfg), Log(), Tel());
        if (c) {
            client = *c;
            break;
        }
        Log()->Write(ctx, logger::LvlError, c.error(), {{"config", cfgJSON}},
                     "unable to connect to " + q.words + " message queue");
        if (!pause(ctx, q.reconnectDelay())) return;
    }
    if (!storeClient(mu_, stopping_, field(q.name), client)) return;

    std::string tag = q.consumerTag();
    if (tag != kNoSub) {
        mq::SubOptions o;
        o.ConsumerTag = tag;
        o.Handler = q.handler;
        o.ErrorHandler = q.errorHandler;
        for (;;) {
            Err e = client->Sub(ctx, o);
            if (!e) break;
            Log()->Write(ctx, logger::LvlError, e, {{"options", mq::ToJSON(o)}},
                         "unable to subscribe to " + q.words + " message queue");
            if (!pause(ctx, q.reconnectDelay())) return;
        }
        Log()->Write(ctx, logger::LvlDebug, {}, {}, "subscribed to " + q.words + " message queue");
    }
    if (q.name == "format") {
        if (auto st = State()) st->AddQueue("format", client);
    } else if (auto f = Format()) {
        f->AddQueue(q.name, client);
    }
}

void Server::connectStateMQ(const Context& ctx, const std::string& name) {
    auto st = State();
    logger::Fields queueField{{"queue", name}};
    if (!st) {
        Log()->Write(ctx, logger::LvlError, {}, queueField,
                     "unable to connect to state message queue without state accessor");
        return;
    }
    mq::Config cfg = stateConfig();
    cfg.BindingKey = config::StateMQBindingKeyAll();
    if (name == "first") {
        cfg.BindingKey = config::StateMQBindingKeyFirst();
    } else if (name == "control") {
        cfg.Queue = config::StateMQQueueControl();
        cfg.BindingKey = config::StateMQBindingKeyControl();
    } else {
        // Without its own "all" queue the instance would take state, control
        // and format messages that then fail for want of the lock: it waits
        // until the identifier can be had.
        for (;;) {
            auto id = st->InstanceID(ctx);
            if (id) {
                cfg.Queue += "." + *id;
                break;
            }
            Log()->Write(ctx, logger::LvlError, {}, queueField, "unable to retrieve instance_id");
            if (!pause(ctx, config::StateMQReconnectDelay())) return;
        }
    }
    auto cfgJSON = mq::ToJSON(cfg);
    std::shared_ptr<MQClient> client;
    for (;;) {
        auto c = parts_.NewMQ(std::make_shared<mq::Config>(cfg), Log(), Tel());
        if (c) {
            client = *c;
            break;
        }
        Log()->Write(ctx, logger::LvlError, c.error(), {{"queue", name}, {"config", cfgJSON}},
                     "unable to connect to shared state message queue");
        if (!pause(ctx, config::StateMQReconnectDelay())) return;
    }
    if (!storeClient(mu_, stopping_, field(name), client)) return;
    st->AddQueue(name, client);

    std::string tag = config::StateMQConsumerTag();
    if (tag == kNoSub) return;
    if (name == "first") {
        Log()->Write(ctx, logger::LvlDebug, {}, {}, "requesting shared state initialization...");
        if (Err e = st->ReqInit(ctx)) {
            Log()->Write(ctx, logger::LvlError, e, queueField,
                         "unable to request shared state initialization");
        }
        if (!pause(ctx, config::StateMQReconnectDelay())) return;
    }
    mq::SubOptions o;
    o.ConsumerTag = tag;
    if (name == "all") {
        o.InOrder = true;
        o.Handler = [this](const Context& c, const mq::Delivery& d) { return StateAllHandler(c, d); };
    } else if (name == "first") {
        o.Handler = [this](const Context& c, const mq::Delivery& d) { return StateHandler(c, d); };
    } else {
        o.Handler = [this](const Context& c, const mq::Delivery& d) {
            return StateControlHandler(c, d);
        };
    }
    if (name == "control") {
        o.ErrorHandler = [this](const Context& c, const mq::Delivery* d, const Err& e) {
            StateControlErrorHandler(c, d, e);
        };
    } else {
        o.ErrorHandler = [this](const Context& c, const mq::Delivery* d, const Err& e) {
            StateErrorHandler(c, d, e);
        };
    }
    for (;;) {
        Err e = client->Sub(ctx, o);
        if (!e) break;
        Log()->Write(ctx, logger::LvlError, e, {{"queue", name}, {"options", mq::ToJSON(o)}},
                     "unable to subscribe to shared state message queue");
        if (!pause(ctx, config::StateMQReconnectDelay())) return;
    }
    Log()->Write(ctx, logger::LvlDebug, {}, queueField, "subscribed to shared state message queue");
}

}  // namespace tarnvale::server
