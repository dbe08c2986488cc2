/*
 * Keeps rulesets in the shared state as an index of identifiers plus one key per ruleset, and
 * converts both to and from JSON. initRulesets fills them from the database, while updateRulesets
 * applies a single control message under the lock. Either way the changes are gathered in a
 * StateData and handed to one Set. Index and ruleset keys are separate values, so code that adds
 * or removes a ruleset has to change both.
 */
#include "internal/state/ruleset.h"

#include "internal/state/control_message.h"
#include "internal/state/entity_json.h"
#include "internal/state/entity_ops.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;

// Fills r member by member. A member missing from the JSON leaves its field as it was, and the
// path given to ReadField names the field concerned.
Err read(const Json& v, std::string_view what, Ruleset& r) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "event_criteria_id")
            return ReadField(m, "ruleset.event_criteria_id", r.EventCriteriaID);
        if (k == "account_id") return ReadField(m, "ruleset.account_id", r.AccountID);
        if (k == "type") return ReadField(m, "ruleset.type", r.Type);
        if (k == "ordering") return ReadField(m, "ruleset.ordering", r.Ordering);
        if (k == "wait") return ReadField(m, "ruleset.wait", r.Wait);
        if (k == "q8_id") return ReadField(m, "ruleset.q8_id", r.Q8ID);
        if (k == "notes") return ReadField(m, "ruleset.notes", r.Notes);
        if (k == "link") return ReadField(m, "ruleset.link", r.Link);
        if (k == "user_json") return ReadField(m, "ruleset.user_json", r.UserJSON);
        // An unknown member is skipped without an error.
        return {};
    });
}

}  // namespace

// The key carries the identifier in decimal: 42 gives "rule_set/42".
std::string RulesetKey(int32_t id) {
    return "rule_set/" + std::to_string(id);
}

// Writes the members in a fixed order, under the names that read looks for; a new field has to be
// added in both places. An optional field is left out when unset, but written when it is set to an
// empty text.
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

// ---- State data ----

Result<Rulesets> StateData::GetRulesets() const {
    return detail::GetKey<Rulesets>(*this, kKeyRulesets, "rulesets shared state data not found",
                                    "unable to decode rulesets shared state", DecodeIDSet);
}

Result<Ruleset> StateData::GetRuleset(int32_t id) const {
    return detail::GetKey<Ruleset>(*this, RulesetKey(id), "ruleset shared state data not found",
                                   "unable to decode ruleset shared state", DecodeRuleset);
}

Err StateData::SetRulesets(const Rulesets& index) {
    return detail::SetKey(*this, std::string(kKeyRulesets), EncodeIDSet(index));
}

// The key comes from the record's own EventCriteriaID, so that has to be set first. The index is
// not touched; the caller updates it with SetRulesets.
Err StateData::SetRuleset(const Ruleset& r) {
    return detail::SetKey(*this, RulesetKey(r.EventCriteriaID), EncodeRuleset(r));
}

// Removes the ruleset's own key and leaves its identifier in the index, which the caller has to
// erase as well.
Err StateData::DeleteRuleset(int32_t id) {
    return Delete(RulesetKey(id));
}

// ---- Load, initialisation and control messages ----

namespace {

// Lookup criteria with numeric and with text rulesets, group criteria with
// theirs: those with a positive wait (lookup criteria also with a q8
// identifier and active rules), each with its notes if any; then every
// ruleset of each kind that has notes.
constexpr std::string_view kRulesetsQuery = R"(
SELECT l.event_criteria_id, l.account_id, l.type, r.ordering, r.wait, l.q8_id,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM event_criteria_lookup l
  JOIN event_criteria_numeric_rulesets r ON r.event_criteria_id = l.event_criteria_id
  LEFT JOIN ruleset_notes n ON n.event_criteria_id = l.event_criteria_id
 WHERE r.wait > 0 OR (l.q8_id IS NOT NULL AND l.active_rules > 0)
UNION
SELECT l.event_criteria_id, l.account_id, l.type, r.ordering, r.wait, l.q8_id,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM event_criteria_lookup l
  JOIN event_criteria_text_rulesets r ON r.event_criteria_id = l.event_criteria_id
  LEFT JOIN ruleset_notes n ON n.event_criteria_id = l.event_criteria_id
 WHERE r.wait > 0 OR (l.q8_id IS NOT NULL AND l.active_rules > 0)
UNION
SELECT g.event_criteria_id, g.account_id, 'group', r.ordering, r.wait, NULL::text,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM event_criteria_group g
  JOIN event_criteria_group_rulesets r ON r.event_criteria_id = g.event_criteria_id
  LEFT JOIN ruleset_notes n ON n.event_criteria_id = g.event_criteria_id
 WHERE r.wait > 0
UNION
SELECT l.event_criteria_id, l.account_id, l.type, r.ordering, r.wait, l.q8_id,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM ruleset_notes n
  JOIN event_criteria_lookup l ON l.event_criteria_id = n.event_criteria_id
  JOIN event_criteria_numeric_rulesets r ON r.event_criteria_id = n.event_criteria_id
UNION
SELECT l.event_criteria_id, l.account_id, l.type, r.ordering, r.wait, l.q8_id,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM ruleset_notes n
  JOIN event_criteria_lookup l ON l.event_criteria_id = n.event_criteria_id
  JOIN event_criteria_text_rulesets r ON r.event_criteria_id = n.event_criteria_id
UNION
SELECT g.event_criteria_id, g.account_id, 'group', r.ordering, r.wait, NULL::text,
       COALESCE(n.notes, '{}'), n.link, COALESCE(n.user_json, '{}')
  FROM ruleset_notes n
  JOIN event_criteria_group g ON g.event_criteria_id = n.event_criteria_id
  JOIN event_criteria_group_rulesets r ON r.event_criteria_id = n.event_criteria_id)";

}  // namespace

// UNION drops rows that are equal in every column, so a ruleset found both by its wait and by its
// notes arrives once. Rows that share an identifier but differ elsewhere give one entry in Index
// and several in List, all bound for the same key.
Result<LoadedRulesets> loadRulesets(State& s, const Context& ctx) {
    LoadedRulesets out;
    Err e = detail::LoadRows(
        s, ctx, kRulesetsQuery, {},
        {"unable to query rulesets information", "unable to scan rulesets row",
         "unable to retrieve rulesets information", "unable to close ruleset rows"},
        [&](sqldb::SQLRows& rows) -> Err {
            Ruleset r;
            // The targets follow the column order of the SELECT lists, so a column added to the
            // query needs its place here and in every branch of the UNION. Without a notes row,
            // Notes and UserJSON still arrive as "{}" through COALESCE, while Link stays unset.
            if (Err e = rows.Scan({&r.EventCriteriaID, &r.AccountID, &r.Type, &r.Ordering, &r.Wait,
                                   &r.Q8ID, &r.Notes, &r.Link, &r.UserJSON})) {
                return e;
            }
            // Taken before r is moved from on the next line.
            out.Index.insert(r.EventCriteriaID);
            out.List.push_back(std::move(r));
            return {};
        });
    if (e) return platform::Fail(e);
    return out;
}

// Takes no lock of its own and passes ctx straight to Set. When the load fails it returns before
// Set, so nothing is published.
Err initRulesets(State& s, const Context& ctx) {
    auto loaded = loadRulesets(s, ctx);
    if (!loaded) {
        s.Log()->Write(ctx, logger::LvlError, loaded.error(), {},
                       "unable to initialize rulesets shared state");
        return loaded.error();
    }
    StateData data;
    Err e = data.SetRulesets(loaded->Index);
    for (const Ruleset& r : loaded->List) {
        // The first error is kept: once e is set, the remaining rulesets and the Set below are
        // skipped.
        if (!e) e = data.SetRuleset(r);
    }
    if (!e) e = s.Set(ctx, data);
    if (e) {
        s.Log()->Write(ctx, logger::LvlError, e, {},
                       "unable to initialize rulesets shared state queue");
    }
    return e;
}

// Understands "add" and "remove"; any other action counts as a change to a stored ruleset. With
// "remove", the target "notes" clears the notes alone, and any other target removes the whole
// ruleset.
Err updateRulesets(State& s, const Context& ctx, const ControlMessage& msg) {
    const int32_t id = msg.GetInt32("event_criteria_id").value_or(0);
    const std::string action = msg.GetString("action").value_or("");
    const std::string target = msg.GetString("msg_target").value_or("");
    // Missing members were read as 0 or empty text above, so they end here together with a real
    // identifier of 0, before the lock is asked for.
    if (id == 0 || action.empty() || target.empty()) {
        return detail::Invalid(s, ctx, "invalid rulesets shared state control message", msg);
    }
    return detail::WithLock(
        s, ctx, msg, "unable to lock shared state to update rulesets",
        [&](const Context& c) -> Err {
            // The callback passed to GetInitialized fills this from the stored index, and the
            // steps below edit it.
            Rulesets index;
            auto data = detail::GetInitialized(s, c, std::string(kKeyRulesets),
                                               "unable to get rulesets shared state data to update",
                                               msg, [&](const StateData& d) -> Err {
                                                   auto got = d.GetRulesets();
                                                   if (!got) return got.error();
                                                   index = std::move(*got);
                                                   return {};
                                               });
            if (!data) return data.error();
            // For a change the identifier is normally there already and the set stays the same. If
            // the ruleset turns out to be unknown, the function returns below and this local
            // insert is lost.
            if (action != "remove") index.insert(id);

            Ruleset r;
            r.EventCriteriaID = id;
            // An add starts from a blank record and does not look at a stored one. Adding 42 again
            // with nothing but a wait of 5 therefore drops its earlier notes and link.
            if (action != "add") {
                auto stored = s.Get(c, RulesetKey(id));
                if (!stored) {
                    detail::LogControl(s, c, stored.error(),
                                       "unable to get ruleset shared state data", msg,
                                       {{"event_criteria_id", id}});
                    return stored.error();
                }
                auto got = stored->GetRuleset(id);
                if (!got) {
                    detail::LogControl(s, c, got.error(), "unable to " + action + " ruleset", msg);
                    // Removing an unknown ruleset ends here too, so it is reported as a failure
                    // and the index is not written.
                    return errors::Wrap(got.error(), errors::ErrState, "ruleset not found");
                }
                r = std::move(*got);
            }

            // Has to be tested before the plain removal below, which would otherwise delete the
            // ruleset as well. The record is stored again without its notes, and its identifier
            // stays in the index.
            if (action == "remove" && target == "notes") {
                r.Notes.reset();
                r.Link.reset();
                r.UserJSON.reset();
                if (Err e = data->SetRuleset(r)) {
                    return detail::Step(s, c, e, "unable to set ruleset state data", msg);
                }
            } else if (action == "remove") {
                index.erase(id);
                if (Err e = data->DeleteRuleset(id)) {
                    return detail::Step(s, c, e, "unable to remove ruleset state data", msg);
                }
            } else {
                // Only members present in the message overwrite the record: a change carrying just
                // a wait of 10 keeps the stored type, ordering and notes. The identifier is not
                // among them, so the record stays under its key.
                if (auto v = msg.GetInt32("account_id")) r.AccountID = *v;
                if (auto v = msg.GetInt32("ordering")) r.Ordering = *v;
                if (auto v = msg.GetInt32("wait")) r.Wait = *v;
                if (auto v = msg.GetString("type")) r.Type = *v;
                if (auto v = msg.GetString("q8_id")) r.Q8ID = *v;
                if (auto v = msg.GetString("notes")) r.Notes = *v;
                if (auto v = msg.GetString("link")) r.Link = *v;
                if (auto v = msg.GetString("user_json")) r.UserJSON = *v;
                if (Err e = data->SetRuleset(r)) {
                    return detail::Step(s, c, e, "unable to set ruleset state data", msg);
                }
            }
            // Written in every case, also when the index did not change, so that the Set below
            // carries the index together with the ruleset.
            if (Err e = data->SetRulesets(index)) {
                return detail::Step(s, c, e, "unable to set rulesets state data", msg);
            }
            // Up to here the edits are in data alone. The early returns above come before this
            // Set, so a step that fails publishes nothing.
            return detail::Step(s, c, s.Set(c, *data), "unable to update rulesets shared state",
                                msg);
        });
}

}  // namespace tarnvale::state
