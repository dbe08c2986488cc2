/*
 * Sends a message to its customer URL over HTTP and keeps a record of failures. Send takes the
 * target out of the message, encodes the body, waits for a slot, runs the attempts and gives the
 * slot back. One Delivery carries the data through these steps and on to a background task that
 * logs and records a failed outcome. Concurrent calls share the table of slots, guarded by mu_:
 * admit counts a request in, and EndRequest must follow for each one counted. The tasks point back
 * at the dispatcher, so Close has to finish them before it goes.
 */
#include "internal/webhook/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/delivery/client_cert.h"
#include "internal/errors/errors.h"
#include "internal/platform/text.h"
#include "internal/state/accessor.h"
#include "internal/state/locked_insert.h"
#include "internal/state/state.h"
#include "internal/webhook/digest.h"

namespace tarnvale::webhook {

namespace http = platform::http;
using logger::Fields;
using logger::LvlError;
using logger::LvlWarn;
using nlohmann::ordered_json;

namespace {

// The URL's scheme in lower case; "" when the URL starts with none.
std::string schemeOf(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return platform::ToLowerASCII(std::string(url.substr(0, colon)));
}

// A message without a list logs "alerts" as null, one with an empty list as []. The attempt ID is
// left out when it is 0.
ordered_json logForm(const Message& m) {
    ordered_json alerts = nullptr;
    if (m.Alerts) {
        alerts = ordered_json::array();
        for (const auto& a : *m.Alerts) alerts.push_back(ordered_json(a.Members()));
    }
    ordered_json out = ordered_json::object();
    out["alerts"] = std::move(alerts);
    out["account_id"] = m.AccountID;
    out["account_name"] = m.AccountName;
    if (m.NotificationAttemptID != 0) out["notification_attempt_id"] = m.NotificationAttemptID;
    return out;
}

}  // namespace

std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s) {
    return state::AccessorOf<StateAccessor>(std::move(s));
}

// One delivery, shared by Send and its failure task.
struct Dispatcher::Delivery {
    Message msg;
    std::string method, format, url, logURL;
    std::string body, contentType;
    Err result;
    std::string responseCode;
    std::string errorText;     // as recorded
    std::string logErrorText;  // as logged: the URL as LogURL shows it

    // Replaces the outcome of the attempt before, so what Send returns and the task records is the
    // last one.
    void fail(Err e, std::string code, std::string text, std::string logText) {
        result = std::move(e);
        responseCode = std::move(code);
        errorText = std::move(text);
        logErrorText = std::move(logText);
    }

    // Built from msg at the first call and kept, so msg must have its final content by then. The
    // once flag lets const callers on different threads share the form.
    const ordered_json& messageForm() const {
        std::call_once(formOnce_, [this] { form_ = logForm(msg); });
        return form_;
    }
    // The response fields are empty until fail has run, so withResponse belongs to calls after it.
    Fields fields(bool withBody, bool withResponse) const {
        Fields f{{"message", messageForm()},
                 {"method", method},
                 {"format", format},
                 {"url", logURL}};
        if (withBody) f["body"] = body;
        if (withResponse) {
            f["response_code"] = responseCode;
            f["response_body"] = logErrorText;
        }
        return f;
    }

private:
    mutable std::once_flag formOnce_;
    mutable ordered_json form_;
};

Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  DispatcherOptions opts) {
    if (!state) return platform::Fail(errors::New(errors::ErrWebhook, "no shared state accessor"));

    // One setting bounds each phase of a request here, and attempts uses it again as the limit of
    // a whole attempt.
    platform::Duration timeout = config::WebhookClientTimeout();
    http::ClientOptions o;
    o.timeout = timeout;
    o.connectTimeout = timeout;
    o.tlsHandshakeTimeout = timeout;
    o.idleConnTimeout = timeout;
    o.expectContinueTimeout = timeout;
    o.keepAlive = std::chrono::seconds(30);
    o.http2 = true;
    o.maxRedirects = 0;  // a customer's answer never sends the request elsewhere

    if (Err e = delivery::LoadClientCertificate(o, config::WebhookClientCertificatePath(),
                                      config::WebhookClientLocalCert(),
                                      config::WebhookClientLocalKey(), config::WebhookClientCACert(),
                                      errors::ErrWebhook, "webhook")) {
        return platform::Fail(e);
    }
    auto cli = http::NewClient(std::move(o));
    if (!cli) {
        return platform::Fail(
            errors::Wrap(cli.error(), errors::ErrWebhook, "unable to create webhook client"));
    }

    // The constructor is private and open to this friend only, which rules out std::make_shared.
    std::shared_ptr<Dispatcher> d(new Dispatcher(opts.Pool));
    d->state_ = std::move(state);
    d->cli_ = std::make_shared<http::ClientOf<HTTPClient>>(std::move(*cli));
    d->log_ = logger::OrNull(std::move(log));
    d->now_ = opts.Now ? std::move(opts.Now) : [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    return d;
}

// Running failure tasks hold a plain pointer to this object, so they must be over before its
// members are destroyed.
Dispatcher::~Dispatcher() { Close(); }

std::shared_ptr<StateAccessor> Dispatcher::State() const {
    return state_;
}

std::shared_ptr<HTTPClient> Dispatcher::Client() const {
    return cli_;
}

std::shared_ptr<logger::Logger> Dispatcher::Log() const {
    return log_;
}

// A request waiting for its turn; the request that ends hands it its slot.
struct Dispatcher::Waiter {
    std::mutex mu;  // what the turn is handed under
    std::condition_variable_any turn;
    bool admitted = false;  // under mu, and set under the dispatcher's lock too
};

// Call with mu_ held; a missing entry is created. Map nodes do not move when others are added and
// entries are not erased, which is why admit may use its reference again after it has released and
// retaken the lock.
Dispatcher::Slot& Dispatcher::slot(int32_t accountID, const std::string& url) {
    return requests_[accountID][url];
}

bool Dispatcher::StartRequest(int32_t accountID, const std::string& url) {
    uint64_t limit = config::WebhookClientMaxRequests();
    std::unique_lock lk(mu_);
    Slot& s = slot(accountID, url);
    // A free slot is refused too while others wait, so that a newcomer does not overtake them.
    if (!s.waiting.empty() || s.inFlight >= limit) return false;
    s.inFlight++;
    return true;
}

// With a limit of 2 and two requests in flight, a third queues here. When one ends, EndRequest
// lowers the count to 1, raises it to 2 for the third and wakes it. A true result means that the
// slot is already counted, and the caller owes one EndRequest.
bool Dispatcher::admit(const Context& ctx, int32_t accountID, const std::string& url,
                       uint64_t limit) {
    std::unique_lock lk(mu_);
    Slot& s = slot(accountID, url);
    if (s.waiting.empty() && s.inFlight < limit) {
        s.inFlight++;
        return true;
    }
    // EndRequest admits nobody at a limit of 0, so waiting would last until ctx ends.
    if (limit == 0) return false;
    // It lives on this stack frame while the queue holds a pointer to it, so the pointer must be
    // gone before the return: either EndRequest has popped it or the erase below removes it.
    Waiter w;
    s.waiting.push_back(&w);
    lk.unlock();
    // The turn comes under the waiter's own mutex: in a burst thousands of
    // requests wait here, and one that had to take the dispatcher's lock
    // again to start would keep its slot idle while it queues for it.
    {
        std::unique_lock wl(w.mu);
        if (w.turn.wait(wl, ctx.StopToken(), [&] { return w.admitted; })) return true;
    }
    // Given up; unless the turn came meanwhile (it is given under mu_).
    lk.lock();
    // Reading the flag under mu_ alone is enough, because it is written with both locks held.
    // Returning false here would leave a counted slot that nobody ends.
    if (w.admitted) return true;
    std::erase(s.waiting, &w);
    return false;
}

// The limit is read anew, so a changed setting takes effect here. Raised from 1 to 3 with four
// waiting, one ending request lets three start; lowered from 5 to 2 with five in flight, nobody
// starts until the count falls below 2.
void Dispatcher::EndRequest(int32_t accountID, const std::string& url) {
    uint64_t limit = config::WebhookClientMaxRequests();
    std::unique_lock lk(mu_);
    auto a = requests_.find(accountID);
    if (a == requests_.end()) return;
    auto u = a->second.find(url);
    if (u == a->second.end()) return;
    Slot& s = u->second;
    // The count is unsigned and would wrap to a huge number below 0.
    if (s.inFlight > 0) s.inFlight--;
    while (!s.waiting.empty() && s.inFlight < limit) {
        Waiter* w = s.waiting.front();
        s.waiting.pop_front();
        // Counted on the waiter's behalf before it wakes, so no other request can take the slot in
        // between.
        s.inFlight++;
        // Notified under the waiter's mutex, which it takes again before it
        // returns: so w lives until this is done with it.
        std::lock_guard wl(w->mu);
        w->admitted = true;
        w->turn.notify_one();
    }
}

// Looks the entry up instead of calling slot, so that asking does not create one.
size_t Dispatcher::Waiting(int32_t accountID, const std::string& url) const {
    std::lock_guard lk(mu_);
    auto a = requests_.find(accountID);
    if (a == requests_.end()) return 0;
    auto u = a->second.find(url);
    return u == a->second.end() ? 0 : u->second.waiting.size();
}

Err Dispatcher::Send(const Context& ctx, Message* msg) {
    std::shared_ptr<HTTPClient> cli = Client();
    if (!cli) return errors::New(errors::ErrWebhook, "webhook client not initialized");
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto log = Log();

    auto d = std::make_shared<Delivery>();
    d->url = msg->URL.value_or("");
    d->method = msg->Method ? platform::ToUpperASCII(*msg->Method) : "POST";
    d->format = msg->Format ? platform::ToLowerASCII(*msg->Format) : "params";
    d->logURL = LogURL(d->url);
    // The target is cleared before the message is copied and encoded, so it does not become part
    // of the body.
    msg->URL.reset();
    msg->Method.reset();
    msg->Format.reset();
    AddReferences(*msg, config::WebhookClientSalt());
    // A copy, since the failure task may still need the message after Send has returned and the
    // caller's is gone. It is taken after the references are added, so the body carries them.
    d->msg = *msg;

    // An encoding failure is logged and returned at once: no slot is taken and no failure task
    // started.
    auto encodeFailure = [&](const Err& e, const char* text, bool wrap) -> Err {
        log->Write(ctx, LvlError, e, d->fields(false, false), text);
        return wrap ? Err(errors::Wrap(e, errors::ErrInvalidValue, text)) : e;
    };
    if (d->format == "xml") {
        auto b = d->msg.XMLBody();
        if (!b) return encodeFailure(b.error(), "unable to encode webhook message XML", true);
        d->body = std::move(*b);
        d->contentType = kContentTypeXML;
    } else if (d->format == "json") {
        auto b = d->msg.JSONBody();
        if (!b) return encodeFailure(b.error(), "unable to encode webhook message JSON", true);
        d->body = std::move(*b);
        d->contentType = kContentTypeJSON;
    } else {
        // Any format other than "xml" and "json" ends up here, not just the default "params".
        auto f = d->msg.FormData();
        if (!f) return encodeFailure(f.error(), "unable to encode webhook message web form data", false);
        d->body = http::EncodeForm(*f);
        d->contentType = kContentTypeForm;
    }

    uint64_t limit = config::WebhookClientMaxRequests();
    Err result;
    // Refused when the limit is 0 or ctx ended before the turn came. No request goes out, yet the
    // failure is reported below with code "429" like that of a sent one.
    if (!admit(ctx, d->msg.AccountID, d->url, limit)) {
        auto e = errors::New(
            errors::ErrWebhookLimit,
            "request exceeds maximum allowed concurrent requests to a single webhook: " +
                std::to_string(limit));
        d->fail(e, "429", e->Msg, e->Msg);
        log->Write(ctx, LvlWarn, e, d->fields(true, true), e->Msg);
        result = e;
    } else {
        // The destructor returns the slot on every way out of attempts, an exception included. The
        // slot is held through all attempts and the waits between them.
        struct end {
            Dispatcher* self;
            const Delivery& d;
            ~end() { self->EndRequest(d.msg.AccountID, d.url); }
        } ender{this, *d};
        result = attempts(ctx, *cli, *d);
    }
    if (!result) return nullptr;
    d->messageForm();  // made here, before the task shares the delivery
    reportSendFailure(ctx, d);
    return result;
}

// Returns nullptr at the first 2xx answer, else the outcome that fail stored last. With a timeout
// of 10 s, 2 retries and a sleep of 5 s, the attempts and waits add up to about 40 s at most.
Err Dispatcher::attempts(const Context& ctx, HTTPClient& cli, Delivery& d) {
    auto log = Log();
    platform::Duration timeout = config::WebhookClientTimeout();
    platform::Duration sleep = config::WebhookClientRetrySleep();
    // The first attempt counts too: 2 retries make 3 attempts, and a negative setting still makes
    // one.
    int64_t left = std::max<int64_t>(config::WebhookClientRetries(), 0) + 1;

    Result<http::Request> req;
    std::string scheme = schemeOf(d.url);
    if (!d.url.empty() && scheme != "http" && scheme != "https") {
        // Only http and https reach a customer.
        req = platform::Fail(Err(std::make_shared<http::Failure>(
            http::Kind::Build, d.method, d.url, "unsupported protocol scheme \"" + scheme + "\"")));
    } else {
        req = http::NewRequest(d.method, d.url, d.body);
    }
    if (!req) {
        Err cause = req.error();
        log->Write(ctx, LvlError, cause, d.fields(true, false),
                   "unable to create webhook message request");
        // The two texts differ only in the URL: the full one is recorded, the LogURL form is
        // logged.
        std::string text = "unable to create webhook message request: " + d.method + " ";
        d.fail(errors::Wrap(cause, errors::ErrWebhook, "unable to create webhook message request"),
               "2", text + d.url, text + d.logURL);
        return d.result;
    }
    req->headers = {{"Content-Type", d.contentType}};
    // The body serves only as the error text, so it is not wanted for a 2xx answer.
    req->readBody = [](int status) { return status < 200 || status > 299; };

    auto ended = [&] {
        d.fail(errors::Context(ctx), "28", "Timeout", "Timeout");
        return d.result;
    };
    for (;;) {
        // Each attempt gets its own deadline below ctx; with a timeout of 0 only ctx bounds it.
        auto [actx, cancel] =
            timeout > platform::Duration(0) ? platform::WithTimeout(ctx, timeout)
                                            : platform::WithCancel(ctx);
        auto resp = cli.Do(actx, *req);
        cancel();
        if (!resp) {
            Err e = errors::Wrap(resp.error(), errors::ErrWebhook, "unable to send webhook message");
            if (http::StatusClass(resp.error()) == 28) {
                d.fail(e, "28", "Timeout", "Timeout");
            } else {
                d.fail(e, "1", resp.error().Text(), resp.error().Text());
            }
        }
        // Tested before the outcome is judged: once the caller's context is over, its error
        // replaces the attempt's and no retry follows.
        if (ctx.Done()) return ended();
        left--;
        if (resp) {
            if (resp->status >= 200 && resp->status <= 299) return nullptr;
            std::string text = resp->bodyErr
                                   ? "unable to read response body: " + resp->bodyErr.Text()
                                   : resp->body;
            auto e = errors::New(errors::ErrWebhook, text);
            e->Status = resp->status;
            d.fail(e, std::to_string(resp->status), text, text);
            // The customer has rejected the request itself, so repeating it is pointless: a 404
            // ends the loop with attempts left, while a 500 or a failed send is tried again.
            if (resp->status >= 400 && resp->status <= 499) left = 0;
        }
        if (left <= 0) return d.result;
        log->Write(ctx, LvlWarn, d.result, d.fields(true, true),
                   "unable to send webhook message, retrying (" + std::to_string(left) +
                       " attempts remaining)");
        // True when ctx ended during the pause.
        if (ctx.WaitFor(sleep)) return ended();
    }
}

void Dispatcher::reportSendFailure(const Context& ctx, std::shared_ptr<const Delivery> d) {
    // The task shares ownership of the delivery, which therefore outlives Send; the dispatcher is
    // held only by pointer.
    tasks_.Go(ctx, config::WebhookClientTimeout(), [this, d = std::move(d)](const Context& fctx) {
        auto log = Log();
        log->Write(fctx, LvlError, d->result, d->fields(true, true), "unable to send webhook message");
        int32_t attempt = d->msg.NotificationAttemptID;
        Fields f = d->fields(true, false);
        f["error"] = d->logErrorText;
        f["response_code"] = d->responseCode;
        // Without a positive ID there is no attempt to attach the error to, so the failure is only
        // logged.
        if (attempt <= 0) {
            log->Write(fctx, LvlWarn, {}, std::move(f),
                       "skipping recording webhook notification error to database since no "
                       "notification_attempt_id was provided");
            return;
        }
        // The record receives the full URL and error text, unlike the log fields in f.
        if (Err e = recordNotificationError(fctx, attempt, d->errorText, d->url, d->responseCode)) {
            f["notification_attempt_id"] = attempt;
            log->Write(fctx, LvlError, e, std::move(f), "unable to record webhook notification error");
        }
    });
}

Err Dispatcher::recordNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                        std::string contactInfo, std::string responseCode) {
    state::NotificationError rec;
    rec.NotificationAttemptID = attemptID;
    rec.Error = std::move(text);
    rec.ContactInfo = std::move(contactInfo);
    rec.ResponseCode = std::move(responseCode);
    return state::InsertLocked(*State(), *Log(), ctx, &StateAccessor::InsertNotificationError, rec,
                               "recordNotificationError", "notification_error",
                               "unable to insert alert notification error");
}

// Runs within the caller's call, not as a background task, and hands the insert's error back.
Err Dispatcher::RecordError(const Context& ctx, const Err& err) {
    return state::InsertLocked(*State(), *Log(), ctx, &StateAccessor::InsertError,
                               state::ServiceError("tarnvale-http", err, now_()), "RecordError",
                               "error", "unable to insert error");
}

// The destructor calls this as well, so it can run a second time after an explicit call.
void Dispatcher::Close() { tasks_.Close(); }

}  // namespace tarnvale::webhook
