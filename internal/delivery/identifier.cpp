/*
 * Reads an optional 32-bit identifier from message JSON and writes out only on success, so a
 * caller's default survives a missing, null or invalid member.
 */
#include "internal/delivery/identifier.h"

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/platform/json_fields.h"

namespace tarnvale::delivery {

platform::Err DecodeIdentifier(const std::optional<nlohmann::json>& v, std::string_view key,
                               int32_t& out) {
    if (!v || v->is_null()) return {};
    auto n = platform::json::Int32Field(*v);
    if (!n) return errors::Validation("message", key, *v);
    out = *n;
    return {};
}

}  // namespace tarnvale::delivery
