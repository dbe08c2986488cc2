/*
 * Runs the wire client on behalf of the logger and tracer and answers its callbacks. NewClient
 * builds the Client first, registers it as the hooks and then connects, so callbacks can arrive
 * before cli_ is set; they work on the govq::Client they are handed instead. AuthHook requests a
 * binding, BindHook stores its route and Close uses that route to withdraw it.
 */
#include "internal/vq/vq.h"

#include <mutex>
#include <utility>

#include "internal/config/config.h"
#include "internal/errors/errors.h"

namespace tarnvale::vq {

using platform::Context;
using platform::Err;

Config ConfigFromSettings() {
    return Config{
        .Host = config::VQHost(),
        .Sender = config::VQSender(),
        .Password = config::VQPass(),
        .Exchange = config::VQExchange(),
        .Program = config::VQProgram(),
        .Port = config::VQPort(),
    };
}

// Key is private, so make_shared can use this public constructor while creation stays with
// NewClient. cli_ is still null here.
Client::Client(Key, Config cfg, std::shared_ptr<logger::Logger> log, Handler handler)
    : handler_(std::move(handler)), log_(std::move(log)), cfg_(std::move(cfg)) {}

Client::~Client() {
    // Null when NewClient gave up after building this object.
    if (!cli_) return;
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kDestroyDrain);
    // Joins the threads that call the hooks before the members those hooks use are destroyed.
    cli_->Stop(ctx);
    cancel();
}

logger::Fields Client::fields(std::string_view operation) const {
    // The password is never logged.
    return logger::Fields{
        {"operation", std::string(operation)},
        {"host", cfg_.Host},
        {"port", cfg_.Port},
        {"sender", cfg_.Sender},
    };
}

std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log,
                                  Handler handler, govq::Options opts) {
    log = logger::OrNull(std::move(log));
    Config c = cfg ? std::move(*cfg) : ConfigFromSettings();
    // Checked before a wire client exists, so an empty host opens no connection.
    if (c.Host.empty()) return nullptr;

    auto client = std::make_shared<Client>(Client::Key{}, std::move(c), log, std::move(handler));
    auto cli = govq::NewClient(opts);
    cli->SetNonBlocking(true);
    cli->SetHooks(client.get());
    // c has been moved from, so the settings are read back from the client.
    const Config& cf = client->cfg_;
    if (Err e = cli->Creds(cf.Host, cf.Port, cf.Sender, cf.Password)) {
        log->Write(Context::Background(), logger::LvlError, e, client->fields("vq"),
                   "unable to set vq client credentials");
        return nullptr;
    }
    if (Err e = cli->Connect()) {
        log->Write(Context::Background(), logger::LvlError, e, client->fields("vq"),
                   "unable to connect to vq server");
        return nullptr;
    }
    client->cli_ = std::move(cli);
    return client;
}

Err Client::Pub(const Context&, std::string_view exchange, std::string_view route,
                std::string payload) {
    // Shared, so publishers do not hold each other up.
    std::shared_lock lk(mu_);
    if (!cli_->Publish(govq::NewMessage(exchange, route, std::move(payload)))) {
        return errors::New(errors::ErrVQ, "unable to publish messages to vq");
    }
    return {};
}

void Client::Close() {
    std::unique_lock lk(mu_);
    if (!cfg_.Exchange.empty() && route_ != 0) {
        cli_->Unbind(govq::UnbindReq{govq::vq_rk(cfg_.Exchange), route_, 0});
    }
    // A second Close then finds 0 and queues no further withdrawal.
    route_ = 0;
}

// Takes no lock: Stop joins threads whose hooks may be waiting for mu_, so holding it here could
// deadlock.
void Client::Stop(const Context& drain) { cli_->Stop(drain); }

uint32_t Client::Route() const {
    std::shared_lock lk(mu_);
    return route_;
}

void Client::AuthHook(govq::Client& c, const Err& err) {
    if (err) {
        LogErrorf("AuthHook", errors::Wrap(err, errors::ErrVQ, err.Text()),
                  "unable to authenticate with vq");
        return;
    }
    // Every new connection binds anew.
    std::unique_lock lk(mu_);
    // An empty exchange or program means no binding; route_ then stays 0 and publishing still
    // works.
    if (!cfg_.Exchange.empty() && !cfg_.Program.empty()) {
        c.Bind(govq::BindReq{govq::vq_rk(cfg_.Exchange), govq::VQ_BIND_TRANS, cfg_.Program, 0});
    }
}

// Takes the write lock AuthHook holds around Bind, so it must run after that call has returned,
// not inside it.
void Client::BindHook(govq::Client&, const govq::BindReq& req) {
    std::unique_lock lk(mu_);
    route_ = req.OutRouteId;
}

void Client::DisconnectHook(govq::Client&) {}
void Client::StatusHook(govq::Client&, const std::map<std::string, uint32_t>&) {}
void Client::UnbindHook(govq::Client&, const govq::UnbindReq&) {}

bool Client::MessageHook(govq::Client&, govq::Message& m) {
    Handler h;
    {
        std::shared_lock lk(mu_);
        // Copied so that the handler runs without the lock and may itself call Pub or Close.
        h = handler_;
    }
    if (h) {
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        Message copy = m;
        h(ctx, copy);
        // The context lives only as long as the handler call; work the handler leaves running sees
        // it cancelled.
        cancel();
    }
    // Consumed either way: nothing goes to the back queue.
    return true;
}

void Client::ErrorLogHook(govq::Client&, const std::string& text) {
    LogErrorf("ErrorLogHook", errors::New(errors::ErrVQ, text), "error received from vq");
}

void Client::LogErrorf(std::string_view operation, Err err, std::string_view msg) {
    // The settings it reads never change, so it takes no lock: it also runs
    // inside AuthHook and Close, which hold the write lock, when the wire
    // client reports a refused request.
    if (err && !errors::AsRecord(err)) err = errors::Wrap(err, errors::ErrServer, err.Text());
    // Kept off vq, since publishing a report of a broker failure would feed it back into the same
    // client.
    log_->WriteNoVQf(Context::Background(), logger::LvlError, err, fields(operation), "vq: {}",
                     msg);
}

}  // namespace tarnvale::vq
