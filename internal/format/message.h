// The alert-notification message of the format queue.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/state/alert.h"

namespace tarnvale::format {

using platform::Err;
using platform::Result;

struct Message {
    state::Alerts Alerts;               // "alerts"; absent or null gives none
    int32_t AccountID = 0;              // "account_id"
    int32_t ContactGroupID = 0;         // "contact_group_id"
    bool SendAggregated = false;        // "send_aggregated", left out when false
    int32_t NotificationAttemptID = 0;  // "notification_attempt_id", left out when 0

    // Decodes one body. Member names match without regard to letter case;
    // a body that is not a JSON object with a list of alert objects fails
    // with the reader's error. The identifiers take a number (cut toward
    // zero), a decimal text or null; "send_aggregated" a boolean, a number
    // or a text ("false", "f", "0" in any case are false). Anything else
    // fails with InvalidValue "invalid message <key>: <value>". The body
    // "null" gives a message that is absent (nullopt).
    static Result<std::optional<Message>> UnmarshalJSON(std::string_view body);

    // InvalidValue "invalid alert notification message: <key>: <value>"
    // for a message without alerts that does not ask for the aggregated
    // ones, and for an account or contact group identifier not above 0.
    Err Validate() const;

    // The JSON form, for log fields: a copy, so that later changes of the
    // alerts never reach an entry still waiting to be written.
    nlohmann::ordered_json LogForm() const;
};

}  // namespace tarnvale::format
