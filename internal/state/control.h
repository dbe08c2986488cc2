// Control messages that keep contact groups and contacts current between
// initialisations, and the aggregation update that a change of a group's
// window or silence time sends to formatting. State::Update (control.cpp)
// dispatches every control message to its handler.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::state {

class State;
class ControlMessage;

// {"account_id":A,"contact_group_id":G,"send_aggregated":true} and a
// newline: an alert-notification message without alerts, published through
// the "format" client.
std::string EncodeAggregationUpdate(int32_t accountID, int32_t contactGroupID);

// "contact_group": adds, changes or removes a group; a removal, and a change
// that names "agg_window" or "silence_until", also sends the aggregation
// update.
platform::Err updateContactGroups(State& s, const platform::Context& ctx,
                                  const ControlMessage& msg);
// "group_contact": adds a contact to one group, refreshes it there, or
// removes it from there; a contact whose information nobody knows is parked.
platform::Err updateContactGroupContacts(State& s, const platform::Context& ctx,
                                         const ControlMessage& msg);
// "contact": changes a contact's information in every group that holds it,
// or removes it from every group; parked when no group holds it.
platform::Err updateContacts(State& s, const platform::Context& ctx, const ControlMessage& msg);

}  // namespace tarnvale::state
