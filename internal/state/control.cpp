/*
 * Applies control messages to the shared state. State::Update picks a handler by msg_target, and
 * the handlers for contact groups, group contacts and contacts are defined here. Each of these
 * checks the message and then works inside WithLock: it reads the index and the stored data into
 * local copies, changes those, puts them back into the StateData that getGroupIndex or getParked
 * returned, and publishes that with State::Set. Where a handler publishes both, groups go out
 * before parked contacts; the aggregation message on the "format" queue follows the group change
 * it reports.
 */
#include "internal/state/control.h"

#include <algorithm>

#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/state/account.h"
#include "internal/state/ack.h"
#include "internal/state/contact_group.h"
#include "internal/state/control_message.h"
#include "internal/state/entity_ops.h"
#include "internal/state/maintenance.h"
#include "internal/state/ruleset.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::LogControl;
using detail::Step;

bool validContactAction(const std::string& a) {
    return a == "add" || a == "modify" || a == "remove";
}

// The contact a message names: its type, identifier and method.
Contact namedContact(const ControlMessage& msg) {
    // Missing fields become 0 or empty text. Info is left for the callers: updateContacts takes it
    // from the message, updateContactGroupContacts from a copy already in the state.
    Contact c;
    c.ID = msg.GetInt32("contact_id").value_or(0);
    c.Type = msg.GetString("contact_type").value_or("");
    c.Method = msg.GetString("contact_method").value_or("");
    return c;
}

// Drops the group's contacts that match named (remove) or gives them info,
// keeping the order; true when any matched.
bool rewriteContact(ContactGroup& g, const Contact& named, bool remove, const std::string& info) {
    // Moves the kept contacts into a new list, so every match is handled, not just the first. With
    // contacts A, B and C, removing B gives A, C; with remove false B stays second and gets the
    // new info. Without a match the list is unchanged, and false lets the caller add or park the
    // contact.
    bool matched = false;
    std::vector<Contact> list;
    list.reserve(g.Contacts.size());
    for (Contact& have : g.Contacts) {
        if (have.Same(named)) {
            matched = true;
            if (remove) continue;
            have.Info = info;
        }
        list.push_back(std::move(have));
    }
    g.Contacts = std::move(list);
    return matched;
}

// Reads the index "contact_groups"; refused while this instance has none.
Result<StateData> getGroupIndex(State& s, const Context& ctx, const ControlMessage& msg,
                                std::string_view failMsg, ContactGroups& index) {
    // The returned StateData serves twice: index is decoded from it, and the handlers add changed
    // groups to it before passing it to Set.
    return detail::GetInitialized(s, ctx, std::string(kKeyContactGroups), failMsg, msg,
                                  [&](const StateData& d) -> Err {
                                      auto got = d.GetContactGroups();
                                      if (!got) return got.error();
                                      index = std::move(*got);
                                      return {};
                                  });
}

// Reads the parked contacts; refused while this instance has none (every
// initialisation sends them).
Result<StateData> getParked(State& s, const Context& ctx, const ControlMessage& msg,
                            Contacts& parked) {
    return detail::GetInitialized(s, ctx, std::string(kKeyContacts),
                                  "unable to get contact shared state data to update", msg,
                                  [&](const StateData& d) -> Err {
                                      auto got = d.GetContacts();
                                      if (!got) return got.error();
                                      parked = std::move(*got);
                                      return {};
                                  });
}

// Publishes the aggregation update of a group through "format".
Err publishAggregationUpdate(State& s, const Context& ctx, const ContactGroup& g) {
    // By now the state has been published, so an error here, for a missing queue as for a failed
    // Pub, reports an unsent notification and does not undo the group change.
    auto format = s.Queue("format");
    if (!format) {
        Err e = errors::New(errors::ErrUnimplemented,
                            "unable to update aggregation queue after contact group change");
        s.Log()->Write(ctx, logger::LvlError, e, {},
                       "unable to update aggregation queue after contact group change");
        return e;
    }
    mq::Message m;
    m.Mandatory = true;
    m.Immediate = false;
    m.ContentType = "application/json";
    m.Body = EncodeAggregationUpdate(g.AccountID, g.ContactGroupID);
    if (Err pe = format->Pub(ctx, m)) {
        Err e = errors::Wrap(pe, errors::ErrState,
                             "unable to publish contact group aggregation update");
        s.Log()->Write(ctx, logger::LvlError, e, {{"data", m.Body}},
                       "unable to publish contact group aggregation update");
        return e;
    }
    return {};
}

}  // namespace

// For account 3 and group 8 the members are account_id 3, contact_group_id 8 and send_aggregated
// true, and a newline ends the body.
std::string EncodeAggregationUpdate(int32_t accountID, int32_t contactGroupID) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    w.Key("account_id").Int(accountID);
    w.Key("contact_group_id").Int(contactGroupID);
    w.Key("send_aggregated").Bool(true);
    w.EndObject();
    out += '\n';
    return out;
}

Err updateContactGroups(State& s, const Context& ctx, const ControlMessage& msg) {
    // 0 stands for a missing identifier and is refused along with an empty action. Actions other
    // than "add" and "remove" take the modify path below.
    const int32_t id = msg.GetInt32("contact_group_id").value_or(0);
    const std::string action = msg.GetString("action").value_or("");
    if (id == 0 || action.empty()) {
        return detail::Invalid(s, ctx, "invalid contact groups shared state control message", msg);
    }
    return detail::WithLock(
        s, ctx, msg, "unable to lock shared state to update contact groups",
        [&](const Context& c) -> Err {
            ContactGroups index;
            auto data = getGroupIndex(
                s, c, msg, "unable to get contact groups shared state data to update", index);
            if (!data) return data.error();
            if (action != "remove") index.insert(id);

            ContactGroup g;
            g.ContactGroupID = id;
            if (action != "add") {
                // Modify needs the stored group as its base, so that members the message does not
                // give survive. Remove needs it too: its AccountID goes into the aggregation
                // update after the key is gone. An add starts from default values instead.
                auto stored = s.Get(c, ContactGroupKey(id));
                if (!stored) {
                    LogControl(s, c, stored.error(),
                               "unable to get contact group shared state data", msg,
                               {{"contact_group_id", id}});
                    return stored.error();
                }
                auto got = stored->GetContactGroup(id);
                if (!got) {
                    LogControl(s, c, got.error(), "unable to " + action + " contact group", msg);
                    return errors::Wrap(got.error(), errors::ErrState, "contact group not found");
                }
                g = std::move(*got);
            }

            // Set by a removal and by a message that has agg_window or silence_until, even if the
            // value is the same as before. A message with just reminders or alert_formats updates
            // the state and ends without an aggregation update.
            bool aggregationDue = false;
            if (action == "remove") {
                index.erase(id);
                // The deletion and the shortened index travel in the same StateData, so one Set
                // carries both.
                if (Err e = data->DeleteContactGroup(id)) {
                    return Step(s, c, e, "unable to remove contact group state data", msg);
                }
                aggregationDue = true;
            } else {
                if (auto v = msg.GetInt32("account_id")) g.AccountID = *v;
                if (auto v = msg.GetInt32("agg_window")) {
                    g.AggregationWindow = *v;
                    aggregationDue = true;
                }
                if (auto v = msg.GetInt64("silence_until")) {
                    g.SilenceUntil = *v;
                    aggregationDue = true;
                }
                if (auto v = msg.GetInt32Slice("reminders")) g.Reminders = std::move(*v);
                // The templates arrive as a string that itself holds JSON and are merged: with
                // long_subject and short_message stored, an object giving short_message as null
                // removes that one and keeps long_subject. A failure returns before Set, so
                // nothing of the message is published.
                if (auto v = msg.GetString("alert_formats")) {
                    if (Err de = MergeAlertFormats(*v, g.Formats)) {
                        LogControl(s, c, de, "unable to decode contact group alert formats", msg);
                        return errors::Wrap(de, errors::ErrState,
                                            "unable to decode contact group alert formats");
                    }
                }
                if (Err e = data->SetContactGroup(g)) {
                    return Step(s, c, e, "unable to set contact group state data", msg);
                }
            }
            if (Err e = data->SetContactGroups(index)) {
                return Step(s, c, e, "unable to set contact groups state data", msg);
            }
            if (Err e = s.Set(c, *data)) {
                return Step(s, c, e, "unable to update contact groups shared state", msg);
            }
            if (!aggregationDue) return {};
            // Comes after Set, so no aggregation update goes out for a change that could not be
            // published.
            return publishAggregationUpdate(s, c, g);
        });
}

// Adds, refreshes or removes a contact in one group. The contact's info is not read from the
// message but looked up in the state, first in the indexed groups, then among the parked contacts.
// If neither supplies it, the contact is parked with empty Info, or for a remove left unparked,
// and the group is not touched.
Err updateContactGroupContacts(State& s, const Context& ctx, const ControlMessage& msg) {
    const std::string action = msg.GetString("action").value_or("");
    if (!validContactAction(action)) {
        return detail::Invalid(s, ctx,
                               "invalid contact group contacts shared state control message", msg);
    }
    return detail::WithLock(
        s, ctx, msg, "unable to lock shared state to update contacts",
        [&](const Context& c) -> Err {
            ContactGroups index;
            auto groupMsg = getGroupIndex(
                s, c, msg, "unable to get contacts shared state data to update", index);
            if (!groupMsg) return groupMsg.error();

            const Contact named = namedContact(msg);
            std::string info;
            // The first group holding the contact supplies the info and ends the search. One copy
            // is enough because updateContacts writes a change to the groups that hold the
            // contact, not just to one.
            for (int32_t gid : index) {
                auto stored = s.Get(c, ContactGroupKey(gid));
                if (!stored) {
                    return Step(s, c, stored.error(),
                                "unable to get contact group shared state data", msg);
                }
                auto g = stored->GetContactGroup(gid);
                if (!g) {
                    return Step(s, c, g.error(),
                                "unable to get contact group data from shared state", msg);
                }
                auto it = std::find_if(g->Contacts.begin(), g->Contacts.end(),
                                       [&](const Contact& have) { return have.Same(named); });
                if (it != g->Contacts.end()) {
                    info = it->Info;
                    break;
                }
            }

            Contacts parked;
            auto contactsMsg = getParked(s, c, msg, parked);
            if (!contactsMsg) return contactsMsg.error();
            bool parkedChanged = false;
            if (info.empty()) {
                if (const Contact* p = FindParked(parked, named)) {
                    // p points into parked, so Info has to be copied before Unpark destroys the
                    // entry.
                    info = p->Info;
                    Unpark(parked, named);
                    // Prepared here but published at the very end, after the group. Should the
                    // group's Set fail, the handler returns and this removal from the parked set
                    // is not sent.
                    if (Err e = contactsMsg->SetContacts(parked)) {
                        return Step(s, c, e, "unable to set contacts state data", msg);
                    }
                    parkedChanged = true;
                }
            }

            if (info.empty()) {
                Contact p = named;
                // A remove parks and unparks, so no entry remains whether or not there was one,
                // and the set is published either way. An entry found above with empty Info was
                // taken out there and comes back here for add and modify.
                Park(parked, p);
                if (action == "remove") Unpark(parked, p);
                if (Err e = contactsMsg->SetContacts(parked)) {
                    return Step(s, c, e, "unable to set contacts state data", msg);
                }
                return Step(s, c, s.Set(c, *contactsMsg), "unable to update contacts shared state",
                            msg);
            }

            const int32_t gid = msg.GetInt32("contact_group_id").value_or(0);
            auto stored = s.Get(c, ContactGroupKey(gid));
            if (!stored) {
                return Step(s, c, stored.error(),
                            "unable to get contacts shared state data to update", msg);
            }
            auto g = stored->GetContactGroup(gid);
            if (!g) {
                LogControl(s, c, g.error(), "unable to " + action + " contact group", msg);
                return errors::Wrap(g.error(), errors::ErrState, "contact group not found");
            }
            // rewriteContact stands first so that it runs for each action; the second test just
            // decides whether to append. Adding user/7/sms to a group that has it refreshes Info
            // in place, otherwise it goes to the end of the list. Removing a contact the group
            // does not hold leaves the list unchanged.
            if (!rewriteContact(*g, named, action == "remove", info) && action != "remove") {
                Contact added = named;
                added.Info = info;
                g->Contacts.push_back(std::move(added));
            }
            if (Err e = groupMsg->SetContactGroup(*g)) {
                return Step(s, c, e, "unable to set contact group contacts state data", msg);
            }
            if (Err e = s.Set(c, *groupMsg)) {
                return Step(s, c, e, "unable to update contact group contacts shared state", msg);
            }
            if (!parkedChanged) return {};
            return Step(s, c, s.Set(c, *contactsMsg), "unable to update contacts shared state",
                        msg);
        });
}

// Changes or removes a contact wherever it is held. Groups that hold it are rewritten and a parked
// copy is dropped; when no group was changed, the contact is parked with the message's info, or
// for a remove left unparked.
Err updateContacts(State& s, const Context& ctx, const ControlMessage& msg) {
    const std::string action = msg.GetString("action").value_or("");
    if (!validContactAction(action)) {
        return detail::Invalid(s, ctx, "invalid contacts shared state control message", msg);
    }
    return detail::WithLock(
        s, ctx, msg, "unable to lock shared state to update contacts",
        [&](const Context& c) -> Err {
            ContactGroups index;
            auto groupMsg = getGroupIndex(
                s, c, msg, "unable to get contacts shared state data to update", index);
            if (!groupMsg) return groupMsg.error();
            Contacts parked;
            auto contactsMsg = getParked(s, c, msg, parked);
            if (!contactsMsg) return contactsMsg.error();

            Contact named = namedContact(msg);
            named.Info = msg.GetString("contact_info").value_or("");
            // Taken out first, as parking is for contacts that no group holds. If the loop below
            // changes no group, an add or modify parks it again with the new Info.
            bool parkedChanged = Unpark(parked, named);

            bool groupsChanged = false;
            for (int32_t gid : index) {
                auto stored = s.Get(c, ContactGroupKey(gid));
                if (!stored) {
                    return Step(s, c, stored.error(),
                                "unable to get contacts shared state data to update", msg);
                }
                auto g = stored->GetContactGroup(gid);
                // A listed group whose data is absent or does not decode is passed over so that
                // the others still get the change, whereas a failed Get above ends the update. The
                // loop also goes on after a match, since several groups can hold the same contact.
                if (!g) continue;
                if (!rewriteContact(*g, named, action == "remove", named.Info)) continue;
                if (Err e = groupMsg->SetContactGroup(*g)) {
                    LogControl(s, c, e, "unable to set contact group shared state data", msg);
                    continue;
                }
                groupsChanged = true;
            }

            if (groupsChanged) {
                if (Err e = s.Set(c, *groupMsg)) {
                    return Step(s, c, e, "unable to update contact groups shared state", msg);
                }
            } else {
                Park(parked, named);
                if (action == "remove") Unpark(parked, named);
                parkedChanged = true;
            }
            // False when a group changed and no copy was parked. If groups 2 and 5 hold user/7/sms
            // and it is not parked, the handler ends here after one Set for both; had it been
            // parked too, a second Set would publish the parked set without it.
            if (!parkedChanged) return {};
            if (Err e = contactsMsg->SetContacts(parked)) {
                return Step(s, c, e, "unable to set contacts state data", msg);
            }
            return Step(s, c, s.Set(c, *contactsMsg), "unable to update contacts shared state",
                        msg);
        });
}

// An unknown or missing msg_target is ignored and counts as success, so the caller cannot tell it
// from an applied message.
Err State::Update(const Context& ctx, const ControlMessage& msg) {
    const std::string target = msg.GetString("msg_target").value_or("");
    if (target == "account") return updateAccounts(*this, ctx, msg);
    if (target == "ack") return updateAcks(*this, ctx, msg);
    if (target == "contact") return updateContacts(*this, ctx, msg);
    if (target == "contact_group") return updateContactGroups(*this, ctx, msg);
    if (target == "group_contact") return updateContactGroupContacts(*this, ctx, msg);
    if (target == "notes" || target == "ruleset") return updateRulesets(*this, ctx, msg);
    if (target == "scheduled_maintenance") return updateMaintenance(*this, ctx, msg);
    return {};
}

}  // namespace tarnvale::state
