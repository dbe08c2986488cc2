// The webhook queue message and the three bodies in which it is sent to a
// customer URL: JSON, XML and URL-encoded form text.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/http.h"
#include "internal/state/alert.h"

namespace tarnvale::webhook {

using platform::Err;
using platform::Result;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeXML = "text/xml; charset=utf-8";
// The form text is URL-encoded, yet customers have always received it under
// this content type.
inline constexpr std::string_view kContentTypeForm = "multipart/form-data; charset=utf-8";

struct Message {
    // Absent or null "alerts" is no list (null in the JSON body); an empty
    // list stays empty. A null element is a missing alert.
    std::optional<state::Alerts> Alerts;
    int32_t AccountID = 0;
    std::string AccountName;
    int32_t NotificationAttemptID = 0;
    std::optional<std::string> Method;
    std::optional<std::string> Format;
    std::optional<std::string> URL;

    // Decodes one message: a member of the wrong JSON type fails with the
    // decoder's text; "notification_attempt_id", then "account_id", take a
    // number (cut toward zero; out of range the smallest value), a decimal
    // text, or null, anything else failing with InvalidValue "invalid
    // message <key>: <value>". Member names match without regard to letter
    // case; unknown members are ignored. With firstValueOnly (contact info)
    // whatever follows the first JSON value is ignored.
    static Result<Message> UnmarshalJSON(std::string_view text, bool firstValueOnly = false);

    // The JSON body: "alerts", "account_id", "account_name" and
    // "notification_attempt_id" (left out when 0), HTML characters escaped,
    // followed by a newline. Fails only for a number JSON cannot hold.
    Result<std::string> JSONBody() const;
    // The XML body: the declaration, then the root "brevanto" with every
    // alert's members, "account_id", "account_name" and, when set,
    // "notification_attempt_id". An alert key that is not an XML name fails
    // the encoding, so that no alert can add elements of its own.
    Result<std::string> XMLBody() const;
    // The form fields: "account_name", then for every alert holding
    // "alert_id" its id text under "alert_id" and each other member under
    // "<key>_<id text>".
    Result<platform::http::FormFields> FormData() const;
    // The URL-encoded form text of FormData.
    Result<std::string> FormBody() const;
};

// A webhook queue message's body as log entries show it, also when it does
// not decode: the JSON value with every "url" member (at any depth, in any
// letter case) as LogURL shows it; a text that is no JSON is shown whole
// unless it may hold a URL, which it is then hidden for.
nlohmann::ordered_json LogBody(std::string_view body);

}  // namespace tarnvale::webhook
