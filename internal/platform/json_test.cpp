#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnvale::platform::json {
namespace {

TEST(JSONFormatDouble, Notation) {
    struct Case {
        double v;
        const char* want;
    };
    const Case cases[] = {
        {3, "3"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {2.5e-8, "2.5e-8"},
        {-0.0, "-0"},
        {0.0, "0"},
        {12345678901234567890.0, "12345678901234567000"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {123456789.123, "123456789.123"},
        {0.000001234, "0.000001234"},
        {-1e-7, "-1e-7"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {9007199254740993.0, "9007199254740992"},
        {123e18, "123000000000000000000"},
    };
    for (const Case& c : cases) {
        Result<std::string> got = FormatDouble(c.v);
        ASSERT_TRUE(got) << c.want;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(JSONFormatDouble, NonFiniteFails) {
    EXPECT_EQ(FormatDouble(std::nan("")).error().Text(), "json: unsupported value: NaN");
    EXPECT_EQ(FormatDouble(INFINITY).error().Text(), "json: unsupported value: +Inf");
    EXPECT_EQ(FormatDouble(-INFINITY).error().Text(), "json: unsupported value: -Inf");
}

TEST(JSONFormatDouble, ShortFormForDefaultText) {
    struct Case {
        double v;
        const char* want;
    };
    const Case cases[] = {
        {42, "42"},           {0.5, "0.5"},         {0.00001, "1e-05"},
        {1.5e6, "1.5e+06"},   {1.7e9, "1.7e+09"},   {123456, "123456"},
        {0.0001, "0.0001"},   {1e21, "1e+21"},      {1e100, "1e+100"},
        {-2.5, "-2.5"},       {1e6, "1e+06"},       {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDoubleG(c.v), c.want);
}

TEST(JSONFormatDouble, PlainForm) {
    struct Case {
        double in;
        std::string want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1e21, "1000000000000000000000"},
        {1.5e300, "15" + std::string(299, '0')},
        {1e-7, "0.0000001"},
        {-2.5e-8, "-0.000000025"},
        {123.456, "123.456"},
        {9007199254740993.0, "9007199254740992"},  // past 2^53: the shortest digits
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDoublePlain(c.in), c.want) << c.in;
}

TEST(JSONString, Escapes) {
    struct Case {
        std::string in;
        bool html;
        const char* want;
    };
    const Case cases[] = {
        {"<&>", true, R"("\u003c\u0026\u003e")"},
        {"<&>", false, R"("<&>")"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", false, R"("a\u2028b\u2029")"},
        {"\n\r\t", true, R"("\n\r\t")"},
        {std::string("\x01\x08\x0c\x1f", 4), true, R"("\u0001\u0008\u000c\u001f")"},
        {std::string("a\0b", 3), true, R"("a\u0000b")"},
        {"\"\\/", true, R"("\"\\/")"},
        {"\x7f", true, "\"\x7f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // truncated multi-byte sequences: each byte on its own
        {"a\xE2\x82", true, R"("a\ufffd\ufffd")"},
        {"\xF0\x9F\x98", true, R"("\ufffd\ufffd\ufffd")"},
        // overlong forms, surrogates and stray continuation bytes
        {"\xC0\xAF", true, R"("\ufffd\ufffd")"},
        {"\xE0\x80\xAF", true, R"("\ufffd\ufffd\ufffd")"},
        {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},
        {"\x80x\xFF", true, R"("\ufffdx\ufffd")"},
        {"\xF4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) EXPECT_EQ(Quote(c.in, c.html), c.want) << c.want;
}

TEST(JSONWriter, Structure) {
    std::string out;
    Writer w(out);
    w.BeginObject();
    w.Key("a").Int(-1);
    w.Key("b").BeginArray().Uint(std::numeric_limits<uint64_t>::max()).Bool(true).Null().EndArray();
    w.Key("c").BeginObject().EndObject();
    w.Key("d").BeginArray().EndArray();
    w.Key("e").Raw(R"({"x":1})");
    w.Key("<k>").String("v&");
    w.Key("f").Double(0.5);
    w.EndObject();
    EXPECT_FALSE(w.Failed());
    EXPECT_EQ(out,
              R"({"a":-1,"b":[18446744073709551615,true,null],"c":{},"d":[],"e":{"x":1},)"
              R"("\u003ck\u003e":"v\u0026","f":0.5})");
}

TEST(JSONWriter, NonFiniteMarksFailure) {
    std::string out;
    Writer w(out);
    w.BeginArray().Double(1).Double(std::nan("")).EndArray();
    ASSERT_TRUE(w.Failed());
    EXPECT_EQ(w.Error().Text(), "json: unsupported value: NaN");
}

TEST(JSONWriter, DomValues) {
    nlohmann::json sorted = {{"z", 1}, {"a", {{"y", 2.5}, {"b", nullptr}}}, {"m", "<"}};
    sorted["big"] = std::numeric_limits<uint64_t>::max();
    sorted["neg"] = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(*Encode(sorted, false),
              R"({"a":{"b":null,"y":2.5},"big":18446744073709551615,"m":"<",)"
              R"("neg":-9223372036854775808,"z":1})");
    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = 3.0;
    EXPECT_EQ(*Encode(ordered), R"({"z":1,"a":3})");
    EXPECT_FALSE(Encode(nlohmann::json(std::nan(""))));
}

TEST(JSONParse, AcceptsAndRejects) {
    auto v = Parse(" {\"a\": [1, 2.5, \"x\"], \"b\": null} ");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"][1].get<double>(), 2.5);
    EXPECT_FALSE(Parse("{\"a\":1} x"));
    EXPECT_FALSE(Parse("{\"a\":"));
    EXPECT_FALSE(Parse(""));
    EXPECT_FALSE(Parse("[1,]"));
    EXPECT_FALSE(Parse("01"));
    EXPECT_FALSE(Parse("\"a\nb\""));  // raw control character in a string
    auto first = ParseFirst("{\"a\":1} trailing {garbage");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["a"], 1);
}

TEST(JSONParse, InvalidTextBecomesReplacementCharacter) {
    auto v = Parse("[\"a\xFF\", \"\\ud800x\", \"\\ud83d\\ude00\"]");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)[0], "a\xEF\xBF\xBD");
    EXPECT_EQ((*v)[1], "\xEF\xBF\xBDx");
    EXPECT_EQ((*v)[2], "\xF0\x9F\x98\x80");
}

TEST(JSONParse, DeepNestingIsRefused) {
    std::string deep(5000, '[');
    EXPECT_FALSE(Parse(deep));
    // Moderate nesting is fine.
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(Parse(ok));
}

TEST(JSONSplit, Members) {
    auto m = SplitObject(R"( { "a" : { "x" : [ 1 , 2 ] , "y" : "}{" } ,
        "b\u0041" : "q\"}\\" , "c":  -1.5e3 , "d" : true, "e":null } trailing {{{ )");
    ASSERT_TRUE(m) << m.error().Text();
    RawMembers want = {
        {"a", R"({"x":[1,2],"y":"}{"})"},
        {"bA", R"("q\"}\\")"},
        {"c", "-1.5e3"},
        {"d", "true"},
        {"e", "null"},
    };
    EXPECT_EQ(*m, want);
}

TEST(JSONSplit, WhiteSpaceInsideStringsIsKept) {
    auto m = SplitObject("{\"k\": \"a  b\\t\", \"l\" :[ \" \" ]}");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0].second, "\"a  b\\t\"");
    EXPECT_EQ((*m)[1].second, "[\" \"]");
}

TEST(JSONSplit, RepeatedNamesKeepOrder) {
    auto m = SplitObject(R"({"a":1,"a":2})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[1].second, "2");
}

TEST(JSONSplit, EmptyNullAndErrors) {
    EXPECT_TRUE(SplitObject("{}")->empty());
    EXPECT_TRUE(SplitObject(" null")->empty());
    EXPECT_FALSE(SplitObject("[1]"));
    EXPECT_FALSE(SplitObject("\"x\""));
    EXPECT_FALSE(SplitObject(""));
    EXPECT_FALSE(SplitObject(R"({"a":1)"));
    EXPECT_FALSE(SplitObject(R"({"a" 1})"));
    EXPECT_FALSE(SplitObject(R"({"a":1,})"));
    EXPECT_FALSE(SplitObject(R"({"a":tru})"));
    EXPECT_FALSE(SplitObject(R"({a:1})"));
}

TEST(JSONCompact, RemovesOnlyInsignificantSpace) {
    EXPECT_EQ(*Compact(" [ 1 , { \"a b\" : \" c \" } ]  x"), R"([1,{"a b":" c "}])");
    EXPECT_FALSE(Compact("[1 2]"));
}

}  // namespace
}  // namespace tarnvale::platform::json
