/*
 * Turns the records into JSON text and back, and gives StateData its getters for them. An
 * EncodeJSON overload calls encode, which runs the write overload of the type; list and map
 * writers call write again for each entry. Decoding mirrors this: a Decode function calls decode,
 * which hands the parsed value to the matching read. A write and its read must spell member names
 * alike, because a member that read does not find keeps its zero value without an error. The
 * getters look up one state key and pass its text to the decoder of that key.
 */
#include <nlohmann/json.hpp>

#include "internal/state/control_message.h"
#include "internal/state/record_fields.h"
#include "internal/state/records.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using platform::Fail;
using platform::json::Writer;

// ---- Writers of single records ----

void write(Writer& w, const NotificationAttempt& v) {
    // The order of these calls is the order of the members in the text, so moving a line changes
    // the output.
    w.BeginObject();
    // The test is for zero and not for sign: a temporary identifier such as -2 is written.
    if (v.NotificationAttemptID != 0) w.Key("notification_attempt_id").Int(v.NotificationAttemptID);
    w.Key("contact_group_id").Int(v.ContactGroupID);
    w.Key("sent_on").Int(v.SentOn);
    w.Key("alerts");
    // An empty list becomes null rather than [], and read turns that null back into an empty list.
    if (v.Alerts.empty()) {
        w.Null();
    } else {
        w.BeginArray();
        // An alert without members is written as null and keeps its place in the list. Alert
        // numbers that JSON cannot hold make the writer fail here, which encode notices at the
        // end.
        for (const auto& a : v.Alerts) w.Value(a.Members());
        w.EndArray();
    }
    w.EndObject();
}

void write(Writer& w, const NotificationAlert& v) {
    w.BeginObject();
    if (v.NotificationAttemptID != 0) w.Key("notification_attempt_id").Int(v.NotificationAttemptID);
    w.Key("alert_id").String(v.AlertID);
    // The rule type goes out as held; choosing which alerts get a record is left to the caller.
    w.Key("rule_type").String(v.RuleType);
    w.EndObject();
}

void write(Writer& w, const NotificationError& v) {
    w.BeginObject();
    if (v.NotificationAttemptID != 0) w.Key("notification_attempt_id").Int(v.NotificationAttemptID);
    w.Key("error").String(v.Error);
    w.Key("contact_info").String(v.ContactInfo);
    // Presence decides, not content: a code that is present but empty is still written, as "".
    if (v.ResponseCode) w.Key("response_code").String(*v.ResponseCode);
    w.EndObject();
}

void write(Writer& w, const Error& v) {
    w.BeginObject();
    w.Key("generated_by").String(v.GeneratedBy);
    w.Key("error").String(v.Error);
    w.Key("occurred_on").Int(v.OccurredOn);
    w.Key("severity").Int(v.Severity);
    // A present time of 0 is written too, so absent and 0 stay distinct in the text.
    if (v.SentOn) w.Key("sent_on").Int(*v.SentOn);
    w.EndObject();
}

void write(Writer& w, const SMSLog& v) {
    w.BeginObject();
    if (v.SMSLogID != 0) w.Key("sms_log_id").Int(v.SMSLogID);
    w.Key("account_id").Int(v.AccountID);
    w.Key("contact_id").Int(v.ContactID);
    w.Key("contact_type").String(v.ContactType);
    w.Key("phone_number").String(v.PhoneNumber);
    w.Key("sent_on").Int(v.SentOn);
    // The rate is text and is written quoted, as "0.05", so no digits are lost to a floating-point
    // number.
    if (v.Rate) w.Key("rate").String(*v.Rate);
    if (v.Provider) w.Key("sms_provider").String(*v.Provider);
    w.EndObject();
}

void write(Writer& w, const SMSProvider& v) {
    w.BeginObject();
    w.Key("sms_provider").String(v.Provider);
    if (v.Description) w.Key("description").String(*v.Description);
    w.Key("active").Bool(v.Active);
    w.Key("ordering").Int(v.Ordering);
    if (v.Info.Size() != 0) w.Key("info").Value(v.Info.Members());
    w.EndObject();
}

// The single-record writers must stay above this template, and this one above the map template.
// Lookup by argument type does not search an unnamed namespace, so a template here finds only the
// write overloads declared before it.
template <class T>
void write(Writer& w, const std::vector<T>& list) {
    w.BeginArray();
    for (const auto& e : list) write(w, e);
    w.EndArray();
}

template <class V>
void write(Writer& w, const std::map<int32_t, V>& m) {
    w.BeginObject();
    // The map itself runs in numeric order, so ByKeyText reorders it by the decimal text: 9 before
    // 10 becomes "10" before "9". It yields the key's text and a handle to the value, hence the
    // dereference below.
    for (const auto& [k, v] : detail::ByKeyText(m)) {
        w.Key(k);
        write(w, *v);
    }
    w.EndObject();
}

// The keys are strings, which std::map already holds in byte order, so no reordering is needed.
// The provider's name is written twice, as the key and as the record's own member.
void write(Writer& w, const SMSProviders& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
        w.Key(k);
        write(w, v);
    }
    w.EndObject();
}

template <class T>
Result<std::string> encode(const T& v, bool escapeHTML) {
    std::string out;
    Writer w(out, escapeHTML);
    write(w, v);
    // The write functions return nothing, so the writer is asked once, after the last call. On
    // failure the partial text in out is dropped and only the error is returned.
    if (w.Failed()) return Fail(w.Error());
    return out;
}

// ---- Readers ----

Err read(const Json& j, NotificationAttempt& v) {
    // An Err that tests true is a failure. Each step stops at the first one, leaving v partly
    // filled, so v counts only when the result is empty.
    if (Err e = detail::ExpectObject(j, "notification attempt")) return e;
    if (Err e = detail::ReadMember(j, "notification_attempt_id", v.NotificationAttemptID)) return e;
    if (Err e = detail::ReadMember(j, "contact_group_id", v.ContactGroupID)) return e;
    if (Err e = detail::ReadMember(j, "sent_on", v.SentOn)) return e;
    // A missing member leaves the list empty; a present one goes to AlertsFromJSON, which refuses
    // entries of the wrong kind, such as the 1 in [1].
    if (auto it = j.find("alerts"); it != j.end()) {
        auto alerts = AlertsFromJSON(*it);
        if (!alerts) return alerts.error();
        v.Alerts = std::move(*alerts);
    }
    return {};
}

Err read(const Json& j, NotificationAlert& v) {
    if (Err e = detail::ExpectObject(j, "notification alert")) return e;
    if (Err e = detail::ReadMember(j, "notification_attempt_id", v.NotificationAttemptID)) return e;
    if (Err e = detail::ReadMember(j, "alert_id", v.AlertID)) return e;
    return detail::ReadMember(j, "rule_type", v.RuleType);
}

Err read(const Json& j, NotificationError& v) {
    if (Err e = detail::ExpectObject(j, "notification error")) return e;
    if (Err e = detail::ReadMember(j, "notification_attempt_id", v.NotificationAttemptID)) return e;
    if (Err e = detail::ReadMember(j, "error", v.Error)) return e;
    if (Err e = detail::ReadMember(j, "contact_info", v.ContactInfo)) return e;
    return detail::ReadMember(j, "response_code", v.ResponseCode);
}

Err read(const Json& j, Error& v) {
    if (Err e = detail::ExpectObject(j, "error")) return e;
    if (Err e = detail::ReadMember(j, "generated_by", v.GeneratedBy)) return e;
    if (Err e = detail::ReadMember(j, "error", v.Error)) return e;
    if (Err e = detail::ReadMember(j, "occurred_on", v.OccurredOn)) return e;
    if (Err e = detail::ReadMember(j, "severity", v.Severity)) return e;
    // The field is optional, so a missing member and an explicit null both leave it without a
    // value.
    return detail::ReadMember(j, "sent_on", v.SentOn);
}

Err read(const Json& j, SMSLog& v) {
    if (Err e = detail::ExpectObject(j, "sms log")) return e;
    if (Err e = detail::ReadMember(j, "sms_log_id", v.SMSLogID)) return e;
    if (Err e = detail::ReadMember(j, "account_id", v.AccountID)) return e;
    if (Err e = detail::ReadMember(j, "contact_id", v.ContactID)) return e;
    if (Err e = detail::ReadMember(j, "contact_type", v.ContactType)) return e;
    if (Err e = detail::ReadMember(j, "phone_number", v.PhoneNumber)) return e;
    if (Err e = detail::ReadMember(j, "sent_on", v.SentOn)) return e;
    if (Err e = detail::ReadMember(j, "rate", v.Rate)) return e;
    return detail::ReadMember(j, "sms_provider", v.Provider);
}

Err read(const Json& j, SMSProvider& v) {
    if (Err e = detail::ExpectObject(j, "sms provider")) return e;
    if (Err e = detail::ReadMember(j, "sms_provider", v.Provider)) return e;
    if (Err e = detail::ReadMember(j, "description", v.Description)) return e;
    // Flags have a reader of their own; text such as "yes" is refused rather than converted.
    if (Err e = detail::ReadBoolMember(j, "active", v.Active)) return e;
    if (Err e = detail::ReadMember(j, "ordering", v.Ordering)) return e;
    if (auto it = j.find("info"); it != j.end()) {
        auto info = ControlMessage::FromJSON(*it);
        if (!info) return info.error();
        v.Info = std::move(*info);
    }
    return {};
}

template <class T>
Err read(const Json& j, std::vector<T>& list) {
    if (j.is_null()) return {};
    if (!j.is_array()) return detail::DecodeFailure("list", "cannot decode into a list");
    // The size counts null entries too, so this is an upper bound on what is kept.
    list.reserve(j.size());
    for (const auto& e : j) {
        // Skipped entries leave no gap: from [A, null, B] the list holds A and B, with B at index
        // 1.
        if (e.is_null()) continue;
        // A fresh record for each entry keeps the members of one from showing up in the next where
        // that one lacks them.
        T v;
        if (Err err = read(e, v)) return err;
        list.push_back(std::move(v));
    }
    return {};
}

template <class V>
Err read(const Json& j, std::map<int32_t, V>& m) {
    if (j.is_null()) return {};
    if (Err e = detail::ExpectObject(j, "map")) return e;
    for (const auto& [k, e] : j.items()) {
        // The key is checked before the null test, so {"x":null} fails although its entry would
        // have been skipped.
        auto id = detail::ParseKey(k, "attempt identifier");
        if (!id) return id.error();
        // Skipping happens before the map is touched: {"5":null} makes no entry 5, while {"5":[]}
        // makes one with an empty list.
        if (e.is_null()) continue;
        V v;
        if (Err err = read(e, v)) return err;
        // The key alone places the record; the identifier inside it is not compared with the key.
        m[*id] = std::move(v);
    }
    return {};
}

// Differs from the template above in taking the key as it stands, since any text can name a
// provider.
Err read(const Json& j, SMSProviders& m) {
    if (j.is_null()) return {};
    if (Err e = detail::ExpectObject(j, "sms providers")) return e;
    for (const auto& [k, e] : j.items()) {
        if (e.is_null()) continue;
        SMSProvider v;
        if (Err err = read(e, v)) return err;
        m[k] = std::move(v);
    }
    return {};
}

// DecodeText parses the text and calls back with the value; the lambda ignores the middle argument
// because read needs only the parsed value. The read overloads must be declared above for the same
// lookup reason as the writers.
template <class T>
Result<T> decode(std::string_view text) {
    return detail::DecodeText<T>(text, "",
                                 [](const Json& j, std::string_view, T& v) { return read(j, v); });
}

}  // namespace

// These overloads are the outward face of encode, which is local to this source file. A new record
// type needs its write above and its own overload here.
Result<std::string> EncodeJSON(const NotificationAttempt& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const NotificationAlert& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const NotificationError& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const Error& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const SMSLog& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const SMSProvider& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const NotificationAttempts& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const NotificationAlerts& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const NotificationErrors& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const Errors& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const SMSLogs& v, bool h) {
    return encode(v, h);
}
Result<std::string> EncodeJSON(const SMSProviders& v, bool h) {
    return encode(v, h);
}

// Functions cannot be overloaded by return type alone, so each decoder has its own name and picks
// its type for decode explicitly.
Result<NotificationAttempt> DecodeNotificationAttempt(std::string_view t) {
    return decode<NotificationAttempt>(t);
}
Result<NotificationAlert> DecodeNotificationAlert(std::string_view t) {
    return decode<NotificationAlert>(t);
}
Result<NotificationError> DecodeNotificationError(std::string_view t) {
    return decode<NotificationError>(t);
}
Result<Error> DecodeError(std::string_view t) {
    return decode<Error>(t);
}
Result<SMSLog> DecodeSMSLog(std::string_view t) {
    return decode<SMSLog>(t);
}
Result<SMSProvider> DecodeSMSProvider(std::string_view t) {
    return decode<SMSProvider>(t);
}
Result<NotificationAttempts> DecodeNotificationAttempts(std::string_view t) {
    return decode<NotificationAttempts>(t);
}
Result<NotificationAlerts> DecodeNotificationAlerts(std::string_view t) {
    return decode<NotificationAlerts>(t);
}
Result<NotificationErrors> DecodeNotificationErrors(std::string_view t) {
    return decode<NotificationErrors>(t);
}
Result<Errors> DecodeErrors(std::string_view t) {
    return decode<Errors>(t);
}
Result<SMSLogs> DecodeSMSLogs(std::string_view t) {
    return decode<SMSLogs>(t);
}
Result<SMSProviders> DecodeSMSProviders(std::string_view t) {
    return decode<SMSProviders>(t);
}

}  // namespace tarnvale::state

namespace tarnvale::state {

// DecodeKey takes the state key, then the words that its error messages use, then the decoder. An
// absent key gives a not-found error and a text that does not decode gives a state error, both
// beginning from those words.
Result<NotificationAttempts> StateData::GetNotificationAttempts() const {
    return detail::DecodeKey<NotificationAttempts>(
        *this, "notification_attempts", "notification attempts", DecodeNotificationAttempts);
}

Result<NotificationAlerts> StateData::GetNotificationAlerts() const {
    return detail::DecodeKey<NotificationAlerts>(*this, "notification_alerts",
                                                 "notification alerts", DecodeNotificationAlerts);
}

Result<NotificationErrors> StateData::GetNotificationErrors() const {
    return detail::DecodeKey<NotificationErrors>(*this, "notification_errors",
                                                 "notification errors", DecodeNotificationErrors);
}

// The two equal texts play different parts: the first is the state key, the second the wording for
// messages.
Result<Errors> StateData::GetErrors() const {
    return detail::DecodeKey<Errors>(*this, "errors", "errors", DecodeErrors);
}

// The key is singular, "sms_log", while the messages say "sms logs"; changing the key would miss
// the stored text.
Result<SMSLogs> StateData::GetSMSLogs() const {
    return detail::DecodeKey<SMSLogs>(*this, "sms_log", "sms logs", DecodeSMSLogs);
}

Result<SMSProviders> StateData::GetSMSProviders() const {
    return detail::DecodeKey<SMSProviders>(*this, "sms_providers", "sms providers",
                                           DecodeSMSProviders);
}

}  // namespace tarnvale::state
