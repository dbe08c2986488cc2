/*
 * Checks message decoding and writing without a server or settings. Two tables run texts through
 * UnmarshalJSON, one for accepted forms compared member by member and one for refusals compared by
 * their error record. The last test fixes the exact JSON text, including its key order.
 */
#include "internal/sms/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"

namespace tarnvale::sms {
namespace {

TEST(SMSMessage, DecodesItsAcceptedForms) {
    struct Case {
        const char* json;
        Message want;
    };
    // The numbers 12.9 and -3.7 become 12 and -3, while 15551234567 keeps all its digits because
    // the number is held as text. Keys match in other letter cases too, unknown keys are passed
    // over, and a body of plain null gives a message with its default values.
    const Case cases[] = {
        {R"({"notification_attempt_id":12.9,"account_id":"42","case_id":-3.7,"contact_id":"+7",)"
         R"("contact_type":"user","number":"+1 (555) 123","msg":"disk full","provider":"bulksms",)"
         R"("rate":"0.05","other":[1]})",
         {12, 42, -3, 7, "user", "+1 (555) 123", "disk full", "bulksms", "0.05"}},
        {R"({"account_id":42,"number":15551234567,"rate":0.5})",
         {0, 42, 0, 0, "", "15551234567", "", std::nullopt, "0.5"}},
        {R"({"number":1.5,"case_id":null,"msg":null,"provider":null,"rate":null})",
         {0, 0, 0, 0, "", "1.5", "", std::nullopt, std::nullopt}},
        {R"({"ACCOUNT_ID":"-2147483648","Number":"x"})",
         {0, INT32_MIN, 0, 0, "", "x", "", std::nullopt, std::nullopt}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto m = Message::UnmarshalJSON(c.json);
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        EXPECT_EQ(m->NotificationAttemptID, c.want.NotificationAttemptID);
        EXPECT_EQ(m->AccountID, c.want.AccountID);
        EXPECT_EQ(m->CaseID, c.want.CaseID);
        EXPECT_EQ(m->ContactID, c.want.ContactID);
        EXPECT_EQ(m->ContactType, c.want.ContactType);
        EXPECT_EQ(m->Number, c.want.Number);
        EXPECT_EQ(m->Text, c.want.Text);
        EXPECT_EQ(m->Provider, c.want.Provider);
        EXPECT_EQ(m->Rate, c.want.Rate);
    }
}

TEST(SMSMessage, RefusesWrongForms) {
    struct Case {
        const char* json;
        const char* text;  // the record's message; "" for the decoder's own failure
    };
    // Identifier texts must be whole: "12.5" is refused although the number 12.9 is accepted
    // above. 4294967296 is 2 to the power 32, beyond a 32-bit integer. The row with msg 5 and a
    // wrong account_id expects the decoder's own failure, because texts are converted before
    // identifiers.
    const Case cases[] = {
        {R"({"account_id":"4x"})", "invalid message account_id: 4x"},
        {R"({"account_id":"12.5"})", "invalid message account_id: 12.5"},
        {R"({"contact_id":""})", "invalid message contact_id: "},
        {R"({"contact_id":"+-7"})", "invalid message contact_id: +-7"},
        {R"({"case_id":"4294967296"})", "invalid message case_id: 4294967296"},
        {R"({"notification_attempt_id":true})", "invalid message notification_attempt_id: true"},
        {R"({"number":true})", "invalid message number: true"},
        {R"({"rate":[1]})", "invalid message rate: [1]"},
        // identifiers first, in their order, before the number
        {R"({"number":true,"contact_id":"x","account_id":"y"})", "invalid message account_id: y"},
        {R"({"msg":5,"account_id":"y"})", ""},
        {R"({"contact_type":false})", ""},
        {R"([1,2])", ""},
        {R"({"msg":)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto m = Message::UnmarshalJSON(c.json);
        ASSERT_FALSE(m.has_value());
        // No record means the failure came from the decoder and not from a validation, so the two
        // kinds can be told apart.
        const errors::Error* rec = errors::AsRecord(m.error());
        if (std::string_view(c.text).empty()) {
            EXPECT_EQ(rec, nullptr) << m.error().Text();
            continue;
        }
        ASSERT_NE(rec, nullptr) << m.error().Text();
        EXPECT_EQ(rec->Name, "InvalidValue");
        EXPECT_EQ(rec->Msg, c.text);
    }
}

TEST(SMSMessage, WritesItsKeysInOrder) {
    // The values follow the order in which Message declares its members, so reordering the struct
    // changes what this builds.
    Message m{1, 2, 3, 4, "custom", "555", "hi", std::nullopt, std::nullopt};
    EXPECT_EQ(m.JSON(),
              R"({"notification_attempt_id":1,"account_id":2,"case_id":3,"contact_id":4,)"
              R"("contact_type":"custom","number":"555","msg":"hi"})");
    // Once set, both optional members appear at the end, and "0.00" keeps its zeros since the rate
    // is text.
    m.Provider = "twilio";
    m.Rate = "0.00";
    EXPECT_EQ(m.JSON(),
              R"({"notification_attempt_id":1,"account_id":2,"case_id":3,"contact_id":4,)"
              R"("contact_type":"custom","number":"555","msg":"hi","provider":"twilio","rate":"0.00"})");
}

}  // namespace
}  // namespace tarnvale::sms
