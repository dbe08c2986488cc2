#include "internal/format/dispatcher.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/format/timers.h"
#include "internal/request/request.h"
#include "internal/state/accessor.h"
#include "internal/state/locked_insert.h"
#include "internal/state/with_lock.h"

namespace tarnvale::format {

namespace {

using logger::Fields;
using logger::LvlError;
using logger::LvlWarn;

Fields sendFields(const Message* msg) {
    return {{"procedure", "Send"}, {"message", msg ? msg->LogForm() : nlohmann::ordered_json()}};
}

}  // namespace

std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s) {
    return state::AccessorOf<StateAccessor>(std::move(s));
}

Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  TimersFactory timers,
                                                  std::vector<std::string> awaited) {
    if (!state) {
        return platform::Fail(errors::New(errors::ErrFormat, "no shared state accessor"));
    }
    std::shared_ptr<Dispatcher> d(new Dispatcher());
    d->log_ = logger::OrNull(std::move(log));
    d->state_ = std::move(state);
    d->awaited_ = std::move(awaited);
    if (!timers) {
        timers = [](std::shared_ptr<logger::Logger> l,
                    Dispatcher* disp) -> Result<std::shared_ptr<AggregationTimers>> {
            auto t = NewTimers(std::move(l), disp);
            if (!t) return platform::Fail(t.error());
            return std::shared_ptr<AggregationTimers>(std::move(*t));
        };
    }
    auto t = timers(d->log_, d.get());
    if (!t) return platform::Fail(t.error());
    d->timers_ = std::move(*t);
    return d;
}

Dispatcher::~Dispatcher() {
    if (timers_) timers_->Close();
    tasks_.Wait();
}

std::shared_ptr<logger::Logger> Dispatcher::Log() const {
    std::shared_lock lk(mu_);
    return log_;
}

std::shared_ptr<StateAccessor> Dispatcher::State() const {
    std::shared_lock lk(mu_);
    return state_;
}

std::shared_ptr<AggregationTimers> Dispatcher::Timers() const {
    std::shared_lock lk(mu_);
    return timers_;
}

std::shared_ptr<MQClient> Dispatcher::Queue(std::string_view name) const {
    std::shared_lock lk(mu_);
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : it->second;
}

bool Dispatcher::QueuesReady() const {
    std::shared_lock lk(mu_);
    for (const auto& name : awaited_) {
        if (!queues_.contains(name)) return false;
    }
    return true;
}

void Dispatcher::AddQueue(const std::string& name, std::shared_ptr<MQClient> client) {
    if (name.empty()) return;
    std::unique_lock lk(mu_);
    if (!client) {
        queues_.erase(name);
    } else {
        queues_[name] = std::move(client);
    }
}

void Dispatcher::Close() {
    std::shared_ptr<AggregationTimers> t;
    {
        std::unique_lock lk(mu_);
        t = timers_;
    }
    if (t) t->Close();
    tasks_.Wait();
}

void Dispatcher::logUnlock(const Context& ctx, const Err& err, Fields fields) {
    Log()->Write(ctx, LvlError, err, std::move(fields), "unable to unlock shared state");
}

Err Dispatcher::Send(const Context& ctx, Message* msg) {
    auto log = Log();
    if (!msg) {
        Err e = errors::New(errors::ErrInvalidValue, "invalid alert notification message: null");
        log->Write(ctx, LvlError, e, sendFields(msg), "invalid alert notification message");
        return e;
    }
    if (Err e = msg->Validate()) {
        log->Write(ctx, LvlError, e, sendFields(msg), "invalid alert notification message");
        return e;
    }
    auto st = State();
    bool outOfTime = false;
    const std::string callerToken = request::ContextLock(ctx).value_or(std::string());
    // The messages for the contacts are published once the lock is let go:
    // the broker's write is the longest part of a send, and nothing of the
    // shared state waits for it.
    auto deferred = std::make_shared<deferredPubs>();
    Err e = state::RunLocked(
        *st, ctx,
        [&](const Context& c) {
            if (request::ContextLock(c).value_or(std::string()) == callerToken) {
                return sendLocked(c, *msg);
            }
            // A lock that came late leaves the delivery little of its time:
            // once Send holds it, the message is sent in full under a fresh
            // limit, since contacts cut off now would fail and be lost.
            auto [sctx, cancel] = request::ContextReplaceTimeout(c, config::FormatMQTimeout());
            Err r = sendLocked(deferPublishes(sctx, deferred), *msg);
            cancel();
            return r;
        },
        [&](const Context& c, const Err& e) { logUnlock(c, e, sendFields(msg)); },
        [&](const Context& c, const Err& e) {
            log->Write(c, LvlError, e, sendFields(msg), "unable to lock shared state");
            outOfTime = c.Done();
        });
    // A send whose changes did not go out is done again, messages and all.
    if (!deferred->pubs.empty() && !errors::WantsRequeue(e)) {
        auto [pctx, cancel] = request::ContextReplaceTimeout(ctx, config::FormatMQTimeout());
        sendDeferred(pctx, *deferred);
        cancel();
    }
    // Nothing was done when the lock did not come in time (a burst of
    // messages queueing for it): the message goes back to its queue, to be
    // sent once the lock comes round, instead of being lost.
    return outOfTime ? errors::Requeued(e) : e;
}

Err Dispatcher::sendLocked(const Context& ctx, Message& msg) {
    auto log = Log();
    auto st = State();
    auto fail = [&](Err e, std::string_view text) {
        log->Write(ctx, LvlError, e, sendFields(&msg), text);
        return e;
    };

    // Before this instance's first initialisation its state has no accounts
    // or contact groups at all: the message goes back to its queue, to be
    // sent once they are loaded, instead of being lost.
    auto failAbsent = [&](Err e, std::string_view text) {
        e = fail(std::move(e), text);
        return errors::Has(e, errors::ErrNotFound) ? errors::Requeued(e) : e;
    };

    auto accountsData = st->Get(ctx, std::string(state::kKeyAccounts));
    if (!accountsData) return fail(accountsData.error(), "unable to get accounts shared state");
    auto accounts =
        accounts_.Of(*accountsData, state::kKeyAccounts, &state::StateData::GetAccounts);
    if (!accounts) {
        return failAbsent(accounts.error(), "unable to get accounts data from shared state");
    }
    auto account = (*accounts)->find(msg.AccountID);
    // A null entry decodes as an account that holds nothing: no name, zone
    // or short name to write, not even its identifier.
    if (account == (*accounts)->end() || account->second == state::Account{}) {
        return fail(errors::New(errors::ErrFormat, "unknown account"), "unknown account");
    }

    auto groupsData = st->Get(ctx, std::string(state::kKeyContactGroups));
    if (!groupsData) return fail(groupsData.error(), "unable to get contact groups shared state");
    auto groups =
        groups_.Of(*groupsData, state::kKeyContactGroups, &state::StateData::GetContactGroups);
    if (!groups) {
        return failAbsent(groups.error(), "unable to get contact groups data from shared state");
    }
    auto unknownGroup = [&] {
        return fail(errors::New(errors::ErrFormat, "unknown contact group"),
                    "unknown contact group");
    };
    if (!(*groups)->contains(msg.ContactGroupID)) return unknownGroup();
    auto groupData = st->Get(ctx, state::ContactGroupKey(msg.ContactGroupID));
    if (!groupData) return fail(groupData.error(), "unable to get contact group shared state");
    auto group = groupData->GetContactGroup(msg.ContactGroupID);
    if (!group) return fail(group.error(), "unable to get contact group data from shared state");
    // A group of another account is not this message's to send to.
    if (group->AccountID != msg.AccountID) return unknownGroup();

    if (msg.NotificationAttemptID == 0) {
        return Timers()->Aggregate(ctx, msg, account->second, *group);
    }

    const Context cctx = shareRulesets(ctx);
    const auto deferred = deferredOf(ctx);
    for (const auto& contact : group->Contacts) {
        const std::string& m = contact.Method;
        if (deferred) deferred->contactInfo = contact.Info;
        Err e;
        if (m == "sms") {
            e = QueueSMS(cctx, &msg, account->second, contact, *group);
        } else if (m == "http") {
            e = QueueWebhook(cctx, &msg, account->second, contact, *group);
        } else if (m == "email") {
            e = QueueEmail(cctx, &msg, account->second, contact, *group);
        } else if (m == "pagerduty") {
            e = QueuePagerDuty(cctx, &msg, account->second, contact, *group);
        } else {
            e = QueueGeneric(cctx, &msg, account->second, contact, *group);
        }
        if (e) reportContactFailure(ctx, msg, contact.Info, e);
    }
    return {};
}

void Dispatcher::reportContactFailure(const Context& ctx, Message msg, std::string contactInfo,
                                      Err err) {
    tasks_.Go([this, ctx, msg = std::move(msg), info = std::move(contactInfo),
               err = std::move(err)] {
        auto [fctx, cancel] = request::ContextReplaceTimeout(ctx, config::FormatMQTimeout());
        auto log = Log();
        log->Write(fctx, LvlError, err, {{"message", msg.LogForm()}},
                   "unable to dispatch alert notification");
        if (msg.NotificationAttemptID > 0) {
            if (Err e =
                    insertNotificationError(fctx, msg.NotificationAttemptID, err.Text(), info)) {
                log->Write(fctx, LvlError, e, {{"message", msg.LogForm()}, {"error", err.Text()}},
                           "unable to insert alert notification error");
            }
        } else {
            log->Write(fctx, LvlWarn, {}, {{"message", msg.LogForm()}, {"error", err.Text()}},
                       "skipping recording notification error to database since no "
                       "notification_attempt_id was provided");
        }
        cancel();
    });
}

Err Dispatcher::insertNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                        std::string contactInfo) {
    state::NotificationError rec;
    rec.NotificationAttemptID = attemptID;
    rec.Error = std::move(text);
    rec.ContactInfo = std::move(contactInfo);
    auto st = State();
    // The task that records a contact's failure no longer holds the lock of
    // the Send that started it, whatever its context says.
    auto [lctx, lerr] = st->Lock(ctx);
    if (lerr) return lerr;
    auto r = st->InsertNotificationError(lctx, std::move(rec));
    if (auto [uctx, uerr] = st->Unlock(lctx); uerr) {
        logUnlock(lctx, uerr, {{"procedure", "insertNotificationError"}});
    }
    return r ? Err() : r.error();
}

Err Dispatcher::RecordError(const Context& ctx, const Err& err) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return state::InsertLocked(*State(), *Log(), ctx, &StateAccessor::InsertError,
                               state::ServiceError("tarnvale-format", err, now), "RecordError",
                               "error", "unable to insert error");
}

}  // namespace tarnvale::format
