/*
 * Checks the decoding of Message, its three bodies and LogBody against literal texts, several of
 * them as tables run in a loop. SCOPED_TRACE names the case in the failure output, and a result is
 * asserted before its value is read. The body tests build their messages with UnmarshalJSON, so a
 * decoding change can show up there as well. Expected bodies are compared byte for byte, which
 * pins member order, number notation and escaping.
 */
#include "internal/webhook/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"

namespace tarnvale::webhook {
namespace {

// One input with what it must give: both identifiers on success, or a part of the error text. When
// error is set, the two numbers are not compared.
struct DecodeCase {
    const char* name;
    const char* text;
    int32_t account;
    int32_t attempt;
    const char* error;  // substring of the failure, or nullptr
};

// Numbers and texts follow different rules. The number 3000000000 becomes the smallest int32,
// while the text "3000000000" is refused, as are a leading blank and a double sign.
TEST(WebhookMessage, DecodesIdentifiers) {
    // Error texts show the value in default text form, so the list [1,2] appears as [1 2]. The
    // blank text case expects two spaces after the colon, one from the message and one from the
    // value itself.
    const DecodeCase cases[] = {
        {"text", R"({"account_id":"12"})", 12, 0, nullptr},
        {"number", R"({"account_id":12})", 12, 0, nullptr},
        {"signed text", R"({"account_id":"+12","notification_attempt_id":"-3"})", 12, -3, nullptr},
        {"float cut toward zero", R"({"account_id":12.9,"notification_attempt_id":-7.9})", 12, -7,
         nullptr},
        {"null", R"({"account_id":null})", 0, 0, nullptr},
        {"absent", R"({})", 0, 0, nullptr},
        {"out of range number", R"({"account_id":3000000000})", -2147483648, 0, nullptr},
        {"out of range float", R"({"account_id":-1e12})", -2147483648, 0, nullptr},
        {"huge unsigned", R"({"account_id":18446744073709551615})", -2147483648, 0, nullptr},
        {"bad text", R"({"account_id":"12a"})", 0, 0, "invalid message account_id: 12a"},
        {"blank text", R"({"account_id":" 12"})", 0, 0, "invalid message account_id:  12"},
        {"two signs", R"({"account_id":"+-7"})", 0, 0, "invalid message account_id: +-7"},
        {"out of range text", R"({"account_id":"3000000000"})", 0, 0,
         "invalid message account_id: 3000000000"},
        {"boolean", R"({"account_id":true})", 0, 0, "invalid message account_id: true"},
        {"list", R"({"account_id":[1,2]})", 0, 0, "invalid message account_id: [1 2]"},
        {"attempt id before account id", R"({"account_id":"x","notification_attempt_id":"y"})", 0,
         0, "invalid message notification_attempt_id: y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Message::UnmarshalJSON(c.text);
        if (c.error) {
            ASSERT_FALSE(m.has_value());
            // Both the error kind and the text are checked, since the kind alone would not show
            // which key was refused.
            EXPECT_TRUE(errors::Has(m.error(), errors::ErrInvalidValue)) << m.error().Text();
            EXPECT_TRUE(errors::ErrorHas(m.error(), c.error)) << m.error().Text();
            continue;
        }
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        EXPECT_EQ(m->AccountID, c.account);
        EXPECT_EQ(m->NotificationAttemptID, c.attempt);
    }
}

// A null method leaves its optional empty, and the unknown member "other" is passed over although
// it holds a list.
TEST(WebhookMessage, DecodesTextsAndRefusesWrongTypes) {
    auto m = Message::UnmarshalJSON(
        R"({"method":null,"format":"XML","url":"http://h/x","account_name":"Acme","other":[1]})");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_FALSE(m->Method.has_value());
    EXPECT_EQ(m->Format, "XML");
    EXPECT_EQ(m->URL, "http://h/x");
    EXPECT_EQ(m->AccountName, "Acme");
    EXPECT_FALSE(m->Alerts.has_value());

    // These are wrong member types, top-level values that are no object, and an object cut off
    // before its brace. None may carry ErrInvalidValue, which in decoding marks a bad identifier.
    for (const char* bad :
         {R"({"alerts":{}})", R"({"alerts":[1]})", R"({"account_name":5})", R"({"method":true})",
          R"({"url":[]})", R"([1])", R"("text")", R"({"account_id":1)"}) {
        SCOPED_TRACE(bad);
        auto r = Message::UnmarshalJSON(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(errors::Has(r.error(), errors::ErrInvalidValue)) << r.error().Text();
    }
    // A bare null is accepted and leaves the fields at their defaults, as an empty object does.
    auto null = Message::UnmarshalJSON("null");
    ASSERT_TRUE(null.has_value());
    EXPECT_EQ(null->AccountID, 0);
}

TEST(WebhookMessage, MemberNamesMatchWithoutLetterCaseAndTheLastWins) {
    auto m = Message::UnmarshalJSON(
        R"({"URL":"http://a/","Url":"http://b/","METHOD":"put","Account_ID":"9"})");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->URL, "http://b/");
    EXPECT_EQ(m->Method, "put");
    EXPECT_EQ(m->AccountID, 9);
    // A member no field takes must still be valid JSON.
    EXPECT_FALSE(Message::UnmarshalJSON(R"({"other":tru})").has_value());
}

// The same text is refused by default because of what trails the object, and accepted with
// firstValueOnly. Empty text fails even then, as it holds no first value.
TEST(WebhookMessage, ContactInfoReadsOnlyTheFirstValue) {
    const char* text = R"({"url":"http://h/"} trailing)";
    EXPECT_FALSE(Message::UnmarshalJSON(text).has_value());
    auto m = Message::UnmarshalJSON(text, true);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->URL, "http://h/");
    EXPECT_FALSE(Message::UnmarshalJSON("", true).has_value());
}

// Decodes a message for tests about something else. ASSERT macros need a function returning void,
// so this uses EXPECT and hands back an empty Message on failure to let the test go on.
Message decoded(const char* text) {
    auto m = Message::UnmarshalJSON(text);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or(Message{});
}

// Renders each message in all three forms from one decoded Message. A null member shows how they
// differ: it is null in the JSON and form texts but an escaped <nil> in the XML.
TEST(WebhookMessage, Bodies) {
    struct Case {
        const char* name;
        const char* message;
        const char* json;
        const char* xml;
        const char* form;
    };
    // Alert members come out sorted by name, so "name" precedes "rule_id" although the input has
    // them the other way round. Form fields are sorted by their full name, which puts on_8 before
    // rule_id_7. In the notation case the id stays 1500000 in JSON but is 1.5e+06 in XML and in
    // the form suffix, where the plus sign is then encoded as %2B.
    const Case cases[] = {
        {"two alerts",
         R"({"account_id":5,"account_name":"A&B","notification_attempt_id":"51","alerts":[
              {"alert_id":7,"rule_id":3,"name":"x <y>"},{"alert_id":8,"rule_id":4,"on":true}]})",
         "{\"alerts\":[{\"alert_id\":7,\"name\":\"x \\u003cy\\u003e\",\"rule_id\":3},"
         "{\"alert_id\":8,\"on\":true,\"rule_id\":4}],\"account_id\":5,"
         "\"account_name\":\"A\\u0026B\",\"notification_attempt_id\":51}\n",
         "<?xml version=\"1.0\" encoding=\"utf8\"?><brevanto><alert_id>7</alert_id>"
         "<name>x &lt;y&gt;</name><rule_id>3</rule_id><alert_id>8</alert_id><on>true</on>"
         "<rule_id>4</rule_id><account_id>5</account_id><account_name>A&amp;B</account_name>"
         "<notification_attempt_id>51</notification_attempt_id></brevanto>",
         "account_name=A%26B&alert_id=7&alert_id=8&name_7=x+%3Cy%3E&on_8=true&rule_id_7=3&"
         "rule_id_8=4"},
        {"no alerts, no attempt", R"({"account_id":5})",
         "{\"alerts\":null,\"account_id\":5,\"account_name\":\"\"}\n",
         "<?xml version=\"1.0\" encoding=\"utf8\"?><brevanto><account_id>5</account_id>"
         "<account_name></account_name></brevanto>",
         "account_name="},
        {"empty list and a null alert", R"({"alerts":[null],"account_id":0})",
         "{\"alerts\":[null],\"account_id\":0,\"account_name\":\"\"}\n",
         "<?xml version=\"1.0\" encoding=\"utf8\"?><brevanto><account_id>0</account_id>"
         "<account_name></account_name></brevanto>",
         "account_name="},
        {"numbers across the notation switch",
         R"({"alerts":[{"alert_id":1500000,"v":0.0000001,"w":1e21,"u":0.5,"list":[1,"a"],"o":{"k":null}}]})",
         "{\"alerts\":[{\"alert_id\":1500000,\"list\":[1,\"a\"],\"o\":{\"k\":null},\"u\":0.5,"
         "\"v\":1e-7,\"w\":1e+21}],\"account_id\":0,\"account_name\":\"\"}\n",
         "<?xml version=\"1.0\" encoding=\"utf8\"?><brevanto><alert_id>1.5e+06</alert_id>"
         "<list>[1 a]</list><o>map[k:&lt;nil&gt;]</o><u>0.5</u><v>1e-07</v><w>1e+21</w>"
         "<account_id>0</account_id><account_name></account_name></brevanto>",
         "account_name=&alert_id=1.5e%2B06&list_1.5e%2B06=%5B1%2C%22a%22%5D&"
         "o_1.5e%2B06=%7B%22k%22%3Anull%7D&u_1.5e%2B06=0.5&v_1.5e%2B06=1e-7&"
         "w_1.5e%2B06=1e%2B21"},
        {"alert without id", R"({"alerts":[{"rule_id":3},{"alert_id":"a b","rule_id":null}]})",
         "{\"alerts\":[{\"rule_id\":3},{\"alert_id\":\"a b\",\"rule_id\":null}],"
         "\"account_id\":0,\"account_name\":\"\"}\n",
         "<?xml version=\"1.0\" encoding=\"utf8\"?><brevanto><rule_id>3</rule_id>"
         "<alert_id>a b</alert_id><rule_id>&lt;nil&gt;</rule_id><account_id>0</account_id>"
         "<account_name></account_name></brevanto>",
         "account_name=&alert_id=a+b&rule_id_a+b=null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = decoded(c.message);
        auto j = m.JSONBody();
        ASSERT_TRUE(j.has_value()) << j.error().Text();
        EXPECT_EQ(*j, c.json);
        auto x = m.XMLBody();
        ASSERT_TRUE(x.has_value()) << x.error().Text();
        EXPECT_EQ(*x, c.xml);
        auto f = m.FormBody();
        ASSERT_TRUE(f.has_value()) << f.error().Text();
        EXPECT_EQ(*f, c.form);
    }
}

// The keys are an empty one, one with markup that would close its element and open another, and
// one starting with a digit. JSON can hold each as a quoted string, so the JSON body must still
// succeed.
TEST(WebhookMessage, AlertKeysThatAreNoXMLNamesFailTheXMLBody) {
    for (const char* alerts : {R"([{"":1}])", R"([{"a><evil>x</evil><b":1}])", R"([{"1a":1}])"}) {
        SCOPED_TRACE(alerts);
        // The temporary string lives until the end of this full expression, so the pointer from
        // c_str() stays valid during the call.
        Message m = decoded((std::string(R"({"alerts":)") + alerts + "}").c_str());
        EXPECT_FALSE(m.XMLBody().has_value());
        EXPECT_TRUE(m.JSONBody().has_value());
    }
}

// User info and query are masked while host and path stay readable. A number under "url" is kept,
// and the object cut off before its brace is hidden whole because it mentions url.
TEST(WebhookMessage, LogBodyHidesTheURLsSecrets) {
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({"URL":"https://u:pw@hook.example/x?token=t0k","alerts":5})",
         R"({"URL":"https://[redacted]@hook.example/x?[redacted]","alerts":5})"},
        {R"({"url":7,"account_id":"x"})", R"({"url":7,"account_id":"x"})"},
        {R"([{"url":"https://h/?k=v"}])", R"([{"url":"https://h/?[redacted]"}])"},
        {R"({"url":"https://h/?k=v")", R"("[redacted]")"},
        {"not json", R"("not json")"},
    };
    for (const auto& [body, shown] : cases) {
        // dump() gives JSON text, so a result that is a plain string is compared with its quotes.
        EXPECT_EQ(LogBody(body).dump(), shown) << body;
    }
}

}  // namespace
}  // namespace tarnvale::webhook
