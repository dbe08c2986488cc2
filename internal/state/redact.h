// Log forms of shared-state values with the contacts' addresses hidden:
// every member named "contact_info", at any depth, shows "[redacted]". The
// state files and messages keep the real values; only log entries use these.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/state/state_data.h"

namespace tarnvale::state {

inline constexpr std::string_view kRedacted = "[redacted]";

// Replaces every "contact_info" member below v in place.
void Redact(nlohmann::ordered_json& v);
// A raw JSON text as a redacted value, members in their order; text that is
// not JSON becomes a JSON string holding it.
nlohmann::ordered_json RedactedJSON(std::string_view raw);
// The whole state data as one object of redacted values, for a "data" field.
nlohmann::ordered_json RedactedData(const StateData& data);

}  // namespace tarnvale::state
