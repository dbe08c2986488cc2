#include "internal/state/contact_group.h"

#include "internal/state/entity_json.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;
using platform::json::Writer;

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
        if (k == "escalation_seconds") return ReadField(m, "escalation.escalation_seconds", e.Seconds);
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
        if (k == "silence_until") return ReadField(m, "contact_group.silence_until", g.SilenceUntil);
        if (k == "alert_formats") return readFormats(m, "contact_group.alert_formats", g.Formats);
        if (k == "reminders") return ReadField(m, "contact_group.reminders", g.Reminders);
        if (k == "contacts") {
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
            return detail::ReadIDMap(m, "contact_group.escalations", g.Escalations,
                                     [](const Json& j, std::string_view w, Escalation& e) {
                                         return read(j, w, e);
                                     });
        }
        return {};
    });
}

Err readParked(const Json& v, std::string_view what, Contacts& out) {
    return detail::ReadObject(v, what, [&](const std::string& type, const Json& byID) -> Err {
        auto& ids = out[type];
        return detail::ReadIDMap(
            byID, what, ids,
            [](const Json& byMethod, std::string_view w, std::map<std::string, Contact>& methods) {
                return detail::ReadObject(byMethod, w, [&](const std::string& method,
                                                           const Json& c) -> Err {
                    return read(c, w, methods[method]);
                });
            });
    });
}

}  // namespace

std::string ContactGroupKey(int32_t id) { return "contact_group/" + std::to_string(id); }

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
    return detail::DecodeText<ContactGroup>(json, "contact_group",
                                            [](const Json& v, std::string_view w, ContactGroup& g) {
                                                return read(v, w, g);
                                            });
}

platform::Result<Contacts> DecodeContacts(std::string_view json) {
    return detail::DecodeText<Contacts>(json, "contacts", readParked);
}

platform::Err MergeAlertFormats(std::string_view json, std::optional<AlertFormats>& formats) {
    auto v = detail::ParseValue(json);
    if (!v) return v.error();
    return readFormats(*v, "alert_formats", formats);
}

const Contact* FindParked(const Contacts& parked, const Contact& c) {
    auto t = parked.find(c.Type);
    if (t == parked.end()) return nullptr;
    auto i = t->second.find(c.ID);
    if (i == t->second.end()) return nullptr;
    auto m = i->second.find(c.Method);
    return m == i->second.end() ? nullptr : &m->second;
}

void Park(Contacts& parked, const Contact& c) { parked[c.Type][c.ID][c.Method] = c; }

bool Unpark(Contacts& parked, const Contact& c) {
    auto t = parked.find(c.Type);
    if (t == parked.end()) return false;
    auto i = t->second.find(c.ID);
    if (i == t->second.end()) return false;
    if (i->second.erase(c.Method) == 0) return false;
    if (i->second.empty()) t->second.erase(i);
    if (t->second.empty()) parked.erase(t);
    return true;
}

}  // namespace tarnvale::state
