// The reference digest that every alert of a webhook body carries under
// "brevanto_ref", so that a customer can tell a delivery of one alert from
// another without learning how it was made.
#pragma once

#include <string>
#include <string_view>

#include "internal/state/alert.h"
#include "internal/webhook/message.h"

namespace tarnvale::webhook {

// SHA-256 over the salt followed by the default text forms of the alert's
// "alert_id", "occurred_epoch" and "rule_id" ("<nil>" for an absent one),
// with no separators, in standard base64 without the trailing "=" (43
// characters).
std::string ReferenceDigest(std::string_view salt, const state::Alert& alert);

// Stores the reference digest of every present alert under "brevanto_ref",
// replacing any value there.
void AddReferences(Message& msg, std::string_view salt);

}  // namespace tarnvale::webhook
