/*
 * Pins down the name parser, the base64 decoder and the scanner's look-ahead. Two parameterised
 * tables feed the parser, one with inputs that parse and one with inputs that fail, and each row
 * runs as a test of its own. The remaining tests call the decoder and the scanner directly, or
 * check how the parser passes on a decoder failure. Expected error texts are spelled out in the
 * rows, so rewording a parser message breaks them.
 */
#include "internal/format/metric_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnvale::format {
namespace {

using namespace std::string_literals;

// One input with everything it should parse to. The texts are std::string rather than char
// pointers so that rows written with the s suffix can carry a NUL inside.
struct ParseCase {
    const char* what;
    std::string in;
    std::string name;
    std::string canonical;
    std::vector<Tag> stream;
    std::vector<Tag> measurement;

    // GoogleTest finds this by argument-dependent lookup and shows the label instead of a dump of
    // the members.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }
};

class ParseMetricNameOk : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseMetricNameOk, SplitsNameAndTags) {
    const ParseCase& c = GetParam();
    SCOPED_TRACE(c.what);
    auto m = ParseMetricName(c.in);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->CanonicalName, c.canonical);
    EXPECT_EQ(m->StreamTags, c.stream);
    EXPECT_EQ(m->MeasurementTags, c.measurement);
}

// Rows are named by index because test names allow no blanks, which the labels have; a row put in
// the middle renumbers those after it. In the stray bar row scanTagSep takes "|x|" as one failed
// separator, and "MT{c:d}" is then skipped letter by letter. In the first NUL row the name scan
// consumes the NUL, "cd" is skipped as stray text and the stream set is still found.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseMetricNameOk,
    testing::Values(
        ParseCase{"empty", "", "", "", {}, {}},
        ParseCase{"plain", "cpu.load`avg", "cpu.load`avg", "cpu.load`avg", {}, {}},
        ParseCase{"bar that is no separator", "a|b|st[x:y]", "a|b|st[x:y]", "a|b|st[x:y]", {}, {}},
        ParseCase{"bar near the end", "m|S", "m|S", "m|S", {}, {}},
        ParseCase{"bar at the end", "m|", "m|", "m|", {}, {}},
        ParseCase{
            "stream set", "m|ST[a:b,c:d]", "m", "m|ST[a:b,c:d]", {{"a", "b"}, {"c", "d"}}, {}},
        ParseCase{"measurement set", "m|MT{a:b}", "m", "m|MT{a:b}", {}, {{"a", "b"}}},
        ParseCase{
            "stream set opened with a brace", "m|ST{a:b]", "m", "m|ST[a:b]", {{"a", "b"}}, {}},
        ParseCase{"measurement set opened with a bracket",
                  "m|MT[a:b}",
                  "m",
                  "m|MT{a:b}",
                  {},
                  {{"a", "b"}}},
        ParseCase{"closer of the other kind is text",
                  "m|MT{k:a]b}|ST[s:x}y]",
                  "m",
                  "m|MT{k:a]b}|ST[s:x}y]",
                  {{"s", "x}y"}},
                  {{"k", "a]b"}}},
        ParseCase{"colon in a value",
                  "m|ST[url:http://h:80]",
                  "m",
                  "m|ST[url:http://h:80]",
                  {{"url", "http://h:80"}},
                  {}},
        ParseCase{"empty category and value",
                  "m|ST[:v,c:]",
                  "m",
                  "m|ST[:v,c:]",
                  {{"", "v"}, {"c", ""}},
                  {}},
        ParseCase{"quoted texts keep separators",
                  R"(m|ST["a,b:c]":"x,y]}"])",
                  "m",
                  R"(m|ST["a,b:c]":"x,y]}"])",
                  {{"a,b:c]", "x,y]}"}},
                  {}},
        ParseCase{"escapes inside quotes",
                  R"(m|ST["a\"b":"c\\d","e\nf":g\h])",
                  "m",
                  R"(m|ST["a\"b":"c\\d","e\nf":g\h])",
                  {{"a\"b", "c\\d"}, {"e\\nf", "g\\h"}},
                  {}},
        ParseCase{"base64 value",
                  R"(m|ST[k:b"aGVsbG8="])",
                  "m",
                  R"(m|ST[k:b"aGVsbG8="])",
                  {{"k", "hello"}},
                  {}},
        ParseCase{
            "base64 category", R"(m|MT{b"Y2F0":v})", "m", R"(m|MT{b"Y2F0":v})", {}, {{"cat", "v"}}},
        ParseCase{"base64 of a quoted text is unquoted",
                  R"(m|ST[k:b"ImEi"])",
                  "m",
                  R"(m|ST[k:b"ImEi"])",
                  {{"k", "a"}},
                  {}},
        ParseCase{"b and empty quotes", R"(m|ST[k:b""])", "m", R"(m|ST[k:b""])", {{"k", ""}}, {}},
        ParseCase{"two stream sets",
                  "m|ST[a:b]|MT{x:y}|ST[c:d]",
                  "m",
                  "m|ST[a:b]|MT{x:y}|ST[c:d]",
                  {{"a", "b"}, {"c", "d"}},
                  {{"x", "y"}}},
        ParseCase{"stray text between sets",
                  "m|ST[a:b]zz|MT{c:d}",
                  "m",
                  "m|ST[a:b]|MT{c:d}",
                  {{"a", "b"}},
                  {{"c", "d"}}},
        ParseCase{"stray bar takes the next separator's bar",
                  "m|ST[a:b]|x|MT{c:d}",
                  "m",
                  "m|ST[a:b]",
                  {{"a", "b"}},
                  {}},
        ParseCase{"NUL ends the name, reading goes on",
                  "ab\0cd|ST[k:v]"s,
                  "ab",
                  "ab|ST[k:v]",
                  {{"k", "v"}},
                  {}},
        ParseCase{"NUL ends a value", "m|ST[k:v\0]"s, "m", "m|ST[k:v]", {{"k", "v"}}, {}},
        ParseCase{"invalid bytes read as U+FFFD",
                  "m\xff|ST[k:\xfe\x80]",
                  "m\uFFFD",
                  "m\uFFFD|ST[k:\uFFFD\uFFFD]",
                  {{"k", "\uFFFD\uFFFD"}},
                  {}},
        ParseCase{"multi-byte characters",
                  "温度|ST[地:東京]",
                  "温度",
                  "温度|ST[地:東京]",
                  {{"地", "東京"}},
                  {}}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::to_string(i.index); });

// An input that must fail. Rows whose failure comes from the decoder set prefix, which leaves the
// decoder's own wording open.
struct ErrorCase {
    std::string in;
    std::string error;  // the exact text, or its start when prefix is set
    bool prefix = false;

    friend void PrintTo(const ErrorCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.in);
    }
};

class ParseMetricNameFails : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseMetricNameFails, WithItsText) {
    const ErrorCase& c = GetParam();
    auto m = ParseMetricName(c.in);
    ASSERT_FALSE(m.has_value()) << c.in;
    std::string text = m.error().Text();
    if (c.prefix) {
        // The first check alone would accept a message that had lost the decoder's part, so the
        // second asks for more text behind the prefix.
        EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
        EXPECT_GT(text.size(), c.error.size()) << "the decoder's error is missing";
    } else {
        EXPECT_EQ(text, c.error);
    }
}

// Nothing after "got: " means the scan met the end of the input. In "m|ST[a:b}" the brace is part
// of the value, since a stream value ends only at ',' or ']', so nothing is left to close the set.
// An open quote swallows the bracket in the same way, and "m|ST[]" takes the bracket as its
// category. In the NUL row the value ends at the NUL, and the closing check finds the x behind it.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseMetricNameFails,
    testing::Values(
        ErrorCase{"m|ST(a:b]", "parse failure, expecting '[' or '{', got: ("},
        ErrorCase{"a|STb", "parse failure, expecting '[' or '{', got: b"},
        ErrorCase{"m|ST", "parse failure, expecting '[' or '{', got: "},
        ErrorCase{"m|ST[ab]", "parse failure, expecting ':' got: "},
        ErrorCase{"m|ST[]", "parse failure, expecting ':' got: "},
        ErrorCase{"m|ST[a:b}", "should have ',' or ']', or '}', got: "},
        ErrorCase{"m|MT{a:b]", "should have ',' or ']', or '}', got: "},
        ErrorCase{"m|ST[a:\"b]", "should have ',' or ']', or '}', got: "},
        ErrorCase{"m|ST[k:v\0x]"s, "should have ',' or ']', or '}', got: x"},
        ErrorCase{R"(m|ST[k:b"he llo"])", "unable to parse base64 stream tag value: ", true},
        ErrorCase{R"(m|ST[k:b"aGVsbG8!"])", "unable to parse base64 stream tag value: ", true},
        ErrorCase{R"(m|ST[k:b"aGVsbG8"])", "unable to parse base64 stream tag value: ", true},
        ErrorCase{R"(m|MT{k:b"aGVsbG8"})", "unable to parse base64 stream tag value: ", true},
        ErrorCase{R"(m|ST[b"!!":v])", "unable to parse base64 tag category: ", true}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::to_string(i.index); });

// The expected text is built from a direct decoder call, so the test holds whatever the decoder's
// wording. Unwrap must still give access to the wrapped failure.
TEST(ParseMetricName, ErrorKeepsTheDecoderFailure) {
    auto m = ParseMetricName(R"(m|ST[k:b"aGVsbG8"])");
    ASSERT_FALSE(m.has_value());
    auto inner = decodeBase64("aGVsbG8");
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(m.error().Text(), "unable to parse base64 stream tag value: " + inner.error().Text());
    EXPECT_TRUE(m.error().Unwrap());
}

TEST(DecodeBase64, Table) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // "+/+/" stands for 62, 63, 62, 63, whose bits regroup into the bytes FB, FF, BF. "aGVsbA="
    // lacks its second padding character, "a===" has only six bits before the padding, and
    // "aGVsbA==aGVs" goes on after it. Line breaks are accepted inside a group and after the
    // padding.
    const Case cases[] = {
        {"", true, ""},
        {"aGVsbG8=", true, "hello"},
        {"aGVsbA==", true, "hell"},
        {"aGVs", true, "hel"},
        {"aG\r\nVs\nbG8=", true, "hello"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"aGVsbA=", false, ""},
        {"aGVsbA", false, ""},
        {"aGVsbA==aGVs", false, ""},
        {"a===", false, ""},
        {"=", false, ""},
        {"aGV-", false, ""},
        {"aGVsbG8=\n", true, "hello"},
    };
    for (const Case& c : cases) {
        auto r = decodeBase64(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        // Reads the bytes only if decoding succeeded and was meant to; a mismatch is already
        // recorded above, and the loop goes on.
        if (r && c.ok) {
            EXPECT_EQ(*r, c.out) << c.in;
        }
    }
}

TEST(DecodeBase64, NamesTheOffendingByte) {
    auto r = decodeBase64("aGV-");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte 3");
}

// Had the peek moved the reader, scanTagSep would start behind the bar and return tokenIllegal.
// The scans at the end show that exactly three characters were taken.
TEST(MetricScanner, PeekLeavesTheSeparatorUnread) {
    metricScanner s("|MTx");
    EXPECT_EQ(s.peekTagSep(), scanToken::tokenMeasurementTag);
    scanResult sep = s.scanTagSep();
    EXPECT_EQ(sep.tok, scanToken::tokenMeasurementTag);
    EXPECT_EQ(sep.text, "|MT");
    EXPECT_EQ(s.scan().text, "x");
    EXPECT_EQ(s.scan().tok, scanToken::tokenEOF);
}

// The character read to look for a bar must go back, or the name would come out as "b".
TEST(MetricScanner, PeekConsumesNothingBeforeOtherText) {
    metricScanner s("ab");
    EXPECT_EQ(s.peekTagSep(), scanToken::tokenIllegal);
    EXPECT_EQ(s.scanMetricName().text, "ab");
}

// The backslash looks for a partner, meets the end and pushes back nothing, so it is kept in both
// forms. The opening quote stays as well, because stripping is left to unquoteTagText.
TEST(MetricScanner, BackslashAtTheEndOfAQuotedText) {
    metricScanner s("\"a\\");
    scanResult r = s.scanTagName();
    EXPECT_EQ(r.tok, scanToken::tokenTagCat);
    EXPECT_EQ(r.text, "\"a\\");
    EXPECT_EQ(r.canonical, "\"a\\");
}

}  // namespace
}  // namespace tarnvale::format
