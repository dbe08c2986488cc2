// Alert values: the alerts of an alert-notification message, kept as the
// JSON objects the alerting system sent, with typed getters, the rendering
// of alert times in a time zone and the XML form used in webhook bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/control_message.h"

namespace tarnvale::state {

class Alert : public detail::JSONObject {
  public:
    Alert() = default;

    // Decodes one JSON object (null gives a missing alert), every number a
    // double.
    static Result<Alert> Decode(std::string_view text);
    static Result<Alert> FromJSON(nlohmann::json v);

    // The conversions of ControlMessage.
    std::optional<int64_t> GetInt64(std::string_view name) const;
    std::optional<int32_t> GetInt32(std::string_view name) const;
    // As ControlMessage::GetString, except that an object is not found.
    std::optional<std::string> GetString(std::string_view name) const;

    // The member, read as by GetInt64, as Unix seconds rendered in the zone
    // as "Thu, 1 Jan 1970 00:00:59". 0 gives the empty text; an empty zone
    // name, or one the system's zone database lacks, means UTC.
    std::optional<std::string> GetTimeString(std::string_view name, std::string_view zone) const;

    // Appends one element per member, named after the member and holding its
    // default text form as escaped character data; the alert has no element
    // of its own. A member whose name is empty or not an XML name fails the
    // encoding (what was appended stays, as with any failed encoder). A
    // missing alert appends nothing.
    Err MarshalXML(std::string& out) const;
};

using Alerts = std::vector<Alert>;

// Decodes a JSON array of alerts (null members stay missing alerts; null
// gives an empty list).
Result<Alerts> DecodeAlerts(std::string_view text);
Result<Alerts> AlertsFromJSON(const nlohmann::json& v);

// Appends XML-escaped character data: & < > " ' and tab and carriage return
// as character references, characters XML cannot hold as U+FFFD.
void AppendXMLText(std::string& out, std::string_view s);

}  // namespace tarnvale::state
