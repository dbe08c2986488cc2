/*
 * Pins the exact JSON text of the records and the rules for reading it back. The encoding tests
 * compare whole strings, so member order, left-out members and null against [] all count. The
 * decoding tests send encoded values back through the decoders and then try nulls, wrong kinds and
 * numbers out of range. The last test goes through StateData and checks the kind and wording of
 * the errors for absent and undecodable keys.
 */
#include <gtest/gtest.h>

#include "internal/errors/errors.h"
#include "internal/state/records.h"
#include "internal/state/state_data.h"

namespace tarnvale::state {
namespace {

// Meant for texts that decode, since the result is unwrapped without a look at its error.
Alert alert(std::string_view json) {
    return Alert::Decode(json).value();
}

TEST(RecordsJSONTest, RecordsWriteTheirFieldsInOrderAndLeaveOutWhatIsMarked) {
    // Starts with identifier 0 and no alerts, then changes the same record, so both forms of each
    // member are seen.
    NotificationAttempt attempt{0, 7, 1700000000, {}};
    EXPECT_EQ(EncodeJSON(attempt).value(),
              R"({"contact_group_id":7,"sent_on":1700000000,"alerts":null})");
    attempt.NotificationAttemptID = -2;
    // The members are given as b, a and expected as a, b, which shows that they are sorted. The
    // alert without members must appear as null and not vanish.
    attempt.Alerts = {alert(R"({"b":1,"a":"<x>"})"), Alert()};
    EXPECT_EQ(EncodeJSON(attempt).value(),
              R"({"notification_attempt_id":-2,"contact_group_id":7,"sent_on":1700000000,)"
              R"("alerts":[{"a":"<x>","b":1},null]})");

    EXPECT_EQ(EncodeJSON(NotificationAlert{0, "a1", "opensearch"}).value(),
              R"({"alert_id":"a1","rule_type":"opensearch"})");
    // This and the next check differ only in the response code: absent drops the member, present
    // writes it as text.
    EXPECT_EQ(EncodeJSON(NotificationError{51, "e", "x@y", std::nullopt}).value(),
              R"({"notification_attempt_id":51,"error":"e","contact_info":"x@y"})");
    EXPECT_EQ(
        EncodeJSON(NotificationError{51, "e", "x@y", "500"}).value(),
        R"({"notification_attempt_id":51,"error":"e","contact_info":"x@y","response_code":"500"})");
    EXPECT_EQ(EncodeJSON(Error{"tarnvale-sms", "bad <&>", 10, 5, std::nullopt}).value(),
              R"({"generated_by":"tarnvale-sms","error":"bad <&>","occurred_on":10,"severity":5})");
    EXPECT_EQ(EncodeJSON(Error{"g", "e", 10, 1, 11}).value(),
              R"({"generated_by":"g","error":"e","occurred_on":10,"severity":1,"sent_on":11})");
    // Three members are missing from the expected text: the identifier, being 0, and the two
    // absent optionals.
    EXPECT_EQ(
        EncodeJSON(SMSLog{0, 1, 2, "user", "+1555", 9, std::nullopt, std::nullopt}).value(),
        R"({"account_id":1,"contact_id":2,"contact_type":"user","phone_number":"+1555","sent_on":9})");
    EXPECT_EQ(EncodeJSON(SMSLog{3, 1, 2, "custom", "+1", 9, "0.05", "twilio"}).value(),
              R"({"sms_log_id":3,"account_id":1,"contact_id":2,"contact_type":"custom",)"
              R"("phone_number":"+1","sent_on":9,"rate":"0.05","sms_provider":"twilio"})");
    // The empty settings must leave out "info" altogether rather than write an empty object.
    SMSProvider p{"twilio", std::nullopt, true, 1, {}};
    EXPECT_EQ(EncodeJSON(p).value(), R"({"sms_provider":"twilio","active":true,"ordering":1})");
    p.Description = "d";
    p.Info = ControlMessage::Decode(R"({"sid":"x","n":2})").value();
    EXPECT_EQ(EncodeJSON(p).value(),
              R"({"sms_provider":"twilio","description":"d","active":true,"ordering":1,)"
              R"("info":{"n":2,"sid":"x"}})");
    // HTML escaping only when asked for.
    EXPECT_EQ(EncodeJSON(Error{"g", "<", 0, 0, std::nullopt}, true).value(),
              R"({"generated_by":"g","error":"\u003c","occurred_on":0,"severity":0})");
}

// In numeric order the keys are -20, -3, 9, 10. In text order "-" sorts before the digits and "10"
// before "9", so the last two change places.
TEST(RecordsJSONTest, MapsWriteIdentifiersInTextOrder) {
    NotificationAlerts m;
    m[10] = {{10, "a", "opensearch"}};
    m[-3] = {{-3, "b", "x"}, {-3, "c", "x"}};
    // An identifier with an empty list keeps its entry as "9":[], and the comparison at the end
    // needs it to come back.
    m[9] = {};
    m[-20] = {{-20, "d", "x"}};
    EXPECT_EQ(EncodeJSON(m).value(),
              R"({"-20":[{"notification_attempt_id":-20,"alert_id":"d","rule_type":"x"}],)"
              R"("-3":[{"notification_attempt_id":-3,"alert_id":"b","rule_type":"x"},)"
              R"({"notification_attempt_id":-3,"alert_id":"c","rule_type":"x"}],)"
              R"("10":[{"notification_attempt_id":10,"alert_id":"a","rule_type":"opensearch"}],)"
              R"("9":[]})");
    EXPECT_EQ(EncodeJSON(NotificationAttempts{}).value(), "{}");
    EXPECT_EQ(EncodeJSON(Errors{}).value(), "[]");
    auto back = DecodeNotificationAlerts(EncodeJSON(m).value());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, m);
}

TEST(RecordsJSONTest, DecodingRoundTripsAndSkipsNullEntries) {
    NotificationAttempts attempts;
    attempts[-2] = {-2, 7, 1700000000, {alert(R"({"id":"x","n":1.5})")}};
    // The empty alert list is written as null, so equality holds only if null reads back as an
    // empty list.
    attempts[-3] = {-3, 8, 1, {}};
    auto back = DecodeNotificationAttempts(EncodeJSON(attempts).value());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, attempts);

    // The null sits between two records, so the second must move up to index 1. That record also
    // lacks members and has a null time, which must read as absent.
    auto errs =
        DecodeErrors(R"([{"generated_by":"g","error":"e","occurred_on":1,"severity":5},null,)"
                     R"({"generated_by":"h","sent_on":null}])");
    ASSERT_TRUE(errs.has_value()) << errs.error().Text();
    ASSERT_EQ(errs->size(), 2u);
    EXPECT_EQ((*errs)[0], (Error{"g", "e", 1, 5, std::nullopt}));
    EXPECT_EQ((*errs)[1].GeneratedBy, "h");
    EXPECT_FALSE((*errs)[1].SentOn.has_value());

    auto providers = DecodeSMSProviders(R"({"a":{"sms_provider":"a","active":true,"ordering":2,)"
                                        R"("info":{"k":"v"}},"b":null})");
    ASSERT_TRUE(providers.has_value()) << providers.error().Text();
    // Provider "b" is null and gets no entry, leaving one of the two.
    ASSERT_EQ(providers->size(), 1u);
    EXPECT_EQ(providers->at("a").Info.GetString("k"), "v");
    // Null as the whole value gives an empty list; null under a key gives no entry for that key.
    EXPECT_TRUE(DecodeSMSLogs("null").value().empty());
    EXPECT_TRUE(DecodeNotificationErrors(R"({"5":null})").value().empty());
}

// Each text breaks one rule, so a failure points to the rule that was lost. 3000000000 is above
// 2147483647, the largest 32-bit value, and is tried both as a key and as a field. The last text
// breaks off early and is not JSON at all.
TEST(RecordsJSONTest, DecodingRefusesWrongKindsAndRanges) {
    const char* badAttempts[] = {
        R"({"x":{}})",                                // key not an identifier
        R"({"3000000000":{}})",                       // key beyond 32 bits
        R"({"-2":{"contact_group_id":"7"}})",         // text for a number
        R"({"-2":{"contact_group_id":3000000000}})",  // out of range
        R"({"-2":{"contact_group_id":1.5}})",         // not integral
        R"({"-2":{"alerts":[1]}})",                   // an alert that is no object
        R"({"-2":[]})",                               // a list for a record
        R"([])",
        R"({"-2":)",
    };
    for (const char* text : badAttempts) {
        EXPECT_FALSE(DecodeNotificationAttempts(text).has_value()) << text;
    }
    // An object is refused where a list is expected, even when it is empty.
    EXPECT_FALSE(DecodeErrors(R"({})").has_value());
    EXPECT_FALSE(DecodeErrors(R"([{"error":5}])").has_value());
    EXPECT_FALSE(DecodeSMSProviders(R"({"a":{"active":"yes"}})").has_value());
    EXPECT_FALSE(DecodeSMSProviders(R"({"a":{"info":[1]}})").has_value());
    // The time is a 64-bit field, so it is the fraction that fails here and not the size.
    EXPECT_FALSE(DecodeSMSLog(R"({"sent_on":5.5})").has_value());
}

TEST(RecordsJSONTest, StateDataGettersNameTheirKeys) {
    StateData d;
    // These texts are all valid JSON of the wrong shape, so the failure comes from the record
    // decoders and not from parsing. They must be set before the table below, which calls the
    // getters as it is built.
    d["notification_attempts"] = "[]";
    // The outer kind is right here; the key "x" is what fails, as it is no identifier.
    d["notification_alerts"] = R"({"x":[]})";
    d["notification_errors"] = "5";
    d["errors"] = "{}";
    d["sms_log"] = "{}";
    d["sms_providers"] = "[]";
    struct Case {
        // The first error comes from an empty StateData, the second from the texts set above.
        Err absent, bad;
        const char* what;
    } cases[] = {
        {StateData().GetNotificationAttempts().error(), d.GetNotificationAttempts().error(),
         "notification attempts"},
        {StateData().GetNotificationAlerts().error(), d.GetNotificationAlerts().error(),
         "notification alerts"},
        {StateData().GetNotificationErrors().error(), d.GetNotificationErrors().error(),
         "notification errors"},
        {StateData().GetErrors().error(), d.GetErrors().error(), "errors"},
        {StateData().GetSMSLogs().error(), d.GetSMSLogs().error(), "sms logs"},
        {StateData().GetSMSProviders().error(), d.GetSMSProviders().error(), "sms providers"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(errors::Has(c.absent, errors::ErrNotFound)) << c.what;
        // The message uses the spaced wording, such as "sms logs", and not the state key
        // "sms_log".
        EXPECT_EQ(errors::AsRecord(c.absent)->Msg,
                  std::string(c.what) + " shared state data not found");
        ASSERT_TRUE(errors::Has(c.bad, errors::ErrState)) << c.what;
        EXPECT_EQ(errors::AsRecord(c.bad)->Msg,
                  "unable to decode " + std::string(c.what) + " shared state");
    }
    // Replacing the text on the same object makes the getter succeed, so the earlier failure did
    // not stick.
    d["errors"] = R"([{"generated_by":"g"}])";
    EXPECT_EQ(d.GetErrors().value().at(0).GeneratedBy, "g");
}

}  // namespace
}  // namespace tarnvale::state
