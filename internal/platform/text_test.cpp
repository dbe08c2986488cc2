/*
 * Pins the exact text that the platform's formatting helpers return for JSON values, plain C++
 * values, errors, quoted strings, ASCII case changes and joined arguments. The expected forms
 * match those of Go's fmt and strconv packages, such as <nil> and map[...]. The table-driven tests
 * print the row's input or expected text on failure, which identifies the broken row.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnvale::platform {
namespace {

TEST(DefaultText, JSONValues) {
    struct Case {
        const char* json;
        const char* want;
    };
    // Numbers switch to exponent form by magnitude: 123456 (exponent 5) stays plain, 1500000
    // (exponent 6) and 0.00001 (exponent -5) do not. 12345678901234567890 would fit a uint64_t,
    // yet is expected in floating-point form. Object keys come out sorted, whatever their order in
    // the input.
    const Case cases[] = {
        {R"("abc")", "abc"},
        {"true", "true"},
        {"false", "false"},
        {"null", "<nil>"},
        {"42", "42"},
        {"0.5", "0.5"},
        {"0.00001", "1e-05"},
        {"1500000", "1.5e+06"},
        {"1700000000", "1.7e+09"},
        {"123456", "123456"},
        {"-7", "-7"},
        {"12345678901234567890", "1.2345678901234567e+19"},
        {R"([1,"a",null,[true]])", "[1 a <nil> [true]]"},
        {"[]", "[]"},
        {R"({"b":1,"a":[true],"c":{"d":"e"}})", "map[a:[true] b:1 c:map[d:e]]"},
        {"{}", "map[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultText(nlohmann::json::parse(c.json)), c.want) << c.json;
    }
}

TEST(DefaultText, PlainValues) {
    EXPECT_EQ(DefaultText(std::string("12a")), "12a");
    EXPECT_EQ(DefaultText(int64_t{-12}), "-12");
    // Unlike a JSON number, a C++ integer keeps all its digits, here up to the largest uint64_t.
    EXPECT_EQ(DefaultText(uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(DefaultText(true), "true");
    EXPECT_EQ(DefaultText(2.5), "2.5");
    EXPECT_EQ(DefaultText(Err()), "<nil>");
    EXPECT_EQ(DefaultText(Err::Text("boom")), "boom");
}

TEST(QuoteText, Escapes) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"\xFF" "a", R"("\xffa")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
    };
    for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

TEST(ASCIICase, OnlyASCIILettersFold) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The punctuation row and the É/é row differ only in bit 0x20 (@ is 0x40, ` is 0x60), so a
    // fold that set that bit without checking for a letter would wrongly match them.
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"a-b", "A_B", false},
        {"@[`{", "`{@[", false},       // neighbours of the letter ranges do not fold
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
        {"\xc3\x89", "\xc3\x89", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    }
    EXPECT_EQ(ToLowerASCII("GET /Path?Q=\xc3\x89@[Z]"), "get /path?q=\xc3\x89@[z]");
    EXPECT_EQ(ToUpperASCII("post `a{z} \xc3\xa9"), "POST `A{Z} \xc3\xa9");
}

TEST(Sprint, BlanksOnlyBetweenNonTexts) {
    // Neither 1 nor 2 is text, so a blank parts them; 2 and "b" get none because one side is text.
    EXPECT_EQ(Sprint("a", 1, 2, "b", 3), "a1 2b3");
    EXPECT_EQ(Sprint("x", std::string("y")), "xy");
    EXPECT_EQ(Sprint(1.5, true), "1.5 true");
    EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace tarnvale::platform
