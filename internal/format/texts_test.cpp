/*
 * Pins down the built-in notification texts and the ruleset data added to the alerts. Most tests
 * decode alerts from short JSON texts, call getFormattedMessage or one of the two layouts, and
 * compare whole strings. The enrichment tests replace the ruleset lookup with a map that counts
 * its reads, and then look at the alerts themselves, because they are changed in place. The last
 * test uses a real shared state with its lock, to show that RulesetsFrom hands errors on
 * unchanged.
 */
#include "internal/format/texts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/format/texts_test_util.h"
#include "internal/state/test_support.h"

namespace tarnvale::format {
namespace {

using testutil::acme;
using testutil::alertsOf;
using testutil::settings;

// A ruleset source that counts its reads.
struct Rulesets {
    // Rulesets by event-criteria identifier; one that is not in the map is reported as not found.
    std::map<int32_t, state::Ruleset> known;
    // Raised on each call, also for an identifier that is not known, so it shows how often
    // enrichment asked at all.
    int reads = 0;

    // The returned function holds a pointer to this object, which must therefore outlive it. Later
    // changes to known are seen by functions handed out before.
    RulesetLookup lookup() {
        return [this](const Context&, int32_t id) -> platform::Result<state::Ruleset> {
            ++reads;
            auto it = known.find(id);
            if (it == known.end()) {
                return platform::Fail(testutil::rulesetNotFound());
            }
            return it->second;
        };
    }
};

// Shortcut for the plain case: no templates, no rulesets and, unless a test asks for it, no limit
// on the short text.
platform::Result<FormattedMessage> format(state::Alerts& alerts, uint64_t limit = 0,
                                          const TextSettings& s = settings()) {
    return getFormattedMessage(Context::Background(), s, testutil::noRulesets(), &alerts, acme(),
                               nullptr, limit);
}

// One row: the alerts as JSON texts in list order, and the fields expected from them. The JSON
// text null stands for an absent entry.
struct TextCase {
    const char* what;
    std::vector<const char*> alerts;
    std::string longText;
    std::string subject;
    std::string shortText;
    std::string caseID;
    std::string severity;
    std::string checkName;

    // Makes GoogleTest name a failing row by its label and not by a dump of bytes.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }
};

class BuiltInTexts : public testing::TestWithParam<TextCase> {};

// The limit of 156 cuts none of the rows' short texts, so the layout itself is compared in full;
// cuts have their own tests below.
TEST_P(BuiltInTexts, ByteForByte) {
    const TextCase& c = GetParam();
    SCOPED_TRACE(c.what);
    state::Alerts alerts;
    for (const char* j : c.alerts) {
        auto a = state::Alert::Decode(j);
        ASSERT_TRUE(a.has_value()) << j;
        alerts.push_back(*a);
    }
    auto fm = format(alerts, 156);
    ASSERT_TRUE(fm.has_value()) << fm.error().Text();
    EXPECT_EQ(fm->LongMessage, c.longText);
    EXPECT_EQ(fm->Subject, c.subject);
    EXPECT_EQ(fm->ShortMessage, c.shortText);
    EXPECT_EQ(fm->CaseID, c.caseID);
    EXPECT_EQ(fm->Severity, c.severity);
    EXPECT_EQ(fm->CheckName, c.checkName);
    EXPECT_EQ(fm->AccountID, "7");
    EXPECT_EQ(fm->AccountName, "Acme");
    EXPECT_EQ(fm->AccountTimezone, "UTC");
    EXPECT_EQ(fm->AlertType, "");
    // Counts list entries, so two absent alerts still give "2" although neither is written.
    EXPECT_EQ(fm->TotalCount, std::to_string(c.alerts.size()));
}

// Priorities given as JSON numbers read with ten decimals, so 4 shows as 4.0000000000, while the
// text "4" would stay as it is. In the row of four cases the priorities 3, 1, 3 and "x" sort as
// m0, m1, m3, m3b; "x" counts as 0 and is clamped to 1, so m0 and m1 together make A1:2. With no
// case at all, the empty severity, type and name leave three blanks at the end of the subject.
INSTANTIATE_TEST_SUITE_P(
    Table, BuiltInTexts,
    testing::Values(
        TextCase{"one case with a display name",
                 {R"({"priority": "2", "display_name": "Disk", "target": "host-1",
                      "metric_name": "disk.used", "tovek_name": "agent-1", "value": "91",
                      "occurred_on": 59, "case_id": "C-1", "alert_url": "https://u",
                      "metric_link": "https://ml", "metric_notes": "notes"})"},
                 "Account: Acme\n\nALERT Severity 2\nCheck: Disk\nHost: host-1\n"
                 "Metric: disk.used (91)\nAgent: agent-1\nOccurred: Thu, 1 Jan 1970 00:00:59\n"
                 "https://u\nhttps://ml\nnotes\n\n",
                 "[Acme] Severity 2 ALERT Disk",
                 "[Acme] A2:1 host-1 \"Disk\" disk.used (91)",
                 "C-1",
                 "2",
                 "Disk"},
        TextCase{"display name with an empty value keeps the parentheses",
                 {R"({"priority": "2", "display_name": "Disk"})"},
                 "Account: Acme\n\nALERT Severity 2\nCheck: Disk\nHost: \nMetric:  ()\nAgent: \n"
                 "Occurred: \n\n",
                 "[Acme] Severity 2 ALERT Disk",
                 "[Acme] A2:1  \"Disk\" ",
                 "",
                 "2",
                 "Disk"},
        TextCase{"cleared with a new priority",
                 {R"({"priority": "3", "new_priority": "1", "cleared_on": 120, "occurred_on": 59,
                      "metric_name": "cpu", "value": "5", "cleared_value": "1",
                      "case_id": 12})"},
                 "Account: Acme\n\nRECOVERY Severity 3 [new Severity 1]\nRule: cpu (1)\n"
                 "Occurred: Thu, 1 Jan 1970 00:00:59\nCleared: Thu, 1 Jan 1970 00:02:00\n\n",
                 "[Acme] Severity 3 TRANSITION cpu",
                 "[Acme] R3:1 \"cpu\" (1)",
                 "12.0000000000",
                 "3",
                 "cpu"},
        TextCase{"new priority without a clear still writes ALERT",
                 {R"({"priority": 4, "new_priority": 2, "metric_name": "cpu", "value": 0.5})"},
                 "Account: Acme\n\nALERT Severity 4.0000000000\nRule: cpu (0.5000000000)\n"
                 "Occurred: \n\n",
                 "[Acme] Severity 4.0000000000 TRANSITION cpu",
                 "[Acme] A4:1 \"cpu\" (0.5000000000)",
                 "",
                 "4.0000000000",
                 "cpu"},
        TextCase{"no display name and no metric name",
                 {R"({"priority": "1"})"},
                 "Account: Acme\n\nALERT Severity 1\nRule: \nOccurred: \n\n",
                 "[Acme] Severity 1 ALERT ",
                 "[Acme] A1:1 \"\"",
                 "",
                 "1",
                 ""},
        TextCase{"two cases",
                 {R"({"priority": "2", "metric_name": "m2"})",
                  R"({"priority": "1", "metric_name": "m1"})"},
                 "Account: Acme\n\nALERT Severity 1\nRule: m1\nOccurred: \n\n"
                 "ALERT Severity 2\nRule: m2\nOccurred: \n\n",
                 "[Acme] Severity 1 ALERT m1 and 1 more item",
                 "[Acme] A1:1 A2:1 \"m1\" \"m2\"",
                 "",
                 "1",
                 "m1"},
        TextCase{
            "four cases ordered by integer priority, equal ones in list order",
            {R"({"priority": "3", "metric_name": "m3"})", R"({"priority": 1, "metric_name": "m1"})",
             R"({"priority": "3", "metric_name": "m3b", "cleared_on": 60})",
             R"({"priority": "x", "metric_name": "m0"})"},
            "Account: Acme\n\nALERT Severity x\nRule: m0\nOccurred: \n\n"
            "ALERT Severity 1.0000000000\nRule: m1\nOccurred: \n\n"
            "ALERT Severity 3\nRule: m3\nOccurred: \n\n"
            "RECOVERY Severity 3\nRule: m3b\nOccurred: \nCleared: Thu, 1 Jan 1970 00:01:00\n\n",
            "[Acme] Severity x ALERT m0 and 3 more items",
            "[Acme] A1:2 A3:1 R3:1 \"m0\" \"m1\" \"m3\" \"m3b\"",
            "",
            "x",
            "m0"},
        TextCase{"severities clamped in the short counters only",
                 {R"({"priority": "-4", "metric_name": "a"})",
                  R"({"priority": "9", "metric_name": "b"})",
                  R"({"priority": "0", "metric_name": "c"})"},
                 "Account: Acme\n\nALERT Severity -4\nRule: a\nOccurred: \n\n"
                 "ALERT Severity 0\nRule: c\nOccurred: \n\n"
                 "ALERT Severity 9\nRule: b\nOccurred: \n\n",
                 "[Acme] Severity -4 ALERT a and 2 more items",
                 "[Acme] A1:2 A5:1 \"a\" \"c\" \"b\"",
                 "",
                 "-4",
                 "a"},
        TextCase{"lead case is the first written case with a check name",
                 {R"({"priority": "1", "case_id": "X"})",
                  R"({"priority": "2", "case_id": "Y", "metric_name": "my", "cleared_on": 1})",
                  R"({"priority": "3", "case_id": "Z", "metric_name": "mz"})"},
                 "Account: Acme\n\nALERT Severity 1\nRule: \nOccurred: \n\n"
                 "RECOVERY Severity 2\nRule: my\nOccurred: \nCleared: Thu, 1 Jan 1970 00:00:01\n\n"
                 "ALERT Severity 3\nRule: mz\nOccurred: \n\n",
                 "[Acme] Severity 2 RECOVERY my and 2 more items",
                 "[Acme] A1:1 A3:1 R2:1 \"\" \"my\" \"mz\"",
                 "Y",
                 "2",
                 "my"},
        TextCase{"without any check name the lead is the last written case",
                 {R"({"priority": "1", "case_id": "X"})", R"({"priority": "2", "case_id": "Z"})"},
                 "Account: Acme\n\nALERT Severity 1\nRule: \nOccurred: \n\n"
                 "ALERT Severity 2\nRule: \nOccurred: \n\n",
                 "[Acme] Severity 2 ALERT  and 1 more item",
                 "[Acme] A1:1 A2:1 \"\" \"\"",
                 "Z",
                 "2",
                 ""},
        TextCase{"all entries absent",
                 {"null", "null"},
                 "Account: Acme\n\n",
                 "[Acme] Severity   ",
                 "[Acme]",
                 "",
                 "",
                 ""}),
    [](const testing::TestParamInfo<TextCase>& i) { return std::to_string(i.index); });

// Configuration is shared by the whole process, so it is reset before the defaults are read and
// again after the changed values are taken. The second reset comes before the checks: s holds
// copies and must not follow it.
TEST(TextSettings, ReadFromTheFormatKeys) {
    config::ResetForTest();
    TextSettings defaults = TextSettings::FromConfig();
    EXPECT_EQ(defaults.WebProtocol, "https");
    EXPECT_EQ(defaults.MaxCaseDetails, 30);
    config::Set("brevanto/service/tarnvale/format/web/protocol", "http");
    config::Set("brevanto/service/tarnvale/format/web/domain", "w.example");
    config::Set("brevanto/service/tarnvale/format/web/q8_domain", "q.example");
    // Stored as text and converted to a number by the getter.
    config::Set("brevanto/service/tarnvale/format/max_case_details", "3");
    TextSettings s = TextSettings::FromConfig();
    config::ResetForTest();
    EXPECT_EQ(s.WebProtocol, "http");
    EXPECT_EQ(s.WebDomain, "w.example");
    EXPECT_EQ(s.WebQ8Domain, "q.example");
    EXPECT_EQ(s.MaxCaseDetails, 3);
}

// The two counts differ on purpose: AlertCount covers the one case that is present, TotalCount all
// three entries. The long layout also sets an alert type, which getFormattedMessage does not pass
// on.
TEST(BuiltInTexts, AlertCountOfTheLongLayout) {
    state::Alerts alerts = alertsOf({"null", R"({"priority": "1"})", "null"});
    auto lm = getLongMessage(settings(), &alerts, acme(), 0);
    ASSERT_TRUE(lm.has_value());
    EXPECT_EQ(lm->AlertCount, "1");
    EXPECT_EQ(lm->AlertType, "ALERT");
    auto fm = format(alerts);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->TotalCount, "3");
}

// 59 seconds after the epoch is 00:00:59 UTC on 1 January 1970; New York was five hours behind,
// which gives 19:00:59 on the day before. The clear time is a JSON text here and must be read like
// the number.
TEST(BuiltInTexts, TimesInTheAccountZone) {
    state::Alerts alerts =
        alertsOf({R"({"priority": "1", "occurred_on": 59, "cleared_on": "59"})"});
    state::Account account = acme();
    account.AccountTimezone = "America/New_York";
    auto lm = getLongMessage(settings(), &alerts, account, 0);
    ASSERT_TRUE(lm.has_value());
    EXPECT_EQ(lm->Message,
              "Account: Acme\n\nRECOVERY Severity 1\nRule: \n"
              "Occurred: Wed, 31 Dec 1969 19:00:59\nCleared: Wed, 31 Dec 1969 19:00:59\n\n");
}

// The two layouts treat the maximum differently. The long one tests it after writing a case and so
// shows at least one; the short one tests it first, so 0 and -5 leave just the counters and "+ 3
// more not shown".
TEST(BuiltInTexts, MaxCaseDetails) {
    state::Alerts alerts = alertsOf({R"({"priority": "1", "metric_name": "a"})",
                                     R"({"priority": "1", "metric_name": "b"})",
                                     R"({"priority": "1", "metric_name": "c"})"});
    struct Case {
        int64_t max;
        std::string longText;
        std::string shortText;
    } cases[] = {
        {0, "Account: Acme\n\nALERT Severity 1\nRule: a\nOccurred: \n\n2 more not shown\n",
         "[Acme] A1:3 + 3 more not shown"},
        {-5, "Account: Acme\n\nALERT Severity 1\nRule: a\nOccurred: \n\n2 more not shown\n",
         "[Acme] A1:3 + 3 more not shown"},
        {2,
         "Account: Acme\n\nALERT Severity 1\nRule: a\nOccurred: \n\n"
         "ALERT Severity 1\nRule: b\nOccurred: \n\n1 more not shown\n",
         "[Acme] A1:3 \"a\" \"b\" + 1 more not shown"},
    };
    // The same alerts serve all rows. They have no event-criteria identifier, so formatting adds
    // nothing to them.
    for (const Case& c : cases) {
        auto fm = format(alerts, 156, settings(c.max));
        ASSERT_TRUE(fm.has_value());
        EXPECT_EQ(fm->LongMessage, c.longText) << c.max;
        EXPECT_EQ(fm->ShortMessage, c.shortText) << c.max;
        auto lm = getLongMessage(settings(c.max), &alerts, acme(), 0);
        ASSERT_TRUE(lm.has_value());
        // The subject's lead comes from the long layout, which always writes
        // its first case.
        EXPECT_EQ(lm->Subject, "[Acme] Severity 1 ALERT a and 2 more items") << c.max;
        auto sm = getShortMessage(settings(c.max), &alerts, acme(), 156);
        ASSERT_TRUE(sm.has_value());
        // The short layout takes its lead from the cases it writes. With a maximum of 0 or less it
        // writes none, and the check name stays empty.
        EXPECT_EQ(sm->CheckName, c.max > 0 ? "a" : "") << c.max;
    }
}

// Shows that the limit counts bytes, not characters. Each é takes two bytes in UTF-8, so the name
// is 200 bytes long and must be cut.
TEST(BuiltInTexts, ShortTextCutInsideACharacter) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "é";
    state::Alerts alerts;
    state::Alert a;
    a.Set("priority", "1");
    a.Set("metric_name", name);
    alerts.push_back(a);

    auto fm = format(alerts, 156);
    ASSERT_TRUE(fm.has_value());
    std::string expect = "[Acme] A1:1 \"";
    // The text before the name takes 13 bytes, which leaves 143: 71 whole characters and one byte
    // more, the first half of the next é.
    for (int i = 0; i < 71; ++i) expect += "é";
    expect += "\xC3";
    EXPECT_EQ(fm->ShortMessage, expect);
    EXPECT_EQ(fm->ShortMessage.size(), 156u);
    // The long text is never cut.
    EXPECT_NE(fm->LongMessage.find(name), std::string::npos);

    // A limit of 0 means no limit, so the whole name and its closing quote are kept.
    auto unlimited = format(alerts, 0);
    ASSERT_TRUE(unlimited.has_value());
    EXPECT_EQ(unlimited->ShortMessage, "[Acme] A1:1 \"" + name + "\"");
}

// Each detail takes 12 bytes. After twelve of them head and details make 150, still below 156, so
// a thirteenth is added.
TEST(BuiltInTexts, ShortDetailsStopAtTheLimitAndTheTailIsCut) {
    state::Alerts alerts;
    for (int i = 10; i < 30; ++i) {
        state::Alert a;
        a.Set("priority", "1");
        a.Set("metric_name", "metric-" + std::to_string(i));
        alerts.push_back(a);
    }
    auto fm = format(alerts, 156);
    ASSERT_TRUE(fm.has_value());
    // Thirteen details bring head and details to 162 bytes; the counters
    // push the tail past the limit, where it is cut.
    std::string expect = "[Acme] A1:20";
    for (int i = 10; i < 23; ++i) expect += " \"metric-" + std::to_string(i) + "\"";
    expect += " + 7 more not shown";
    // The head and the counter " A1:20" fill 12 bytes, so the cut falls exactly behind the twelfth
    // detail. The thirteenth and the closing words are lost.
    EXPECT_EQ(fm->ShortMessage, expect.substr(0, 156));
    EXPECT_EQ(fm->ShortMessage.size(), 156u);
}

// The heading and the first case come to 68 bytes, which passes the limit of 50, so the other two
// cases are just counted. The closing line is added before the cut and lost in it; the text ends
// within the rule's name, at "Rule: first-metric".
TEST(BuiltInTexts, LongTextStopsOnceItReachesTheLimit) {
    state::Alerts alerts = alertsOf({R"({"priority": "1", "metric_name": "first-metric-name"})",
                                     R"({"priority": "1", "metric_name": "b"})",
                                     R"({"priority": "1", "metric_name": "c"})"});
    auto lm = getLongMessage(settings(), &alerts, acme(), 50);
    ASSERT_TRUE(lm.has_value());
    std::string full =
        "Account: Acme\n\nALERT Severity 1\nRule: first-metric-name\nOccurred: \n\n"
        "2 more not shown\n";
    EXPECT_EQ(lm->Message, full.substr(0, 50));
}

// A null list gives an error record from each of the three functions instead of an empty text.
TEST(BuiltInTexts, AbsentMessage) {
    for (auto r : {getLongMessage(settings(), nullptr, acme(), 0).error(),
                   getShortMessage(settings(), nullptr, acme(), 0).error()}) {
        EXPECT_TRUE(errors::Has(r, errors::ErrInvalidValue));
        EXPECT_EQ(errors::AsRecord(r)->Msg, "invalid message: null");
    }
    // The record names the layout function and not the helper that creates the error, because the
    // helper takes its caller's source location.
    EXPECT_EQ(errors::AsRecord(getShortMessage(settings(), nullptr, acme(), 0).error())->Proc,
              "format.getShortMessage");
    Rulesets none;
    // getFormattedMessage must test the pointer itself, since enrichment goes through the list
    // before either layout is reached.
    auto fm = getFormattedMessage(Context::Background(), settings(), none.lookup(), nullptr, acme(),
                                  nullptr, 156);
    ASSERT_FALSE(fm.has_value());
    EXPECT_TRUE(errors::Has(fm.error(), errors::ErrInvalidValue));
    EXPECT_EQ(errors::AsRecord(fm.error())->Msg, "invalid message: null");
}

// Keeps an absent member (nullopt) apart from a present but empty one, a difference that
// enrichment treats in its own way for links and notes.
state::Ruleset ruleset(int32_t id, std::optional<std::string> q8, std::optional<std::string> link,
                       std::optional<std::string> notes) {
    state::Ruleset r;
    r.EventCriteriaID = id;
    r.Q8ID = std::move(q8);
    r.Link = std::move(link);
    r.Notes = std::move(notes);
    return r;
}

// Each row sends one alert through enrichment and checks the three members that it may add. The
// identifiers "2" and 2.7 both reach ruleset 2. Ruleset 9 does not exist, so that alert gets no
// URL even though it has an alert_id. An identifier of 0 or "x" leads to no lookup. Where the
// alert has its own metric link and notes, the ruleset's are not added, but a missing URL still
// is.
TEST(RulesetEnrichment, URLsLinksAndNotes) {
    Rulesets rs;
    rs.known[1] = ruleset(1, "q8-5", "https://rl", "Restart it");
    // Notes of "{}" mean that there are none, so rows using this ruleset expect no ruleset_notes.
    rs.known[2] = ruleset(2, std::nullopt, std::nullopt, "{}");
    // An empty link is copied to the alert as an empty text, while empty notes are not copied at
    // all.
    rs.known[3] = ruleset(3, std::nullopt, "", "");
    struct Case {
        const char* alert;
        // nullopt means that the alert must not have the member afterwards; an empty text means
        // that it is there and empty.
        std::optional<std::string> url, link, notes;
    } cases[] = {
        {R"({"event_criteria_id": 1, "alert_id": "A1"})",
         "https://acme.dash.example/app/alerting#/rulesets/q8-5", "https://rl", "Restart it"},
        {R"({"event_criteria_id": "2", "alert_id": "A1", "case_id": "C7"})",
         "https://acme.login.example/account/acme/fault-detection?alert_id=A1", std::nullopt,
         std::nullopt},
        {R"({"event_criteria_id": 2.7, "case_id": "C7"})",
         "https://acme.login.example/account/acme/fault-detection?alert_id=C7", std::nullopt,
         std::nullopt},
        {R"({"event_criteria_id": 2})", "https:", std::nullopt, std::nullopt},
        {R"({"event_criteria_id": 3})", "https:", "", std::nullopt},
        {R"({"event_criteria_id": 9, "alert_id": "A1"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"event_criteria_id": 1, "alert_url": "u", "metric_link": "ml", "metric_notes": "mn"})",
         "u", std::nullopt, std::nullopt},
        {R"({"event_criteria_id": 1, "metric_link": "ml", "metric_notes": "mn"})",
         "https://acme.dash.example/app/alerting#/rulesets/q8-5", std::nullopt, std::nullopt},
        {R"({"event_criteria_id": 0, "alert_id": "A1"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"event_criteria_id": "x", "alert_id": "A1"})", std::nullopt, std::nullopt,
         std::nullopt},
    };
    // The rulesets are shared by all rows, but each row decodes its own alert, so members added
    // for one row do not reach the next.
    for (const Case& c : cases) {
        state::Alerts alerts = alertsOf({c.alert});
        auto fm = getFormattedMessage(Context::Background(), settings(), rs.lookup(), &alerts,
                                      acme(), nullptr, 156);
        ASSERT_TRUE(fm.has_value()) << c.alert << fm.error().Text();
        EXPECT_EQ(alerts[0].GetString("alert_url"), c.url) << c.alert;
        EXPECT_EQ(alerts[0].GetString("ruleset_link"), c.link) << c.alert;
        EXPECT_EQ(alerts[0].GetString("ruleset_notes"), c.notes) << c.alert;
    }
}

// One read is expected for four entries: the second has identifier 0, the third is absent and the
// fourth has no identifier.
TEST(RulesetEnrichment, ReadsOnlyWhatIsMissing) {
    Rulesets rs;
    rs.known[1] = ruleset(1, std::nullopt, "https://rl", "Notes");
    state::Alerts alerts =
        alertsOf({R"({"event_criteria_id": 1, "alert_id": "A1"})", R"({"event_criteria_id": 0})",
                  "null", R"({"alert_url": "u"})"});
    auto first = getFormattedMessage(Context::Background(), settings(), rs.lookup(), &alerts,
                                     acme(), nullptr, 156);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(rs.reads, 1);
    auto second = getFormattedMessage(Context::Background(), settings(), rs.lookup(), &alerts,
                                      acme(), nullptr, 156);
    ASSERT_TRUE(second.has_value());
    // The first message stored URL, link and notes in the alert, so nothing is missing and the
    // counter stays at 1.
    EXPECT_EQ(rs.reads, 1);
    EXPECT_EQ(first->LongMessage, second->LongMessage);
    // None of the alerts has a priority, so all sort as 0 and keep their list order. The absent
    // entry leaves no trace in the text.
    EXPECT_EQ(first->LongMessage,
              "Account: Acme\n\nALERT Severity \nRule: \nOccurred: \n"
              "https://acme.login.example/account/acme/fault-detection?alert_id=A1\n"
              "https://rl\nNotes\n\n"
              "ALERT Severity \nRule: \nOccurred: \n\n"
              "ALERT Severity \nRule: \nOccurred: \nu\n\n");

    // A ruleset without link and notes leaves the alert wanting them, so
    // every message reads it again.
    Rulesets bare;
    bare.known[1] = ruleset(1, std::nullopt, std::nullopt, "{}");
    // Without an alert or case identifier the first message sets the URL to "https:", which counts
    // as present. The second read is thus due to the link and the notes alone.
    state::Alerts again = alertsOf({R"({"event_criteria_id": 1})"});
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(getFormattedMessage(Context::Background(), settings(), bare.lookup(), &again,
                                        acme(), nullptr, 156)
                        .has_value());
    }
    EXPECT_EQ(bare.reads, 2);
    EXPECT_FALSE(again[0].GetString("ruleset_notes").has_value());
}

// The first alert succeeds and the second fails, which shows both that the error ends the message
// and that finished work is not undone.
TEST(RulesetEnrichment, AReadFailureIsReturnedAndEarlierAlertsKeepTheirEntries) {
    Rulesets rs;
    rs.known[1] = ruleset(1, std::nullopt, "https://rl", std::nullopt);
    state::Alerts alerts =
        alertsOf({R"({"event_criteria_id": 1, "alert_id": "A1"})", R"({"event_criteria_id": 2})"});
    auto lookup = [&rs, inner = rs.lookup()](const Context& ctx,
                                             int32_t id) -> platform::Result<state::Ruleset> {
        // The code matters: a NotFound record would make enrichment skip the alert and go on,
        // while this one must come back to the caller with its text unchanged.
        if (id == 2)
            return platform::Fail(errors::New(errors::ErrState, "unable to read shared state"));
        return inner(ctx, id);
    };
    auto fm = getFormattedMessage(Context::Background(), settings(), lookup, &alerts, acme(),
                                  nullptr, 156);
    ASSERT_FALSE(fm.has_value());
    EXPECT_TRUE(errors::Has(fm.error(), errors::ErrState));
    EXPECT_EQ(errors::AsRecord(fm.error())->Msg, "unable to read shared state");
    EXPECT_EQ(alerts[0].GetString("ruleset_link"), "https://rl");
    // The failing lookup comes before any member is set, so the second alert is left as it was.
    EXPECT_FALSE(alerts[1].GetString("alert_url").has_value());
}

// The lookup through the real shared state: what Get and GetRuleset give.
TEST(RulesetsFromState, ReadsTheSharedState) {
    // Declared before the state so that it is destroyed after it; the directory lasts as long as
    // the state that was given its path.
    state::statetest::TempDir dir;
    auto lb = state::statetest::NewLoopbackState(dir.Path());
    ASSERT_TRUE(lb.state);
    // Lock returns a context that carries the lock. The write, the reads that should succeed and
    // the unlocking all have to use it.
    auto [locked, lockErr] = lb.state->Lock(Context::Background());
    ASSERT_FALSE(lockErr) << lockErr.Text();
    state::StateData data;
    // An Err converts to true when it holds an error, so ASSERT_FALSE checks for success here and
    // below.
    ASSERT_FALSE(data.SetRuleset(ruleset(12, std::nullopt, "https://rl", "{}")));
    ASSERT_FALSE(data.SetRuleset(ruleset(14, "q-1", std::nullopt, "Call the DBA")));
    // The two entries are collected in data first and reach the shared state with this call;
    // lookups before it would not find them.
    ASSERT_FALSE(lb.state->Set(locked, data));

    // Identifier 13 was not stored, so the second alert shows that a ruleset missing from the real
    // state is skipped and does not fail the message.
    state::Alerts alerts = alertsOf({R"({"event_criteria_id": 12, "alert_id": "A1"})",
                                     R"({"event_criteria_id": 13, "alert_id": "A2"})",
                                     R"({"event_criteria_id": 14})"});
    // The lookup made here keeps a reference to the state and is used just for this call.
    auto fm = getFormattedMessage(locked, settings(), RulesetsFrom(*lb.state), &alerts, acme(),
                                  nullptr, 156);
    ASSERT_TRUE(fm.has_value()) << fm.error().Text();
    EXPECT_EQ(alerts[0].GetString("alert_url"),
              "https://acme.login.example/account/acme/fault-detection?alert_id=A1");
    EXPECT_EQ(alerts[0].GetString("ruleset_link"), "https://rl");
    EXPECT_FALSE(alerts[0].GetString("ruleset_notes").has_value());
    EXPECT_FALSE(alerts[1].GetString("alert_url").has_value());
    // The third alert has no identifier of its own, but the ruleset's Q8ID is enough for a URL.
    EXPECT_EQ(alerts[2].GetString("alert_url"),
              "https://acme.dash.example/app/alerting#/rulesets/q-1");
    EXPECT_EQ(alerts[2].GetString("ruleset_notes"), "Call the DBA");

    // A read without the lock that another request holds fails, unchanged.
    state::Alerts other = alertsOf({R"({"event_criteria_id": 12})"});
    // Same state and same ruleset 12, but with a context that does not carry the lock. The error
    // must pass through the lookup and enrichment unaltered, code and text.
    auto denied = getFormattedMessage(Context::Background(), settings(), RulesetsFrom(*lb.state),
                                      &other, acme(), nullptr, 156);
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(errors::Has(denied.error(), errors::ErrState));
    EXPECT_EQ(errors::AsRecord(denied.error())->Msg, "shared state is unlocked");

    // Unlocking takes the context that Lock returned, and shows that the refused read left the
    // lock in place.
    auto [unlocked, unlockErr] = lb.state->Unlock(locked);
    EXPECT_FALSE(unlockErr) << unlockErr.Text();
}

}  // namespace
}  // namespace tarnvale::format
