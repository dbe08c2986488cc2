/*
 * Checks template expansion at two levels. The first tests call replaceMacros directly with a
 * hand-made message, counters and alert, so a failure points at the handling of macros, conditions
 * or line ends. The TemplateLayout tests go through render and getFormattedMessage, where the
 * built-in texts are made first and the templates then replace them. Expected texts are compared
 * byte for byte, line feeds included, and the layout tests also look at the lead fields, the case
 * maximum and the byte limit.
 */
#include "internal/format/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "internal/format/texts_test_util.h"

namespace tarnvale::format {
namespace {

using testutil::acme;
using testutil::alertOf;
using testutil::settings;

// One row: tmpl goes in and out must come back exactly. The rows run against the fixture's single
// alert, which has severity 1, value 42 and host h1.
struct ExpandCase {
    const char* what;
    std::string tmpl;
    std::string out;

    // GoogleTest finds this by argument-dependent lookup and prints the label of a failing row
    // instead of the raw bytes of the struct.
    friend void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.what; }
};

// The fixture is built anew for each row, so no row sees what another did. The alert's rule member
// holds the text {host}, which lets a row show that an inserted value is not expanded a second
// time.
class ReplaceMacros : public testing::TestWithParam<ExpandCase> {
  protected:
    FormattedMessage fm;
    // Holds just the lower-case key. {alert_count} gives 2 but {ALERT_COUNT} gives 0, whereas
    // {HOST} still finds h1: letter case matters for counters, and a counter without an entry
    // reads as 0.
    Counts counts{{"alert_count", 2}};
    // The priority is the JSON text 1, the value a text.
    state::Alert c = alertOf(R"({"priority": "1", "value": "42", "metric_name": "cpu",
        "display_name": "CPU", "target": "h1", "rule": "{host}"})");

    // The account and total macros are answered from the message rather than the alert, so they
    // need these two fields.
    void SetUp() override {
        fm.AccountName = "Acme";
        fm.TotalCount = "2";
    }
};

TEST_P(ReplaceMacros, Expands) {
    EXPECT_EQ(replaceMacros(GetParam().tmpl, &fm, &counts, &c), GetParam().out);
}

// A name runs from an opening brace to the next closing one. In "{a{value} {value}" the first name
// is therefore "a{value", which is unknown and stays as written, and scanning goes on behind it,
// so the second macro still gives 42. The generated test names are row numbers because GoogleTest
// allows no blanks in them.
INSTANTIATE_TEST_SUITE_P(
    Macros, ReplaceMacros,
    testing::Values(ExpandCase{"no markup", "plain text\n\twith\r\nlines ",
                               "plain text\n\twith\r\nlines "},
                    ExpandCase{"macros", "Value {value} on {host}!", "Value 42 on h1!"},
                    ExpandCase{"trimmed name", "[{ value }] [{\tHOST\n}]", "[42] [h1]"},
                    ExpandCase{"empty braces", "a{}b", "a{}b"},
                    ExpandCase{"unknown macro", "{nosuch} {value}", "{nosuch} 42"},
                    ExpandCase{"brace inside a name", "{a{value} {value}", "{a{value} 42"},
                    ExpandCase{"no closing brace", "{value} {value", "42 {value"},
                    ExpandCase{"brace at the end", "{value}{", "42{"},
                    ExpandCase{"closing brace first", "}{value}}", "}42}"},
                    ExpandCase{"message macros", "{account}: {total} {alert_count} {ALERT_COUNT}",
                               "Acme: 2 2 0"},
                    ExpandCase{"a value is not scanned again", "{rule}|{value}", "{host}|42"},
                    ExpandCase{"multi-byte text around macros", "é{value}東", "é42東"}),
    [](const testing::TestParamInfo<ExpandCase>& i) { return std::to_string(i.index); });

// Equality compares texts and the order operators compare numbers: as texts "42" would be less
// than "5.0", yet the second block of that row must stay hidden. The right side is taken
// literally, so severity 1 differs from the text {severity}. A block ends at the next percent
// sign, which is why an inner block is not recognised: "a " is shown and the rest remains as plain
// text. Macros are expanded after the blocks, also inside a block left as written.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ReplaceMacros,
    testing::Values(
        ExpandCase{"equal", "%(severity == 1)one%", "one"},
        ExpandCase{"single equal sign", "%(severity = 1)one%", "one"},
        ExpandCase{"equal ignores letter case", "%(check_name == cpu)yes%", "yes"},
        ExpandCase{"not equal, false", "%(severity != 1)x%", ""},
        ExpandCase{"not equal, true", "%(severity <> 2)x%", "x"},
        ExpandCase{"!= before =", "%(severity != 2)x%", "x"},
        ExpandCase{"== before =", "%(severity == 1)x%", "x"},
        ExpandCase{"<> before < and >", "%(value <> 42)x%", ""},
        ExpandCase{">= before > and =", "%(value >= 42)ge%", "ge"},
        ExpandCase{"<= before < and =", "%(value <= 42)le%", "le"},
        ExpandCase{"greater", "%(value > 41)gt%%(value > 42)no%", "gt"},
        ExpandCase{"less", "%(value < 43)lt%%(value < 42)no%", "lt"},
        ExpandCase{"numbers, not texts", "%(value >= 1e1)big%%(value < 5.0)small%", "big"},
        ExpandCase{"=> is > with an unknown left side", "%(value => 42)x%", "%(value => 42)x%"},
        ExpandCase{"non-numeric left side", "%(host > 1)x%", "%(host > 1)x%"},
        ExpandCase{"non-numeric right side", "%(value < ten)x%", "%(value < ten)x%"},
        ExpandCase{"unknown left side", "%(nosuch == 1)x%", "%(nosuch == 1)x%"},
        ExpandCase{"no operator", "%(severity)x%", "%(severity)x%"},
        ExpandCase{"empty condition", "%()x%", "%()x%"},
        ExpandCase{"not a condition", "100% sure, 50% more", "100% sure, 50% more"},
        ExpandCase{"no closing percent sign", "a %(severity == 1)b", "a %(severity == 1)b"},
        ExpandCase{"blank around the sides", "%(  severity   ==  1  )x%", "x"},
        ExpandCase{"right side is not expanded", "%(severity == {severity})x%", ""},
        ExpandCase{"shown text is expanded", "%(severity != {severity}){value}%", "42"},
        ExpandCase{"block left as written is expanded", "%(nosuch == 1){value}%",
                   "%(nosuch == 1)42%"},
        ExpandCase{"empty shown text", "a%(severity == 1)%b", "ab"},
        ExpandCase{"blocks do not nest", "%(severity == 1)a %(severity == 2)b% c%",
                   "a (severity == 2)b% c%"},
        ExpandCase{"message macro on the left", "%(alert_count >= 2)many%", "many"}),
    [](const testing::TestParamInfo<ExpandCase>& i) { return std::to_string(i.index); });

// Each row turns on who owns the line feed behind a block. Blanks after the closing percent sign
// are dropped when they lead to a line feed, but stay when text or the end of the template
// follows, as in "x yes  ". A shown block with empty text still gives its line feed, while a
// hidden one takes it away.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReplaceMacros,
    testing::Values(
        ExpandCase{"shown block on its own line", "A\n%(severity == 1)yes%\nB", "A\nyes\nB"},
        ExpandCase{"hidden block leaves no empty line", "A\n%(severity == 2)no%\nB", "A\nB"},
        ExpandCase{"block left as written keeps its line", "A\n%(nosuch == 1)x%  \nB",
                   "A\n%(nosuch == 1)x%  \nB"},
        ExpandCase{"blanks, tabs and carriage return before the line feed",
                   "%(severity == 1)yes% \t\r\nB%(severity == 2)no%\r\nC", "yes\nBC"},
        ExpandCase{"shown text that ends its line", "%(severity == 1)yes\n%\nB", "yes\nB"},
        ExpandCase{"text after the block on its line",
                   "%(severity == 1)yes% tail\n%(severity == 2)no% t", "yes tail\n t"},
        ExpandCase{"block at the end", "x %(severity == 1)yes%  ", "x yes  "},
        ExpandCase{"empty shown text on its own line", "%(severity == 1)%\nB", "\nB"},
        ExpandCase{"consecutive lines",
                   "%(severity == 1)a%\n%(severity == 2)b%\n%(severity <= 1)c%\nend", "a\nc\nend"},
        ExpandCase{"shown text keeps its own blanks and lines", "%(severity == 1) a\n  b %\n",
                   " a\n  b \n"}),
    [](const testing::TestParamInfo<ExpandCase>& i) { return std::to_string(i.index); });

// The JSON number 1 reads as the text 1.0000000000. The equality test compares that with "1" and
// hides the block, while <= converts both sides to numbers and shows it.
TEST(ReplaceMacrosNumbers, PriorityAsAJSONNumber) {
    FormattedMessage fm;
    Counts counts;
    state::Alert c = alertOf(R"({"priority": 1})");
    EXPECT_EQ(replaceMacros("%(severity == 1)eq%", &fm, &counts, &c), "");
    EXPECT_EQ(replaceMacros("%(severity <= 1)le%", &fm, &counts, &c), "le");
    EXPECT_EQ(replaceMacros("{severity}", &fm, &counts, &c), "1.0000000000");
}

// Separates a condition that is false from one that cannot be decided. 89.5 and -inf are numbers
// below 90, so the block vanishes; "n/a", an empty text and a missing value are not numbers, so
// the block stays as written.
TEST(ReplaceMacrosNumbers, ValueConditions) {
    FormattedMessage fm;
    Counts counts;
    const std::string tmpl = "%(value >= 90)high%";
    struct Case {
        const char* alert;
        const char* out;
    } cases[] = {
        {R"({"value": "95"})", "high"},
        {R"({"value": 90})", "high"},
        {R"({"value": "89.5"})", ""},
        {R"({"value": "-inf"})", ""},
        {R"({"value": "n/a"})", "%(value >= 90)high%"},
        {R"({"value": ""})", "%(value >= 90)high%"},
        {R"({})", "%(value >= 90)high%"},
    };
    for (const Case& c : cases) {
        state::Alert a = alertOf(c.alert);
        EXPECT_EQ(replaceMacros(tmpl, &fm, &counts, &a), c.out) << c.alert;
    }
}

// Without a case the alert's macros are unknown: {severity} stays, and so does a block that tests
// it, together with its line feed. {total} comes from the message, so 4 > 3 is decided and the
// second block is shown. {summary_small} is put together from the per-severity counters, alerts
// before recoveries.
TEST(ReplaceMacrosSummary, OnlyMessageMacrosWithoutACase) {
    FormattedMessage fm;
    fm.AccountName = "Acme";
    fm.TotalCount = "4";
    Counts counts{{"sev_1_alert_count", 3}, {"sev_2_recovery_count", 1}};
    EXPECT_EQ(replaceMacros("{account} {total} {summary_small} {severity} {sev_1_alert_count}", &fm,
                            &counts, nullptr),
              "Acme 4 A1:3 R2:1 {severity} 3");
    EXPECT_EQ(replaceMacros("%(severity == 1)x%\n%(total > 3)many%\n", &fm, &counts, nullptr),
              "%(severity == 1)x%\nmany\n");
}

// Either pointer being null is enough to get the template back whole, even for {account}, which
// needs no counters.
TEST(ReplaceMacrosSummary, AbsentMessageOrCountersLeaveTheTemplate) {
    FormattedMessage fm;
    Counts counts;
    EXPECT_EQ(replaceMacros("{account} %(total > 0)x%", nullptr, &counts, nullptr),
              "{account} %(total > 0)x%");
    EXPECT_EQ(replaceMacros("{account} %(total > 0)x%", &fm, nullptr, nullptr),
              "{account} %(total > 0)x%");
}

// The template layout, through the texts of a message.

platform::Result<FormattedMessage> render(state::Alerts& alerts, const state::AlertFormats& f,
                                          uint64_t limit = 156, int64_t maxCases = 30) {
    return getFormattedMessage(Context::Background(), settings(maxCases), testutil::noRulesets(),
                               &alerts, acme(), &f, limit);
}

// Four entries, of which one is absent, listed out of priority order. Sorted they are m1 (a
// transition), m2 (a recovery) and D3 (an alert), so the total is 4 while three cases are written.
state::Alerts threeAlerts() {
    return {
        alertOf(R"({"priority": "2", "metric_name": "m2", "case_id": "c2", "cleared_on": 5})"),
        alertOf(R"({"priority": "1", "metric_name": "m1", "case_id": "c1", "new_priority": "3"})"),
        state::Alert(), alertOf(R"({"priority": "3", "display_name": "D3", "case_id": "c3"})")};
}

// The transition m1 has no clear time and so counts among the alerts: A1:1 and A3:1 make the 2 in
// "2/1", and m2 is the one recovery. The subject and the lead fields follow m1, the first case
// after sorting. No message template ends in a line feed; each expansion gets one.
TEST(TemplateLayout, EveryTemplate) {
    state::Alerts alerts = threeAlerts();
    state::AlertFormats f;
    f.LongSummary = "{account}: {total} alerts, {summary_small}";
    f.ShortSummary = "{alert_count}/{recovery_count}";
    f.LongSubject = "{status} {check_name} ({account})";
    f.LongMessage = "{status_small} {severity} {check_name}%(status == recovery) cleared%";
    f.ShortMessage = "{check_name}";
    auto fm = render(alerts, f);
    ASSERT_TRUE(fm.has_value()) << fm.error().Text();
    EXPECT_EQ(fm->LongMessage, "Acme: 4 alerts, A1:1 A3:1 R2:1\nT 1 m1\nR 2 m2 cleared\nA 3 D3\n");
    EXPECT_EQ(fm->ShortMessage, "2/1\nm1\nm2\nD3\n");
    EXPECT_EQ(fm->Subject, "TRANSITION m1 (Acme)");
    EXPECT_EQ(fm->CaseID, "c1");
    EXPECT_EQ(fm->Severity, "1");
    EXPECT_EQ(fm->CheckName, "m1");
    EXPECT_EQ(fm->AlertType, "TRANSITION");
    EXPECT_EQ(fm->AccountID, "7");
    EXPECT_EQ(fm->AccountName, "Acme");
    EXPECT_EQ(fm->TotalCount, "4");
}

// One present template is enough to discard both built-in bodies: the long text becomes empty
// although no long template exists. The built-in subject survives.
TEST(TemplateLayout, OnlyAShortTemplate) {
    state::Alerts alerts = threeAlerts();
    state::AlertFormats f;
    f.ShortMessage = "{severity}";
    auto fm = render(alerts, f);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->LongMessage, "");
    EXPECT_EQ(fm->ShortMessage, "1\n2\n3\n");
    // The subject stays the built-in one; the lead fields are chosen anew.
    EXPECT_EQ(fm->Subject, "[Acme] Severity 1 TRANSITION m1 and 2 more items");
    EXPECT_EQ(fm->AlertType, "TRANSITION");

    // With a maximum of 2 the third case is left over, and the closing line goes to both texts,
    // even to the long one that has no template.
    auto capped = render(alerts, f, 156, 2);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->LongMessage, "1 more not shown\n");
    EXPECT_EQ(capped->ShortMessage, "1\n2\n1 more not shown\n");
}

// An empty template counts as present. It expands to nothing for each of the three cases, and the
// line feed added per case is all that remains.
TEST(TemplateLayout, EmptyLongTemplateGivesOneLineFeedPerCase) {
    state::Alerts alerts = threeAlerts();
    state::AlertFormats f;
    f.LongMessage = "";
    auto fm = render(alerts, f);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->LongMessage, "\n\n\n");
    EXPECT_EQ(fm->ShortMessage, "");
}

// A maximum of 0 still writes one case here. The built-in short text differs: getShortMessage
// tests the maximum before it writes and would give no details.
TEST(TemplateLayout, FirstCaseWrittenWhateverTheMaximum) {
    state::Alerts alerts = threeAlerts();
    state::AlertFormats f;
    f.LongMessage = "{check_name}";
    auto fm = render(alerts, f, 156, 0);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->LongMessage, "m1\n2 more not shown\n");
    EXPECT_EQ(fm->ShortMessage, "2 more not shown\n");
}

// Case x has the lower priority number but neither a display name nor a metric name, so y supplies
// the lead fields and the subject.
TEST(TemplateLayout, LeadCaseSkipsCasesWithoutACheckName) {
    state::Alerts alerts = {alertOf(R"({"priority": "1", "case_id": "x"})"),
                            alertOf(R"({"priority": "2", "case_id": "y", "metric_name": "my"})")};
    state::AlertFormats f;
    f.LongSubject = "{case_id_missing}{check_name}";
    auto fm = render(alerts, f);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->CaseID, "y");
    EXPECT_EQ(fm->Severity, "2");
    EXPECT_EQ(fm->Subject, "{case_id_missing}my");
}

// Twenty cases stay below the maximum of 30, so the byte limit alone ends the output.
TEST(TemplateLayout, ShortTextUpToTheLimit) {
    state::Alerts alerts;
    for (int i = 10; i < 30; ++i) {
        state::Alert a;
        a.Set("priority", "1");
        a.Set("metric_name", "check-" + std::to_string(i));
        alerts.push_back(a);
    }
    state::AlertFormats f;
    f.ShortMessage = "{check_name} is {status}";
    f.LongMessage = "{check_name}";
    auto fm = render(alerts, f, 156);
    ASSERT_TRUE(fm.has_value());
    // Nine lines of 18 bytes reach the limit; the tail is added and cut.
    std::string st, lt;
    // Eight lines make 144 bytes, still under 156, so a ninth is written and brings 162. The long
    // text stops at the same case although no limit applies to its own size.
    for (int i = 10; i < 19; ++i) {
        st += "check-" + std::to_string(i) + " is ALERT\n";
        lt += "check-" + std::to_string(i) + "\n";
    }
    st += "11 more not shown\n";
    lt += "11 more not shown\n";
    // The cut keeps eight whole lines and 12 bytes of the ninth; nothing of the closing line is
    // left.
    EXPECT_EQ(fm->ShortMessage, st.substr(0, 156));
    EXPECT_EQ(fm->LongMessage, lt);

    auto unlimited = render(alerts, f, 0);
    ASSERT_TRUE(unlimited.has_value());
    EXPECT_EQ(unlimited->ShortMessage.size(), 20u * 18u);
}

// With all five templates absent the result must equal the built-in one, and AlertType stays empty
// because nothing but the templates fills it.
TEST(TemplateLayout, NoTemplatePresentKeepsTheBuiltInTexts) {
    state::Alerts alerts = threeAlerts();
    auto builtIn = render(alerts, state::AlertFormats{});
    ASSERT_TRUE(builtIn.has_value());
    EXPECT_TRUE(builtIn->LongMessage.starts_with("Account: Acme\n\n"));
    EXPECT_EQ(builtIn->AlertType, "");
    EXPECT_FALSE(hasTemplates(nullptr));
    const state::AlertFormats none;
    EXPECT_FALSE(hasTemplates(&none));
}

}  // namespace
}  // namespace tarnvale::format
