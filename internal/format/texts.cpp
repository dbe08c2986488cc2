/*
 * Builds the texts of one notification from a list of alerts. getFormattedMessage first lets
 * enrich add ruleset links and notes to the alerts, then has the long and short texts written, and
 * finally hands the result to the templates if there are any. That order matters, since the long
 * text prints the members that enrich adds. Both layouts walk the cases in the order given by
 * orderedCases and use Lead to choose the case that names the message.
 */
#include "internal/format/texts.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <source_location>
#include <utility>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/format/template.h"

namespace tarnvale::format {

namespace {

using platform::Err;
using platform::Fail;
using platform::Result;

// The procedure named in the record is the caller's.
Err nullMessage(std::source_location loc = std::source_location::current()) {
    // The default argument is evaluated where nullMessage is called, so loc names for example
    // getShortMessage; asking for the location in this body would name this helper instead.
    return errors::New(errors::ErrInvalidValue, "invalid message: null", loc);
}

// The fields of the first written case with a check name; while none has
// one, of the last written case.
struct Lead {
    std::string caseID, severity, checkName, type;

    void take(const state::Alert& c) {
        // A stored check name freezes the lead. Given X without a name, then Y, then Z, both
        // named, X is taken, Y replaces it and Z is ignored.
        if (!checkName.empty()) return;
        caseID = alertText(c, "case_id");
        severity = alertText(c, "priority");
        // The qualifier is needed because the member checkName hides the function of the same
        // name.
        checkName = format::checkName(c);
        type = alertType(c);
    }
};

// Chooses the address by what is known: a Q8ID wins over an alert identifier. With neither, the
// result is just the protocol and a colon, such as "https:". That is not empty, so enrich takes
// the alert's URL as present from then on.
std::string alertURL(const TextSettings& s, const state::Account& account,
                     const state::Ruleset& ruleset, const std::string& alertID) {
    const std::string& u = account.AccountURL;
    if (ruleset.Q8ID) {
        return s.WebProtocol + "://" + u + "." + s.WebQ8Domain + "/app/alerting#/rulesets/" +
               *ruleset.Q8ID;
    }
    if (!alertID.empty()) {
        return s.WebProtocol + "://" + u + "." + s.WebDomain + "/account/" + u +
               "/fault-detection?alert_id=" + alertID;
    }
    return s.WebProtocol + ":";
}

// Rulesets keep "{}" where the database has no notes: that is no notes.
bool hasNotes(const state::Ruleset& r) {
    return r.Notes && !r.Notes->empty() && *r.Notes != "{}";
}

// Fills in what an alert lacks and keeps what it already has. The alerts are changed in place, so
// when a lookup fails those handled earlier keep their new members.
Err enrich(const Context& ctx, const TextSettings& settings, const RulesetLookup& rulesets,
           state::Alerts& alerts, const state::Account& account) {
    for (state::Alert& a : alerts) {
        if (a.IsNull()) continue;
        // A missing or non-numeric identifier is treated like 0: there is no ruleset to look up.
        int32_t id = a.GetInt32("event_criteria_id").value_or(0);
        if (id == 0) continue;
        const bool needURL = alertText(a, "alert_url").empty();
        // The alert's own metric_link or metric_notes is enough; the ruleset's is fetched only if
        // both members are empty.
        const bool needLink =
            alertText(a, "ruleset_link").empty() && alertText(a, "metric_link").empty();
        const bool needNotes =
            alertText(a, "ruleset_notes").empty() && alertText(a, "metric_notes").empty();
        // Leaving here spares a read of the shared state, so an alert completed by an earlier
        // message costs nothing more.
        if (!needURL && !needLink && !needNotes) continue;

        auto ruleset = rulesets(ctx, id);
        if (!ruleset) {
            // An unknown ruleset is no failure: the alert goes out without additions, not even a
            // URL. Any other error ends the whole message.
            if (errors::Has(ruleset.error(), errors::ErrNotFound)) continue;
            return ruleset.error();
        }
        if (needURL) {
            a.Set("alert_url",
                  alertURL(settings, account, *ruleset, alertEither(a, "alert_id", "case_id")));
        }
        // A present but empty link is stored as it is, whereas hasNotes also turns away empty
        // notes.
        if (needLink && ruleset->Link) a.Set("ruleset_link", *ruleset->Link);
        if (needNotes && hasNotes(*ruleset)) a.Set("ruleset_notes", *ruleset->Notes);
    }
    return {};
}

}  // namespace

TextSettings TextSettings::FromConfig() {
    TextSettings s;
    s.WebProtocol = config::FormatWebProtocol();
    s.WebDomain = config::FormatWebDomain();
    s.WebQ8Domain = config::FormatWebQ8Domain();
    s.MaxCaseDetails = config::FormatMaxCaseDetails();
    return s;
}

// The result points into alerts, so the list must outlive it and must not be resized meanwhile.
std::vector<const state::Alert*> orderedCases(const state::Alerts& alerts) {
    std::vector<std::pair<int64_t, const state::Alert*>> keyed;
    keyed.reserve(alerts.size());
    for (const state::Alert& a : alerts) {
        if (!a.IsNull()) keyed.emplace_back(alertInt(a, "priority"), &a);
    }
    // Stability keeps list order among equals: priorities 3, 1, 3 and "x" come out as "x" (counted
    // as 0), 1, then the two 3s as listed.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<const state::Alert*> cases;
    cases.reserve(keyed.size());
    for (const auto& k : keyed) cases.push_back(k.second);
    return cases;
}

std::string alertText(const state::Alert& a, std::string_view key) {
    return a.GetString(key).value_or(std::string());
}

int64_t alertInt(const state::Alert& a, std::string_view key) {
    return a.GetInt64(key).value_or(0);
}

std::string alertEither(const state::Alert& a, std::string_view first, std::string_view second) {
    std::string v = alertText(a, first);
    return v.empty() ? alertText(a, second) : v;
}

// A new priority is tested first, so an alert that is also cleared counts as a transition,
// although the long text heads it with RECOVERY.
std::string alertType(const state::Alert& a) {
    if (alertInt(a, "new_priority") != 0) return "TRANSITION";
    if (alertInt(a, "cleared_on") != 0) return "RECOVERY";
    return "ALERT";
}

std::string checkName(const state::Alert& a) {
    return alertEither(a, "display_name", "metric_name");
}

Result<LongMessage> getLongMessage(const TextSettings& settings, const state::Alerts* alerts,
                                   const state::Account& account, uint64_t limit) {
    if (!alerts) return Fail(nullMessage());
    const std::vector<const state::Alert*> cases = orderedCases(*alerts);
    const std::string& n = account.AccountName;
    const std::string tz = account.AccountTimezone;

    LongMessage lm;
    lm.AccountID = std::to_string(account.AccountID);
    lm.AccountName = n;
    lm.AlertCount = std::to_string(cases.size());

    std::string& t = lm.Message;
    t = "Account: " + n + "\n\n";
    Lead lead;
    size_t written = 0;
    for (const state::Alert* c : cases) {
        lead.take(*c);
        const bool cleared = alertInt(*c, "cleared_on") != 0;
        if (cleared) {
            t += "RECOVERY Severity " + alertText(*c, "priority");
            if (alertInt(*c, "new_priority") != 0) {
                t += " [new Severity " + alertText(*c, "new_priority") + "]";
            }
        } else {
            t += "ALERT Severity " + alertText(*c, "priority");
        }
        t += '\n';
        const std::string v = alertText(*c, cleared ? "cleared_value" : "value");
        const std::string d = alertText(*c, "display_name");
        // A display name selects the detailed layout, whose parentheses are written even around an
        // empty value; the short layout drops them.
        if (!d.empty()) {
            t += "Check: " + d + "\n";
            t += "Host: " + alertText(*c, "target") + "\n";
            t += "Metric: " + alertText(*c, "metric_name") + " (" + v + ")\n";
            t += "Agent: " + alertText(*c, "tovek_name") + "\n";
        } else {
            t += "Rule: " + alertText(*c, "metric_name");
            if (!v.empty()) t += " (" + v + ")";
            t += '\n';
        }
        // A missing occurrence time leaves the label with nothing behind it, while a missing clear
        // time drops its line.
        t += "Occurred: " + c->GetTimeString("occurred_on", tz).value_or(std::string());
        if (std::string ct = c->GetTimeString("cleared_on", tz).value_or(std::string());
            !ct.empty()) {
            t += "\nCleared: " + ct;
        }
        for (const std::string& line :
             {alertText(*c, "alert_url"), alertEither(*c, "ruleset_link", "metric_link"),
              alertEither(*c, "ruleset_notes", "metric_notes")}) {
            if (!line.empty()) t += "\n" + line;
        }
        t += "\n\n";
        ++written;
        // Tested after writing, so the first case appears even for a maximum of 0 or less. The
        // cast keeps the comparison signed; otherwise -5 would become a huge maximum.
        if (static_cast<int64_t>(written) >= settings.MaxCaseDetails ||
            (limit != 0 && t.size() >= limit)) {
            break;
        }
    }
    if (written < cases.size()) t += std::to_string(cases.size() - written) + " more not shown\n";
    if (limit != 0 && t.size() > limit) t.resize(limit);

    lm.CaseID = lead.caseID;
    lm.Severity = lead.severity;
    lm.CheckName = lead.checkName;
    lm.AlertType = lead.type;
    lm.Subject = "[" + n + "] Severity " + lead.severity + " " + lead.type + " " + lead.checkName;
    // Counts all cases, not just the written ones: two give "1 more item", three give "2 more
    // items".
    if (cases.size() >= 2) {
        lm.Subject += " and " + std::to_string(cases.size() - 1) + " more item";
        if (cases.size() >= 3) lm.Subject += 's';
    }
    return lm;
}

Result<ShortMessage> getShortMessage(const TextSettings& settings, const state::Alerts* alerts,
                                     const state::Account& account, uint64_t limit) {
    if (!alerts) return Fail(nullMessage());
    const std::vector<const state::Alert*> cases = orderedCases(*alerts);
    const std::string head = "[" + account.AccountName + "]";

    // Indexed by severity 1 to 5, with slot 0 unused. The clamp keeps the index in range: -4 and 0
    // count as 1, and 9 counts as 5.
    std::array<int64_t, 6> alertsBySev{}, recoveriesBySev{};
    for (const state::Alert* c : cases) {
        int64_t s = std::clamp<int64_t>(alertInt(*c, "priority"), 1, 5);
        ++(alertInt(*c, "cleared_on") != 0 ? recoveriesBySev : alertsBySev)[s];
    }

    std::string details;
    Lead lead;
    size_t written = 0;
    for (const state::Alert* c : cases) {
        // Tested before writing, unlike in the long text: a maximum of 0 gives no details and
        // leaves the lead empty.
        if (static_cast<int64_t>(written) >= settings.MaxCaseDetails) break;
        // The counters are not part of this sum and the last detail may overshoot, hence the cut
        // once the text is complete.
        if (limit != 0 && head.size() + details.size() >= limit) break;
        lead.take(*c);
        const std::string d = alertText(*c, "display_name");
        if (!d.empty()) {
            details +=
                " " + alertText(*c, "target") + " \"" + d + "\" " + alertText(*c, "metric_name");
        } else {
            details += " \"" + alertText(*c, "metric_name") + "\"";
        }
        const bool cleared = alertInt(*c, "cleared_on") != 0;
        if (std::string v = alertText(*c, cleared ? "cleared_value" : "value"); !v.empty()) {
            details += " (" + v + ")";
        }
        ++written;
    }
    if (written < cases.size()) {
        details += " + " + std::to_string(cases.size() - written) + " more not shown";
    }

    ShortMessage sm;
    std::string& t = sm.Message;
    t = head;
    for (int s = 1; s <= 5; ++s) {
        if (alertsBySev[s]) t += " A" + std::to_string(s) + ":" + std::to_string(alertsBySev[s]);
    }
    for (int s = 1; s <= 5; ++s) {
        if (recoveriesBySev[s]) {
            t += " R" + std::to_string(s) + ":" + std::to_string(recoveriesBySev[s]);
        }
    }
    t += details;
    // Cuts by bytes, so a multi-byte character at the end can be split.
    if (limit != 0 && t.size() > limit) t.resize(limit);

    sm.AccountID = std::to_string(account.AccountID);
    sm.AccountName = account.AccountName;
    sm.CheckName = lead.checkName;
    sm.CaseID = lead.caseID;
    sm.Severity = lead.severity;
    return sm;
}

Result<FormattedMessage> getFormattedMessage(const Context& ctx, const TextSettings& settings,
                                             const RulesetLookup& rulesets, state::Alerts* alerts,
                                             const state::Account& account,
                                             const state::AlertFormats* formats, uint64_t limit) {
    if (!alerts) return Fail(nullMessage());
    // Must run before the texts are built. On failure no message is returned.
    if (Err err = enrich(ctx, settings, rulesets, *alerts, account)) return Fail(err);

    FormattedMessage fm;
    fm.AccountID = std::to_string(account.AccountID);
    fm.AccountName = account.AccountName;
    fm.AccountTimezone = account.AccountTimezone;
    fm.TotalCount = std::to_string(alerts->size());

    // The 0 keeps the long text whole; limit applies to the short one. The lead fields and the
    // subject come from here, but the alert type is not copied.
    auto lm = getLongMessage(settings, alerts, account, 0);
    if (!lm) return Fail(lm.error());
    fm.LongMessage = std::move(lm->Message);
    fm.CaseID = std::move(lm->CaseID);
    fm.CheckName = std::move(lm->CheckName);
    fm.Severity = std::move(lm->Severity);
    fm.Subject = std::move(lm->Subject);

    auto sm = getShortMessage(settings, alerts, account, limit);
    if (!sm) return Fail(sm.error());
    fm.ShortMessage = std::move(sm->Message);

    // Comes last because the templates overwrite the built-in texts already held in fm.
    if (hasTemplates(formats)) {
        applyTemplates(fm, *alerts, *formats, settings.MaxCaseDetails, limit);
    }
    return fm;
}

}  // namespace tarnvale::format
