/*
 * Turns contact groups and parked contacts into JSON and back, wraps their keys in StateData
 * accessors, and fills them from the database at initialisation. The write and read overloads
 * mirror each other, and the Encode and Decode functions put them behind a string interface.
 * loadContactGroups folds flat query rows into one ContactGroup per identifier; initContactGroups
 * then puts the index, the groups and the parked contacts into one StateData and hands it to
 * State::Set. FindParked, Park and Unpark work on the parked map in memory, so a change reaches
 * the shared state only through SetContacts and a later Set.
 */
#include "internal/state/contact_group.h"

#include "internal/state/entity_json.h"
#include "internal/state/entity_ops.h"
#include "internal/state/redact.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;
using platform::json::Writer;

// Leaves the member out when v is empty instead of writing null. The two differ for a reader: in
// the read for AlertFormats a missing name keeps the template already there, while null removes
// it.
void writeOpt(Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (v) w.Key(key).String(*v);
}

void write(Writer& w, const AlertFormats& f) {
    w.BeginObject();
    writeOpt(w, "long_message", f.LongMessage);
    writeOpt(w, "long_subject", f.LongSubject);
    writeOpt(w, "long_summary", f.LongSummary);
    writeOpt(w, "short_message", f.ShortMessage);
    writeOpt(w, "short_summary", f.ShortSummary);
    w.EndObject();
}

void write(Writer& w, const Contact& c) {
    w.BeginObject();
    w.Key("contact_id").Int(c.ID);
    w.Key("contact_type").String(c.Type);
    w.Key("contact_method").String(c.Method);
    w.Key("contact_info").String(c.Info);
    w.EndObject();
}

void write(Writer& w, const Escalation& e) {
    w.BeginObject();
    w.Key("escalation_contact_group_id").Int(e.ContactGroupID);
    w.Key("escalation_seconds").Int(e.Seconds);
    w.Key("priority").Int(e.Priority);
    w.EndObject();
}

// Absent values are not treated alike: silence_until, alert_formats, reminders and escalations are
// left out, while contacts becomes null when there are none. An AlertFormats that exists but holds
// no template still gives an empty object, and so decodes to a present, empty value again.
void write(Writer& w, const ContactGroup& g) {
    w.BeginObject();
    w.Key("contact_group_id").Int(g.ContactGroupID);
    w.Key("account_id").Int(g.AccountID);
    w.Key("aggregation_window").Int(g.AggregationWindow);
    if (g.SilenceUntil) w.Key("silence_until").Int(*g.SilenceUntil);
    if (g.Formats) {
        w.Key("alert_formats");
        write(w, *g.Formats);
    }
    w.Key("contacts");
    if (g.Contacts.empty()) {
        w.Null();
    } else {
        w.BeginArray();
        for (const Contact& c : g.Contacts) write(w, c);
        w.EndArray();
    }
    if (!g.Reminders.empty()) {
        w.Key("reminders");
        detail::WriteInts(w, g.Reminders);
    }
    if (!g.Escalations.empty()) {
        w.Key("escalations").BeginObject();
        // JSON member names must be strings, so the integer priority is handed out as text, with a
        // pointer to the escalation. Priority 2 is stored under "2".
        for (const auto& [name, e] : detail::ByKeyText(g.Escalations)) {
            w.Key(name);
            write(w, *e);
        }
        w.EndObject();
    }
    w.EndObject();
}

// Members of an existing AlertFormats are set or, for null, removed.
Err read(const Json& v, std::string_view what, AlertFormats& f) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "long_message") return ReadField(m, "alert_formats.long_message", f.LongMessage);
        if (k == "long_subject") return ReadField(m, "alert_formats.long_subject", f.LongSubject);
        if (k == "long_summary") return ReadField(m, "alert_formats.long_summary", f.LongSummary);
        if (k == "short_message") {
            return ReadField(m, "alert_formats.short_message", f.ShortMessage);
        }
        if (k == "short_summary") {
            return ReadField(m, "alert_formats.short_summary", f.ShortSummary);
        }
        return {};
    });
}

Err readFormats(const Json& v, std::string_view what, std::optional<AlertFormats>& f) {
    if (v.is_null()) {
        f.reset();
        return {};
    }
    if (!v.is_object()) return detail::DecodeFailure(what, "alert formats are not an object");
    // The merge works on a copy, and f is assigned after the whole object has been read. An object
    // whose first member is good and whose second fails therefore leaves f exactly as it was. With
    // no templates yet, the merge starts from an empty AlertFormats, so the result is present even
    // if the object names nothing.
    AlertFormats merged = f.value_or(AlertFormats{});
    if (Err e = read(v, what, merged)) return e;
    f = std::move(merged);
    return {};
}

Err read(const Json& v, std::string_view what, Contact& c) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "contact_id") return ReadField(m, "contact.contact_id", c.ID);
        if (k == "contact_type") return ReadField(m, "contact.contact_type", c.Type);
        if (k == "contact_method") return ReadField(m, "contact.contact_method", c.Method);
        if (k == "contact_info") return ReadField(m, "contact.contact_info", c.Info);
        return {};
    });
}

Err read(const Json& v, std::string_view what, Escalation& e) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "escalation_contact_group_id") {
            return ReadField(m, "escalation.escalation_contact_group_id", e.ContactGroupID);
        }
        if (k == "escalation_seconds")
            return ReadField(m, "escalation.escalation_seconds", e.Seconds);
        if (k == "priority") return ReadField(m, "escalation.priority", e.Priority);
        return {};
    });
}

Err read(const Json& v, std::string_view what, ContactGroup& g) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "contact_group_id") {
            return ReadField(m, "contact_group.contact_group_id", g.ContactGroupID);
        }
        if (k == "account_id") return ReadField(m, "contact_group.account_id", g.AccountID);
        if (k == "aggregation_window") {
            return ReadField(m, "contact_group.aggregation_window", g.AggregationWindow);
        }
        if (k == "silence_until")
            return ReadField(m, "contact_group.silence_until", g.SilenceUntil);
        if (k == "alert_formats") return readFormats(m, "contact_group.alert_formats", g.Formats);
        if (k == "reminders") return ReadField(m, "contact_group.reminders", g.Reminders);
        if (k == "contacts") {
            // The list in the JSON replaces the one in g rather than adding to it. Null is
            // accepted as the empty list because that is how write stores a group without
            // contacts; any other value that is not an array is a decode failure.
            g.Contacts.clear();
            if (m.is_null()) return {};
            if (!m.is_array()) {
                return detail::DecodeFailure("contact_group.contacts", "is not a list");
            }
            for (const Json& item : m) {
                Contact c;
                if (Err e = read(item, "contact_group.contacts", c)) return e;
                g.Contacts.push_back(std::move(c));
            }
            return {};
        }
        if (k == "escalations") {
            g.Escalations.clear();
            // The map key comes from the member name and the Priority field from the object
            // itself, so code that fills Escalations has to keep the two equal, as
            // loadContactGroups does.
            return detail::ReadIDMap(
                m, "contact_group.escalations", g.Escalations,
                [](const Json& j, std::string_view w, Escalation& e) { return read(j, w, e); });
        }
        return {};
    });
}

// Walks the nesting that EncodeContacts writes. A contact user/7/sms sits under "user", then "7",
// then "sms", and its object repeats type, identifier and method: the outer names become the map
// keys, while the Contact's fields come from the inner object.
Err readParked(const Json& v, std::string_view what, Contacts& out) {
    return detail::ReadObject(v, what, [&](const std::string& type, const Json& byID) -> Err {
        auto& ids = out[type];
        return detail::ReadIDMap(
            byID, what, ids,
            [](const Json& byMethod, std::string_view w, std::map<std::string, Contact>& methods) {
                return detail::ReadObject(byMethod, w,
                                          [&](const std::string& method, const Json& c) -> Err {
                                              return read(c, w, methods[method]);
                                          });
            });
    });
}

}  // namespace

std::string ContactGroupKey(int32_t id) {
    return "contact_group/" + std::to_string(id);
}

std::string EncodeAlertFormats(const AlertFormats& f) {
    std::string out;
    Writer w(out, false);
    write(w, f);
    return out;
}

std::string EncodeContact(const Contact& c) {
    std::string out;
    Writer w(out, false);
    write(w, c);
    return out;
}

std::string EncodeContactGroup(const ContactGroup& g) {
    std::string out;
    Writer w(out, false);
    write(w, g);
    return out;
}

std::string EncodeContacts(const Contacts& parked) {
    std::string out;
    Writer w(out, false);
    w.BeginObject();
    for (const auto& [type, ids] : parked) {
        w.Key(type).BeginObject();
        for (const auto& [id, methods] : detail::ByKeyText(ids)) {
            w.Key(id).BeginObject();
            for (const auto& [method, c] : *methods) {
                w.Key(method);
                write(w, c);
            }
            w.EndObject();
        }
        w.EndObject();
    }
    w.EndObject();
    return out;
}

platform::Result<ContactGroup> DecodeContactGroup(std::string_view json) {
    return detail::DecodeText<ContactGroup>(
        json, "contact_group",
        [](const Json& v, std::string_view w, ContactGroup& g) { return read(v, w, g); });
}

platform::Result<Contacts> DecodeContacts(std::string_view json) {
    return detail::DecodeText<Contacts>(json, "contacts", readParked);
}

platform::Err MergeAlertFormats(std::string_view json, std::optional<AlertFormats>& formats) {
    auto v = detail::ParseValue(json);
    if (!v) return v.error();
    return readFormats(*v, "alert_formats", formats);
}

// Looks up level by level with find, since operator[] would add empty levels and cannot be used on
// a const map. The pointer refers to an element inside parked, so copy what is needed before an
// Unpark of the same contact.
const Contact* FindParked(const Contacts& parked, const Contact& c) {
    auto t = parked.find(c.Type);
    if (t == parked.end()) return nullptr;
    auto i = t->second.find(c.ID);
    if (i == t->second.end()) return nullptr;
    auto m = i->second.find(c.Method);
    return m == i->second.end() ? nullptr : &m->second;
}

void Park(Contacts& parked, const Contact& c) {
    // operator[] creates the levels that are missing on the way down. The keys come from c's own
    // fields, so key and stored contact agree.
    parked[c.Type][c.ID][c.Method] = c;
}

bool Unpark(Contacts& parked, const Contact& c) {
    auto t = parked.find(c.Type);
    if (t == parked.end()) return false;
    auto i = t->second.find(c.ID);
    if (i == t->second.end()) return false;
    if (i->second.erase(c.Method) == 0) return false;
    // Empty levels go from the inside out, because an identifier must be erased before its type
    // can become empty. If parked holds just user/7/sms, erasing sms empties 7, erasing 7 empties
    // user, and parked ends up empty; with user/7/email also there, both outer levels stay.
    // Erasing i leaves t valid, as t belongs to the outer map.
    if (i->second.empty()) t->second.erase(i);
    if (t->second.empty()) parked.erase(t);
    return true;
}

// ---- State data ----

Result<ContactGroups> StateData::GetContactGroups() const {
    return detail::GetKey<ContactGroups>(
        *this, kKeyContactGroups, "contact groups shared state data not found",
        "unable to decode contact groups shared state", DecodeIDSet);
}

Result<ContactGroup> StateData::GetContactGroup(int32_t id) const {
    return detail::GetKey<ContactGroup>(
        *this, ContactGroupKey(id), "contact group shared state data not found",
        "unable to decode contact group shared state", DecodeContactGroup);
}

Result<Contacts> StateData::GetContacts() const {
    return detail::GetKey<Contacts>(*this, kKeyContacts, "contacts shared state data not found",
                                    "unable to decode contacts shared state", DecodeContacts);
}

Err StateData::SetContactGroups(const ContactGroups& index) {
    return detail::SetKey(*this, std::string(kKeyContactGroups), EncodeIDSet(index));
}

Err StateData::SetContactGroup(const ContactGroup& g) {
    // The group's own ContactGroupID picks the key, so identifier 12 goes to "contact_group/12".
    // The index is a separate key and has to be set as well for the control handlers to come
    // across a new group.
    return detail::SetKey(*this, ContactGroupKey(g.ContactGroupID), EncodeContactGroup(g));
}

Err StateData::DeleteContactGroup(int32_t id) {
    return Delete(ContactGroupKey(id));
}

Err StateData::SetContacts(const Contacts& parked) {
    return detail::SetKey(*this, std::string(kKeyContacts), EncodeContacts(parked));
}

// ---- Load and initialisation ----

namespace {

// One row per contact and active escalation of each group: user contacts,
// then custom contacts, duplicates removed. A user's address is the e-mail
// address for "email" and otherwise the information for the method, "none"
// when the user has none.
constexpr std::string_view kContactGroupsQuery = R"(
SELECT cg.contact_group_id,
       floor(extract(epoch FROM cg.silence_until))::bigint AS silence_until,
       cg.agg_window, cg.alert_formats, cg.reminders,
       'user' AS contact_type, cgu.contact_method,
       CASE WHEN cgu.contact_method = 'email' THEN u.email
            ELSE COALESCE(uci.contact_info, 'none') END AS contact_info,
       u.user_id AS contact_id, a.account_id,
       cge.escalation_contact_group_id, cge.escalation_seconds,
       cge.priority AS escalation_priority
  FROM contact_groups cg
  JOIN contact_group_users cgu ON cgu.contact_group_id = cg.contact_group_id
  LEFT JOIN user_contact_info uci
         ON uci.user_id = cgu.user_id AND uci.contact_method = cgu.contact_method
  JOIN users u ON u.user_id = cgu.user_id
  JOIN accounts a ON a.account_id = cg.account_id
  LEFT JOIN contact_group_escalations cge
         ON cge.contact_group_id = cg.contact_group_id AND cge.active
 WHERE cg.active AND cgu.active AND u.active AND a.status = $1
UNION
SELECT cg.contact_group_id,
       floor(extract(epoch FROM cg.silence_until))::bigint AS silence_until,
       cg.agg_window, cg.alert_formats, cg.reminders,
       'custom' AS contact_type, ccc.contact_method, ccc.contact_info,
       ccc.custom_contact_id AS contact_id, a.account_id,
       cge.escalation_contact_group_id, cge.escalation_seconds,
       cge.priority AS escalation_priority
  FROM contact_groups cg
  JOIN contact_group_custom_contacts ccc ON ccc.contact_group_id = cg.contact_group_id
  JOIN accounts a ON a.account_id = cg.account_id
  LEFT JOIN contact_group_escalations cge
         ON cge.contact_group_id = cg.contact_group_id AND cge.active
 WHERE cg.active AND ccc.active AND a.status = $1)";

}  // namespace

Result<LoadedContactGroups> loadContactGroups(State& s, const Context& ctx) {
    LoadedContactGroups out;
    std::map<int32_t, size_t> where;  // group -> its place in out.Groups
    Err e = detail::LoadRows(
        s, ctx, kContactGroupsQuery, {"active"},
        {"unable to query contact groups information", "unable to scan contact groups row",
         "unable to retrieve contact groups information", "unable to close contact group rows"},
        [&](sqldb::SQLRows& rows) -> Err {
            int32_t id = 0, window = 0, accountID = 0;
            std::optional<int64_t> silence;
            std::optional<std::string> formats;
            std::vector<int32_t> reminders;
            Contact c;
            // These columns are NULL when the LEFT JOIN finds no active escalation for the group,
            // hence the optionals.
            std::optional<int32_t> escGroup, escSeconds, escPriority;
            if (Err e =
                    rows.Scan({&id, &silence, &window, &formats, &reminders, &c.Type, &c.Method,
                               &c.Info, &c.ID, &accountID, &escGroup, &escSeconds, &escPriority})) {
                return e;
            }
            out.Index.insert(id);
            // The size before the append is the place the new group will get. Rows for groups 5, 9
            // and 5 record 5 at 0 and 9 at 1; the third row finds 5 known, so first is false and
            // it points at 0 again. Columns that belong to the group are taken from its first row.
            auto [it, first] = where.try_emplace(id, out.Groups.size());
            if (first) {
                ContactGroup g;
                g.ContactGroupID = id;
                g.AccountID = accountID;
                g.AggregationWindow = window;
                g.SilenceUntil = silence;
                g.Reminders = std::move(reminders);
                if (Err fe = MergeAlertFormats(formats.value_or(""), g.Formats)) {
                    return errors::Wrap(fe, errors::ErrDatabase,
                                        "unable to decode contact group alert formats");
                }
                out.Groups.push_back(std::move(g));
            }
            // Taken after the append above, which may reallocate out.Groups and would leave an
            // earlier reference dangling.
            ContactGroup& g = out.Groups[it->second];
            // The joins pair each contact with each escalation, so a group with two contacts and
            // three escalations arrives as six rows. Keying by priority lets the repeats overwrite
            // themselves and leaves one escalation per priority.
            if (escGroup && escSeconds && escPriority) {
                g.Escalations[*escPriority] = Escalation{*escGroup, *escSeconds, *escPriority};
            }
            bool known = false;
            // The same contact comes back once per escalation, so it is compared by type,
            // identifier and method before it is added. In the six-row case each contact is added
            // once and skipped twice.
            for (const Contact& have : g.Contacts) known = known || have.Same(c);
            if (!known) g.Contacts.push_back(std::move(c));
            return {};
        });
    if (e) return platform::Fail(e);
    return out;
}

Err initContactGroups(State& s, const Context& ctx) {
    auto loaded = loadContactGroups(s, ctx);
    if (!loaded) {
        s.Log()->Write(ctx, logger::LvlError, loaded.error(), {},
                       "unable to initialize contact groups shared state");
        return loaded.error();
    }
    StateData data;
    // e is carried through the steps below: after the first failure the remaining groups are
    // skipped, the parked contacts are not read and Set is not called.
    Err e = data.SetContactGroups(loaded->Index);
    for (const ContactGroup& g : loaded->Groups) {
        if (!e) e = data.SetContactGroup(g);
    }
    // The parked contacts go with the groups, as this instance holds them:
    // an instance that never had them would otherwise build the key from
    // nothing at its next contact message and take them from every instance.
    // None held here is the empty set (the first initialisation of a cluster
    // starts the key); a copy that does not decode is left out and reported.
    Err parkedErr;
    if (!e) {
        auto parked = s.Get(ctx, std::string(kKeyContacts));
        if (!parked) {
            // parkedErr stays apart from e so that trouble with the parked contacts does not hold
            // back the groups. data then goes out without the contacts key.
            parkedErr = parked.error();
        } else if (auto got = parked->GetContacts()) {
            e = data.SetContacts(*got);
        } else if (errors::Has(got.error(), errors::ErrNotFound)) {
            e = data.SetContacts({});
        } else {
            parkedErr = got.error();
        }
        if (parkedErr) {
            s.Log()->Write(ctx, logger::LvlError, parkedErr, {},
                           "unable to get contacts shared state for initialization");
        }
    }
    if (!e) e = s.Set(ctx, data);
    if (e) {
        // Groups and parked contacts carry contact_info, such as addresses and numbers, so the log
        // gets the form that RedactedData returns.
        s.Log()->Write(ctx, logger::LvlError, e, {{"state", RedactedData(data)}},
                       "unable to initialize contact groups shared state queue");
        return e;
    }
    // The groups are already published at this point; the caller still gets an error when the
    // parked contacts had to be left out.
    return parkedErr;
}

}  // namespace tarnvale::state
