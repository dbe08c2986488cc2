// The outgoing messages of one contact: e-mail, SMS, webhook, PagerDuty and
// the generic message of any other method.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/format/dispatcher.h"
#include "internal/format/texts.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"
#include "internal/platform/text.h"
#include "internal/webhook/message.h"

namespace tarnvale::format {

namespace {

using logger::Fields;
using logger::LvlError;
using platform::json::Writer;

Fields builderFields(const char* proc, const Message& msg) {
    return {{"procedure", proc}, {"message", msg.LogForm()}};
}

// The texts' case identifier as a number; 0 when it is not a decimal one.
int32_t caseNumber(const std::string& text) {
    // Wrapped as a JSON string, the text goes through the reader for JSON number fields; what that
    // reader rejects ends up in the messages as case_id 0.
    return platform::json::Int32Field(nlohmann::json(text)).value_or(0);
}

// The alerts as the outgoing messages write them: null when there are none.
Err appendAlerts(Writer& w, const state::Alerts& alerts) {
    if (alerts.empty()) {
        w.Null();
        return {};
    }
    w.BeginArray();
    // Reused for each alert, so it has to be cleared first: AppendJSON adds to what is there.
    std::string one;
    for (const auto& a : alerts) {
        one.clear();
        // Leaves the array open in w, so the text is unusable from here on; callers hand this
        // error to finish, which then drops the text.
        if (Err e = a.AppendJSON(one, true)) return e;
        w.Raw(one);
    }
    w.EndArray();
    return {};
}

// Ends a message built with w: the text plus a newline, or the failure. The alerts' error comes
// first, since w need not know that an alert was cut short. The string w writes to has been moved
// away by now, so w may be asked for its error but not written to.
Result<std::string> finish(std::string out, const Writer& w, const Err& alertsErr = {}) {
    if (alertsErr) return platform::Fail(alertsErr);
    if (w.Failed()) return platform::Fail(w.Error());
    out += '\n';
    return out;
}

nlohmann::ordered_json alertsForm(const state::Alerts& alerts) {
    if (alerts.empty()) return nullptr;
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : alerts) {
        list.push_back(a.IsNull() ? nlohmann::ordered_json() : nlohmann::ordered_json(a.Members()));
    }
    return list;
}

// The rulesets that the contacts of one Send have read (or found missing).
struct SharedRulesets {
    std::mutex mu;
    std::map<int32_t, Result<state::Ruleset>> read;
};
// Context key without content: its own type keeps it apart from other keys, and since two such
// keys compare equal, a new SharedRulesetsKey{} finds the value stored under another.
struct SharedRulesetsKey {
    bool operator==(const SharedRulesetsKey&) const = default;
};

// The ruleset lookup of a contact's texts: through the Send's shared
// rulesets when ctx carries them. A ruleset without notes is otherwise read
// again for every contact, since its alerts still lack them. Failed reads
// are not kept: the next contact tries again.
RulesetLookup rulesets(const Context& ctx, StateAccessor& st) {
    auto read = RulesetsFrom(st);
    const auto* shared = ctx.ValueAs<std::shared_ptr<SharedRulesets>>(SharedRulesetsKey{});
    if (!shared) return read;
    return [read, shared = *shared](const Context& c, int32_t id) -> Result<state::Ruleset> {
        {
            std::lock_guard lk(shared->mu);
            if (auto it = shared->read.find(id); it != shared->read.end()) return it->second;
        }
        // The lock is free during the read, so two callers missing the same id may both read it;
        // emplace then keeps the first result stored, and each caller returns its own.
        auto r = read(c, id);
        if (r || errors::Has(r.error(), errors::ErrNotFound)) {
            std::lock_guard lk(shared->mu);
            shared->read.emplace(id, r);
        }
        return r;
    };
}

// The texts of one contact; a failure is logged under the builder's name.
Result<FormattedMessage> texts(const Context& ctx, logger::Logger& log, StateAccessor& st,
                               const char* proc, Message& msg, const state::Account& account,
                               const state::ContactGroup& group, uint64_t limit) {
    // The alerts go in by address, so the formatter can fill them in; QueueGeneric calls this
    // before it writes them. A group without formats is passed as null.
    auto t = getFormattedMessage(ctx, TextSettings::FromConfig(), rulesets(ctx, st), &msg.Alerts,
                                 account, group.Formats ? &*group.Formats : nullptr, limit);
    if (!t) {
        log.Write(ctx, LvlError, t.error(), builderFields(proc, msg),
                  "unable to format alert notification message");
    }
    return t;
}

// Given as the limit by the builders that send the short message; QueueEmail sends none and passes
// 0.
constexpr uint64_t kShortLimit = 156;

}  // namespace

namespace {

struct DeferredPubsKey {
    bool operator==(const DeferredPubsKey&) const = default;
};

}  // namespace

std::shared_ptr<Dispatcher::deferredPubs> Dispatcher::deferredOf(const Context& ctx) {
    const auto* d = ctx.ValueAs<std::shared_ptr<deferredPubs>>(DeferredPubsKey{});
    return d ? *d : nullptr;
}

Context Dispatcher::deferPublishes(const Context& ctx, std::shared_ptr<deferredPubs> d) {
    return platform::WithValue(ctx, DeferredPubsKey{}, std::move(d));
}

// Each call starts with an empty set, so a ruleset changed between two sends is read anew by the
// second.
Context Dispatcher::shareRulesets(const Context& ctx) {
    return platform::WithValue(ctx, SharedRulesetsKey{}, std::make_shared<SharedRulesets>());
}

// Finds the client of a queue or logs that it is missing; builders call it before any formatting.
// Without method, the missing text is both error message and log text. With it, the log text is
// fixed and the method goes into contact_method: for a method voice without a queue, only the
// error ends in "contact method: voice".
Result<std::shared_ptr<MQClient>> Dispatcher::publisher(const Context& ctx, const char* proc,
                                                        const std::string& queue,
                                                        std::string_view missing,
                                                        const Message& msg,
                                                        const std::string* method) {
    if (auto q = Queue(queue)) return q;
    Err e = errors::New(errors::ErrUnimplemented, std::string(missing));
    Fields f = builderFields(proc, msg);
    if (method) {
        f["contact_method"] = *method;
        Log()->Write(ctx, LvlError, e, std::move(f),
                     "unable to dispatch alert notification contact method");
    } else {
        Log()->Write(ctx, LvlError, e, std::move(f), missing);
    }
    return platform::Fail(e);
}

// Last step of the builders. A body that failed to encode is logged with the form from outgoing,
// which is a function so that this form is built only in that case. An encoded body is either put
// on the context's list or sent right away.
Err Dispatcher::publish(const Context& ctx, std::shared_ptr<MQClient> client, const char* proc,
                        const Message& msg, const Result<std::string>& body,
                        const errors::Code& encodeCode,
                        const std::function<nlohmann::ordered_json()>& outgoing) {
    if (!body) {
        Log()->Write(ctx, LvlError, body.error(), {{"procedure", proc}, {"message", outgoing()}},
                     "unable to encode alert notification message");
        return errors::Wrap(body.error(), encodeCode,
                            "unable to encode alert notification message");
    }
    mq::Message m;
    // In AMQP, mandatory has the broker return a message that it can route to no queue, instead of
    // dropping it; without immediate, the message may wait in the queue until a consumer is ready.
    m.Mandatory = true;
    m.Immediate = false;
    m.ContentType = "application/json";
    m.Body = *body;
    // Collecting counts as success, so the loop over the contacts reports nothing; a later failure
    // is reported by sendDeferred. For that, the entry carries the contact info along, which
    // sendLocked sets before each builder call and overwrites for the next contact.
    if (auto d = deferredOf(ctx)) {
        d->pubs.push_back({std::move(client), std::move(m), proc, msg, d->contactInfo});
        return {};
    }
    if (Err e = client->Pub(ctx, m)) {
        Log()->Write(ctx, LvlError, e, builderFields(proc, msg),
                     "unable to publish alert notification");
        return errors::Wrap(e, errors::ErrFormat, "unable to publish alert notification");
    }
    return {};
}

// A failed publish does not keep the later ones from going out. The log entry has to come before
// the report, which moves the message and contact info out of the entry; for the same reason a
// list can be sent only once.
void Dispatcher::sendDeferred(const Context& ctx, deferredPubs& d) {
    for (auto& p : d.pubs) {
        if (Err e = p.client->Pub(ctx, p.out)) {
            Log()->Write(ctx, LvlError, e, builderFields(p.proc, p.msg),
                         "unable to publish alert notification");
            reportContactFailure(
                ctx, std::move(p.msg), std::move(p.contactInfo),
                errors::Wrap(e, errors::ErrFormat, "unable to publish alert notification"));
        }
    }
}

Err Dispatcher::QueueEmail(const Context& ctx, Message* msg, const state::Account& account,
                           const state::Contact& contact, const state::ContactGroup& group) {
    static constexpr const char* kProc = "QueueEmail";
    // Has to precede publisher, which takes the message by reference.
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto q = publisher(ctx, kProc, "email", "unable to dispatch email alert notifications", *msg);
    if (!q) return q.error();
    auto t = texts(ctx, *Log(), *State(), kProc, *msg, account, group, 0);
    if (!t) return t.error();
    int32_t caseID = caseNumber(t->CaseID);
    std::string out;
    Writer w(out, true);
    w.BeginObject();
    w.Key("notification_attempt_id").Int(msg->NotificationAttemptID);
    w.Key("msg").String(t->LongMessage);
    w.Key("to").String(contact.Info);
    w.Key("subject").String(t->Subject);
    w.Key("case_id").Int(caseID);
    w.EndObject();
    // The lambda refers to t, contact and other locals, which works because publish calls it, if
    // at all, before returning. Its fields repeat those written above and have to be changed along
    // with them, or the log shows another message than the one that failed.
    return publish(ctx, *q, kProc, *msg, finish(std::move(out), w), errors::ErrFormat, [&] {
        return nlohmann::ordered_json{{"notification_attempt_id", msg->NotificationAttemptID},
                                      {"msg", t->LongMessage},
                                      {"to", contact.Info},
                                      {"subject", t->Subject},
                                      {"case_id", caseID}};
    });
}

// Follows the steps of QueueEmail, but sends the short message alone and adds the account, contact
// id and type. The account_id comes from the message; sendLocked has looked account up by that
// same number.
Err Dispatcher::QueueSMS(const Context& ctx, Message* msg, const state::Account& account,
                         const state::Contact& contact, const state::ContactGroup& group) {
    static constexpr const char* kProc = "QueueSMS";
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto q = publisher(ctx, kProc, "sms", "unable to dispatch sms alert notifications", *msg);
    if (!q) return q.error();
    auto t = texts(ctx, *Log(), *State(), kProc, *msg, account, group, kShortLimit);
    if (!t) return t.error();
    int32_t caseID = caseNumber(t->CaseID);
    std::string out;
    Writer w(out, true);
    w.BeginObject();
    w.Key("notification_attempt_id").Int(msg->NotificationAttemptID);
    w.Key("account_id").Int(msg->AccountID);
    w.Key("case_id").Int(caseID);
    w.Key("contact_id").Int(contact.ID);
    w.Key("contact_type").String(contact.Type);
    w.Key("number").String(contact.Info);
    w.Key("msg").String(t->ShortMessage);
    w.EndObject();
    return publish(ctx, *q, kProc, *msg, finish(std::move(out), w), errors::ErrFormat, [&] {
        return nlohmann::ordered_json{{"notification_attempt_id", msg->NotificationAttemptID},
                                      {"account_id", msg->AccountID},
                                      {"case_id", caseID},
                                      {"contact_id", contact.ID},
                                      {"contact_type", contact.Type},
                                      {"number", contact.Info},
                                      {"msg", t->ShortMessage}};
    });
}

// Passes on the alerts themselves instead of formatted texts, so the group and its formats play no
// part. The contact's info is a JSON document that says where to deliver: one with just a URL goes
// out with method POST and format json.
Err Dispatcher::QueueWebhook(const Context& ctx, Message* msg, const state::Account& account,
                             const state::Contact& contact, const state::ContactGroup&) {
    static constexpr const char* kProc = "QueueWebhook";
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto q =
        publisher(ctx, kProc, "webhook", "unable to dispatch webhook alert notifications", *msg);
    if (!q) return q.error();
    // Logs the failure and hands it back. For a record the short message is the log text, since
    // Text() would give its whole JSON form.
    auto fail = [&](Err e) {
        Log()->Write(ctx, LvlError, e, builderFields(kProc, *msg),
                     errors::AsRecord(e) ? errors::AsRecord(e)->Msg : e.Text());
        return e;
    };
    auto info = webhook::Message::UnmarshalJSON(contact.Info, true);
    if (!info) {
        return fail(errors::Wrap(info.error(), errors::ErrWebhook,
                                 "unable to decode webhook contact info"));
    }
    // Decoding has already succeeded, so a text that starts with null after white space is taken
    // as the JSON null, which holds no settings, and is reported as undecodable instead of as
    // lacking a URL.
    if (platform::TrimSpace(contact.Info).starts_with("null")) {
        return fail(errors::New(errors::ErrWebhook, "unable to decode webhook contact info"));
    }
    std::string url = info->URL.value_or("");
    if (url.empty()) {
        return fail(errors::New(errors::ErrWebhook, "invalid webhook contact info: missing URL"));
    }
    std::string method = info->Method.value_or("");
    if (method.empty()) method = "POST";
    std::string format = info->Format.value_or("");
    if (format.empty()) format = "json";

    std::string out;
    Writer w(out, true);
    w.BeginObject();
    // An attempt id of 0 means that there is none, and the key is left out; QueueEmail and
    // QueueSMS write it in either case.
    if (msg->NotificationAttemptID != 0) {
        w.Key("notification_attempt_id").Int(msg->NotificationAttemptID);
    }
    w.Key("alerts");
    Err alertsErr = appendAlerts(w, msg->Alerts);
    w.Key("account_id").Int(account.AccountID);
    w.Key("account_name").String(account.AccountName);
    w.Key("method").String(method);
    w.Key("format").String(format);
    w.Key("url").String(url);
    w.EndObject();
    return publish(ctx, *q, kProc, *msg, finish(std::move(out), w, alertsErr), errors::ErrFormat,
                   [&] {
                       nlohmann::ordered_json o;
                       if (msg->NotificationAttemptID != 0)
                           o["notification_attempt_id"] = msg->NotificationAttemptID;
                       o["alerts"] = alertsForm(msg->Alerts);
                       o["account_id"] = account.AccountID;
                       o["account_name"] = account.AccountName;
                       o["method"] = method;
                       o["format"] = format;
                       o["url"] = url;
                       return o;
                   });
}

// Describes a single event taken from the first alert, while the formatter gets the whole list.
// The body is built as a JSON value and not with a Writer, so the same value serves for encoding
// and for the log entry.
Err Dispatcher::QueuePagerDuty(const Context& ctx, Message* msg, const state::Account& account,
                               const state::Contact& contact, const state::ContactGroup& group) {
    static constexpr const char* kProc = "QueuePagerDuty";
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    auto q = publisher(ctx, kProc, "pagerduty", "unable to dispatch pagerduty alert notifications",
                       *msg);
    if (!q) return q.error();
    auto t = texts(ctx, *Log(), *State(), kProc, *msg, account, group, kShortLimit);
    if (!t) return t.error();
    // The order ties the names to infoText: 0 is the service key, 1 the account, 2 the failover
    // group.
    static constexpr std::string_view kInfoFields[] = {"service_key", "account", "failover_group"};
    std::string infoText[3];
    Err infoErr;
    if (auto f =
            platform::json::DecodeFields(contact.Info, kInfoFields, "pagerduty contact info")) {
        // A missing or null field leaves its text empty, but one of another type ends the loop:
        // service_key 12 is an error, while no service_key gives an empty one in the message.
        for (size_t i = 0; i < 3 && !infoErr; ++i) {
            const auto& v = (*f)[i];
            if (!v || v->is_null()) continue;
            if (!v->is_string()) {
                infoErr = Err::Text("json: cannot unmarshal " +
                                    std::string(platform::json::KindName(*v)) +
                                    " into pagerduty contact info field " +
                                    std::string(kInfoFields[i]) + " of type string");
                continue;
            }
            infoText[i] = v->get<std::string>();
        }
    } else {
        infoErr = f.error();
    }
    if (infoErr) {
        Err e = errors::Wrap(infoErr, errors::ErrInvalidValue,
                             "unable to decode pagerduty contact info");
        Log()->Write(ctx, LvlError, e, builderFields(kProc, *msg),
                     "unable to decode pagerduty contact info");
        return e;
    }
    // Calling front() on an empty list is undefined, so this has to come before it.
    if (msg->Alerts.empty()) {
        return errors::Validation("pagerduty message:", "alerts", "no alerts found");
    }
    const state::Alert& a = msg->Alerts.front();
    int32_t caseID = a.GetInt32("case_id").value_or(0);
    int64_t cleared = a.GetInt64("cleared_on").value_or(0);
    nlohmann::ordered_json o;
    o["notification_attempt_id"] = msg->NotificationAttemptID;
    o["host"] = a.GetString("target").value_or("");
    o["metric_name"] = a.GetString("metric_name").value_or("");
    o["check_name"] = a.GetString("display_name").value_or("");
    o["value"] = a.GetString("value").value_or("");
    o["severity"] = a.GetInt32("priority").value_or(0);
    o["account"] = account.AccountName;
    // A missing cleared_on was read as 0 above and so counts as still open: the event is a
    // trigger, and a value other than 0 makes it a resolve.
    o["event_type"] = cleared != 0 ? "resolve" : "trigger";
    o["service_key"] = infoText[0];
    o["msg"] = t->ShortMessage + "\n\n" + t->LongMessage;
    o["case_id"] = caseID;
    o["case_url"] = a.GetString("alert_url").value_or("");
    o["pagerduty_account"] = infoText[1];
    if (!infoText[2].empty()) o["failover_group"] = infoText[2];
    o["cases"] = nlohmann::ordered_json::array({caseID});
    auto body = platform::json::Encode(o, true);
    if (body) *body += '\n';
    return publish(ctx, *q, kProc, *msg, body, errors::ErrInvalidValue, [&] { return o; });
}

// Takes the contacts whose method is not sms, http, email or pagerduty. The method is itself the
// queue name, so a new method is served once AddQueue has registered a client under exactly that
// name.
Err Dispatcher::QueueGeneric(const Context& ctx, Message* msg, const state::Account& account,
                             const state::Contact& contact, const state::ContactGroup& group) {
    static constexpr const char* kProc = "QueueGeneric";
    if (!msg) return errors::New(errors::ErrInvalidValue, "invalid message: null");
    const std::string& method = contact.Method;
    // The joined text is a temporary behind a string_view; it lives until this call ends, and
    // publisher copies it into the error.
    auto q = publisher(ctx, kProc, method,
                       "unable to dispatch alert notifications for contact method: " + method, *msg,
                       &method);
    if (!q) return q.error();
    auto t = texts(ctx, *Log(), *State(), kProc, *msg, account, group, kShortLimit);
    if (!t) return t.error();
    std::string out;
    Writer w(out, true);
    w.BeginObject();
    if (msg->NotificationAttemptID != 0) {
        w.Key("notification_attempt_id").Int(msg->NotificationAttemptID);
    }
    w.Key("alerts");
    Err alertsErr = appendAlerts(w, msg->Alerts);
    w.Key("short_message").String(t->ShortMessage);
    w.Key("long_message").String(t->LongMessage);
    w.Key("subject").String(t->Subject);
    w.Key("contact_info").String(contact.Info);
    w.Key("contact_group_id").Int(msg->ContactGroupID);
    w.Key("account_id").Int(msg->AccountID);
    w.EndObject();
    return publish(ctx, *q, kProc, *msg, finish(std::move(out), w, alertsErr), errors::ErrFormat,
                   [&] {
                       nlohmann::ordered_json o;
                       if (msg->NotificationAttemptID != 0)
                           o["notification_attempt_id"] = msg->NotificationAttemptID;
                       o["alerts"] = alertsForm(msg->Alerts);
                       o["short_message"] = t->ShortMessage;
                       o["long_message"] = t->LongMessage;
                       o["subject"] = t->Subject;
                       o["contact_info"] = contact.Info;
                       o["contact_group_id"] = msg->ContactGroupID;
                       o["account_id"] = msg->AccountID;
                       return o;
                   });
}

}  // namespace tarnvale::format
