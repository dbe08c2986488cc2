/*
 * Turns the JSON body of a message into a Message, checks it, and builds the JSON form for logs.
 * Decoding does not call Validate, so a decoded message can still lack alerts or hold an ID of
 * zero until the caller validates it.
 */
#include "internal/format/message.h"

#include <nlohmann/json.hpp>

#include "internal/delivery/identifier.h"
#include "internal/errors/errors.h"
#include "internal/platform/json_fields.h"
#include "internal/platform/text.h"

namespace tarnvale::format {

namespace {

using nlohmann::json;

constexpr std::string_view kObject = "alert notification message:";

}  // namespace

Result<std::optional<Message>> Message::UnmarshalJSON(std::string_view body) {
    // The order fixes the indexes used below: v[0] is alerts, v[1] account_id, and so on up to
    // v[4]. Moving a name means changing its index too.
    static constexpr std::string_view kFields[] = {"alerts", "account_id", "contact_group_id",
                                                   "send_aggregated", "notification_attempt_id"};
    auto f = platform::json::DecodeFields(body, kFields, "alert notification message");
    if (!f) return platform::Fail(f.error());
    // Runs after DecodeFields, so a malformed body is an error, while a literal null is a success
    // without a message.
    if (platform::TrimSpace(body) == "null") return std::optional<Message>();
    const auto& v = *f;
    Message m;
    if (v[0] && !v[0]->is_null()) {
        if (!v[0]->is_array()) {
            return platform::Fail(
                Err::Text("json: cannot unmarshal " + std::string(platform::json::KindName(*v[0])) +
                          " into alert notification message field alerts of type list of alerts"));
        }
        auto alerts = state::AlertsFromJSON(*v[0]);
        if (!alerts) return platform::Fail(alerts.error());
        m.Alerts = std::move(*alerts);
    }
    // Decoded before the other IDs, so its error is the one reported when several are bad.
    if (Err e =
            delivery::DecodeIdentifier(v[4], "notification_attempt_id", m.NotificationAttemptID)) {
        return platform::Fail(e);
    }
    if (Err e = delivery::DecodeIdentifier(v[1], "account_id", m.AccountID))
        return platform::Fail(e);
    if (Err e = delivery::DecodeIdentifier(v[2], "contact_group_id", m.ContactGroupID))
        return platform::Fail(e);
    if (v[3] && !v[3]->is_null()) {
        auto b = platform::json::LooseBoolField(*v[3]);
        if (!b) return platform::Fail(errors::Validation("message", "send_aggregated", *v[3]));
        m.SendAggregated = *b;
    }
    return std::optional<Message>(std::move(m));
}

Err Message::Validate() const {
    // An aggregated message may have no alerts.
    if (Alerts.empty() && !SendAggregated) {
        return errors::Validation(kObject, "alerts", "message contains no alerts");
    }
    if (AccountID <= 0) return errors::Validation(kObject, "account_id", AccountID);
    if (ContactGroupID <= 0) return errors::Validation(kObject, "contact_group_id", ContactGroupID);
    return {};
}

nlohmann::ordered_json Message::LogForm() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // ordered_json stores its members in a vector, so adding a key can move them; this reference
    // must not be used after account_id is added.
    auto& alerts = out["alerts"] = nlohmann::ordered_json::array();
    for (const auto& a : Alerts) {
        // A null alert is logged as null, which keeps the positions of the list.
        alerts.push_back(a.IsNull() ? nlohmann::ordered_json()
                                    : nlohmann::ordered_json(a.Members()));
    }
    out["account_id"] = AccountID;
    out["contact_group_id"] = ContactGroupID;
    // The last two members are left out when they are false or zero.
    if (SendAggregated) out["send_aggregated"] = true;
    if (NotificationAttemptID != 0) out["notification_attempt_id"] = NotificationAttemptID;
    return out;
}

}  // namespace tarnvale::format
