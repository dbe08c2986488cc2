// Rulesets as the shared state keeps them: the index "rulesets" and one
// "rule_set/%d" per event-criteria identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/ids.h"

namespace tarnvale::state {

class State;
class ControlMessage;

inline constexpr std::string_view kKeyRulesets = "rulesets";
// "rule_set/<id>".
std::string RulesetKey(int32_t id);

struct Ruleset {
    int32_t EventCriteriaID = 0;          // "event_criteria_id"
    int32_t AccountID = 0;                // "account_id"
    std::string Type;                     // "type"; "group" for group criteria
    int32_t Ordering = 0;                 // "ordering"
    int32_t Wait = 0;                     // "wait"
    std::optional<std::string> Q8ID;      // "q8_id"; left out when absent
    std::optional<std::string> Notes;     // "notes" (JSON text); left out when absent
    std::optional<std::string> Link;      // "link"; left out when absent
    std::optional<std::string> UserJSON;  // "user_json"; left out when absent

    friend bool operator==(const Ruleset&, const Ruleset&) = default;
};

// The index of the rulesets whose "rule_set/%d" keys exist.
using Rulesets = IDSet;

std::string EncodeRuleset(const Ruleset& r);
platform::Result<Ruleset> DecodeRuleset(std::string_view json);

struct LoadedRulesets {
    Rulesets Index;
    // In the order the database returned them; an identifier may repeat,
    // and the last of its rulesets is the one stored.
    std::vector<Ruleset> List;
};

// The rulesets with a positive wait (and lookup criteria with a q8
// identifier and active rules), and every ruleset that has notes.
platform::Result<LoadedRulesets> loadRulesets(State& s, const platform::Context& ctx);
// Loads the rulesets and publishes the index with every ruleset; run by
// Init under its lock.
platform::Err initRulesets(State& s, const platform::Context& ctx);
// The handler of control messages for "ruleset" and "notes".
platform::Err updateRulesets(State& s, const platform::Context& ctx, const ControlMessage& msg);

}  // namespace tarnvale::state
