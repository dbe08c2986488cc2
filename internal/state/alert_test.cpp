/*
 * Pins down the conversions, time rendering, XML form and list decoding of alerts through tables
 * of inputs and exact expected texts. Alerts are built from JSON text by the decode helper, so
 * parsing is exercised in nearly every case. An Err converts to true on failure, which is why
 * success is written as EXPECT_FALSE.
 */
#include "internal/state/alert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnvale::state {
namespace {

// A failed decode is recorded without ending the test, and the caller goes on with a missing
// alert.
Alert decode(std::string_view text) {
    auto a = Alert::Decode(text);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? *a : Alert();
}

// Numeric text may carry a sign, fractions are cut off (42.9 gives 42), and a number read as text
// has ten decimals. The same object member is rendered by ControlMessage but not found by Alert.
TEST(AlertTest, GettersShareTheControlMessageConversionsButDoNotRenderObjects) {
    Alert a = decode(R"({"p":"+42","n":42.9,"o":{"a":1},"l":[1],"s":"x"})");
    EXPECT_EQ(a.GetInt32("p"), 42);
    EXPECT_EQ(a.GetInt64("n"), 42);
    EXPECT_EQ(a.GetString("n"), "42.9000000000");
    EXPECT_EQ(a.GetString("s"), "x");
    EXPECT_EQ(a.GetString("o"), std::nullopt);
    EXPECT_EQ(a.GetString("l"), std::nullopt);
    auto cm = ControlMessage::Decode(R"({"o":{"a":1}})");
    ASSERT_TRUE(cm.has_value());
    EXPECT_EQ(cm->GetString("o"), "{\"a\":1}\n");
    EXPECT_EQ(Alert().GetInt32("p"), std::nullopt);
}

TEST(AlertTest, TimeStrings) {
    // The values probe separate steps: -86401 needs rounding down to day -2, 951782400 falls on a
    // leap day, and 1719835200 is 12:00 UTC in July, so Berlin shows 14:00 in summer time and
    // Kolkata 17:30.
    Alert a =
        decode(R"({"n":59,"f":59.9,"t":"59","bad":"abc","zero":0,"neg":-86401,"leap":951782400,)"
               R"("summer":1719835200,"far":9.2e18,"farneg":-9.2e18,"min":-9223372036854775808})");
    struct Case {
        const char* member;
        const char* zone;
        std::optional<std::string> want;
    } cases[] = {
        {"n", "", "Thu, 1 Jan 1970 00:00:59"},
        {"f", "", "Thu, 1 Jan 1970 00:00:59"},
        {"t", "", "Thu, 1 Jan 1970 00:00:59"},
        {"n", "UTC", "Thu, 1 Jan 1970 00:00:59"},
        {"n", "America/New_York", "Wed, 31 Dec 1969 19:00:59"},
        {"n", "No/Such_Zone", "Thu, 1 Jan 1970 00:00:59"},
        {"n", "../../etc/passwd", "Thu, 1 Jan 1970 00:00:59"},
        {"neg", "", "Tue, 30 Dec 1969 23:59:59"},
        {"leap", "", "Tue, 29 Feb 2000 00:00:00"},
        {"summer", "Europe/Berlin", "Mon, 1 Jul 2024 14:00:00"},
        {"summer", "Asia/Kolkata", "Mon, 1 Jul 2024 17:30:00"},
        {"zero", "America/New_York", ""},
        {"bad", "", std::nullopt},
        {"missing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a.GetTimeString(c.member, c.zone), c.want) << c.member << " " << c.zone;
    }
    // The ends of the 64-bit range render without overflowing.
    EXPECT_TRUE(a.GetTimeString("far", "Europe/Berlin").has_value());
    EXPECT_TRUE(a.GetTimeString("farneg", "America/New_York").has_value());
    // This is -2^63, the lowest int64_t, which a double holds exactly. Only the presence of a text
    // is checked for these extremes, not its content.
    EXPECT_TRUE(a.GetTimeString("min", "Europe/Berlin").has_value());
}

// Expected texts show members sorted by name, exponents from 1000000 upwards but not for 123456,
// and null as an escaped <nil>. The control character U+0001 turns into U+FFFD.
TEST(AlertTest, XMLHasOneElementPerMemberInTheDefaultTextForm) {
    struct Case {
        const char* json;
        const char* xml;
    } cases[] = {
        {R"({"priority":2,"metric_name":"a&b <c>"})",
         "<metric_name>a&amp;b &lt;c&gt;</metric_name><priority>2</priority>"},
        {R"({"v":1000000})", "<v>1e+06</v>"},
        {R"({"v":0.00001})", "<v>1e-05</v>"},
        {R"({"v":123456})", "<v>123456</v>"},
        {R"({"v":0.5})", "<v>0.5</v>"},
        {R"({"v":true})", "<v>true</v>"},
        {R"({"v":null})", "<v>&lt;nil&gt;</v>"},
        {R"({"v":[1,"a",[2]]})", "<v>[1 a [2]]</v>"},
        {R"({"v":{"b":2,"a":1}})", "<v>map[a:1 b:2]</v>"},
        {R"({"v":"q\"'\t\r\n\u0001"})", "<v>q&#34;&#39;&#x9;&#xD;\n\xEF\xBF\xBD</v>"},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_FALSE(decode(c.json).MarshalXML(out)) << c.json;
        EXPECT_EQ(out, c.xml) << c.json;
    }
    // GetString and the XML form differ on large numbers.
    EXPECT_EQ(decode(R"({"v":1000000})").GetString("v"), "1000000.0000000000");
    // The buffer starts with content to show that a missing alert appends nothing and leaves
    // earlier output alone.
    std::string none = "<x>";
    EXPECT_FALSE(Alert().MarshalXML(none));
    EXPECT_EQ(none, "<x>");
}

// The names cover an empty one, a space, markup that would open another element, a leading digit
// and a quote. Looking for "<x" proves that the refused name was not partly written.
TEST(AlertTest, XMLRefusesMembersThatAreNoElementNames) {
    for (const char* json :
         {R"({"":1})", R"({"a b":1})", R"({"a><x":1})", R"({"1a":1})", R"({"a\"":1})"}) {
        std::string out;
        Err e = decode(json).MarshalXML(out);
        EXPECT_TRUE(e) << json;
        EXPECT_EQ(out.find("<x"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(decode(R"({"":1})").MarshalXML(out).Text(), "xml: start tag with no name");
    // Colon, dot, hyphen, underscore and a non-ASCII letter are all accepted after the first
    // letter.
    EXPECT_FALSE(decode(R"({"ns:a.b-c_\u00e9":1})").MarshalXML(out));
}

// A null element and an empty object must stay distinguishable: the first is a missing alert and
// encodes as null, the second is present without members. A null in place of the list gives an
// empty list, while an object there is an error.
TEST(AlertTest, ListsKeepMissingAlerts) {
    auto list = DecodeAlerts(R"([{"a":1},null,{}])");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_FALSE((*list)[0].IsNull());
    EXPECT_TRUE((*list)[1].IsNull());
    EXPECT_FALSE((*list)[2].IsNull());
    EXPECT_EQ((*list)[1].JSON().value(), "null");
    EXPECT_EQ((*list)[2].JSON().value(), "{}");
    EXPECT_TRUE(DecodeAlerts("null").value().empty());
    EXPECT_FALSE(DecodeAlerts("[1]").has_value());
    EXPECT_FALSE(DecodeAlerts("{}").has_value());
}

}  // namespace
}  // namespace tarnvale::state
