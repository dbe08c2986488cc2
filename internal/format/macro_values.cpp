/*
 * Turns the macro names used in notification texts into their values, for a single alert or for
 * the message as a whole. macroValue tries the alert's table first, then the tag macros, the
 * message-wide names and last the counts, and the first match wins. buildCounts has to run
 * beforehand, because the count macros and summarySmall read the keys it makes. An unknown name
 * leaves macroValue as one shared error, which getMacroValue replaces with an invalid-value error
 * for its callers. The text helpers step through UTF-8 with runeAt, so a broken byte is handled as
 * one character.
 */
#include "internal/format/macro_values.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/format/metric_name.h"
#include "internal/platform/utf8.h"

namespace tarnvale::format {

namespace {

using platform::Err;
using platform::Fail;
using platform::Result;

// One character of s at i: the code point and the bytes it takes; an
// invalid byte reads as U+FFFD of one byte.
platform::utf8::Rune runeAt(std::string_view s, size_t i) {
    // i must be below s.size(); the loops that call this check it first.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    platform::utf8::Rune r = platform::utf8::Decode(s.substr(i));
    // A size of 0 would keep the callers' loops on the same byte forever, so a bad byte counts as
    // one byte long. A real U+FFFD in the text takes three bytes, which lets printable tell the
    // two apart.
    if (r.size == 0) return {0xFFFD, 1};
    return r;
}

// Simple case folding, one code point to one code point: the Kelvin sign folds to "k", but a sharp
// s does not become "ss". ASCII is handled without calling ICU.
uint32_t fold(uint32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// Letters, marks, numbers, punctuation and symbols pass. Of the white space only the plain space
// does, so tabs, line breaks and the no-break space (U+00A0) are refused.
bool isPrintable(uint32_t cp) {
    if (cp == ' ') return true;
    constexpr uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

// A non-zero cleared_on is what makes an alert a recovery, both in the counts and for the cleared
// value.
bool cleared(const state::Alert& a) {
    return alertInt(a, "cleared_on") != 0;
}
// The text, or empty when it is exactly "0".
std::string nonZero(const state::Alert& a, std::string_view key) {
    std::string v = alertText(a, key);
    // Compares the text, not the number, so "0.0" would be kept.
    return v == "0" ? std::string() : v;
}

// The match is exact, letter case included, and an unknown key gives an empty string rather than
// an error.
std::string wordsFor(const std::unordered_map<std::string_view, std::string_view>& words,
                     const std::string& key) {
    auto it = words.find(key);
    return it == words.end() ? std::string() : std::string(it->second);
}

// The views point at string literals, which live as long as the program, so the map needs no
// copies.
const std::unordered_map<std::string_view, std::string_view> kRuleWords = {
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
};

// A function missing here has an empty windowing_function_desc, while windowing_function still
// shows its raw name.
const std::unordered_map<std::string_view, std::string_view> kWindowingWords = {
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
};

using AlertMacro = std::string (*)(const state::Alert&, const FormattedMessage&);

// Keyed by the folded name.
const std::unordered_map<std::string_view, AlertMacro> kAlertMacros = {
    {"occurred",
     [](const state::Alert& a, const FormattedMessage& fm) {
         // A time that can't be given becomes empty text, so one bad field doesn't fail the whole
         // macro.
         return a.GetTimeString("occurred_on", fm.AccountTimezone).value_or(std::string());
     }},
    {"cleared",
     [](const state::Alert& a, const FormattedMessage& fm) {
         return a.GetTimeString("cleared_on", fm.AccountTimezone).value_or(std::string());
     }},
    {"status", [](const state::Alert& a, const FormattedMessage&) { return alertType(a); }},
    {"status_small",
     [](const state::Alert& a, const FormattedMessage&) { return alertType(a).substr(0, 1); }},
    {"link",
     [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "alert_url"); }},
    {"ruleset_link",
     [](const state::Alert& a, const FormattedMessage&) {
         return alertEither(a, "ruleset_link", "metric_link");
     }},
    {"metric_link",
     [](const state::Alert& a, const FormattedMessage&) {
         // The same two fields in the same order as for ruleset_link, so both names give the same
         // value; the notes macros below are paired in the same way.
         return alertEither(a, "ruleset_link", "metric_link");
     }},
    {"ruleset_notes",
     [](const state::Alert& a, const FormattedMessage&) {
         return alertEither(a, "ruleset_notes", "metric_notes");
     }},
    {"metric_notes",
     [](const state::Alert& a, const FormattedMessage&) {
         return alertEither(a, "ruleset_notes", "metric_notes");
     }},
    {"alert_id", [](const state::Alert& a,
                    const FormattedMessage&) { return alertEither(a, "alert_id", "case_id"); }},
    {"severity",
     [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "priority"); }},
    {"new_severity",
     [](const state::Alert& a, const FormattedMessage&) { return nonZero(a, "new_priority"); }},
    {"value", [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "value"); }},
    {"cleared_value",
     [](const state::Alert& a, const FormattedMessage&) {
         // Gives nothing until the alert is cleared, even if the field already holds a value.
         // clear_value is a second name for the same macro.
         return cleared(a) ? alertText(a, "cleared_value") : std::string();
     }},
    {"clear_value",
     [](const state::Alert& a, const FormattedMessage&) {
         return cleared(a) ? alertText(a, "cleared_value") : std::string();
     }},
    {"leaving_maintenance",
     [](const state::Alert& a, const FormattedMessage&) {
         return alertText(a, "leaving_maintenance");
     }},
    {"rule_type",
     [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "rule_type"); }},
    {"check_id",
     [](const state::Alert& a, const FormattedMessage&) { return nonZero(a, "check_id"); }},
    {"check_bundle_id",
     [](const state::Alert& a, const FormattedMessage&) { return nonZero(a, "check_bundle_id"); }},
    {"name",
     [](const state::Alert& a, const FormattedMessage&) {
         std::string d = alertText(a, "display_name");
         // With display name "web" and metric "duration" this gives "web: duration"; without a
         // display name, just "duration".
         return d.empty() ? alertText(a, "metric_name") : d + ": " + alertText(a, "metric_name");
     }},
    {"check_name", [](const state::Alert& a, const FormattedMessage&) { return checkName(a); }},
    {"metric_name",
     [](const state::Alert& a, const FormattedMessage&) {
         // Empty when there is no display name, because the name macro is then already the bare
         // metric name; a text using both shows the metric once.
         return alertText(a, "display_name").empty() ? std::string() : alertText(a, "metric_name");
     }},
    {"broker_name",
     [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "tovek_name"); }},
    {"host", [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "target"); }},
    {"criteria",
     [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "criteria"); }},
    {"rule", [](const state::Alert& a, const FormattedMessage&) { return alertText(a, "rule"); }},
    {"rule_id", [](const state::Alert& a,
                   const FormattedMessage&) { return alertText(a, "event_criteria_id"); }},
    {"rule_api_id", [](const state::Alert& a,
                       const FormattedMessage&) { return alertText(a, "event_criteria_id"); }},
    {"rule_desc",
     [](const state::Alert& a, const FormattedMessage&) {
         return wordsFor(kRuleWords, alertText(a, "rule"));
     }},
    {"windowing_duration",
     [](const state::Alert& a, const FormattedMessage&) {
         // A duration of "0" is shown as empty.
         return nonZero(a, "windowing_duration");
     }},
    {"windowing_function",
     [](const state::Alert& a, const FormattedMessage&) {
         return alertText(a, "windowing_function");
     }},
    {"windowing_function_desc",
     [](const state::Alert& a, const FormattedMessage&) {
         return wordsFor(kWindowingWords, alertText(a, "windowing_function"));
     }},
};

// The stream tags of the alert's signature: category -> the values of its
// tags joined by " + ", categories in first-seen order. Categories are
// filtered when filterCategory is set; values always.
struct TagValues {
    // Holds each key of values exactly once; the unordered map alone would lose the order of the
    // tags.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::string> values;
};

Result<TagValues> streamTags(const state::Alert& a, bool filterCategory) {
    TagValues tv;
    std::string signature = alertText(a, "signature");
    // An alert without a signature has no tags, which is not an error; a signature that can't be
    // parsed is.
    if (signature.empty()) return tv;
    auto parsed = ParseMetricName(signature);
    if (!parsed) return Fail(parsed.error());
    for (const Tag& t : parsed->StreamTags) {
        std::string category = filterCategory ? printable(t.Category) : t.Category;
        std::string value = printable(t.Value);
        // category is copied into the map here, so it can still be moved into order below. For the
        // tags env:prod and env:stage the first adds "prod" and the second finds it and makes
        // "prod + stage". With filtering on, categories that look the same after printable are
        // merged too.
        auto [it, fresh] = tv.values.try_emplace(category, value);
        if (fresh) {
            tv.order.push_back(std::move(category));
        } else {
            it->second += " + ";
            it->second += value;
        }
    }
    return tv;
}

// Lists the tags sorted by category bytes, so the text doesn't depend on their order in the
// signature. The tags env:prod, dc:east and env:stage give "[dc:east] [env:prod + stage]".
Result<std::string> tagsMacro(const state::Alert& a) {
    auto tv = streamTags(a, true);
    if (!tv) return Fail(tv.error());
    std::sort(tv->order.begin(), tv->order.end());
    std::string out;
    for (const std::string& category : tv->order) {
        if (!out.empty()) out += ' ';
        out += '[';
        out += category;
        out += ':';
        out += tv->values[category];
        out += ']';
    }
    return out;
}

// The category is first unquoted, since it can be written in an encoded form. A category the alert
// doesn't have gives empty text, not the not-found error, so the macro still counts as known.
Result<std::string> tagMacro(const state::Alert& a, std::string_view written) {
    auto category = unquoteTagText(written);
    if (!category) {
        return Fail(errors::Wrap(category.error(), errors::ErrInvalidValue,
                                 "unable to parse base64 tag category"));
    }
    // Categories stay unfiltered here: filtering would replace unprintable characters, and the
    // decoded name would then no longer match them.
    auto tv = streamTags(a, false);
    if (!tv) return Fail(tv.error());
    auto it = tv->values.find(*category);
    return it == tv->values.end() ? std::string() : it->second;
}

// The bytes after a "tag:" prefix written in any letter case, or nullopt.
std::optional<std::string_view> tagCategory(std::string_view name) {
    // "TAG:Env" gives "Env" with its case kept, "tag:" gives an empty category, and "tags" gives
    // nullopt because its fourth character is not a colon. The result points into name and is
    // valid only as long as that text is.
    constexpr std::string_view prefix = "tag:";
    size_t i = 0;
    for (char want : prefix) {
        if (i >= name.size()) return std::nullopt;
        platform::utf8::Rune r = runeAt(name, i);
        if (fold(r.cp) != static_cast<uint32_t>(want)) return std::nullopt;
        i += r.size;
    }
    return name.substr(i);
}

// Tells whether name asks for a count, in any letter case. It decides only that; whether such a
// count exists is left to the lookup in macroValue.
bool endsWithCount(std::string_view name) {
    std::string lower;
    lower.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        platform::utf8::Rune r = runeAt(name, i);
        platform::utf8::Append(lower, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(r.cp))));
        i += r.size;
    }
    return lower.ends_with("_count");
}

// Two alerts and one recovery of severity 1 and one alert of severity 3 give "A1:2 A3:1 R1:1".
// Counts that are missing are left out instead of shown as zero, and severities outside 1 to 5
// don't appear.
std::string summarySmall(const Counts& counts) {
    std::string alerts, recoveries;
    for (int s = 1; s <= 5; ++s) {
        std::string sev = "sev_" + std::to_string(s);
        if (auto it = counts.find(sev + "_alert_count"); it != counts.end()) {
            if (!alerts.empty()) alerts += ' ';
            alerts += "A" + std::to_string(s) + ":" + std::to_string(it->second);
        }
        if (auto it = counts.find(sev + "_recovery_count"); it != counts.end()) {
            if (!recoveries.empty()) recoveries += ' ';
            recoveries += "R" + std::to_string(s) + ":" + std::to_string(it->second);
        }
    }
    // The space is needed only when both halves have text; otherwise the result would start or end
    // with one.
    if (!alerts.empty() && !recoveries.empty()) alerts += ' ';
    return alerts + recoveries;
}

// A single object, so getMacroValue can compare an error with it and tell an unknown name from a
// macro that failed.
const Err& notFound() {
    static const Err e = Err::Text("macro not found");
    return e;
}

}  // namespace

// Each alert adds to three keys. One with priority 2 that is still open raises alert_count,
// sev_2_count and sev_2_alert_count; once cleared it raises recovery_count, sev_2_count and
// sev_2_recovery_count. These spellings are what summarySmall and the count macros look up, so
// change them together.
Counts buildCounts(const state::Alerts& alerts) {
    Counts counts;
    for (const state::Alert& a : alerts) {
        // Null entries are skipped and don't appear in any total.
        if (a.IsNull()) continue;
        std::string t = cleared(a) ? "recovery" : "alert";
        std::string p = alertText(a, "priority");
        ++counts[t + "_count"];
        ++counts["sev_" + p + "_count"];
        ++counts["sev_" + p + "_" + t + "_count"];
    }
    return counts;
}

// c is null when the text is not about one alert; the alert and tag macros are then unknown, and
// only the message-wide names and the counts are found.
Result<std::string> macroValue(std::string_view name, const FormattedMessage& fm,
                               const Counts& counts, const state::Alert* c) {
    std::string folded = foldCase(name);
    if (c) {
        if (auto it = kAlertMacros.find(folded); it != kAlertMacros.end()) {
            return it->second(*c, fm);
        }
        if (folded == "tags") return tagsMacro(*c);
        // Takes the name as written, not the folded one, because the letter case of a tag category
        // matters. The plain "tags" macro is already handled above.
        if (auto category = tagCategory(name)) return tagMacro(*c, *category);
    }
    if (folded == "account") return fm.AccountName;
    // Taken from the message, not worked out from counts.
    if (folded == "total") return fm.TotalCount;
    if (folded == "summary_small") return summarySmall(counts);
    if (endsWithCount(name)) {
        auto it = counts.find(name);
        // A count that no alert added to is "0", not an unknown macro: sev_4_count gives "0" when
        // no alert has priority 4.
        return it == counts.end() ? std::string("0") : std::to_string(it->second);
    }
    return Fail(notFound());
}

Result<std::string> getMacroValue(std::string_view name, const FormattedMessage& fm,
                                  const Counts& counts, const state::Alert* c) {
    auto v = macroValue(name, fm, counts, c);
    // Only the shared not-found error is replaced. Others, such as a signature that can't be
    // parsed, reach the caller unchanged.
    if (!v && v.error() == notFound()) {
        return Fail(errors::New(errors::ErrInvalidValue, "macro not found"));
    }
    return v;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        platform::utf8::Rune r = runeAt(s, i);
        // Singles out a broken byte from a real U+FFFD, which is three bytes long and a symbol, so
        // it is copied as it is.
        bool invalid = r.cp == 0xFFFD && r.size == 1;
        if (!invalid && isPrintable(r.cp)) {
            out.append(s.substr(i, r.size));
        } else {
            // One replacement per refused character or broken byte, so the output can be longer
            // than the input: a one-byte tab becomes three bytes.
            out += "\uFFFD";
        }
        i += r.size;
    }
    return out;
}

// Broken bytes are written out as U+FFFD, so the result is valid UTF-8, but two texts that differ
// only in their broken bytes fold to the same string.
std::string foldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        platform::utf8::Rune r = runeAt(s, i);
        platform::utf8::Append(out, fold(r.cp));
        i += r.size;
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Two indexes, because equal letters can differ in length: the Kelvin sign takes three bytes
    // and matches a one-byte "k".
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        platform::utf8::Rune ra = runeAt(a, i);
        platform::utf8::Rune rb = runeAt(b, j);
        if (ra.cp != rb.cp && fold(ra.cp) != fold(rb.cp)) return false;
        i += ra.size;
        j += rb.size;
    }
    // Both texts must be used up, so "abc" does not equal "abcd".
    return i == a.size() && j == b.size();
}

std::string_view trimSpace(std::string_view s) {
    // begin at s.size() means that no text has been seen yet. For "  ab c " begin becomes 2 and
    // end moves up to 6, which gives "ab c" with its inner space kept.
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        platform::utf8::Rune r = runeAt(s, i);
        if (!u_isUWhiteSpace(static_cast<UChar32>(r.cp))) {
            if (begin == s.size()) begin = i;
            end = i + r.size;
        }
        i += r.size;
    }
    // Empty or all-blank input leaves end at 0 and gives an empty view. Otherwise the view points
    // into s, so s must outlive it.
    return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace tarnvale::format
