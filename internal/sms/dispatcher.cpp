/*
 * Sends SMS messages through a list of providers, trying them in order until one accepts the
 * message. The list starts with three built-in providers and is replaced by a background thread
 * whenever the shared state describes a different one. Senders work on a snapshot of the list, so
 * a replacement does not disturb a send in progress. Successful sends are logged in the shared
 * state, while failures are reported by a separate task after Send has gathered an error from each
 * provider. Closing cancels the refresh thread, joins it and then closes the task pool.
 */
#include "internal/sms/dispatcher.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/state/accessor.h"
#include "internal/state/locked_insert.h"
#include "internal/state/state.h"

namespace tarnvale::sms {

using logger::Fields;
using logger::LvlError;
using logger::LvlWarn;
using nlohmann::ordered_json;

namespace {

ordered_json errorForm(const errors::Error& e) { return state::RecordField(e.JSON(false)); }

// Has three outcomes: a provider, an error from its constructor, or a null provider without an
// error when the name is not supported. The last is marked by known being false, so callers that
// accept outside names must check it before using the pointer.
Result<std::shared_ptr<SMSProvider>> buildProvider(const std::string& name,
                                                   std::shared_ptr<logger::Logger> log,
                                                   state::ControlMessage info, bool& known) {
    known = true;
    // The constructors return different provider types; this converts their results to the common
    // interface and carries an error over unchanged.
    auto up = [](auto r) -> Result<std::shared_ptr<SMSProvider>> {
        if (!r) return platform::Fail(r.error());
        return std::shared_ptr<SMSProvider>(std::move(*r));
    };
    if (name == "twilio") return up(NewTwilioProvider(std::move(log), std::move(info)));
    if (name == "bulksms") return up(NewBulkSMSProvider(std::move(log), std::move(info)));
    if (name == "smsmatrix") return up(NewSMSMatrixProvider(std::move(log), std::move(info)));
    known = false;
    return std::shared_ptr<SMSProvider>();
}

}  // namespace

std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s) {
    return state::AccessorOf<StateAccessor>(std::move(s));
}

// Copies the description only. SMS stays unset and has to be filled from buildProvider before the
// entry may be used for sending.
ProviderEntry ProviderEntry::From(const state::SMSProvider& p) {
    ProviderEntry e;
    e.Provider = p.Provider;
    e.Description = p.Description;
    e.Active = p.Active;
    e.Ordering = p.Ordering;
    e.Info = p.Info;
    return e;
}

// Writes the keys in a fixed order and leaves out absent parts, which makes the text usable for
// comparison in Equals. Without description and info, an entry reads
// {"sms_provider":"twilio","active":true,"ordering":1}.
Result<std::string> ProviderEntry::JSON() const {
    std::string out = "{\"sms_provider\":";
    platform::json::AppendString(out, Provider, true);
    if (Description) {
        out += ",\"description\":";
        platform::json::AppendString(out, *Description, true);
    }
    out += Active ? ",\"active\":true" : ",\"active\":false";
    out += ",\"ordering\":";
    out += std::to_string(Ordering);
    // Null and empty info are both left out, so the two compare as equal.
    if (!Info.IsNull() && Info.Size() > 0) {
        out += ",\"info\":";
        if (Err e = Info.AppendJSON(out, true)) return platform::Fail(e);
    }
    out += '}';
    return out;
}

// Compares the serialised settings, not the provider object in SMS. If either side cannot be
// serialised the entries count as different, which makes updateProviders rebuild the list.
bool ProviderEntry::Equals(const ProviderEntry& other) const {
    auto a = JSON();
    auto b = other.JSON();
    return a && b && *a == *b;
}

// Splits the time for a message evenly and holds back 10 ms of each share. A limit of 30 s over 3
// providers gives 10 s less 10 ms, or 9.99 s. With 30 ms the share is exactly 10 ms, too small to
// reduce, and is returned whole. For n of 0 the limit is returned, avoiding a division by zero.
platform::Duration ProviderShare(platform::Duration limit, size_t n) {
    if (n == 0) return limit;
    platform::Duration share = limit / static_cast<int64_t>(n);
    constexpr platform::Duration reserve = std::chrono::milliseconds(10);
    return share > reserve ? share - reserve : share;
}

Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  DispatcherOptions opts) {
    if (!state) return platform::Fail(errors::New(errors::ErrSMS, "no shared state accessor"));
    log = logger::OrNull(std::move(log));

    auto list = std::make_shared<ProviderList>();
    // The built-in providers get the orderings 1, 2 and 3 and are constructed with empty info. One
    // failed constructor makes the whole call fail.
    int32_t ordering = 1;
    for (const char* name : {"twilio", "bulksms", "smsmatrix"}) {
        bool known = false;
        auto p = buildProvider(name, log, {}, known);
        if (!p) {
            return platform::Fail(errors::Wrap(p.error(), errors::ErrSMS,
                                               std::string("unable to initialize SMS provider: ") + name));
        }
        ProviderEntry e;
        e.Provider = name;
        e.Active = true;
        e.Ordering = ordering++;
        e.SMS = std::move(*p);
        list->push_back(std::move(e));
    }

    std::shared_ptr<Dispatcher> d(new Dispatcher(opts.Pool));
    d->state_ = std::move(state);
    d->log_ = std::move(log);
    d->providers_ = std::move(list);
    // Read before opts is moved from below. The default clock gives whole seconds since the epoch.
    d->now_ = opts.Now ? opts.Now : [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    d->opts_ = std::move(opts);
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    d->cancel_ = cancel;
    // Started last, when the fields it uses are set. It holds a raw pointer, as a shared one would
    // keep the dispatcher alive and its destructor from running; Close joins the thread before the
    // members go away.
    d->refresh_ = std::thread([self = d.get(), ctx = ctx] { self->providerRefreshLoop(ctx); });
    return d;
}

Dispatcher::~Dispatcher() { Close(); }

Err Dispatcher::Close() {
    platform::CancelFunc cancel;
    {
        // Held only for copying. updateProviders takes the same mutex to install a list, so
        // joining the thread with it locked could deadlock.
        std::unique_lock lk(mu_);
        cancel = cancel_;
    }
    if (cancel) cancel();
    // A thread cannot join itself, hence the identity check. After the first join the thread is no
    // longer joinable, so the destructor can call Close again without harm.
    if (refresh_.joinable() && refresh_.get_id() != std::this_thread::get_id()) refresh_.join();
    tasks_.Close();
    return nullptr;
}

// Returns a shared snapshot. Its list is not changed after publication; an update swaps the
// pointer, and the old list lives until its last holder lets go.
std::shared_ptr<const ProviderList> Dispatcher::Providers() const {
    std::shared_lock lk(mu_);
    return providers_;
}

// Waits FirstRefresh before the first update and RefreshInterval before later ones. A failed
// update is logged, leaves the current list in use and is tried again at the next interval.
void Dispatcher::providerRefreshLoop(const Context& ctx) {
    platform::Duration wait = opts_.FirstRefresh;
    while (!ctx.WaitFor(wait)) {
        if (Err e = updateProviders(ctx)) log_->Write(ctx, LvlError, e, {}, "unable to update SMS providers");
        wait = opts_.RefreshInterval;
    }
}

Err Dispatcher::updateProviders(const Context& ctx) {
    auto unlockFailed = [&](const Context& lctx, const Err& uerr) {
        log_->Write(lctx, LvlError, uerr, {{"procedure", "updateProviders"}},
                    "unable to unlock shared state");
    };
    // Reading, comparing and replacing all happen while the shared state's lock is held.
    return state::RunLocked(*state_, ctx, [&](const Context& c) -> Err {
        auto data = state_->Get(c, "sms_providers");
        if (!data) return data.error();
        auto found = data->GetSMSProviders();
        if (!found) return found.error();
        const state::SMSProviders& providers = *found;

        auto current = Providers();
        bool same = current->size() == providers.size();
        // Stops at the first difference. With equal sizes, finding each current entry unchanged
        // means there is nothing to rebuild, and the existing provider objects are kept.
        for (size_t i = 0; same && i < current->size(); ++i) {
            const ProviderEntry& e = (*current)[i];
            auto it = providers.find(e.Provider);
            same = it != providers.end() && e.Equals(ProviderEntry::From(it->second));
        }
        if (same) return nullptr;

        auto list = std::make_shared<ProviderList>();
        for (const auto& [name, entity] : providers) {
            ProviderEntry e = ProviderEntry::From(entity);
            bool known = false;
            auto p = buildProvider(entity.Provider, log_, entity.Info, known);
            if (!p) {
                // Returning here discards the partly built list. providers_ is assigned only at
                // the end, so senders keep the complete old one.
                return errors::Wrap(p.error(), errors::ErrSMS,
                                    "unable to initialize SMS provider: " + entity.Provider);
            }
            if (!known) {
                log_->Write(c, LvlWarn, {}, Fields{{"provider", entity.Provider}},
                            "unsupported SMS provider configured");
                continue;
            }
            e.SMS = std::move(*p);
            list->push_back(std::move(e));
        }
        // Send tries entries in list order, so they are sorted by Ordering and not left in the
        // container's order. The order among equal values is unspecified.
        std::sort(list->begin(), list->end(),
                  [](const ProviderEntry& a, const ProviderEntry& b) { return a.Ordering < b.Ordering; });
        std::unique_lock lk(mu_);
        providers_ = std::move(list);
        return nullptr;
    }, unlockFailed);
}


// Returns null as soon as one provider succeeds, otherwise an error holding one entry per failed
// provider. The context bounds the attempts as well as each provider's own share of the time.
Err Dispatcher::Send(const Context& ctx, Message* msg) {
    auto list = Providers();
    if (list->empty()) return errors::New(errors::ErrSMS, "SMS providers not initialized");
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");

    platform::Duration share = ProviderShare(config::SMSMQTimeout(), list->size());
    errors::ErrorPtr gathered;
    for (const ProviderEntry& e : *list) {
        auto [pctx, cancel] = platform::WithTimeout(ctx, share);
        Err err = e.SMS->Send(pctx, msg);
        cancel();
        if (!err) {
            // Written into the caller's message, and before the send log is recorded, because that
            // record takes its provider and rate from the message.
            msg->Provider = e.Provider;
            if (e.Provider == "twilio") msg->Rate = "0.00";
            // A failure here is logged and not returned: the message has gone out, and an error
            // would report it as unsent.
            if (Err le = recordSMSSendLog(ctx, *msg)) {
                log_->Write(ctx, LvlError, le, Fields{{"message", msg->LogForm()}},
                            "unable to record SMS send log");
            }
            return nullptr;
        }
        if (!gathered) gathered = errors::New(errors::ErrSMS, "unable to send SMS message");
        gathered->Errors.push_back(
            errors::Wrap(err, errors::ErrSMS, "unable to send SMS message via " + e.Provider));
        log_->Write(ctx, LvlWarn, err, Fields{{"message", msg->LogForm()}, {"provider", e.Provider}},
                    "unable to send SMS message by provider");
    }
    // gathered is set at this point: the list was not empty, and each pass either returned or
    // added an error.
    reportSendFailure(ctx, *msg, gathered);
    return gathered;
}

void Dispatcher::reportSendFailure(const Context& ctx, Message msg,
                                   std::shared_ptr<const errors::Error> err) {
    // Runs with a time limit of its own, apart from the send. The message is held by value because
    // the caller's object may be gone by the time the task runs.
    tasks_.Go(ctx, config::SMSClientTimeout(),
              [this, msg = std::move(msg), err = std::move(err)](const Context& fctx) {
        ordered_json form = msg.LogForm();
        log_->Write(fctx, LvlError, err, Fields{{"message", form}}, "unable to send SMS message");
        // Each provider's error is recorded separately, and a failure to record one does not stop
        // the rest.
        for (const auto& sub : err->Errors) {
            if (Err e = RecordError(fctx, sub)) {
                log_->Write(fctx, LvlError, e, Fields{{"message", form}, {"error", errorForm(*sub)}},
                            "unable to record error");
            }
        }
        // A notification error needs an attempt to belong to, so an identifier of 0 or below just
        // gives a warning. With a valid identifier, a CaseID of -1 skips the record without a log
        // entry.
        if (msg.NotificationAttemptID <= 0) {
            log_->Write(fctx, LvlWarn, {}, Fields{{"message", form}, {"error", errorForm(*err)}},
                        "skipping recording SMS notification error since no notification_attempt_id "
                        "was provided");
        } else if (msg.CaseID != -1) {
            std::string text = err->JSON(false);
            if (Err e = recordNotificationError(fctx, msg.NotificationAttemptID, text, msg.Number)) {
                log_->Write(fctx, LvlError, e,
                            Fields{{"notification_attempt_id", msg.NotificationAttemptID},
                                   {"message", form},
                                   {"error", errorForm(*err)}},
                            "unable to record SMS notification error");
            }
        }
    });
}

Err Dispatcher::RecordError(const Context& ctx, const Err& err) {
    return state::InsertLocked(*state_, *log_, ctx, &StateAccessor::InsertError,
                               state::ServiceError("tarnvale-sms", err, now_()), "RecordError",
                               "error", "unable to insert error");
}

Err Dispatcher::recordNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                        std::string contact) {
    state::NotificationError rec;
    rec.NotificationAttemptID = attemptID;
    rec.Error = std::move(text);
    rec.ContactInfo = std::move(contact);
    return state::InsertLocked(*state_, *log_, ctx, &StateAccessor::InsertNotificationError, rec,
                               "recordNotificationError", "notification_error",
                               "unable to insert alert notification error");
}

// Expects Provider and Rate as Send has left them. SentOn is the time of recording, taken from the
// dispatcher's clock just after the provider accepted the message.
Err Dispatcher::recordSMSSendLog(const Context& ctx, const Message& msg) {
    state::SMSLog rec;
    rec.AccountID = msg.AccountID;
    rec.ContactID = msg.ContactID;
    rec.ContactType = msg.ContactType;
    rec.PhoneNumber = msg.Number;
    rec.Provider = msg.Provider;
    rec.Rate = msg.Rate;
    rec.SentOn = now_();
    return state::InsertLocked(*state_, *log_, ctx, &StateAccessor::InsertSMSLog, rec,
                               "recordSMSSendLog", "sms_log", "unable to insert sms send log");
}

}  // namespace tarnvale::sms
