/*
 * Tables of input and expected result pin down how a config Value becomes a duration, a signed or
 * unsigned integer, a boolean and a text. Four tests start from Value::Text, one from typed values
 * that go through all the conversions, and one from floats printed as text. The conversions report
 * no error: input they can't read gives 0 or false. An expected 0 can therefore mean a refusal as
 * well as a real zero, and the input tells which. The tests share no state, so a new rule only
 * needs a new row.
 */
#include "internal/config/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tarnvale::config {
namespace {

using namespace std::chrono_literals;
using Kind = Value::Kind;

// The two ends of the signed range. Text one step beyond either end must give 0, neither a clamped
// nor a wrapped value.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Units add up and may repeat: "1h30m" is 60 + 30 = 90 minutes. A number without a unit counts
// only as the whole text, so "1m1" is refused entirely rather than read as one minute. The limit
// is that of 64-bit nanoseconds: 2562047h is 9223369200000000000 ns and just fits, 2562048h does
// not.
TEST(Conversion, DurationText) {
    struct Case {
        const char* in;
        Duration want;
    } cases[] = {
        {"30", 30ns},  // no unit letter: nanoseconds
        {"30s", 30s},
        {"30 s", 0ns},
        {" 30s", 0ns},
        {"30s ", 0ns},
        {"", 0ns},
        {"0", 0ns},
        {"-0", 0ns},
        {"1h30m", 90min},
        {"1h1h", 2h},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"5.s", 5s},
        {"300ms", 300ms},
        {"-1.5h", -90min},
        {"+5m", 5min},
        {"5us", 5us},
        {"5\u00b5s", 5us},
        {"5\u03bcs", 5us},
        {"7ns", 7ns},
        {"1.5", 1ns},  // digits only, fraction of a nanosecond cut off
        {"0.000000001s", 1ns},
        {"1.0000000001s", 1s},
        {"1d", 0ns},
        {"s", 0ns},
        {".s", 0ns},
        {"1", 1ns},
        {"1m1", 0ns},
        {"2562047h", 2562047h},
        {"2562048h", 0ns},
        {"9223372036854775807ns", Duration(kMax)},
        {"9223372036854775808ns", 0ns},
        {"-9223372036854775808ns", Duration(kMin)},
        {"-9223372036854775809ns", 0ns},
        {"99999999999999999999s", 0ns},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toDuration(Value::Text(c.in)).count(), c.want.count()) << '"' << c.in << '"';
    }
}

// The prefix picks the base: "010" is octal 8, and "08" fails because 8 is no octal digit. An
// underscore must stand between digits or after a prefix. A fraction passes only if it consists of
// zeros, so "20.0" is 20 while "20." and "20.5" give 0.
TEST(Conversion, IntegerText) {
    struct Case {
        const char* in;
        int64_t want;
    } cases[] = {
        {"42", 42},
        {"-42", -42},
        {"+7", 7},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"0o10", 8},
        {"0O17", 15},
        {"0b101", 5},
        {"0", 0},
        {"20.0", 20},
        {"20.00", 20},
        {"20.", 0},
        {"20.5", 0},
        {".0", 0},
        {" 20", 0},
        {"20 ", 0},
        {"1_000", 1000},
        {"1__0", 0},
        {"_10", 0},
        {"10_", 0},
        {"0x_1F", 31},
        {"0_7", 7},
        {"08", 0},
        {"0x", 0},
        {"abc", 0},
        {"", 0},
        {"1e3", 0},
        {"--1", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", 0},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toInt(Value::Text(c.in)), c.want) << '"' << c.in << '"';
    }
}

TEST(Conversion, UnsignedText) {
    struct Case {
        const char* in;
        uint64_t want;
        // The 64-bit result cut to its low half-word, not clamped: 70000 - 65536 = 4464. A
        // negative text is already 0 before the cut, so it can't turn into 65535.
        uint16_t want16;
    } cases[] = {
        {"42", 42, 42},
        {"0x10", 16, 16},
        {"-1", 0, 0},
        {"70000", 70000, 4464},  // low 16 bits
        {"65535", 65535, 65535},
        {"9223372036854775807", 9223372036854775807u, 65535},
        {"18446744073709551615", 0, 0},  // read through the signed parser
        {"x", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUint(Value::Text(c.in)), c.want) << '"' << c.in << '"';
        EXPECT_EQ(toUint16(Value::Text(c.in)), c.want16) << '"' << c.in << '"';
    }
}

TEST(Conversion, BooleanText) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_TRUE(toBool(Value::Text(t))) << t;
    }
    // Only the six spellings above count as true. Case is not folded and blanks are not trimmed,
    // hence "tRUE" and " true" here.
    for (const char* f : {"0", "f", "false", "FALSE", "yes", "on", "tRUE", "", " true", "TRUE "}) {
        EXPECT_FALSE(toBool(Value::Text(f))) << '"' << f << '"';
    }
}

// Values of the file layer keep their type; numbers and booleans convert by
// their own rules.
TEST(Conversion, FileValues) {
    // Each row fixes all five conversions of one value. Floats are cut toward zero (-2.7 gives -2,
    // and 0 when unsigned), but the boolean looks at the uncut number, so 0.5 is true although its
    // integer is 0. Numbers too large for the signed type give 0 there: the largest unsigned value
    // survives only in toUint and toText.
    struct Case {
        Value in;
        std::string text;
        int64_t ns;
        int64_t i;
        uint64_t u;
        bool b;
    } cases[] = {
        {Value::Int(5), "5", 5, 5, 5, true},
        {Value::Int(0), "0", 0, 0, 0, false},
        {Value::Int(-3), "-3", -3, -3, 0, true},
        {Value::Float(5.9), "5.9", 5, 5, 5, true},
        {Value::Float(-2.7), "-2.7", -2, -2, 0, true},
        {Value::Float(0.5), "0.5", 0, 0, 0, true},
        {Value::Float(20), "20", 20, 20, 20, true},
        {Value::Float(1e21), "1000000000000000000000", 0, 0, 0, true},
        {Value::Float(1e-7), "0.0000001", 0, 0, 0, true},
        {Value::Float(123456.789), "123456.789", 123456, 123456, 123456, true},
        {Value::Uint(18446744073709551615u), "18446744073709551615", 0, 0, 18446744073709551615u,
         true},
        {Value::Bool(true), "true", 0, 1, 1, true},
        {Value::Bool(false), "false", 0, 0, 0, false},
        {Value::List(), "", 0, 0, 0, false},
        {Value::Table(), "", 0, 0, 0, false},
        {Value::Text("30s"), "30s", 30000000000, 0, 0, false},
    };
    for (const auto& c : cases) {
        // List and Table both have an empty text, so the kind number is what tells their rows
        // apart in a failure.
        SCOPED_TRACE(c.text + " kind " + std::to_string(static_cast<int>(c.in.kind)));
        EXPECT_EQ(toText(c.in), c.text);
        EXPECT_EQ(toDuration(c.in).count(), c.ns);
        EXPECT_EQ(toInt(c.in), c.i);
        EXPECT_EQ(toUint(c.in), c.u);
        EXPECT_EQ(toBool(c.in), c.b);
    }
}

// Floats are written without an exponent, however large or small: 1.25e-10 becomes
// "0.000000000125". Negative zero keeps its sign.
TEST(Conversion, FloatText) {
    struct Case {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1.5, "1.5"},
        {1e23, "100000000000000000000000"},
        {0.1, "0.1"},
        {1.25e-10, "0.000000000125"},
        {-12.5, "-12.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(toText(Value::Float(c.in)), c.want);
}

}  // namespace
}  // namespace tarnvale::config
