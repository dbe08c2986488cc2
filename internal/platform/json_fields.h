// Matching the members of a JSON object to the fields of a record, as the
// decoders of queue messages do: names without regard to letter case, the
// last of several members for one field winning.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::platform::json {

// The decoded value of each field (nullopt when no member names it), in the
// order of fields. text must hold one JSON value (with firstOnly, whatever
// follows the first value is ignored): an object, or null, which names no
// field; any other value fails with "json: cannot unmarshal <kind> into
// <what>". Names are compared with ASCII letters folded.
Result<std::vector<std::optional<nlohmann::json>>> DecodeFields(
    std::string_view text, std::span<const std::string_view> fields, std::string_view what,
    bool firstOnly = false);

// A decimal integer within the signed 32-bit range: one optional sign and
// decimal digits, nothing else (no blanks, no second sign: "+-7" is none).
// The one reader of identifiers and codes written as text.
std::optional<int32_t> ParseInt32(std::string_view s);

// An identifier field of a queue message: a number cut toward zero to a
// signed 32-bit integer (outside that range the smallest value), or a text
// that ParseInt32 reads. Anything else, null included, gives nothing.
std::optional<int32_t> Int32Field(const nlohmann::json& v);

// A loose boolean field: a boolean as it is, a number true unless 0, a text
// false when it is "false", "f" or "0" in any letter case and true
// otherwise (the empty text too). Anything else, null included, gives
// nothing.
std::optional<bool> LooseBoolField(const nlohmann::json& v);

// The kind of a decoded value as decoders name it in their failures:
// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const nlohmann::json& v);

}  // namespace tarnvale::platform::json
