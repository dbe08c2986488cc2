/*
 * Decodes a webhook queue message from JSON into a Message and renders that Message as a JSON, XML
 * or form body. UnmarshalJSON fills the fields; the body methods are const and only read them, so
 * they can be called in any order afterwards. The first failure ends the work and goes back to the
 * caller through platform::Fail. LogBody stands apart: it parses the raw text itself, so a message
 * that UnmarshalJSON refuses can still be logged with its URLs masked.
 */
#include "internal/webhook/message.h"

#include <nlohmann/json.hpp>

#include "internal/delivery/identifier.h"
#include "internal/errors/errors.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"
#include "internal/platform/text.h"

namespace tarnvale::webhook {

namespace {

using nlohmann::json;

// The result is a plain text error. It does not carry the ErrInvalidValue kind that a bad
// identifier gives.
Err typeError(const json& v, std::string_view field, std::string_view want) {
    std::string text = "json: cannot unmarshal ";
    text += platform::json::KindName(v);
    text += " into webhook message field ";
    text += field;
    text += " of type ";
    text += want;
    return Err::Text(std::move(text));
}

// A text member that may be null or absent.
Err optionalText(const std::optional<json>& v, std::string_view key,
                 std::optional<std::string>& out) {
    // Success without a value: out is left as it was, which for a fresh Message means empty.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return typeError(*v, key, "string");
    out = v->get<std::string>();
    return {};
}

// The alert's id text: the default text form of its "alert_id", as a
// number read back from JSON (a double) or any other value.
std::string idText(const json& v) {
    // Going through a double puts large ids in exponent form: 1500000 becomes 1.5e+06, and
    // FormData then uses that text in its field names too.
    if (v.is_number()) return platform::DefaultText(v.get<double>());
    return platform::DefaultText(v);
}

// Only text is escaped. name is written as it stands, so it must be a fixed, valid element name.
void appendElement(std::string& out, std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    state::AppendXMLText(out, text);
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

Result<Message> Message::UnmarshalJSON(std::string_view text, bool firstValueOnly) {
    // The order fixes the indexes used below: v[0] is alerts, v[3] the attempt id, v[6] the url.
    // Moving a name means renumbering those reads.
    static constexpr std::string_view kFields[] = {
        "alerts", "account_id", "account_name", "notification_attempt_id",
        "method", "format",     "url"};
    auto f = platform::json::DecodeFields(text, kFields, "webhook message", firstValueOnly);
    if (!f) return platform::Fail(f.error());
    const auto& v = *f;
    Message m;
    if (v[0] && !v[0]->is_null()) {
        if (!v[0]->is_array()) return platform::Fail(typeError(*v[0], "alerts", "list of alerts"));
        auto alerts = state::AlertsFromJSON(*v[0]);
        if (!alerts) return platform::Fail(alerts.error());
        m.Alerts = std::move(*alerts);
    }
    std::optional<std::string> name;
    if (Err e = optionalText(v[2], "account_name", name)) return platform::Fail(e);
    // Null and missing both become the empty text here, whereas Method, Format and URL keep "no
    // value" apart from an empty text.
    m.AccountName = name.value_or("");
    if (Err e = optionalText(v[4], "method", m.Method)) return platform::Fail(e);
    if (Err e = optionalText(v[5], "format", m.Format)) return platform::Fail(e);
    if (Err e = optionalText(v[6], "url", m.URL)) return platform::Fail(e);
    // This comes before account_id on purpose of order: when both are bad, the error names
    // notification_attempt_id.
    if (Err e = delivery::DecodeIdentifier(v[3], "notification_attempt_id", m.NotificationAttemptID)) {
        return platform::Fail(e);
    }
    if (Err e = delivery::DecodeIdentifier(v[1], "account_id", m.AccountID)) return platform::Fail(e);
    return m;
}

// Members are written by hand in a fixed order. Account 5 without alerts gives
// {"alerts":null,"account_id":5,"account_name":""} and the newline.
Result<std::string> Message::JSONBody() const {
    std::string out = "{\"alerts\":";
    if (!Alerts) {
        out += "null";
    } else {
        out += '[';
        bool first = true;
        for (const auto& a : *Alerts) {
            if (!first) out += ',';
            first = false;
            if (Err e = a.AppendJSON(out, true)) return platform::Fail(e);
        }
        out += ']';
    }
    out += ",\"account_id\":";
    out += std::to_string(AccountID);
    out += ",\"account_name\":";
    platform::json::AppendString(out, AccountName, true);
    // Zero stands for "no attempt", so an id that came as 0, null or not at all is left out.
    // XMLBody keeps the same rule.
    if (NotificationAttemptID != 0) {
        out += ",\"notification_attempt_id\":";
        out += std::to_string(NotificationAttemptID);
    }
    out += "}\n";
    return out;
}

// Alert members sit directly under the root with no element around each alert, so two alerts give
// two runs of members in a row. A missing list and an empty one give the same XML.
Result<std::string> Message::XMLBody() const {
    std::string out = R"(<?xml version="1.0" encoding="utf8"?><brevanto>)";
    if (Alerts) {
        for (const auto& a : *Alerts) {
            if (Err e = a.MarshalXML(out)) return platform::Fail(e);
        }
    }
    appendElement(out, "account_id", std::to_string(AccountID));
    appendElement(out, "account_name", AccountName);
    if (NotificationAttemptID != 0) {
        appendElement(out, "notification_attempt_id", std::to_string(NotificationAttemptID));
    }
    out += "</brevanto>";
    return out;
}

// The id suffix keeps the alerts apart: rule_id of alert 7 becomes rule_id_7, that of alert 8
// rule_id_8. Alerts with equal ids share field names, and their values are appended to the same
// lists.
Result<platform::http::FormFields> Message::FormData() const {
    platform::http::FormFields fields;
    fields["account_name"].push_back(AccountName);
    if (!Alerts) return fields;
    for (const auto& a : *Alerts) {
        const json* id = a.Find("alert_id");
        // Without an id there is no suffix to build names from, so nothing of this alert reaches
        // the form.
        if (!id) continue;
        std::string suffix = idText(*id);
        fields["alert_id"].push_back(suffix);
        for (const auto& [key, value] : a.Members().items()) {
            if (key == "alert_id") continue;
            std::string name = key + "_" + suffix;
            // A string goes in as bare text, without quotes. Other values go in as JSON text, so
            // null gives null and a list stays [1,"a"].
            if (value.is_string()) {
                fields[name].push_back(value.get<std::string>());
                continue;
            }
            auto text = platform::json::Encode(value, true);
            if (!text) {
                return platform::Fail(errors::Wrap(text.error(), errors::ErrInvalidValue,
                                                   "unable to convert alert to web form data: " +
                                                       name + " " + platform::DefaultText(value)));
            }
            fields[name].push_back(std::move(*text));
        }
    }
    return fields;
}

Result<std::string> Message::FormBody() const {
    auto fields = FormData();
    if (!fields) return platform::Fail(fields.error());
    return platform::http::EncodeForm(*fields);
}

namespace {

// Changes the value in place. A "url" member that holds an object or array is walked like any
// other, so a string "url" inside it is still masked.
void hideURLs(nlohmann::ordered_json& v) {
    if (v.is_array()) {
        for (auto& e : v) hideURLs(e);
        return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (platform::EqualFoldASCII(it.key(), "url") && it.value().is_string()) {
            it.value() = platform::http::LogURL(it.value().get<std::string>());
        } else {
            hideURLs(it.value());
        }
    }
}

}  // namespace

nlohmann::ordered_json LogBody(std::string_view body) {
    // The last two arguments mean no callback and no exceptions, so bad JSON comes back as a
    // discarded value. ordered_json keeps the members in the order they had in the body.
    auto v = nlohmann::ordered_json::parse(body, nullptr, false);
    if (v.is_discarded()) {
        // Broken JSON has no members to search, so the letters "url" anywhere in it, in any case,
        // hide the whole text.
        if (platform::ToLowerASCII(std::string(body)).find("url") != std::string::npos) {
            return "[redacted]";
        }
        return std::string(body);
    }
    hideURLs(v);
    return v;
}

}  // namespace tarnvale::webhook
