#include "internal/state/ruleset.h"

#include "internal/state/entity_json.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;

Err read(const Json& v, std::string_view what, Ruleset& r) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "event_criteria_id") return ReadField(m, "ruleset.event_criteria_id", r.EventCriteriaID);
        if (k == "account_id") return ReadField(m, "ruleset.account_id", r.AccountID);
        if (k == "type") return ReadField(m, "ruleset.type", r.Type);
        if (k == "ordering") return ReadField(m, "ruleset.ordering", r.Ordering);
        if (k == "wait") return ReadField(m, "ruleset.wait", r.Wait);
        if (k == "q8_id") return ReadField(m, "ruleset.q8_id", r.Q8ID);
        if (k == "notes") return ReadField(m, "ruleset.notes", r.Notes);
        if (k == "link") return ReadField(m, "ruleset.link", r.Link);
        if (k == "user_json") return ReadField(m, "ruleset.user_json", r.UserJSON);
        return {};
    });
}

}  // namespace

std::string RulesetKey(int32_t id) { return "rule_set/" + std::to_string(id); }

std::string EncodeRuleset(const Ruleset& r) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    w.Key("event_criteria_id").Int(r.EventCriteriaID);
    w.Key("account_id").Int(r.AccountID);
    w.Key("type").String(r.Type);
    w.Key("ordering").Int(r.Ordering);
    w.Key("wait").Int(r.Wait);
    if (r.Q8ID) w.Key("q8_id").String(*r.Q8ID);
    if (r.Notes) w.Key("notes").String(*r.Notes);
    if (r.Link) w.Key("link").String(*r.Link);
    if (r.UserJSON) w.Key("user_json").String(*r.UserJSON);
    w.EndObject();
    return out;
}

platform::Result<Ruleset> DecodeRuleset(std::string_view json) {
    return detail::DecodeText<Ruleset>(json, "ruleset", read);
}

}  // namespace tarnvale::state
