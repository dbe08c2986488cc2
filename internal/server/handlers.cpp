// The queue handlers: decode a delivery, hand it to the part that does the
// work, count and log the outcome. No error acknowledges the delivery; any
// error rejects it.
#include "internal/config/config.h"
#include "internal/email/message.h"
#include "internal/format/message.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/server/server.h"
#include "internal/sms/message.h"
#include "internal/state/control_message.h"
#include "internal/state/redact.h"
#include "internal/stats/stats.h"
#include "internal/stats/telemetry.h"
#include "internal/webhook/dispatcher.h"
#include "internal/webhook/message.h"

namespace tarnvale::server {

namespace {

using nlohmann::ordered_json;

// A null delivery gives JSON null, so an entry can be written when there is no delivery to show.
// The error handlers take a pointer and reach this through logError; code that holds a reference
// calls mq::ToJSON directly.
ordered_json deliveryJSON(const mq::Delivery* d) { return d ? mq::ToJSON(*d) : ordered_json(); }

// Zero and negative ids share the tag "none": 42 gives "42", 0 gives "none". The handlers pass 0
// for a null message, so its counts carry the same tag as those of a body that failed to decode.
std::string accountTag(int32_t id) { return id > 0 ? std::to_string(id) : "none"; }

// A delivery's message decoded from the first JSON value of its body; the
// JSON literal null is no message at all, which the dispatcher's Send
// refuses.
template <class M, class Decode>
Result<std::optional<M>> decodeMessage(std::string_view body, const Decode& decode) {
    // FirstJSONValue keeps leading white space, so the body is trimmed before the comparison. The
    // result is a success that holds an empty optional, which callers must keep apart from a
    // failed decode.
    if (platform::TrimSpace(body) == "null") return std::optional<M>();
    auto m = decode(body);
    if (!m) return platform::Fail(m.error());
    return std::optional<M>(std::move(*m));
}

// The texts of one delivery handler.
struct deliveryTexts {
    // Text of the error entry when Send fails.
    std::string_view sendFailed;
    // Text of the debug entry when Send succeeds.
    std::string_view delivered;
};

// Starts from the message's own JSON body and lays the message's fields over it. If there is no
// body, or it does not parse, the form starts as an empty object.
ordered_json webhookLogForm(const webhook::Message& m) {
    ordered_json j = ordered_json::object();
    if (auto body = m.JSONBody()) {
        if (auto v = platform::json::Parse(*body)) j = ordered_json(*v);
    }
    // Set after the body has replaced j, so a field that is present wins over a body member of the
    // same name; an absent one leaves the body's member as it is.
    if (m.Method) j["method"] = *m.Method;
    if (m.Format) j["format"] = *m.Format;
    // The URL is entered in the form LogURL gives it, not as the message holds it.
    if (m.URL) j["url"] = webhook::LogURL(*m.URL);
    return j;
}

}  // namespace

// Positions just past the first JSON value of body.
std::string_view FirstJSONValue(std::string_view body) {
    // This finds where the value ends and does not check that it is valid; that is left to the
    // decoder. The result is a view into body, leading white space included, so body must outlive
    // it.
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < body.size() && space(body[i])) ++i;
    // An empty or all-space body is returned whole, and the decoder decides what to make of it.
    if (i == body.size()) return body;
    char c = body[i];
    if (c == '{' || c == '[' || c == '"') {
        // Braces and square brackets share one counter, so pairs are not matched by kind: "[}" is
        // returned as a value. For {"a":[1]} 5 the depth goes 1, 2, 1, 0, reaching 0 at index 8,
        // and the first 9 bytes are returned.
        int depth = 0;
        bool inString = false;
        for (; i < body.size(); ++i) {
            char ch = body[i];
            if (inString) {
                if (ch == '\\') {
                    ++i;
                } else if (ch == '"') {
                    inString = false;
                    // A string at depth 0 is itself the whole value; deeper down it is a key or a
                    // member and the scan goes on. Brackets inside a string are not counted.
                    if (depth == 0) return body.substr(0, i + 1);
                }
            } else if (ch == '"') {
                inString = true;
            } else if (ch == '{' || ch == '[') {
                ++depth;
            } else if (ch == '}' || ch == ']') {
                if (--depth == 0) return body.substr(0, i + 1);
            }
        }
        // The value was never closed. The whole body is returned, so the decoder sees the cut-off
        // text.
        return body;
    }
    // A number or a literal: up to the first byte that cannot continue it.
    size_t end = i;
    // "12,3" gives "12" and "null{}" gives "null". If the first byte after the white space is
    // itself a stop byte, such as a comma, the view holds no more than that white space.
    while (end < body.size() && !space(body[end]) && body[end] != '{' && body[end] != '[' &&
           body[end] != '"' && body[end] != ',' && body[end] != '}' && body[end] != ']') {
        ++end;
    }
    return body.substr(0, end);
}

// Adds v to an operations metric tagged with the account. Without telemetry the count is dropped
// silently, so handlers can call this without checking first.
void Server::count(const Context& ctx, std::string_view metric, std::string_view kind,
                   std::string_view op, const std::string& account, uint64_t v) {
    auto tel = Tel();
    if (!tel) return;
    tel->Stats->Add(tel->MetricData(ctx, metric, kind, op, "operations", {{"account_id", account}}), v);
}

// The counterpart of count for shared state: the kind is fixed to "state" and no account tag is
// attached.
void Server::countState(const Context& ctx, std::string_view metric, std::string_view op,
                        uint64_t v) {
    auto tel = Tel();
    if (!tel) return;
    tel->Stats->Add(tel->Metric(ctx, metric, "state", op, "operations"), v);
}

// Writes the entry and nothing more: no metric is touched, and d may be null.
void Server::logError(const Context& ctx, std::string_view text, const mq::Delivery* d,
                      const Err& err) {
    Log()->Write(ctx, logger::LvlError, err, {{"delivery", deliveryJSON(d)}}, text);
}

// The shared path for a body that does not decode: log it, record it through the dispatcher's
// callback, count it, and return the wrapped error. It never returns success, so the delivery is
// rejected.
Err Server::deliveryDecodeFailure(const Context& ctx, const mq::Delivery& d, std::string_view kind,
                                  std::string_view text, const Err& cause,
                                  const std::function<Err(const Context&, const Err&)>& record) {
    // The cause is wrapped once, and the same error is logged, recorded and returned.
    Err rec = errors::Wrap(cause, errors::ErrInvalidValue, std::string(text));
    logger::Fields fields{{"delivery", mq::ToJSON(d)},
                          {"body", kind == "http" ? webhook::LogBody(d.Body) : ordered_json(d.Body)}};
    Log()->Write(ctx, logger::LvlError, rec, fields, text);
    // A failure to record is logged with the same fields but does not replace rec: the caller
    // still gets the decode error.
    if (Err e = record(ctx, rec)) {
        Log()->Write(ctx, logger::LvlError, e, fields, "unable to record error in state");
    }
    // The handlers count a message as received only after decoding, so a failed decode has to be
    // counted here. No account is known at this point, hence "none".
    count(ctx, "alert_notification_received", kind, "get", "none", 1);
    count(ctx, "alert_notification_error", kind, "send", "none", 1);
    return rec;
}

// The fields of a delivery handler's entries that show the delivery and its
// message: the debug entries "... received" and "... delivered", and the
// entry of a failed Send. They are made only for an entry that is written,
// and always from the message as it was decoded, before Send could change
// it: at once while debug entries are written, else from a copy kept until
// Send has returned while a failed Send's entry could be written.
template <class M>
class deliveryFields {
  public:
    using Form = ordered_json (*)(const M&);
    // Must be constructed before Send runs, as it captures the message as decoded. msg may be null
    // and is not kept as a pointer; d is kept by reference.
    deliveryFields(const logger::Logger& log, const mq::Delivery& d, const M* msg, Form form)
        : d_(d), form_(form) {
        if (log.Enabled(logger::LvlDebug)) {
            fields_ = make(msg);
        } else if (msg && (log.Enabled(logger::LvlError) || log.Enabled(logger::LvlWarn))) {
            // The level of a failed Send's entry is worked out from the error, which does not
            // exist yet, so the copy is kept if either level is on. A null message needs no copy.
            decoded_ = *msg;
        }
    }
    // For the debug entries, which are written only when fields were made.
    const logger::Fields& Debug() const { return *fields_; }
    // Must be true before Debug is called, since Debug dereferences fields_ without a check.
    bool DebugWritten() const { return fields_.has_value(); }
    // For the entry of a failed Send.
    logger::Fields ForError() const {
        // Fields already made for the debug entries are reused. Otherwise they are built now from
        // the kept copy, or with a null message if there is none.
        if (fields_) return *fields_;
        return make(decoded_ ? &*decoded_ : nullptr);
    }

  private:
    // A null message is shown as JSON null, and form_ is not called for it.
    logger::Fields make(const M* msg) const {
        return {{"delivery", mq::ToJSON(d_)}, {"message", msg ? form_(*msg) : ordered_json()}};
    }

    // A reference, so the delivery must outlive this object; sendDelivery keeps both within one
    // call.
    const mq::Delivery& d_;
    Form form_;
    // Set in the constructor or not at all, so both debug entries of a delivery follow one
    // decision even if the log level changes during Send.
    std::optional<logger::Fields> fields_;
    // Holds a copy only when debug entries are off, the message is not null and an error or
    // warning entry could be written.
    std::optional<M> decoded_;
};

// The part of a delivery handler around Send: the entry of the message
// received, Send, then the count and the entry of the outcome.
template <class M, class Dispatcher>
static Err sendDelivery(
    Server& s, const Context& ctx, Dispatcher& disp, const mq::Delivery& d, M* msg,
    typename deliveryFields<M>::Form form, const deliveryTexts& t, std::string_view received,
    const std::function<void(std::string_view, std::string_view, uint64_t)>& count) {
    auto log = s.Log();
    deliveryFields<M> fields(*log, d, msg, form);
    if (fields.DebugWritten()) log->Write(ctx, logger::LvlDebug, {}, fields.Debug(), received);
    Err sendErr = disp.Send(ctx, msg);
    if (sendErr) {
        // The level is tested first so that the fields are not built for an entry that would be
        // dropped. The count below happens either way.
        if (log->Enabled(logger::EntryLevel(logger::LvlError, sendErr)))
            log->Write(ctx, logger::LvlError, sendErr, fields.ForError(), t.sendFailed);
        count("alert_notification_error", "send", 1);
        return sendErr;
    }
    count("alert_notification_sent", "send", 1);
    // Adding 0 leaves the error sum as it was. A failed Send adds 1 here instead and does not
    // touch the sent metric.
    count("alert_notification_error", "send", 0);
    if (fields.DebugWritten()) log->Write(ctx, logger::LvlDebug, {}, fields.Debug(), t.delivered);
    return {};
}

// sendDelivery is a free function and reaches Server::count through this lambda. It captures by
// reference and uses the names ctx and this, so it must be expanded inside a member function with
// a ctx and must not outlive that call.
#define TV_COUNTER(KIND, ACCOUNT)                                              \
    [&](std::string_view metric, std::string_view op, uint64_t v) {           \
        count(ctx, metric, KIND, op, ACCOUNT, v);                              \
    }

// The availability check comes before decoding, so without a formatter the delivery is refused
// with nothing logged or counted here. The email, SMS and webhook handlers follow the same steps.
Err Server::FormatHandler(const Context& ctx, const mq::Delivery& d) {
    auto f = Format();
    if (!f) {
        return errors::New(errors::ErrUnavailable,
                           "unable to process alert formatting deliveries at this time");
    }
    auto m = decodeMessage<format::Message>(FirstJSONValue(d.Body), format::Message::UnmarshalJSON);
    if (!m) {
        return deliveryDecodeFailure(ctx, d, "format", "unable to decode alert formatting message JSON",
                                     m.error(), [&](const Context& c, const Err& e) {
                                         // Captures f by reference, which holds because
                                         // deliveryDecodeFailure calls it before returning.
                                         return f->RecordError(c, e);
                                     });
    }
    // The first star opens the Result, the second the optional. The pointer leads into m, which
    // must stay in scope until sendDelivery returns; it is null when the body was the literal
    // null.
    format::Message* msg = *m ? &**m : nullptr;
    std::string account = accountTag(msg ? msg->AccountID : 0);
    // Counted before Send, so a null message counts as received, under "none", even though Send
    // then refuses it.
    count(ctx, "alert_notification_received", "format", "get", account, 1);
    return sendDelivery(
        *this, ctx, *f, d, msg, [](const format::Message& m) { return m.LogForm(); },
        {"unable to send alert formatting delivery message",
         "alert formatting delivery message delivered"},
        "alert formatting delivery message received", TV_COUNTER("format", account));
}

// Same path as FormatHandler, but the log form is the message's JSON() instead of a LogForm().
Err Server::EmailHandler(const Context& ctx, const mq::Delivery& d) {
    auto disp = Email();
    if (!disp) {
        return errors::New(errors::ErrUnavailable, "unable to process email deliveries at this time");
    }
    auto m = decodeMessage<email::Message>(FirstJSONValue(d.Body), email::DecodeMessage);
    if (!m) {
        return deliveryDecodeFailure(ctx, d, "email", "unable to decode email message JSON", m.error(),
                                     [&](const Context& c, const Err& e) {
                                         return disp->RecordError(c, e);
                                     });
    }
    // Null for a literal null body; otherwise it points into m, which outlives the Send below.
    email::Message* msg = *m ? &**m : nullptr;
    std::string account = accountTag(msg ? msg->AccountID : 0);
    count(ctx, "alert_notification_received", "email", "get", account, 1);
    return sendDelivery(
        *this, ctx, *disp, d, msg, [](const email::Message& m) { return m.JSON(); },
        {"unable to send email delivery message", "email delivery message delivered"},
        "email delivery message received", TV_COUNTER("email", account));
}

// Same path as FormatHandler, with kind "sms" for the counts and the message's LogForm() for the
// entries.
Err Server::SMSHandler(const Context& ctx, const mq::Delivery& d) {
    auto disp = SMS();
    if (!disp) {
        return errors::New(errors::ErrUnavailable, "unable to process SMS deliveries at this time");
    }
    auto m = decodeMessage<sms::Message>(FirstJSONValue(d.Body), sms::Message::UnmarshalJSON);
    if (!m) {
        return deliveryDecodeFailure(ctx, d, "sms", "unable to decode SMS message JSON", m.error(),
                                     [&](const Context& c, const Err& e) {
                                         return disp->RecordError(c, e);
                                     });
    }
    sms::Message* msg = *m ? &**m : nullptr;
    std::string account = accountTag(msg ? msg->AccountID : 0);
    count(ctx, "alert_notification_received", "sms", "get", account, 1);
    return sendDelivery(
        *this, ctx, *disp, d, msg, [](const sms::Message& m) { return m.LogForm(); },
        {"unable to send SMS delivery message", "SMS delivery message delivered"},
        "SMS delivery message received", TV_COUNTER("sms", account));
}

// Same path again, but the kind is "http", not "webhook". That string tags the metrics and also
// makes deliveryDecodeFailure choose webhook::LogBody, so changing it changes how bodies are
// logged.
Err Server::WebhookHandler(const Context& ctx, const mq::Delivery& d) {
    auto disp = Webhook();
    if (!disp) {
        return errors::New(errors::ErrUnavailable, "unable to process webhook deliveries at this time");
    }
    auto m = decodeMessage<webhook::Message>(
        FirstJSONValue(d.Body), [](std::string_view b) { return webhook::Message::UnmarshalJSON(b); });
    if (!m) {
        return deliveryDecodeFailure(ctx, d, "http", "unable to decode webhook message JSON", m.error(),
                                     [&](const Context& c, const Err& e) {
                                         return disp->RecordError(c, e);
                                     });
    }
    webhook::Message* msg = *m ? &**m : nullptr;
    std::string account = accountTag(msg ? msg->AccountID : 0);
    count(ctx, "alert_notification_received", "http", "get", account, 1);
    return sendDelivery(
        *this, ctx, *disp, d, msg, webhookLogForm,
        {"unable to send webhook delivery message", "webhook delivery message delivered"},
        "webhook delivery message received", TV_COUNTER("http", account));
}

// Decodes first and leaves both the availability check and a failed decode to handleStateMessage.
// StateAllHandler's background task also comes through here.
Err Server::StateHandler(const Context& ctx, const mq::Delivery& d) {
    return handleStateMessage(ctx, d, state::DecodeMessage(FirstJSONValue(d.Body)));
}

// Takes the decode result, failed or not, so that a caller that has already decoded need not do it
// twice. Missing state is reported before a decode error.
Err Server::handleStateMessage(const Context& ctx, const mq::Delivery& d,
                               Result<state::StateData> data) {
    auto st = State();
    if (!st) {
        return errors::New(errors::ErrUnavailable,
                           "unable to process shared state deliveries at this time");
    }
    // Unlike deliveryDecodeFailure, this neither counts nor records the failure. The body is
    // logged in redacted form.
    if (!data) {
        Log()->Write(ctx, logger::LvlError, data.error(),
                     {{"delivery", mq::ToJSON(d)}, {"body", state::RedactedJSON(d.Body)}},
                     "unable to decode shared state message JSON");
        return errors::Wrap(data.error(), errors::ErrInvalidValue,
                            "unable to decode shared state message JSON");
    }
    countState(ctx, "state_received", "get", 1);
    // A message that carries "initialize" only triggers Init; the rest of its data is not written.
    // It counts as state_init, where a write counts as state_saved.
    if (data->Raw("initialize")) {
        if (Err e = st->Init(ctx)) {
            Log()->Write(ctx, logger::LvlError, e, {}, "unable to initialize shared state");
            countState(ctx, "state_error", "init", 1);
            return e;
        }
        countState(ctx, "state_init", "init", 1);
        countState(ctx, "state_error", "init", 0);
        return {};
    }
    // Both lambdas borrow st and data, which is fine because writeState runs them before it
    // returns. The redacted form is built only if the write fails.
    return writeState(
        ctx, d, [&](const Context& c) { return st->Write(c, *data); },
        [&] { return state::RedactedData(*data); });
}

// Runs the given write and logs and counts its outcome, for decoded data and for this instance's
// own echo alike.
Err Server::writeState(const Context& ctx, const mq::Delivery& d,
                       const std::function<Err(const Context&)>& write,
                       const std::function<nlohmann::ordered_json()>& message) {
    // The origin, made from the delivery's app and message ids, travels in the context passed to
    // write; logging and counting use the plain ctx.
    if (Err e = write(state::WithOrigin(ctx, state::OriginFrom(d.AppId, d.MessageId)))) {
        Log()->Write(ctx, logger::LvlError, e,
                     {{"delivery", mq::ToJSON(d)}, {"message", message()}},
                     "unable to write shared state");
        countState(ctx, "state_error", "write", 1);
        return e;
    }
    countState(ctx, "state_saved", "write", 1);
    countState(ctx, "state_error", "write", 0);
    return {};
}

Err Server::StateAllHandler(const Context& ctx, const mq::Delivery& d) {
    // This instance's own message of keys alone applied them when it went
    // out: its echo applies only its origin, and is not decoded (a window's
    // message can be large).
    if (auto st = State(); st && st->OwnDataMessage(state::OriginFrom(d.AppId, d.MessageId))) {
        // This path bypasses handleStateMessage, which otherwise counts the message as received,
        // so it is counted here.
        countState(ctx, "state_received", "get", 1);
        return writeState(
            ctx, d, [&](const Context& c) { return st->WriteOwnEcho(c); },
            [] { return nlohmann::ordered_json(); });
    }
    auto data = state::DecodeMessage(FirstJSONValue(d.Body));
    // Decoded once: a window's message can be large.
    if (!data || !data->Raw("initialize")) return handleStateMessage(ctx, d, std::move(data));
    // Init waits for lock messages that arrive behind this one: it runs
    // beside the in-order lane, under a limit of its own.
    Context queueCtx;
    {
        // The lock covers only the copy of queueCtx_ and is released before the task is started.
        std::shared_lock lk(mu_);
        queueCtx = queueCtx_;
    }
    // The delivery is copied, since the caller's reference may be gone by the time the task runs.
    // The task uses the queue's context instead of the handler's ctx, so it is not tied to this
    // call.
    goTask([this, queueCtx, d] {
        // The time limit starts when the task runs. StateHandler decodes the copied body again,
        // and its outcome shows only in the log and the metrics.
        auto [ctx, cancel] = platform::WithTimeout(queueCtx, config::StateMQTimeout());
        (void)StateHandler(ctx, d);
        cancel();
    });
    // Returned without waiting for the task, so the delivery is acknowledged whatever Init later
    // reports.
    return {};
}

// Follows the order of handleStateMessage: availability, decoding, the received count, then the
// change. The change goes through Update, and no origin is added to the context.
Err Server::StateControlHandler(const Context& ctx, const mq::Delivery& d) {
    auto st = State();
    if (!st) {
        return errors::New(errors::ErrUnavailable,
                           "unable to process shared state deliveries at this time");
    }
    // A view into d.Body, used for decoding and again for the entry of a failed update. A failed
    // decode logs the whole body instead, including anything after the first value.
    std::string_view body = FirstJSONValue(d.Body);
    auto m = state::ControlMessage::Decode(body);
    if (!m) {
        Log()->Write(ctx, logger::LvlError, m.error(),
                     {{"delivery", mq::ToJSON(d)}, {"body", state::RedactedJSON(d.Body)}},
                     "unable to decode state control message JSON");
        return errors::Wrap(m.error(), errors::ErrInvalidValue,
                            "unable to decode state control message JSON");
    }
    countState(ctx, "state_received", "get", 1);
    if (Err e = st->Update(ctx, *m)) {
        Log()->Write(ctx, logger::LvlError, e,
                     {{"delivery", mq::ToJSON(d)}, {"message", state::RedactedJSON(body)}},
                     "unable to update shared state");
        // Uses the same metrics and "write" operation as writeState, so control messages and data
        // messages add to the same sums.
        countState(ctx, "state_error", "write", 1);
        return e;
    }
    countState(ctx, "state_saved", "write", 1);
    countState(ctx, "state_error", "write", 0);
    return {};
}

// Refuses the delivery without reading, logging or counting it. The two handlers below do the same
// with their own texts.
Err Server::SlackHandler(const Context&, const mq::Delivery&) {
    return errors::New(errors::ErrUnavailable, "unable to process slack deliveries at this time");
}
Err Server::PagerDutyHandler(const Context&, const mq::Delivery&) {
    return errors::New(errors::ErrUnavailable, "unable to process pagerduty deliveries at this time");
}
Err Server::VictorOpsHandler(const Context&, const mq::Delivery&) {
    return errors::New(errors::ErrUnavailable, "unable to process victorops deliveries at this time");
}

// The error handlers from here on differ only in their text. Each passes d on as a pointer, so a
// null delivery is logged as JSON null, and none of them changes a metric.
void Server::FormatErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process alert formatting delivery", d, err);
}
void Server::EmailErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process email delivery", d, err);
}
void Server::SMSErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process SMS delivery", d, err);
}
void Server::WebhookErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process webhook delivery", d, err);
}
void Server::StateErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process shared state delivery", d, err);
}
void Server::StateControlErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process control message delivery", d, err);
}
void Server::SlackErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process slack delivery", d, err);
}
void Server::PagerDutyErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process pagerduty delivery", d, err);
}
void Server::VictorOpsErrorHandler(const Context& ctx, const mq::Delivery* d, const Err& err) {
    logError(ctx, "unable to process victorops delivery", d, err);
}

}  // namespace tarnvale::server
