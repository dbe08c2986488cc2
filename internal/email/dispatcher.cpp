/*
 * Sends a message through the mail API and, if that fails, through the SMTP relay, which makes up
 * one attempt. Send first fixes the sender, headers and template, then loops over the attempts. An
 * attempt that failed both ways is handed with copies of its data to tasks_, where
 * reportSendFailure logs it and writes it to the shared state. Settings are asked for anew in each
 * attempt. The state and the logger are fetched through accessors that take mu_.
 */
#include "internal/email/dispatcher.h"

#include <algorithm>
#include <cctype>

#include "internal/config/config.h"
#include "internal/email/transport.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/state/accessor.h"
#include "internal/state/locked_insert.h"
#include "internal/state/state.h"

namespace tarnvale::email {

namespace {

// Relay replies after which an attempt is worth making again.
bool temporary(const errors::Error& f) {
    // ErrorHas takes an Err, hence the copy. The relay's reply sits in the nested Errors of f, and
    // the search reaches it there.
    Err e(std::make_shared<errors::Error>(f));
    return errors::ErrorHas(e, "Temporary authentication failure") ||
           errors::ErrorHas(e, "Reconfiguration in progress");
}

}  // namespace

std::shared_ptr<StateAccessor> StateAccessorOf(std::shared_ptr<state::State> st) {
    return state::AccessorOf<StateAccessor>(std::move(st));
}

SMTP RelaySettings(const Context& ctx, Message* m, logger::Logger& log) {
    SMTP relay{config::EmailSMTPMailhost(), config::EmailSMTPPort(), config::EmailSMTPUsername(),
               config::EmailSMTPPassword()};
    const bool sparkRelay =
        platform::ToLowerASCII(relay.Host).find("sparkpost") != std::string::npos;
    // Without a configured user the sender text serves as login, so m->From must be set before
    // this call, as Send does.
    if (relay.Username.empty()) relay.Username = sparkRelay ? "SMTP_Injection" : m->From;
    // The API key stands in as password only for the provider's own host; another relay gets an
    // empty password instead of the key.
    if (relay.Password.empty() && sparkRelay) relay.Password = config::EmailSparkPostAPIKey();
    if (sparkRelay) {
        nlohmann::json header = {{"campaign_id", m->Template},
                                 {"options",
                                  {{"click_tracking", m->Tracking},
                                   {"open_tracking", m->Tracking},
                                   {"transactional", true}}}};
        auto text = platform::json::Encode(header, false);
        if (text) {
            m->Headers["X-MSYS-API"] = *text;
        } else {
            log.Write(
                ctx, logger::LvlError, text.error(),
                {{"message", m->JSON()}, {"header", nlohmann::ordered_json::parse(header.dump())}},
                "unable to encode SparkPost email header");
        }
    }
    return relay;
}

Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> st,
                                                  std::shared_ptr<logger::Logger> log,
                                                  Options opts) {
    if (!st) return platform::Fail(errors::New(errors::ErrEmail, "no shared state accessor"));
    if (!opts.Now) {
        opts.Now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
    if (!opts.Sleep)
        opts.Sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
    // The constructor is private, which std::make_shared could not reach; this function is a
    // friend.
    return std::shared_ptr<Dispatcher>(
        new Dispatcher(std::move(st), logger::OrNull(std::move(log)), std::move(opts)));
}

// tasks_ reads opts_.Pool, not the moved-from parameter. That works because opts_ is declared
// before tasks_ and so is initialized first.
Dispatcher::Dispatcher(std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log,
                       Options opts)
    : state_(std::move(st)), log_(std::move(log)), opts_(std::move(opts)), tasks_(opts_.Pool) {}

// The tasks hold a plain this pointer, so they must have ended before the members go.
Dispatcher::~Dispatcher() {
    Close();
}

// Returns a copy of the pointer, so the logger stays alive for the caller after the lock is
// released.
std::shared_ptr<logger::Logger> Dispatcher::Log() const {
    std::shared_lock lk(mu_);
    return log_;
}

std::shared_ptr<StateAccessor> Dispatcher::State() const {
    std::shared_lock lk(mu_);
    return state_;
}

void Dispatcher::Close() { tasks_.Close(); }

Err Dispatcher::Send(const Context& ctx, Message* m) {
    if (!m) return errors::New(errors::ErrInvalidValue, "invalid message: null");

    Err templateErr;
    constexpr std::string_view legacy = "mail-templates/";
    // The prefix is cut wherever it occurs: "mail-templates/welcome" becomes "welcome", the name
    // FromTemplate then works with. A failure is held back until the sender and headers are set,
    // but it still returns before the first attempt.
    if (size_t p = m->Template.find(legacy); p != std::string::npos) {
        m->Template.erase(p, legacy.size());
        if (Err e = FromTemplate(m))
            templateErr = errors::Wrap(e, errors::ErrEmail, "unable to process legacy template");
    }

    m->From = config::EmailNoreplyUser();
    if (std::string name = config::EmailNoreplyUserName(); !name.empty()) {
        m->From = "\"" + name + "\" <" + m->From + ">";
    }
    if (std::string bounce = config::EmailBounceUser(); !bounce.empty()) {
        ReplaceAll(bounce, "{CASEID}", m->CaseID > 0 ? std::to_string(m->CaseID) : "A");
        m->Headers["Return-Path"] = bounce;
    }
    if (templateErr) return templateErr;

    // A setting of 0 or less still makes one attempt: a typo must not turn
    // every e-mail into a silent success.
    auto maxAttempts = [] { return std::max<int64_t>(1, config::EmailMaxAttempts()); };
    for (int n = 1; n <= maxAttempts(); n++) {
        SparkPost api{config::EmailSparkPostAddress(), config::EmailSparkPostAPIKey(),
                      config::EmailSparkPostTimeout()};
        auto [apiResp, apiErr] = api.Send(ctx, *m);
        if (!apiErr) return {};
        // The API's error is the outer record and the relay's is added beneath it, so the status a
        // caller sees is that of the API.
        auto f = errors::Wrap(apiErr, errors::ErrEmail, "unable to send email");

        // Built after the API has failed, because it may add a header to m that this attempt's API
        // request should not carry.
        SMTP relay = RelaySettings(ctx, m, *Log());
        auto [relayResp, relayErr] = relay.Send(ctx, *m);
        // The relay took the message, so the API's error is dropped without a log entry or record.
        if (!relayErr) return {};
        f->Errors.push_back(
            errors::Wrap(relayErr, errors::ErrEmail, "unable to send email via SMTP fallback"));

        // The task gets its own copies: the next attempt changes the message
        // and an ended wait adds to f.
        tasks_.Go(ctx, config::EmailClientTimeout(),
                  [this, msg = std::make_shared<const Message>(*m),
                   rec = std::make_shared<const errors::Error>(*f),
                   n](const Context& fctx) { reportSendFailure(fctx, msg, rec, n); });

        // The second condition avoids a pause after the last attempt: with a maximum of 2, attempt
        // 1 waits and goes on, attempt 2 returns f.
        if (temporary(*f) && n < maxAttempts()) {
            // True means that ctx ended during the pause; the caller then gets the send failure
            // with the context's error added.
            if (opts_.Sleep(ctx, config::EmailClientRetrySleep())) {
                f->Errors.push_back(errors::Context(ctx));
                return f;
            }
            continue;
        }
        return f;
    }
    return {};
}

// Logging, the general error and the notification error are independent steps: a failed one is
// logged and the next still runs. Log is fetched once for all of them.
void Dispatcher::reportSendFailure(const Context& fctx, std::shared_ptr<const Message> m,
                                   std::shared_ptr<const errors::Error> f, int attempt) {
    auto log = Log();
    const Err fe(f);
    const std::string ftext = f->Text();
    log->Write(fctx, logger::LvlError, fe,
               {{"message", m->JSON()},
                {"attempt", attempt},
                {"max_attempts", config::EmailMaxAttempts()}},
               f->Msg);
    if (Err e = RecordError(fctx, fe)) {
        log->Write(fctx, logger::LvlError, e, {{"message", m->JSON()}, {"error", state::RecordField(ftext)}},
                   "unable to record error");
    }
    if (m->NotificationAttemptID < 1) {
        log->Write(fctx, logger::LvlWarn, {}, {{"message", m->JSON()}, {"error", state::RecordField(ftext)}},
                   "skipping recording email notification error since no notification_attempt_id "
                   "was provided");
    } else if (m->CaseID != -1) {
        // A CaseID of -1 skips this record without a log entry. The attempt number was checked
        // first, so a message lacking both still gets the warning above.
        if (Err e =
                recordNotificationError(fctx, m->NotificationAttemptID, ftext, Join(m->To, ", "))) {
            log->Write(fctx, logger::LvlError, e,
                       {{"notification_attempt_id", m->NotificationAttemptID},
                        {"message", m->JSON()},
                        {"error", state::RecordField(ftext)}},
                       "unable to record email notification error");
        }
    }
}

// InsertLocked takes and releases the state's lock around the insert unless the context already
// holds it. The strings name the procedure, the log field and the wrapping error text.
Err Dispatcher::RecordError(const Context& ctx, const Err& err) {
    return state::InsertLocked(*State(), *Log(), ctx, &StateAccessor::InsertError,
                               state::ServiceError("tarnvale-email", err, opts_.Now()),
                               "RecordError", "error", "unable to insert error");
}

Err Dispatcher::recordNotificationError(const Context& ctx, int32_t attemptID,
                                        std::string errorText, std::string contact) {
    // ResponseCode is left unset; the failure is described by the text and the joined recipients
    // alone.
    state::NotificationError rec;
    rec.NotificationAttemptID = attemptID;
    rec.Error = std::move(errorText);
    rec.ContactInfo = std::move(contact);
    return state::InsertLocked(*State(), *Log(), ctx, &StateAccessor::InsertNotificationError, rec,
                               "recordNotificationError", "notification_error",
                               "unable to insert alert notification error");
}

}  // namespace tarnvale::email
