// The SMS queue message: one text to one phone number for one contact.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::sms {

using platform::Err;
using platform::Result;

struct Message {
    int32_t NotificationAttemptID = 0;   // "notification_attempt_id"; 0 or less: none
    int32_t AccountID = 0;               // "account_id"
    int32_t CaseID = 0;                  // "case_id"; -1: no notification error is recorded
    int32_t ContactID = 0;               // "contact_id"
    std::string ContactType;             // "contact_type"
    std::string Number;                  // "number", as received
    std::string Text;                    // "msg", sent unchanged
    std::optional<std::string> Provider;  // "provider": who sent it
    std::optional<std::string> Rate;      // "rate"

    // Decodes one message. Identifiers are numbers (cut toward zero) or
    // decimal texts; "number" and "rate" are texts or numbers (written in
    // their shortest decimal form). A wrong form fails with code
    // InvalidValue naming the key; a text member of another JSON type or a
    // body that is no JSON object fails with the decoder's own failure.
    static Result<Message> UnmarshalJSON(std::string_view text);

    // The JSON form as log fields show it ("provider" and "rate" left out
    // when absent).
    nlohmann::ordered_json LogForm() const;
    std::string JSON() const;
};

}  // namespace tarnvale::sms
