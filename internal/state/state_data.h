// StateData: one state message, or the part of one that an operation reads
// or builds: state key -> the key's value as raw JSON text.
//
// The map is ordered by key, which is also the order in which a state
// message writes its members. Values stored by Set end with a newline;
// values read from the directory or taken from a received message keep
// their bytes (white space outside strings removed) and no newline.
//
// Typed getters and setters of single keys are added below, each in the
// section of the file that defines it. A getter fails with code NotFound and
// a message ending "shared state data not found" when its key is absent, and
// with code State and a message beginning "unable to decode" when the value
// does not decode; a setter stores through Set or SetEncoded, a deleter
// through Delete.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/error.h"
#include "internal/state/account.h"
#include "internal/state/ack.h"
#include "internal/state/contact_group.h"
#include "internal/state/lock.h"
#include "internal/state/maintenance.h"
#include "internal/state/records.h"
#include "internal/state/ruleset.h"
#include "internal/state/timers.h"

namespace tarnvale::state {

using platform::Err;
using platform::Result;

// A set of state keys.
using KeySet = std::set<std::string, std::less<>>;

class StateData : public std::map<std::string, std::string, std::less<>> {
public:
    using map::map;

    // Stores value encoded as JSON without HTML escaping, followed by a
    // newline, replacing an earlier value; an encoder failure is State
    // "unable to encode shared state data" and leaves the map unchanged.
    Err Set(const std::string& key, const nlohmann::json& value);
    Err Set(const std::string& key, const nlohmann::ordered_json& value);
    // As Set, for a value that the caller has encoded already (with the
    // platform JSON writer, HTML escaping off): the text gets the newline;
    // a failed encoding is reported as Set reports it.
    Err SetEncoded(const std::string& key, Result<std::string> encoded);

    // Lists key under "delete" (appended to a list there already) and
    // removes key itself from the map. Failures: State "unable to decode
    // shared state delete data" when "delete" holds no list of texts,
    // "unable to encode shared state delete data"; the map is then unchanged.
    Err Delete(const std::string& key);

    // The raw value of key, or nullptr.
    const std::string* Raw(std::string_view key) const;

    // ---- Cluster lock (lock.cpp) ----
    // Decodes "lock": NotFound "shared state lock data not found" when
    // absent, State "unable to decode shared state lock" when it does not
    // decode.
    Result<Locks> GetLock() const;

    // ---- Entities: accounts, contact groups, rulesets, acks, maintenance ----
    // (account.cpp, contact_group.cpp, ruleset.cpp, ack.cpp, maintenance.cpp)

    Result<Accounts> GetAccounts() const;

    Result<ContactGroups> GetContactGroups() const;
    Result<ContactGroup> GetContactGroup(int32_t id) const;
    Result<Contacts> GetContacts() const;
    Err SetContactGroups(const ContactGroups& index);
    // Under "contact_group/%d" with the group's own identifier.
    Err SetContactGroup(const ContactGroup& g);
    Err DeleteContactGroup(int32_t id);
    Err SetContacts(const Contacts& parked);

    Result<Rulesets> GetRulesets() const;
    Result<Ruleset> GetRuleset(int32_t id) const;
    Err SetRulesets(const Rulesets& index);
    Err SetRuleset(const Ruleset& r);
    Err DeleteRuleset(int32_t id);

    Result<Acks> GetAcks() const;
    Result<CaseAcks> GetCaseAcks() const;
    Err SetAck(const Ack& a);
    Err DeleteAck(int32_t id);

    Result<Maintenance> GetMaintenance() const;
    Result<AccountMaintenance> GetAccountMaintenance() const;
    Err SetMaintenanceWindow(const MaintenanceWindow& m);
    Err DeleteMaintenanceWindow(int32_t id);

    // ---- Timer records: timers, clears, events, aggregator ----
    // Decoders of "timers", "clears" and a due time's events and aggregator.
    Result<Timers> GetTimers() const;
    Result<Clears> GetClears() const;
    Result<Events> GetEvents(int64_t ts) const;
    Result<Aggregator> GetAggregator(int64_t ts) const;
    // Store the list (the map) under the events (aggregator) key of the due
    // time of its first member (entry) that is not null; none, or a due time
    // of 0, fails with State "unable to set empty events state data"
    // ("... aggregator ...") and stores nothing.
    Err SetEvents(const Events& events);
    Err SetAggregator(const Aggregator& aggregator);
    // Store "[]" ("{}") under the events (aggregator) key of the due time.
    Err DeleteEvents(int64_t ts);
    Err DeleteAggregator(int64_t ts);
    // Lists the due time's "timer/<ts>" directory under "delete".
    Err DeleteTimer(int64_t ts);

    // ---- Records: notification attempts, alerts, errors, service errors, SMS log ----
    // Decoders of "notification_attempts", "notification_alerts",
    // "notification_errors", "errors" and "sms_log".
    Result<NotificationAttempts> GetNotificationAttempts() const;
    Result<NotificationAlerts> GetNotificationAlerts() const;
    Result<NotificationErrors> GetNotificationErrors() const;
    Result<Errors> GetErrors() const;
    Result<SMSLogs> GetSMSLogs() const;

    // ---- SMS providers ----
    // Decodes "sms_providers".
    Result<SMSProviders> GetSMSProviders() const;
};

}  // namespace tarnvale::state
