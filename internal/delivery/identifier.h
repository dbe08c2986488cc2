// The identifier members of the queue messages that formatting and the
// delivery packages read ("account_id", "notification_attempt_id", ...).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::delivery {

// An identifier member: null or absent (v empty) leaves out unchanged; a
// number is cut toward zero (out of range the smallest value), a text must
// be one optional sign and decimal digits within range; anything else fails
// with InvalidValue "invalid message <key>: <value>".
platform::Err DecodeIdentifier(const std::optional<nlohmann::json>& v, std::string_view key,
                               int32_t& out);

}  // namespace tarnvale::delivery
