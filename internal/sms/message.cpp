/*
 * Turns the JSON text of a queued message into a Message, and a Message back into JSON. Decoding
 * first collects the known keys into a fixed row of optional values, then converts them one by
 * one, and the first failure ends it. The row's order and the order of the conversions are
 * separate matters: the first fixes the indexes, the second decides which error is reported.
 * Writing goes through one ordered object, so the log fields and the JSON text agree.
 */
#include "internal/sms/message.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/delivery/identifier.h"
#include "internal/errors/errors.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"

namespace tarnvale::sms {

namespace {

using nlohmann::json;

Err typeError(const json& v, std::string_view field) {
    std::string text = "json: cannot unmarshal ";
    text += platform::json::KindName(v);
    text += " into SMS message field ";
    text += field;
    text += " of type string";
    return Err::Text(std::move(text));
}

Err plainText(const std::optional<json>& v, std::string_view key, std::string& out) {
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return typeError(*v, key);
    out = v->get<std::string>();
    return {};
}

// The shortest decimal text that reads back as the same number, without
// exponent.
std::string numberText(const json& v) {
    double d = v.get<double>();
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return v.dump();
    return std::string(buf, r.ptr);
}

// A text or a number; anything else fails naming the key.
Err textOrNumber(const std::optional<json>& v, std::string_view key,
                 std::optional<std::string>& out) {
    // Absent and null both leave out untouched, which is how a missing rate stays without a value.
    if (!v || v->is_null()) return {};
    if (v->is_string()) {
        out = v->get<std::string>();
    } else if (v->is_number()) {
        out = numberText(*v);
    } else {
        return errors::Validation("message", key, *v);
    }
    return {};
}

}  // namespace

Result<Message> Message::UnmarshalJSON(std::string_view text) {
    // The position of a key here is its index in v below, so a key inserted in the middle shifts
    // the indexes after it.
    static constexpr std::string_view kFields[] = {
        "notification_attempt_id", "account_id", "case_id", "contact_id", "contact_type",
        "number",                  "msg",        "provider", "rate"};
    auto f = platform::json::DecodeFields(text, kFields, "SMS message");
    if (!f) return platform::Fail(f.error());
    const auto& v = *f;
    Message m;
    std::string provider;
    // Texts come before identifiers: with msg 5 and account_id "y", the type error for msg is the
    // one returned.
    if (Err e = plainText(v[4], "contact_type", m.ContactType)) return platform::Fail(e);
    if (Err e = plainText(v[6], "msg", m.Text)) return platform::Fail(e);
    if (Err e = plainText(v[7], "provider", provider)) return platform::Fail(e);
    // plainText leaves the string empty for an absent or null key, so presence is tested on the
    // value itself.
    if (v[7] && !v[7]->is_null()) m.Provider = std::move(provider);

    if (Err e = delivery::DecodeIdentifier(v[0], "notification_attempt_id", m.NotificationAttemptID)) {
        return platform::Fail(e);
    }
    if (Err e = delivery::DecodeIdentifier(v[1], "account_id", m.AccountID)) return platform::Fail(e);
    if (Err e = delivery::DecodeIdentifier(v[2], "case_id", m.CaseID)) return platform::Fail(e);
    if (Err e = delivery::DecodeIdentifier(v[3], "contact_id", m.ContactID)) return platform::Fail(e);
    std::optional<std::string> number;
    if (Err e = textOrNumber(v[5], "number", number)) return platform::Fail(e);
    m.Number = number.value_or("");
    if (Err e = textOrNumber(v[8], "rate", m.Rate)) return platform::Fail(e);
    return m;
}

// An ordered object keeps the order of these assignments; plain json would sort the keys.
nlohmann::ordered_json Message::LogForm() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["notification_attempt_id"] = NotificationAttemptID;
    out["account_id"] = AccountID;
    out["case_id"] = CaseID;
    out["contact_id"] = ContactID;
    out["contact_type"] = ContactType;
    out["number"] = Number;
    out["msg"] = Text;
    if (Provider) out["provider"] = *Provider;
    if (Rate) out["rate"] = *Rate;
    return out;
}

std::string Message::JSON() const {
    // A failed encoding gives an empty string, as the caller gets no error.
    auto text = platform::json::Encode(LogForm(), false);
    return text ? *text : std::string();
}

}  // namespace tarnvale::sms
