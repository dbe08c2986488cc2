// The two ways of stopping: Shutdown (graceful HTTP) and Close (immediate),
// both followed by the one close sequence of every part.
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/server/server.h"
#include "internal/sqldb/sqldb.h"
#include "internal/stats/telemetry.h"

namespace tarnvale::server {

struct Server::closeTexts {
    std::string_view smsQueue;
    std::string_view smsDispatcher;
};

namespace {

void logFailure(logger::Logger& log, std::string_view text, const Err& err) {
    log.Write(Context(), logger::LvlError, {}, {}, fmt::format(fmt::runtime(text), err.Text()));
}

}  // namespace

// How long a stop waits for the connect tasks and initialisations it has
// cancelled; each of their waits observes the cancel, so they end at once
// unless a fault holds one.
constexpr Duration kTasksBound = std::chrono::seconds(5);

void Server::beginStop(std::string_view text) {
    std::unique_lock lk(mu_);
    log_->Write(Context(), logger::LvlInfo, {}, {}, std::string(text));
    health_ = 503;
    stopping_ = true;
    // At once, before HTTP is drained: subscriptions stop taking deliveries
    // (those in hand go back to the broker), connect tasks stop dialling.
    // Under the lock, so that whoever sees the stop begun finds the queue
    // work's context ended.
    for (auto& c : cancels_) c();
}

void Server::Shutdown(const Context& ctx) {
    beginStop("server shutting down");
    {
        std::shared_lock lk(mu_);
        auto [dctx, cancel] = platform::WithTimeout(ctx, config::ServerTimeout());
        if (Err e = srv_->Shutdown(dctx)) {
            logFailure(*log_, "error during server shutdown: {}", e);
            // Handlers still running are waited for a bounded time, then
            // left with their connections shut.
            if (Err c = srv_->Close()) logFailure(*log_, "error during server close: {}", c);
        }
        cancel();
        closeSequence({"error closing SMS message queue: {}", "error closing SMS dispatcher: {}"});
    }
    endStop();
}

void Server::Close() {
    beginStop("server closing");
    {
        std::shared_lock lk(mu_);
        if (Err e = srv_->Close()) logFailure(*log_, "error during server close: {}", e);
        closeSequence({"error closing sms message queue: {}", "error closing sms dispatcher: {}"});
    }
    endStop();
}

void Server::endStop() {
    if (!joinTasks(kTasksBound)) {
        log_->Write(Context(), logger::LvlError, {}, {},
                    "queue tasks still running after the stop, left to end with the process");
    }
    log_->Write(Context(), logger::LvlInfo, {}, {}, "server stopped");
}

// Under the read lock, once the queue work is cancelled: closes every part
// that is there, each failure logged and the next part closed all the
// same. The shared state goes first, so that nothing of it waits for a
// message of the queues that no longer deliver; its farewell goes out once
// nothing locks any more, before its own queues close.
void Server::closeSequence(const closeTexts& texts) {
    if (state_) state_->Close();
    auto closeQueue = [this](const std::shared_ptr<MQClient>& q, std::string_view text) {
        if (!q) return;
        if (Err e = q->Close()) logFailure(*log_, text, e);
    };
    closeQueue(formatMQ_, "error closing format message queue: {}");
    if (format_) format_->Close();
    closeQueue(webhookMQ_, "error closing webhook message queue: {}");
    closeQueue(smsMQ_, texts.smsQueue);
    if (sms_) {
        if (Err e = sms_->Close()) logFailure(*log_, texts.smsDispatcher, e);
    }
    closeQueue(emailMQ_, "error closing email message queue: {}");
    closeQueue(slackMQ_, "error closing slack message queue: {}");
    closeQueue(pagerdutyMQ_, "error closing pagerduty message queue: {}");
    closeQueue(victoropsMQ_, "error closing victorops message queue: {}");
    if (state_) state_->Farewell();
    closeQueue(stateControlMQ_, "error closing shared state control message queue: {}");
    closeQueue(stateFirstMQ_, "error closing shared state first message queue: {}");
    closeQueue(stateAllMQ_, "error closing shared state all message queue: {}");
    if (sdb_) {
        if (Err e = sdb_->Close()) logFailure(*log_, "error closing SQL database: {}", e);
    }
    if (tel_) tel_->Close();
    if (vqc_) vqc_->Close();
}

}  // namespace tarnvale::server
