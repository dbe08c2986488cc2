// The built-in long and short texts of an alert notification, the ruleset
// links and notes added to its alerts, and the hand-over to the contact
// group's templates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/account.h"
#include "internal/state/alert.h"
#include "internal/state/contact_group.h"
#include "internal/state/ruleset.h"
#include "internal/state/state_data.h"

namespace tarnvale::format {

using platform::Context;

// The settings the texts read, taken once per message (FromConfig reads the
// configuration getters).
struct TextSettings {
    std::string WebProtocol = "https";  // format/web/protocol
    std::string WebDomain;              // format/web/domain
    std::string WebQ8Domain;            // format/web/q8_domain
    int64_t MaxCaseDetails = 30;        // format/max_case_details

    static TextSettings FromConfig();
};

// Reads the ruleset of an event-criteria identifier from the shared state
// ("rule_set/<id>" through the state accessor, then decoded). An error
// record of code NotFound means there is none; any other failure is handed
// back to the caller unchanged.
using RulesetLookup = std::function<platform::Result<state::Ruleset>(const Context&, int32_t)>;

// The lookup through a state accessor (anything with Get(context, key)
// giving a StateData), which must outlive it: a failing Get is handed back
// unchanged, the entry then decoded with GetRuleset.
template <class Accessor>
RulesetLookup RulesetsFrom(Accessor& acc) {
    return [&acc](const Context& ctx, int32_t id) -> platform::Result<state::Ruleset> {
        auto data = acc.Get(ctx, state::RulesetKey(id));
        if (!data) return platform::Fail(data.error());
        return data->GetRuleset(id);
    };
}

struct LongMessage {
    std::string Message;      // "message"
    std::string Subject;      // "subject"
    std::string AccountID;    // "account_id"
    std::string AccountName;  // "account_name"
    std::string AlertCount;   // "alert_count"
    std::string AlertType;    // "alert_type"
    std::string CheckName;    // "check_name"
    std::string CaseID;       // "case_id"
    std::string Severity;     // "severity"
};

struct ShortMessage {
    std::string Message;      // "message"
    std::string AccountID;    // "account_id"
    std::string AccountName;  // "account_name"
    std::string CheckName;    // "check_name"
    std::string CaseID;       // "case_id"
    std::string Severity;     // "severity"
};

struct FormattedMessage {
    std::string LongMessage;      // "long_message"
    std::string ShortMessage;     // "short_message": at most the limit in bytes
    std::string AccountID;        // "account_id"
    std::string AccountName;      // "account_name"
    std::string AccountTimezone;  // "account_timezone"
    std::string AlertType;        // "alert_type": set by the templates only
    std::string CaseID;           // "case_id"
    std::string CheckName;        // "check_name"
    std::string Severity;         // "severity"
    std::string Subject;          // "subject"
    std::string TotalCount;       // "total_count": alert entries, absent ones included
};

// The present alerts of a list, by integer "priority" (absent or not a
// number counts as 0), lowest first, equal priorities in list order.
std::vector<const state::Alert*> orderedCases(const state::Alerts& alerts);

// An alert member as text (GetString) or integer (GetInt64); empty or 0
// when it is missing or does not convert.
std::string alertText(const state::Alert& a, std::string_view key);
int64_t alertInt(const state::Alert& a, std::string_view key);
// The first member's text, or the second's when the first is empty.
std::string alertEither(const state::Alert& a, std::string_view first, std::string_view second);

// "TRANSITION", "RECOVERY" or "ALERT".
std::string alertType(const state::Alert& a);
// The "display_name" text, else the "metric_name" text.
std::string checkName(const state::Alert& a);

// The texts of one message for one contact. alerts is the message's alert
// list (nullptr for an absent message); its alerts get the links and notes
// of their rulesets in place. When formats holds at least one template the
// contact group's templates replace the built-in texts. limit bounds the
// short text in bytes (0: none); the long text is never cut.
platform::Result<FormattedMessage> getFormattedMessage(
    const Context& ctx, const TextSettings& settings, const RulesetLookup& rulesets,
    state::Alerts* alerts, const state::Account& account, const state::AlertFormats* formats,
    uint64_t limit);

// The built-in long text and its subject; limit 0 means no cut.
platform::Result<LongMessage> getLongMessage(const TextSettings& settings,
                                             const state::Alerts* alerts,
                                             const state::Account& account, uint64_t limit);

// The built-in short text, cut to limit bytes when limit is not 0.
platform::Result<ShortMessage> getShortMessage(const TextSettings& settings,
                                               const state::Alerts* alerts,
                                               const state::Account& account, uint64_t limit);

}  // namespace tarnvale::format
