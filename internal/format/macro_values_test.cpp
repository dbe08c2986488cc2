/*
 * Checks macro lookup, the message counters and the text helpers, mostly through tables of input
 * and expected text. An alert comes from JSON text through alertOf, or is filled directly with
 * Set, and goes to getMacroValue with the message of sampleMessage and a Counts map that is empty,
 * written by hand or filled by buildCounts. The expected values also pin how JSON types show: a
 * number is printed with ten decimals, so the number 0 and the text "0" give different results. No
 * test changes anything another one reads, so their order is free.
 */
#include "internal/format/macro_values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/format/texts_test_util.h"

namespace tarnvale::format {
namespace {

using testutil::alertOf;

// Numbers and texts are mixed here because they render differently: new_priority is the number 0
// and gives "0.0000000000", while check_id is the text "0" and gives "". The empty ruleset_link
// and alert_id make the fallbacks to metric_link and case_id visible. With cleared_on at 0 the
// alert is not cleared, so "cv" must not appear. Category b occurs twice in the signature, to be
// joined as "2 + 3", and the MT part must stay out of "tags".
const char* kFull = R"({
    "occurred_on": 59, "cleared_on": 0, "new_priority": 0, "priority": "2",
    "alert_url": "https://acme.example/a", "ruleset_link": "", "metric_link": "https://ml",
    "ruleset_notes": "ruleset notes", "metric_notes": "metric notes",
    "alert_id": "", "case_id": "C-1", "value": 42, "cleared_value": "cv",
    "leaving_maintenance": true, "rule_type": "threshold", "check_id": "0",
    "check_bundle_id": 17, "display_name": "Disk", "metric_name": "disk.used",
    "tovek_name": "agent-1", "target": "host-1", "criteria": "crit", "rule": "maximum",
    "event_criteria_id": 12, "windowing_duration": "0", "windowing_function": "derive_2",
    "signature": "disk|ST[b:2,a:1,b:3]|MT{z:9}"
})";

// The time zone decides the expected dates: 59 seconds after the epoch is 00:00:59 UTC on 1
// January 1970, which is 19:00:59 on 31 December 1969 in New York, five hours behind.
FormattedMessage sampleMessage() {
    FormattedMessage fm;
    fm.AccountName = "Acme";
    fm.TotalCount = "3";
    fm.AccountTimezone = "America/New_York";
    return fm;
}

struct ValueCase {
    const char* name;
    std::string value;
};

TEST(MacroValue, AlertMacrosOfOneAlert) {
    const state::Alert a = alertOf(kFull);
    const FormattedMessage fm = sampleMessage();
    // Left empty, so "alert_count" shows that a missing counter reads as "0" and "summary_small"
    // that no counters give an empty text.
    const Counts counts;
    const ValueCase cases[] = {
        {"occurred", "Wed, 31 Dec 1969 19:00:59"},
        {"cleared", ""},
        {"status", "ALERT"},
        {"status_small", "A"},
        {"link", "https://acme.example/a"},
        {"ruleset_link", "https://ml"},
        {"metric_link", "https://ml"},
        {"ruleset_notes", "ruleset notes"},
        {"metric_notes", "ruleset notes"},
        {"alert_id", "C-1"},
        {"severity", "2"},
        {"new_severity", "0.0000000000"},
        {"value", "42.0000000000"},
        {"cleared_value", ""},
        {"clear_value", ""},
        {"leaving_maintenance", "true"},
        {"rule_type", "threshold"},
        {"check_id", ""},
        {"check_bundle_id", "17.0000000000"},
        {"name", "Disk: disk.used"},
        {"check_name", "Disk"},
        {"metric_name", "disk.used"},
        {"broker_name", "agent-1"},
        {"host", "host-1"},
        {"criteria", "crit"},
        {"rule", "maximum"},
        {"rule_id", "12.0000000000"},
        {"rule_api_id", "12.0000000000"},
        {"rule_desc", "is greater than"},
        {"windowing_duration", ""},
        {"windowing_function", "derive_2"},
        {"windowing_function_desc", "2nd order derivative"},
        {"tags", "[a:1] [b:2 + 3]"},
        {"tag:b", "2 + 3"},
        {"tag:z", ""},
        {"account", "Acme"},
        {"total", "3"},
        {"summary_small", ""},
        {"alert_count", "0"},
    };
    // ASSERT ends the test at a failed lookup, because *v may not be read without a value; a wrong
    // value is only recorded and the loop goes on.
    for (const ValueCase& c : cases) {
        auto v = getMacroValue(c.name, fm, counts, &a);
        ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
        EXPECT_EQ(*v, c.value) << c.name;
    }
}

// The folded names differ in byte length from the plain ones: with U+017F "severity" takes 9 bytes
// instead of 8, and with U+212A "ruleset_link" takes 14 instead of 12. A comparison that first
// rejects unequal lengths would fail here.
TEST(MacroValue, NamesIgnoreLetterCaseBySimpleFolding) {
    const state::Alert a = alertOf(kFull);
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    // U+017F (long s) folds to "s"; U+212A (Kelvin sign) folds to "k".
    for (const char* name : {"severity", "SEVERITY", "SeVeRiTy", "\u017Feverity"}) {
        auto v = getMacroValue(name, fm, counts, &a);
        ASSERT_TRUE(v.has_value()) << name;
        EXPECT_EQ(*v, "2") << name;
    }
    auto link = getMacroValue("RULESET_LIN\u212A", fm, counts, &a);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(*link, "https://ml");
    // Checks that the message macros, "tags" and the "tag:" prefix ignore case too; the values
    // themselves are covered by other tests.
    for (const char* name : {"ACCOUNT", "Total", "TAGS", "TAG:b", "Tag:b"}) {
        EXPECT_TRUE(getMacroValue(name, fm, counts, &a).has_value()) << name;
    }
}

// Names are matched whole: the trailing space of "severity " is not trimmed, a space does not
// stand for the underscore in "status_small", and "tag" without its colon is not a tag lookup.
TEST(MacroValue, UnknownNameIsInvalidValue) {
    const state::Alert a = alertOf(kFull);
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    for (const char* name : {"", "nosuch", "severity ", "tag", "status small"}) {
        auto v = getMacroValue(name, fm, counts, &a);
        ASSERT_FALSE(v.has_value()) << name;
        EXPECT_TRUE(errors::Has(v.error(), errors::ErrInvalidValue)) << name;
        EXPECT_TRUE(errors::ErrorHas(v.error(), "macro not found")) << name;
    }
}

// A new priority other than zero wins over a clearing time, as the first row sets both and still
// expects TRANSITION. Numeric text such as "100" counts as a clearing time, but "soon" does not
// and leaves the alert at ALERT.
TEST(MacroValue, StatusForms) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    struct Case {
        const char* alert;
        const char* status;
        const char* small;
    } cases[] = {
        {R"({"new_priority": 3, "cleared_on": 100})", "TRANSITION", "T"},
        {R"({"new_priority": "2"})", "TRANSITION", "T"},
        {R"({"cleared_on": "100"})", "RECOVERY", "R"},
        {R"({"cleared_on": 0, "new_priority": "0"})", "ALERT", "A"},
        {R"({"cleared_on": "soon"})", "ALERT", "A"},
        {"{}", "ALERT", "A"},
    };
    for (const Case& c : cases) {
        const state::Alert a = alertOf(c.alert);
        EXPECT_EQ(getMacroValue("status", fm, counts, &a).value_or("?"), c.status) << c.alert;
        EXPECT_EQ(getMacroValue("status_small", fm, counts, &a).value_or("?"), c.small) << c.alert;
    }
}

// Each row isolates one dependency. A cleared value shows only once cleared_on is set, and "value"
// does not replace it. Without display_name the metric name moves into "name" and "check_name",
// and "metric_name" becomes empty so that it is not shown twice. The text "0" is blanked for
// new_severity and check_bundle_id, whereas the number 0 in check_id is printed. Absent members
// give an empty text, not an error.
TEST(MacroValue, ValuesThatDependOnOtherMembers) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    struct Case {
        const char* alert;
        const char* name;
        const char* value;
    } cases[] = {
        {R"({"cleared_on": 100, "cleared_value": "5", "value": "9"})", "cleared_value", "5"},
        {R"({"cleared_on": 100, "cleared_value": "5"})", "clear_value", "5"},
        {R"({"cleared_value": "5", "value": "9"})", "cleared_value", ""},
        {R"({"cleared_on": 59})", "cleared", "Wed, 31 Dec 1969 19:00:59"},
        {R"({"metric_name": "m"})", "name", "m"},
        {R"({"metric_name": "m"})", "check_name", "m"},
        {R"({"metric_name": "m"})", "metric_name", ""},
        {R"({"display_name": "D", "metric_name": "m"})", "metric_name", "m"},
        {R"({"ruleset_link": "r", "metric_link": "m"})", "metric_link", "r"},
        {R"({"metric_notes": "m"})", "ruleset_notes", "m"},
        {R"({"alert_id": "A-9", "case_id": "C-1"})", "alert_id", "A-9"},
        {R"({"new_priority": "0"})", "new_severity", ""},
        {R"({"new_priority": "4"})", "new_severity", "4"},
        {R"({"check_id": 0})", "check_id", "0.0000000000"},
        {R"({"check_bundle_id": "0"})", "check_bundle_id", ""},
        {R"({"windowing_duration": "300"})", "windowing_duration", "300"},
        {R"({"priority": 1})", "severity", "1.0000000000"},
        {"{}", "occurred", ""},
        {"{}", "tags", ""},
        {"{}", "tag:x", ""},
    };
    for (const Case& c : cases) {
        const state::Alert a = alertOf(c.alert);
        auto v = getMacroValue(c.name, fm, counts, &a);
        ASSERT_TRUE(v.has_value()) << c.alert << " " << c.name;
        EXPECT_EQ(*v, c.value) << c.alert << " " << c.name;
    }
}

// Rule codes are matched exactly, unlike macro names: "MATCH" and "match " yield an empty
// description, and so does an unknown code.
TEST(MacroValue, RuleWords) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    const std::pair<const char*, const char*> words[] = {
        {"match", "matches regex"},
        {"not_match", "does not match regex"},
        {"absence", "is absent"},
        {"maximum", "is greater than"},
        {"minimum", "is less than"},
        {"numeric_max", "is greater than"},
        {"numeric_min", "is less than"},
        {"onchange", "changed"},
        {"threshold", "reached threshold"},
        {"expression", "matched expression"},
        {"exact_match", "equals"},
        {"not_exact_match", "does not equal"},
        {"predictive_maximum", "is greater than predicted value"},
        {"predictive_minimum", "is less than predicted value"},
        {"MATCH", ""},
        {"match ", ""},
        {"other", ""},
    };
    for (const auto& [rule, expect] : words) {
        // The code is pasted into the JSON text without escaping, so a new row must not contain
        // quotes, backslashes or control characters.
        const state::Alert a = alertOf(std::string(R"({"rule": ")") + rule + "\"}");
        // The "?" fallback keeps a failed lookup apart from an empty description, which is a valid
        // result in the last rows.
        EXPECT_EQ(getMacroValue("rule_desc", fm, counts, &a).value_or("?"), expect) << rule;
    }
}

// The _2 and _stddev suffixes combine, so derive_2_stddev becomes "2nd order derivative standard
// deviation". Unknown codes, other letter case and the empty code give an empty text.
TEST(MacroValue, WindowingWords) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    const std::pair<const char*, const char*> words[] = {
        {"average", "average"},
        {"counter", "counter"},
        {"derive", "derivative"},
        {"stddev", "standard deviation"},
        {"derive_2", "2nd order derivative"},
        {"counter_2", "2nd order counter"},
        {"derive_stddev", "derivative standard deviation"},
        {"counter_stddev", "counter standard deviation"},
        {"derive_2_stddev", "2nd order derivative standard deviation"},
        {"counter_2_stddev", "2nd order counter standard deviation"},
        {"none", ""},
        {"Average", ""},
        {"", ""},
    };
    for (const auto& [fn, expect] : words) {
        const state::Alert a = alertOf(std::string(R"({"windowing_function": ")") + fn + "\"}");
        EXPECT_EQ(getMacroValue("windowing_function_desc", fm, counts, &a).value_or("?"), expect)
            << fn;
    }
}

// Categories are sorted by byte value, which puts Alpha and Zeta before alpha, while the values of
// one category keep their signature order: zone:b before zone:a gives "b + a". Unprintable
// characters are replaced in categories and values alike. The "tag:" prefix ignores case but the
// category after it does not, and that category may be plain, quoted or base64.
TEST(MacroValue, TagsOfTheSignature) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    struct Case {
        const char* signature;
        const char* name;
        const char* value;
    } cases[] = {
        {"m|ST[zone:b,app:x,zone:a]", "tags", "[app:x] [zone:b + a]"},
        {"m|ST[k:x\\ty]", "tags", "[k:x\\ty]"},
        {"m|ST[k:\"x\ty\u00A0z\"]", "tags", "[k:x\uFFFDy\uFFFDz]"},
        {"m|ST[\"a\x01\":v]", "tags", "[a\uFFFD:v]"},
        {"m|ST[k:\"\xff\"]", "tags", "[k:\uFFFD]"},
        {"m|ST[Zeta:1,alpha:2,Alpha:3]", "tags", "[Alpha:3] [Zeta:1] [alpha:2]"},
        {"m|ST[k:v]|MT{k:w}", "tags", "[k:v]"},
        {"m|ST[zone:b,zone:a]", "tag:zone", "b + a"},
        {"m|ST[zone:b]", "TAG:zone", "b"},
        {"m|ST[zone:b]", "tag:Zone", ""},
        {"m|ST[zone:b]", "tag:\"zone\"", "b"},
        {"m|ST[zone:b]", "tag:b\"em9uZQ==\"", "b"},
        {"m|ST[\"zone\":b]", "tag:zone", "b"},
        {"m|ST[k:\"x\ty\"]", "tag:k", "x\uFFFDy"},
    };
    for (const Case& c : cases) {
        // Set takes the signature as it is; JSON text could not carry the raw tab, the 0x01 byte
        // or the invalid byte 0xFF used in these rows.
        state::Alert a;
        a.Set("signature", c.signature);
        auto v = getMacroValue(c.name, fm, counts, &a);
        ASSERT_TRUE(v.has_value()) << c.signature << " " << c.name << ": " << v.error().Text();
        EXPECT_EQ(*v, c.value) << c.signature << " " << c.name;
    }
}

// Two sources of failure are kept apart: a signature that cannot be parsed, and a category that
// cannot be decoded although the signature is fine.
TEST(MacroValue, TagFailures) {
    const FormattedMessage fm = sampleMessage();
    const Counts counts;
    state::Alert bad;
    // The bracket is never closed, so the parser reaches the end of the text and its message has
    // nothing after "got: ". Looking up k fails as well, even though k:v has already been read.
    bad.Set("signature", "m|ST[k:v");
    for (const char* name : {"tags", "tag:k"}) {
        auto v = getMacroValue(name, fm, counts, &bad);
        ASSERT_FALSE(v.has_value()) << name;
        EXPECT_EQ(v.error().Text(), "should have ',' or ']', or '}', got: ") << name;
    }
    state::Alert good;
    good.Set("signature", "m|ST[k:v]");
    auto v = getMacroValue("tag:b\"!!\"", fm, counts, &good);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(errors::Has(v.error(), errors::ErrInvalidValue));
    // The decoder's own error is kept as Inner below the record that names the tag category. Both
    // pointers are asserted before use, since a null one would crash the test.
    const errors::Error* rec = errors::AsRecord(v.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Msg, "unable to parse base64 tag category");
    ASSERT_NE(rec->Inner, nullptr);
    EXPECT_TRUE(rec->Inner->Msg.starts_with("illegal base64 data")) << rec->Inner->Msg;
}

TEST(MacroValue, MessageMacrosWithoutACase) {
    const FormattedMessage fm = sampleMessage();
    // Three alerts count as active and one, with cleared_on set, as a recovery; the empty Alert is
    // not counted. The numeric priority 2 is filed under "sev_2.0000000000", so
    // "sev_2_alert_count" stays "0" and the summary has no A2 part.
    state::Alerts alerts = {
        alertOf(R"({"priority": "1"})"),
        alertOf(R"({"priority": "3"})"),
        alertOf(R"({"priority": "3", "cleared_on": 100})"),
        alertOf(R"({"priority": 2})"),
        state::Alert(),
    };
    const Counts counts = buildCounts(alerts);
    // Without a case, a name ending in _count that has no counter gives "0" instead of an error,
    // even "tag:x_count". Counter names keep their letter case, so "ALERT_COUNT" does not find the
    // 3 stored under "alert_count".
    const ValueCase cases[] = {
        {"account", "Acme"},
        {"total", "3"},
        {"summary_small", "A1:1 A3:1 R3:1"},
        {"alert_count", "3"},
        {"recovery_count", "1"},
        {"sev_3_count", "2"},
        {"sev_3_recovery_count", "1"},
        {"sev_2.0000000000_alert_count", "1"},
        {"sev_2_alert_count", "0"},
        {"ALERT_COUNT", "0"},
        {"Alert_Count", "0"},
        {"tag:x_count", "0"},
    };
    for (const ValueCase& c : cases) {
        auto v = getMacroValue(c.name, fm, counts, nullptr);
        ASSERT_TRUE(v.has_value()) << c.name;
        EXPECT_EQ(*v, c.value) << c.name;
    }
    for (const char* name : {"severity", "status", "tags", "tag:x", "value"}) {
        auto v = getMacroValue(name, fm, counts, nullptr);
        ASSERT_FALSE(v.has_value()) << name;
        EXPECT_TRUE(errors::ErrorHas(v.error(), "macro not found")) << name;
    }
}

// Active alerts come before recoveries, each group by rising severity: a recovery of severity 2
// still follows an alert of severity 4, as "A4:1 R2:4". Severities 0 and 6 add no part.
TEST(MacroValue, SummarySmallParts) {
    const FormattedMessage fm = sampleMessage();
    struct Case {
        Counts counts;
        const char* value;
    } cases[] = {
        {{}, ""},
        {{{"sev_5_alert_count", 2}, {"sev_1_alert_count", 1}}, "A1:1 A5:2"},
        {{{"sev_2_recovery_count", 4}}, "R2:4"},
        {{{"sev_2_recovery_count", 4}, {"sev_4_alert_count", 1}}, "A4:1 R2:4"},
        {{{"sev_6_alert_count", 1}, {"sev_0_alert_count", 1}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getMacroValue("summary_small", fm, c.counts, nullptr).value_or("?"), c.value);
    }
}

// U+0020 is the one space that survives; the no-break space, U+2028 and U+3000 are replaced, as
// are format and private use characters. Invalid bytes are replaced one by one, so two of them
// give two U+FFFD. The row with the zero byte passes its length 3, as the text would otherwise end
// after "a".
TEST(Printable, ReplacesWhatIsNotPrintable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b-c_1.2", "a b-c_1.2"},
        {"x\ty\nz\r", "x\uFFFDy\uFFFDz\uFFFD"},
        {"\u00A0\u2028\u3000", "\uFFFD\uFFFD\uFFFD"},
        {std::string("a\0b", 3), "a\uFFFDb"},
        {"\x7f\x1b", "\uFFFD\uFFFD"},
        {"\xff\xc3", "\uFFFD\uFFFD"},
        {"été e\u0301 €½ 東京 \u2603", "été e\u0301 €½ 東京 \u2603"},
        {"\uFFFD", "\uFFFD"},
        {"\u200B\uE000", "\uFFFD\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

// Folding maps one character to one character, so final and medial sigma match. Digits are
// compared as text, which keeps a priority written as "1" unequal to the number 1 printed with
// decimals.
TEST(EqualFold, SimpleFoldingOnly) {
    EXPECT_TRUE(equalFold("Critical", "cRITICAL"));
    EXPECT_TRUE(equalFold("\u212A", "k"));
    EXPECT_TRUE(equalFold("ΣΑΣ", "σας"));
    EXPECT_TRUE(equalFold("", ""));
    EXPECT_FALSE(equalFold("straße", "STRASSE"));  // full folding only
    EXPECT_FALSE(equalFold("ab", "abc"));
    EXPECT_FALSE(equalFold("1", "1.0000000000"));
}

// Inner spaces stay, and text made up entirely of white space becomes empty. The result is a view
// into the argument, which must outlive it; string literals do.
TEST(TrimSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t\u00A0x y\u3000\n"), "x y");
    EXPECT_EQ(trimSpace("\u2028 \u0085"), "");
    EXPECT_EQ(trimSpace("x"), "x");
}

}  // namespace
}  // namespace tarnvale::format
