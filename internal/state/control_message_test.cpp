/*
 * Checks decoding, conversion and JSON output of control messages against fixed values. Most tests
 * start from JSON text, where Decode has already made every number a double; the one on integers
 * builds its message with Set, since decoding keeps none. Each test builds its own messages, so
 * the tests depend on no order.
 */
#include "internal/state/control_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnvale::state {
namespace {

// Reports a failed decode without stopping the test; the missing message returned instead makes
// the getters find nothing.
ControlMessage decode(std::string_view text) {
    auto m = ControlMessage::Decode(text);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    return m ? *m : ControlMessage();
}

// Both getters read the same member; nullopt stands for not found.
struct IntCase {
    const char* json;  // the value of "account_id"
    std::optional<int32_t> i32;
    std::optional<int64_t> i64;
};

TEST(ControlMessageTest, IntegerGettersConvertNumbersTextsAndBooleans) {
    const IntCase cases[] = {
        {"42", 42, 42},
        {"42.9", 42, 42},
        {"-42.9", -42, -42},
        {"\"42\"", 42, 42},
        {"\"+42\"", 42, 42},
        {"\"-7\"", -7, -7},
        {"\"007\"", 7, 7},
        {"true", 1, 1},
        {"false", 0, 0},
        {"\"42.0\"", std::nullopt, std::nullopt},
        {"\" 42\"", std::nullopt, std::nullopt},
        {"\"42 \"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"\"+\"", std::nullopt, std::nullopt},
        {"\"+-4\"", std::nullopt, std::nullopt},
        {"\"0x10\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"{\"a\":1}", std::nullopt, std::nullopt},
        // Texts beyond 32 bits are only found by the 64-bit getter.
        {"\"3000000000\"", std::nullopt, 3000000000},
        {"\"2147483647\"", 2147483647, 2147483647},
        {"\"-2147483648\"", INT32_MIN, -2147483648LL},
        {"\"2147483648\"", std::nullopt, 2147483648LL},
        {"\"9223372036854775807\"", std::nullopt, INT64_MAX},
        {"\"-9223372036854775808\"", std::nullopt, INT64_MIN},
        {"\"9223372036854775808\"", std::nullopt, std::nullopt},
        // Numbers beyond the range give the smallest value, never undefined
        // behaviour.
        {"3000000000", INT32_MIN, 3000000000},
        {"-3000000000", INT32_MIN, -3000000000},
        {"1e300", INT32_MIN, INT64_MIN},
        {"-1e300", INT32_MIN, INT64_MIN},
        {"9223372036854775807", INT32_MIN, INT64_MIN},  // rounds up to 2^63
        {"-2147483648.9", INT32_MIN, -2147483648LL},
    };
    for (const auto& c : cases) {
        // The case is spliced in as raw JSON, so a text carries its own escaped quotes. That
        // separates 3000000000, which as a number gives INT32_MIN for 32 bits, from the same
        // digits as a text, which are not found.
        ControlMessage m = decode(std::string("{\"account_id\":") + c.json + "}");
        EXPECT_EQ(m.GetInt32("account_id"), c.i32) << c.json;
        EXPECT_EQ(m.GetInt64("account_id"), c.i64) << c.json;
    }
}

TEST(ControlMessageTest, MissingMembersAndMessagesAreNotFound) {
    ControlMessage none;
    EXPECT_TRUE(none.IsNull());
    EXPECT_EQ(none.GetInt32("a"), std::nullopt);
    EXPECT_EQ(none.GetInt64("a"), std::nullopt);
    EXPECT_EQ(none.GetString("a"), std::nullopt);
    EXPECT_EQ(none.GetInt32Slice("a"), std::nullopt);
    // An empty object is a message, unlike none, yet the getter answers the same.
    EXPECT_EQ(decode("{}").GetInt32("a"), std::nullopt);
    EXPECT_TRUE(decode("null").IsNull());
}

TEST(ControlMessageTest, IntegersBuiltInCodeKeepTheirLowBits) {
    ControlMessage m;
    // 2^32 + 5, so the low 32 bits are 5 and the full value needs the 64-bit getter.
    m.Set("big", nlohmann::json(int64_t{0x100000005}));
    m.Set("neg", nlohmann::json(int64_t{-1}));
    // All 64 bits set: -1 once cast to signed, but the text form keeps the unsigned value.
    m.Set("u", nlohmann::json(uint64_t{0xFFFFFFFFFFFFFFFF}));
    EXPECT_EQ(m.GetInt32("big"), 5);
    EXPECT_EQ(m.GetInt64("big"), 0x100000005);
    EXPECT_EQ(m.GetInt32("neg"), -1);
    EXPECT_EQ(m.GetInt64("u"), -1);
    EXPECT_EQ(m.GetString("big"), "4294967301");
    EXPECT_EQ(m.GetString("u"), "18446744073709551615");
    // The decoded form holds doubles only.
    EXPECT_EQ(decode("{\"n\":5}").GetString("n"), "5.0000000000");
}

TEST(ControlMessageTest, Int32SliceConvertsEachMember) {
    ControlMessage m = decode(
        R"({"ids":[1,"2","x",2.7,null,true,"3000000000",[1],{"a":1},-5e10],"one":5,"txt":"1"})");
    // The text "3000000000" is refused and becomes 0, while the number -5e10 is out of range and
    // becomes INT32_MIN.
    EXPECT_EQ(m.GetInt32Slice("ids"), (std::vector<int32_t>{1, 2, 0, 2, 0, 1, 0, 0, 0, INT32_MIN}));
    EXPECT_EQ(m.GetInt32Slice("one"), std::nullopt);
    EXPECT_EQ(m.GetInt32Slice("txt"), std::nullopt);
    // An empty list is found, and so differs from nullopt.
    EXPECT_EQ(decode(R"({"e":[]})").GetInt32Slice("e"), std::vector<int32_t>{});
}

TEST(ControlMessageTest, StringForms) {
    // "big" needs 22 integer digits, and "o" has its names out of order to show the sorting.
    ControlMessage m = decode(R"({"n":7,"h":-0.5,"f":0.1,"big":1e21,"t":"x <y> & z","b":false,)"
                              R"("o":{"b":1,"a":"<b>&"},"l":[1,2],"z":null})");
    struct Case {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"n", "7.0000000000"},
        {"h", "-0.5000000000"},
        {"f", "0.1000000000"},
        {"big", "1000000000000000000000.0000000000"},
        {"t", "x <y> & z"},
        {"b", "false"},
        {"o", "{\"a\":\"<b>&\",\"b\":1}\n"},
        {"l", std::nullopt},
        {"z", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(m.GetString(c.name), c.want) << c.name;
}

TEST(ControlMessageTest, DecodeRefusesNonObjectsAndKeepsTheLastOfRepeatedNames) {
    // The first three parse but are no objects; the last two already fail as JSON text.
    for (const char* bad : {"[1]", "\"x\"", "5", "{", "{\"a\":1} x"}) {
        EXPECT_FALSE(ControlMessage::Decode(bad).has_value()) << bad;
    }
    EXPECT_EQ(decode(R"({"a":1,"a":2})").GetInt32("a"), 2);
}

TEST(ControlMessageTest, JSONFormIsSortedAndCopiesDoNotShareChanges) {
    ControlMessage m = decode(R"({"b":1,"a":"<&>","c":[1.5,null]})");
    EXPECT_EQ(m.JSON().value(), R"({"a":"<&>","b":1,"c":[1.5,null]})");
    EXPECT_EQ(m.JSON(true).value(), R"({"a":"\u003c\u0026\u003e","b":1,"c":[1.5,null]})");
    // copy shares its object with m until the first Set.
    ControlMessage copy = m;
    copy.Set("b", nlohmann::json(2.0));
    copy.Erase("a");
    EXPECT_EQ(m.GetInt32("b"), 1);
    EXPECT_EQ(m.GetString("a"), "<&>");
    // Doubles without a fraction print as plain integers here, whereas GetString would give
    // 2.0000000000.
    EXPECT_EQ(copy.JSON().value(), R"({"b":2,"c":[1.5,null]})");
    EXPECT_EQ(ControlMessage().JSON().value(), "null");
}

}  // namespace
}  // namespace tarnvale::state
