// Contact groups and their contacts as the shared state keeps them: the
// index "contact_groups", one "contact_group/%d" per group, and the parked
// contacts under "contacts" (contacts that control messages named while no
// group held them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/ids.h"

namespace tarnvale::state {

class State;

inline constexpr std::string_view kKeyContactGroups = "contact_groups";
inline constexpr std::string_view kKeyContacts = "contacts";
// "contact_group/<id>".
std::string ContactGroupKey(int32_t id);

// A group's own text templates, each left out when absent.
struct AlertFormats {
    std::optional<std::string> LongMessage;   // "long_message"
    std::optional<std::string> LongSubject;   // "long_subject"
    std::optional<std::string> LongSummary;   // "long_summary"
    std::optional<std::string> ShortMessage;  // "short_message"
    std::optional<std::string> ShortSummary;  // "short_summary"

    friend bool operator==(const AlertFormats&, const AlertFormats&) = default;
};

struct Escalation {
    int32_t ContactGroupID = 0;  // "escalation_contact_group_id": the group escalated to
    int32_t Seconds = 0;         // "escalation_seconds"
    int32_t Priority = 0;        // "priority"

    friend bool operator==(const Escalation&, const Escalation&) = default;
};

// One contact of a group, identified within it by type, identifier and
// method together.
struct Contact {
    int32_t ID = 0;      // "contact_id": a user's or a custom contact's identifier
    std::string Type;    // "contact_type": "user" or "custom"
    std::string Method;  // "contact_method": "email", "sms", "http", "pagerduty" ...
    std::string Info;    // "contact_info": address, number, webhook JSON, or "none"

    bool Same(const Contact& o) const { return ID == o.ID && Type == o.Type && Method == o.Method; }
    friend bool operator==(const Contact&, const Contact&) = default;
};

struct ContactGroup {
    int32_t ContactGroupID = 0;           // "contact_group_id"
    int32_t AccountID = 0;                // "account_id"
    int32_t AggregationWindow = 0;        // "aggregation_window", seconds
    std::optional<int64_t> SilenceUntil;  // "silence_until", Unix seconds; left out when absent
    std::optional<AlertFormats> Formats;  // "alert_formats"; left out when absent
    std::vector<Contact> Contacts;        // "contacts"; null when there are none
    std::vector<int32_t> Reminders;       // "reminders"; left out when empty
    std::map<int32_t, Escalation> Escalations;  // "escalations" by priority; left out when empty

    friend bool operator==(const ContactGroup&, const ContactGroup&) = default;
};

// The index of the groups whose "contact_group/%d" keys exist.
using ContactGroups = IDSet;

// Parked contacts: type -> identifier -> method -> contact. Empty inner maps
// are never stored.
using Contacts = std::map<std::string, std::map<int32_t, std::map<std::string, Contact>>>;

std::string EncodeAlertFormats(const AlertFormats& f);
std::string EncodeContact(const Contact& c);
std::string EncodeContactGroup(const ContactGroup& g);
std::string EncodeContacts(const Contacts& c);

platform::Result<ContactGroup> DecodeContactGroup(std::string_view json);
platform::Result<Contacts> DecodeContacts(std::string_view json);

// Decodes one JSON value into a group's templates the way a change applies
// them: an object sets the templates it names (a member holding null
// removes that one) and keeps the others; null removes them all. Any other
// value, or text that is not JSON, fails and leaves formats as they were.
platform::Err MergeAlertFormats(std::string_view json, std::optional<AlertFormats>& formats);

// The parked entry for the contact's type, identifier and method, if any.
const Contact* FindParked(const Contacts& parked, const Contact& c);
// Parks c under its type, identifier and method, replacing an entry.
void Park(Contacts& parked, const Contact& c);
// Removes the entry for c's type, identifier and method and the levels it
// leaves empty; true when there was one.
bool Unpark(Contacts& parked, const Contact& c);

struct LoadedContactGroups {
    ContactGroups Index;
    std::vector<ContactGroup> Groups;  // in no particular order
};

// The active groups of active accounts with their active contacts and
// escalations. A group without active contacts is not loaded.
platform::Result<LoadedContactGroups> loadContactGroups(State& s, const platform::Context& ctx);
// Loads the groups and publishes the index with every group and this
// instance's parked contacts (the empty set when it holds none); run by
// Init under its lock.
platform::Err initContactGroups(State& s, const platform::Context& ctx);

}  // namespace tarnvale::state
