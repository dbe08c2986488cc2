/*
 * Checks the JSON helpers through tables of inputs with the exact value or error text expected:
 * number formatting, string quoting, the streaming writer, parsing, splitting an object into raw
 * members, and compaction. Tables whose rows may fail go through expectRow, where an empty error
 * text marks a row that must succeed. The last test draws random objects from a seeded generator
 * that writes each one compactly and spaced at the same time, so that the compact text and the
 * member list serve as the expected results. The tests share no state and can run in any order.
 */
#include "internal/platform/json.h"
#include "internal/platform/json_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::platform::json {
namespace {

// Checks a result against a table row: its value when err is empty, else
// its error's text.
template <class T>
void expectRow(const Result<T>& got, const T& want, const std::string& err,
               const std::string& in) {
    // A failed ASSERT here leaves only this helper, not the test that called it, so the remaining
    // rows of the table are still checked. It also keeps the next line from reading a value or an
    // error that is not there.
    if (err.empty()) {
        ASSERT_TRUE(got) << in << ": " << got.error().Text();
        EXPECT_EQ(*got, want) << in;
    } else {
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().Text(), err) << in;
    }
}

// The rows sit on both sides of the int32 limits. The long run of nines would not fit in 64 bits
// either, but ParseInt32 gives up at its tenth digit, when 9999999999 passes its limit, so nothing
// overflows.
TEST(JSONFields, DecimalIdentifierTexts) {
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+-7", std::nullopt},
        {"-+7", std::nullopt},
        {"--7", std::nullopt},
        {"++7", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12.0", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // Both sides are optionals, so a refused text and a zero stay apart: "-0" must give 0,
        // whereas "-" must give nullopt.
        EXPECT_EQ(ParseInt32(text), want) << text;
        // An identifier field given as text reads the same.
        EXPECT_EQ(Int32Field(nlohmann::json(text)), want) << text;
    }
}

TEST(JSONFormatDouble, Notation) {
    struct Case {
        double v;
        const char* want;
    };
    // The rows fix where the notation changes: 1e-6 is still written out and 1e-7 is not, 1e20 is
    // written out and 1e21 is not. Digits are the shortest that read back to the same double,
    // padded with zeros, hence 12345678901234567000. The literal 9007199254740993.0 has no double
    // of its own and is already ...992 before the call.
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
        // Stops before the dereference below if formatting failed.
        ASSERT_TRUE(got) << c.want;
        EXPECT_EQ(*got, c.want);
    }
}

// JSON has no notation for these values, so FormatDouble gives an error instead of text. The sign
// of an infinity is spelled out in the message, plus included.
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
    // This form goes over to an exponent much sooner than FormatDouble: 123456 is written out but
    // 1e6 becomes "1e+06", and 0.0001 is written out but 0.00001 becomes "1e-05". The exponent has
    // at least two digits here, where FormatDouble writes "1e-7".
    const Case cases[] = {
        {42, "42"},           {0.5, "0.5"},         {0.00001, "1e-05"},
        {1.5e6, "1.5e+06"},   {1.7e9, "1.7e+09"},   {123456, "123456"},
        {0.0001, "0.0001"},   {1e21, "1e+21"},      {1e100, "1e+100"},
        {-2.5, "-2.5"},       {1e6, "1e+06"},       {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDoubleG(c.v), c.want);
}

// FormatDoublePlain uses no exponent at either end of the range and returns its text directly, so
// NaN and the infinities come back as words, not as errors. For 1.5e300, which is 15 times 10^299,
// the expected text is "15" followed by 299 zeros.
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

// The calls name only keys and values; the commas and colons in the expected text come from the
// writer, which must therefore track whether it stands at the first element of each nested
// container.
TEST(JSONWriter, Structure) {
    std::string out;
    Writer w(out);
    w.BeginObject();
    w.Key("a").Int(-1);
    w.Key("b").BeginArray().Uint(std::numeric_limits<uint64_t>::max()).Bool(true).Null().EndArray();
    w.Key("c").BeginObject().EndObject();
    w.Key("d").BeginArray().EndArray();
    // Raw text goes in as it is, without quoting, and still counts as the value of its key, so the
    // next key gets its comma.
    w.Key("e").Raw(R"({"x":1})");
    w.Key("<k>").String("v&");
    w.Key("f").Double(0.5);
    w.EndObject();
    EXPECT_FALSE(w.Failed());
    EXPECT_EQ(out,
              R"({"a":-1,"b":[18446744073709551615,true,null],"c":{},"d":[],"e":{"x":1},)"
              R"("\u003ck\u003e":"v\u0026","f":0.5})");
}

// The failure is kept by the writer and not reported by the call that caused it. It outlasts the
// EndArray that follows, so a caller may chain all its calls and ask Failed once at the end.
TEST(JSONWriter, NonFiniteMarksFailure) {
    std::string out;
    Writer w(out);
    w.BeginArray().Double(1).Double(std::nan("")).EndArray();
    ASSERT_TRUE(w.Failed());
    EXPECT_EQ(w.Error().Text(), "json: unsupported value: NaN");
}

TEST(JSONWriter, DomValues) {
    // nlohmann::json keeps its members sorted by name, so the output order differs from the order
    // written here. The two extreme integers would lose digits if they passed through a double on
    // the way out.
    nlohmann::json sorted = {{"z", 1}, {"a", {{"y", 2.5}, {"b", nullptr}}}, {"m", "<"}};
    sorted["big"] = std::numeric_limits<uint64_t>::max();
    sorted["neg"] = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(*Encode(sorted, false),
              R"({"a":{"b":null,"y":2.5},"big":18446744073709551615,"m":"<",)"
              R"("neg":-9223372036854775808,"z":1})");
    // ordered_json keeps the order of insertion, so "z" stays ahead of "a". The floating 3.0 is
    // written without a fraction, as FormatDouble does.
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
    // Parse wants the text to end after its value, blanks aside. ParseFirst below takes the same
    // kind of text and leaves the rest unread, even where the rest is not JSON.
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
    // Three cases in one array: a raw byte that is not UTF-8, a high surrogate with no partner,
    // and a proper pair that joins into one character of four bytes. The first two each turn into
    // U+FFFD, and the x after the lone surrogate survives.
    auto v = Parse("[\"a\xFF\", \"\\ud800x\", \"\\ud83d\\ude00\"]");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)[0], "a\xEF\xBF\xBD");
    EXPECT_EQ((*v)[1], "\xEF\xBF\xBDx");
    EXPECT_EQ((*v)[2], "\xF0\x9F\x98\x80");
}

// Invalid UTF-8 and lone surrogates anywhere, in names too, and spaced
// text: the values decoded, or the error.
TEST(JSONParse, SanitizedValuesAndErrors) {
    struct Case {
        std::string in;
        nlohmann::json want;
        std::string err;
    };
    const Case cases[] = {
        {"{ \"\xFFk\\udc00\" : [ \"\\ud800\\u0041\" , \"\\ud800\\ud800\\udc00\" ,\n\"\xC3\" ] }",
         {{"\xEF\xBF\xBDk\xEF\xBF\xBD", {"\xEF\xBF\xBD" "A", "\xEF\xBF\xBD\xF0\x90\x80\x80", "\xEF\xBF\xBD"}}},
         ""},
        {"[\"\\ud83d\\ude00 \\u00e9\\/\\\\\\\"\xE2\x80\xA8\"]",
         {"\xF0\x9F\x98\x80 \xC3\xA9/\\\"\xE2\x80\xA8"}, ""},
        {" 1.5e3 ", 1500.0, ""},
        {"[1] x", nullptr, "invalid character after top-level value (offset 4)"},
        {"[1] [", nullptr, "invalid character after top-level value (offset 4)"},
        {"[\"a", nullptr, "unexpected end of JSON input (offset 3)"},
    };
    for (const Case& c : cases) expectRow(Parse(c.in), c.want, c.err, c.in);
}

TEST(JSONParse, DeepNestingIsRefused) {
    std::string deep(5000, '[');
    EXPECT_FALSE(Parse(deep));
    // Moderate nesting is fine.
    std::string ok = std::string(100, '[') + std::string(100, ']');
    // The brackets are balanced, so this text is valid JSON and only a depth limit below one
    // hundred could refuse it.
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
    // The doubled backslash leaves a backslash and a t in the JSON text. That escape has to come
    // back as two characters, not as a tab, since values are handed over undecoded.
    EXPECT_EQ((*m)[0].second, "\"a  b\\t\"");
    EXPECT_EQ((*m)[1].second, "[\" \"]");
}

// DecodeFields depends on this: it walks the members in order and lets a later one replace an
// earlier one, so a list that merged or reordered equal names would change which value wins.
TEST(JSONSplit, RepeatedNamesKeepOrder) {
    auto m = SplitObject(R"({"a":1,"a":2})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[1].second, "2");
}

// A null counts as an object without members, while other kinds of value are failures. Values are
// checked as they are split, so the misspelt literal in {"a":tru} fails the whole call.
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
    // Blanks may go only where a token boundary stays visible. Dropping this one would give [12],
    // a different value, so the absent comma has to be an error.
    EXPECT_FALSE(Compact("[1 2]"));
}

// The compact text of each input, or the error it fails with.
TEST(JSONCompact, OutputsAndErrors) {
    struct Case {
        std::string in;
        std::string want;  // compact text
        std::string err;   // else the error
    };
    const Case cases[] = {
        {" \t\r\n{ \"a\" :\n[ 1 ,\t2.5e-3 , -0 , true , false , null ] , \"b\" : { } ,"
         " \"c\" : [ ] }  \n",
         R"({"a":[1,2.5e-3,-0,true,false,null],"b":{},"c":[]})", ""},
        {R"( "q\"} {\\ \/ \b\f\n\r\t" )", R"("q\"} {\\ \/ \b\f\n\r\t")", ""},
        // escapes stay as written, lone surrogates and invalid UTF-8 included
        {R"([ "\u00e9\ud83d\ude00\ud800x\uDC00" ])", R"(["\u00e9\ud83d\ude00\ud800x\uDC00"])", ""},
        {"[ \"caf\xC3\xA9 \xFF\xE2\x82\", \"\x7f\" ]", "[\"caf\xC3\xA9 \xFF\xE2\x82\",\"\x7f\"]",
         ""},
        {"[[ [ {\"a\":[ {} ,[]] } ] ] ]", R"([[[{"a":[{},[]]}]]])", ""},
        {"{\"k\\\" \": \" {\\\"a\\\" : 1 } \"}", "{\"k\\\" \":\" {\\\"a\\\" : 1 } \"}", ""},
        // trailing bytes are ignored, also a second value
        {"[1] x", "[1]", ""},
        {"1 2", "1", ""},
        {"01", "0", ""},
        {"-0.5E+10,", "-0.5E+10", ""},
        // truncated
        {"", "", "unexpected end of JSON input (offset 0)"},
        {"  \n", "", "unexpected end of JSON input (offset 3)"},
        {R"({"a":[1,2)", "", "unexpected end of JSON input (offset 9)"},
        {R"({"a":"b)", "", "unexpected end of JSON input (offset 7)"},
        {R"({"a":"b\)", "", "unexpected end of JSON input (offset 8)"},
        {R"({"a":"\u12)", "", "invalid character in \\u hexadecimal character escape (offset 8)"},
        {R"({"a":tr)", "", "unexpected end of JSON input (offset 7)"},
        {R"({"a":-)", "", "unexpected end of JSON input (offset 6)"},
        {R"({"a":1.)", "", "unexpected end of JSON input (offset 7)"},
        {R"({"a":1e)", "", "unexpected end of JSON input (offset 7)"},
        {R"({"a")", "", "unexpected end of JSON input (offset 4)"},
        {"[", "", "unexpected end of JSON input (offset 1)"},
        // malformed
        {"[1 2]", "", "invalid character '2' after array element (offset 3)"},
        {"[1,]", "", "invalid character ']' looking for beginning of value (offset 3)"},
        {R"({"a" 1})", "", "invalid character '1' after object key (offset 5)"},
        {R"({"a":1,})", "",
         "invalid character '}' looking for beginning of object key string (offset 7)"},
        {R"({"a":1 "b":2})", "", "invalid character '\"' after object key:value pair (offset 7)"},
        {"{a:1}", "",
         "invalid character 'a' looking for beginning of object key string (offset 1)"},
        {"'a'", "", "invalid character '\\'' looking for beginning of value (offset 0)"},
        {".5", "", "invalid character '.' looking for beginning of value (offset 0)"},
        {"1.e5", "", "invalid character 'e' after decimal point in numeric literal (offset 2)"},
        {"[1e+]", "", "invalid character ']' in exponent of numeric literal (offset 4)"},
        {"-x", "", "invalid character 'x' in numeric literal (offset 1)"},
        {"nulx", "", "invalid character 'x' in literal (offset 3)"},
        {"tRue", "", "invalid character 'R' in literal (offset 1)"},
        {R"("\x")", "", "invalid character 'x' in string escape code (offset 2)"},
        {R"("\u00G0")", "", "invalid character in \\u hexadecimal character escape (offset 3)"},
        {"[\"a\tb\"]", "", "invalid character byte 0x09 in string literal (offset 3)"},
        {"[\x01]", "", "invalid character byte 0x01 looking for beginning of value (offset 1)"},
        {std::string(1002, '['), "", "exceeded max depth (offset 1001)"},
    };
    for (const Case& c : cases) {
        expectRow(Compact(c.in), c.want, c.err, c.in);
        // Appended: after what out holds, which a failure leaves as it was.
        std::string out = "pre";
        Err e = AppendCompact(out, c.in);
        EXPECT_EQ(e ? e.Text() : "", c.err) << c.in;
        // On success the text is added behind the prefix, so the input "1 2" gives "pre1"; on
        // failure nothing of the part already scanned may remain.
        EXPECT_EQ(out, e ? "pre" : "pre" + c.want) << c.in;
    }
}

// Each byte in each place of a long string: control characters fail where
// they stand, every other byte but '"' and '\\' is kept as it is.
TEST(JSONCompact, EveryByteInLongStrings) {
    for (int b = 0; b < 256; ++b) {
        // These two have a meaning of their own inside a string: one would end it early and the
        // other would start an escape, so neither can be expected to pass through unchanged.
        if (b == '"' || b == '\\') continue;
        for (size_t at = 0; at < 24; ++at) {
            std::string first(24, 'a');
            first[at] = static_cast<char>(b);
            // The blank before the second string has to vanish while both strings stay whole,
            // which shows that scanning goes on correctly after the byte under test. The pieces
            // are joined as std::string, so the byte 0 does not cut the text short.
            const std::string text = "[\"" + first + "\", \"" + std::string(24, 'b') + "\"]";
            Result<std::string> got = Compact(text);
            if (b < 0x20) {
                ASSERT_FALSE(got) << b << " at " << at;
                char shown[8];
                std::snprintf(shown, sizeof shown, "%02x", b);
                // The opening bracket and quote take offsets 0 and 1, so the byte at place 0 is
                // reported at offset 2. The code is padded to two digits: a tab at place 3 gives
                // "0x09" and offset 5.
                EXPECT_EQ(got.error().Text(), "invalid character byte 0x" + std::string(shown) +
                                                  " in string literal (offset " +
                                                  std::to_string(2 + at) + ")");
            } else {
                // This branch also takes the bytes from 0x80 up, which are not valid UTF-8 alone;
                // Compact copies them, unlike Parse, which replaces them.
                ASSERT_TRUE(got) << b << " at " << at << ": " << got.error().Text();
                EXPECT_EQ(*got, "[\"" + first + "\",\"" + std::string(24, 'b') + "\"]") << b << " at "
                                                                                   << at;
            }
        }
    }
}

// The members of each input, or the error it fails with.
TEST(JSONSplit, MembersAndErrors) {
    struct Case {
        std::string in;
        RawMembers want;
        std::string err;
    };
    // For {"a":tru} the offset is 3 because it counts within the value, where t is 0 and the brace
    // is 3. For {"a\q":1} the name counts from its opening quote, which puts the q at 3. Failures
    // in the structure between members carry no offset. The text "nullx" passes as a null with
    // ignored text after it.
    const Case cases[] = {
        {"\n{ \"a\" : [ 1 , { \"b\" : \"c d\" } ] ,\t\"e\":\"\\\"}\" , \"f\" : {\n} }\n",
         {{"a", R"([1,{"b":"c d"}])"}, {"e", R"("\"}")"}, {"f", "{}"}},
         ""},
        // names decoded, values as written
        {R"({"a\ud83d\ude00\u00e9\n":"\ud83d\ude00","\ud800":1,"\/":2})",
         {{"a\xF0\x9F\x98\x80\xC3\xA9\n", R"("\ud83d\ude00")"}, {"\xEF\xBF\xBD", "1"}, {"/", "2"}},
         ""},
        {"{\"\xFF\":\"\xFF\"}", {{"\xEF\xBF\xBD", "\"\xFF\""}}, ""},
        {R"({"a":1} trailing {{)", {{"a", "1"}}, ""},
        {"{ }", {}, ""},
        {" null", {}, ""},
        {"nullx", {}, ""},
        {"", {}, "unexpected end of JSON input (offset 0)"},
        {"  ", {}, "unexpected end of JSON input (offset 2)"},
        {"[1]", {}, "json: cannot unmarshal non-object into a map"},
        {"1", {}, "json: cannot unmarshal non-object into a map"},
        {"{", {}, "unexpected end of JSON input"},
        {R"({"a":1)", {}, "unexpected end of JSON input"},
        {R"({"a":)", {}, "unexpected end of JSON input (offset 0)"},
        // errors inside a name or a value count from its start
        {R"({"a)", {}, "unexpected end of JSON input (offset 2)"},
        {R"({"a":"x)", {}, "unexpected end of JSON input (offset 2)"},
        {R"({"a":tru})", {}, "invalid character '}' in literal (offset 3)"},
        {R"({"a":[1 2]})", {}, "invalid character '2' after array element (offset 3)"},
        {R"({"a\q":1})", {}, "invalid character 'q' in string escape code (offset 3)"},
        {R"({"a" 1})", {}, "invalid character after object key"},
        {R"({"a":1,})", {}, "invalid character looking for beginning of object key string"},
        {R"({"a":1 "b":2})", {}, "invalid character after object key:value pair"},
        {"{a:1}", {}, "invalid character looking for beginning of object key string"},
    };
    for (const Case& c : cases) expectRow(SplitObject(c.in), c.want, c.err, c.in);
}

// Random values written compactly, then again with white space between
// every two tokens: Compact gives the compact text back, SplitObject each
// member's, and every cut short object fails.
class RandomJSON {
public:
    // The same seed gives the same sequence of values, so a failing round can be repeated.
    explicit RandomJSON(uint32_t seed) : rng_(seed) {}

    // The value as compact text and as spaced text.
    void Value(std::string& compact, std::string& spaced, int depth = 0) {
        // Choices 0 to 3 are scalars, 4 and 5 objects and 6 an array. From depth 4 on only the
        // scalars can be drawn, which is what ends the recursion.
        switch (pick(depth < 4 ? 7 : 4)) {
            case 0: token(compact, spaced, number()); break;
            case 1: token(compact, spaced, string()); break;
            case 2: token(compact, spaced, "true"); break;
            case 3: token(compact, spaced, pick(2) ? "false" : "null"); break;
            case 4:
            case 5: Object(compact, spaced, depth); break;
            default: {
                token(compact, spaced, "[");
                // The count is drawn once, in the initializer. Drawing it in the condition would
                // pick a new limit at each step and use up random numbers.
                for (int i = 0, n = pick(4); i < n; ++i) {
                    if (i) token(compact, spaced, ",");
                    Value(compact, spaced, depth + 1);
                }
                token(compact, spaced, "]");
            }
        }
    }

    void Object(std::string& compact, std::string& spaced, int depth = 0,
                RawMembers* members = nullptr) {
        token(compact, spaced, "{");
        for (int i = 0, n = pick(5); i < n; ++i) {
            if (i) token(compact, spaced, ",");
            // The index makes each name unique within its object.
            std::string name = "k" + std::to_string(i);
            token(compact, spaced, "\"" + name + "\"");
            token(compact, spaced, ":");
            // Marks where the value will start in the compact text. After {"k0": this is 6, so
            // once a value 17 is appended, substr(6) gives exactly "17". It has to be taken before
            // Value runs and used before the next comma is added.
            size_t at = compact.size();
            Value(compact, spaced, depth + 1);
            // Only the outermost object records its members, because Value passes no list to the
            // nested ones; SplitObject likewise splits one level.
            if (members) members->emplace_back(name, compact.substr(at));
        }
        token(compact, spaced, "}");
    }

private:
    // Gives 0 to n - 1, so n must be above zero. The standard fixes the output of mt19937 but not
    // that of its distributions, so the plain remainder keeps the values the same with each
    // standard library.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    void space(std::string& out) {
        static constexpr char kSpace[] = {' ', '\t', '\n', '\r'};
        for (int i = 0, n = pick(4); i < n; ++i) out += kSpace[pick(4)];
    }

    void token(std::string& compact, std::string& spaced, const std::string& t) {
        // The text must be one whole token, since blanks are put on both sides of it in the spaced
        // form only. A string passed in pieces would get blanks inside its quotes and no longer
        // match the compact text.
        compact += t;
        space(spaced);
        spaced += t;
        space(spaced);
    }

    std::string number() {
        // Numbers are kept as text because reading and rewriting them would alter several: the
        // thirty digits would be rounded and "2.5E-07" would be spelled differently. The bound
        // given to pick below must match the length of this list.
        static const char* const kNumbers[] = {"0", "-0", "17", "-3.25", "1e9", "2.5E-07",
                                               "123456789012345678901234567890"};
        return kNumbers[pick(7)];
    }

    std::string string() {
        // Each piece holds only complete escapes, so the pieces can follow one another in any
        // order and still form a valid string. Some contain quotes, backslashes or brackets that a
        // scanner could mistake for the end of the string or for structure. The bound of 16 below
        // is the length of this list.
        static const char* const kPieces[] = {
            "plain text ", " ", "\\\"", "\\\\", "\\/", "\\n\\t", "\\u00e9",
            "\\ud83d\\ude00", "\\ud800", "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "{[:,]}",
            "\x7f", "0123456789abcdef0123456789abcdef", "\\\\\\\""};
        std::string s = "\"";
        for (int i = 0, n = pick(6); i < n; ++i) s += kPieces[pick(16)];
        return s + "\"";
    }

    std::mt19937 rng_;
};

TEST(JSONCompact, RandomValuesLoseOnlyTheirSpace) {
    RandomJSON gen(20261216);
    for (int round = 0; round < 300; ++round) {
        std::string compact, spaced;
        RawMembers members;
        gen.Object(compact, spaced, 0, &members);
        Result<std::string> got = Compact(spaced);
        ASSERT_TRUE(got) << spaced << ": " << got.error().Text();
        EXPECT_EQ(*got, compact);
        Result<RawMembers> split = SplitObject(spaced);
        ASSERT_TRUE(split) << spaced << ": " << split.error().Text();
        EXPECT_EQ(*split, members) << spaced;
        // Each cut leaves out at least the closing brace, so no part can be a complete object; a
        // bare number would not do, as 17 cut to 1 is still valid. The parts come from the compact
        // text because the spaced one may end in blanks, and losing only those would leave a valid
        // object.
        for (size_t cut = 0; cut < compact.size(); ++cut) {
            const std::string_view part = std::string_view(compact).substr(0, cut);
            ASSERT_FALSE(Compact(part)) << part;
            ASSERT_FALSE(SplitObject(part)) << part;
        }
    }
}

}  // namespace
}  // namespace tarnvale::platform::json
