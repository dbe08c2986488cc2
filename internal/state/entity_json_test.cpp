// Exact JSON forms of the entity records, and how their decoders treat the
// texts other instances and the database hand them.
#include <gtest/gtest.h>

#include "internal/state/account.h"
#include "internal/state/ack.h"
#include "internal/state/contact_group.h"
#include "internal/state/ids.h"
#include "internal/state/maintenance.h"
#include "internal/state/ruleset.h"

namespace tarnvale::state {
namespace {

// Pins the JSON text of the entity records byte for byte and, for many of them, decodes that text
// again and compares the result with the starting value, so neither direction can drift alone.
// Later tests give the decoders text that the encoders would not write, such as wrong kinds,
// nulls, unknown members and padded keys, and check how alert templates merge in place. The tests
// build their own values and share no state, so they can run in any order.
TEST(EntityJSON, AccountsAllMembersKeyedByIdentifierText) {
    Accounts all{{9, {9, "Nine", "Europe/Berlin", "nine"}}, {10, {10, "", "", ""}}};
    // "10" sorts before "9"; empty texts are still written; no HTML escaping.
    all[9].AccountName = "<b>&";
    const std::string want =
        R"({"10":{"account_id":10,"account_name":"","account_timezone":"","account_url":""},)"
        R"("9":{"account_id":9,"account_name":"<b>&","account_timezone":"Europe/Berlin","account_url":"nine"}})";
    EXPECT_EQ(EncodeAccounts(all), want);
    auto back = DecodeAccounts(want);
    // Stops the test here on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, all);
}

// Fills the optional members as well, so the expected text also fixes the order in which members
// are written.
TEST(EntityJSON, ContactGroupFull) {
    ContactGroup g;
    g.ContactGroupID = 7;
    g.AccountID = 3;
    g.AggregationWindow = 300;
    g.SilenceUntil = 1700000000;
    // The optional has to hold a value before its members are set through the arrow. The three
    // templates left unset do not appear in the text.
    g.Formats = AlertFormats{};
    g.Formats->LongMessage = "L";
    g.Formats->ShortSummary = "s";
    // Contact 5 stays ahead of contact 2: a list keeps its own order, unlike the maps. The second
    // contact's information is itself JSON but travels as a plain string, hence the escaped quotes
    // in the expected text.
    g.Contacts = {{5, "user", "email", "a@b.c"}, {2, "custom", "http", R"({"url":"x"})"}};
    g.Reminders = {1, 2};
    // The key repeats the priority inside the value: key 10 escalates to group 8 after 60 seconds
    // at priority 10. Keys are written in text order, so "10" comes before "2".
    g.Escalations = {{10, {8, 60, 10}}, {2, {9, 30, 2}}};
    const std::string want =
        R"({"contact_group_id":7,"account_id":3,"aggregation_window":300,)"
        R"("silence_until":1700000000,"alert_formats":{"long_message":"L","short_summary":"s"},)"
        R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"email","contact_info":"a@b.c"},)"
        R"({"contact_id":2,"contact_type":"custom","contact_method":"http","contact_info":"{\"url\":\"x\"}"}],)"
        R"("reminders":[1,2],)"
        R"("escalations":{"10":{"escalation_contact_group_id":8,"escalation_seconds":60,"priority":10},)"
        R"("2":{"escalation_contact_group_id":9,"escalation_seconds":30,"priority":2}}})";
    EXPECT_EQ(EncodeContactGroup(g), want);
    auto back = DecodeContactGroup(want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, g);
}

// Zero integers are still written and an empty contact list becomes null, while an unset silence
// time, reminders, escalations and templates leave their members out.
TEST(EntityJSON, ContactGroupOmissions) {
    ContactGroup g;
    g.ContactGroupID = 1;
    EXPECT_EQ(EncodeContactGroup(g),
              R"({"contact_group_id":1,"account_id":0,"aggregation_window":0,"contacts":null})");
    // Templates that are present but name nothing still travel as an object.
    g.Formats = AlertFormats{};
    EXPECT_EQ(
        EncodeContactGroup(g),
        R"({"contact_group_id":1,"account_id":0,"aggregation_window":0,"alert_formats":{},"contacts":null})");
    // An empty list decodes to the same empty Contacts that the encoder writes as null, so the two
    // spellings are not told apart after decoding.
    auto back = DecodeContactGroup(R"({"contact_group_id":1,"contacts":[],"alert_formats":null})");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->Formats);
    EXPECT_TRUE(back->Contacts.empty());
}

// Parked contacts nest by type, then identifier, then method. The order of parking leaves no
// trace, since the levels are written in text order: "12" precedes "5".
TEST(EntityJSON, ParkedContacts) {
    Contacts parked;
    Park(parked, {5, "user", "sms", "+1"});
    Park(parked, {12, "user", "email", ""});
    Park(parked, {3, "custom", "http", "h"});
    const std::string want =
        R"({"custom":{"3":{"http":{"contact_id":3,"contact_type":"custom","contact_method":"http","contact_info":"h"}}},)"
        R"("user":{"12":{"email":{"contact_id":12,"contact_type":"user","contact_method":"email","contact_info":""}},)"
        R"("5":{"sms":{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+1"}}}})";
    EXPECT_EQ(EncodeContacts(parked), want);
    auto back = DecodeContacts(want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, parked);

    // Removing the last entry of a level drops the level.
    EXPECT_TRUE(Unpark(parked, {3, "custom", "http", ""}));
    // The result tells whether something was removed. A second removal finds nothing, and contact
    // 5 was parked by sms, not by email.
    EXPECT_FALSE(Unpark(parked, {3, "custom", "http", ""}));
    EXPECT_FALSE(Unpark(parked, {5, "user", "email", ""}));
    // This empties level "5", but "user" stays because contact 12 is still below it.
    EXPECT_TRUE(Unpark(parked, {5, "user", "sms", ""}));
    EXPECT_EQ(
        EncodeContacts(parked),
        R"({"user":{"12":{"email":{"contact_id":12,"contact_type":"user","contact_method":"email","contact_info":""}}}})");
    // The lookup goes by type, identifier and method; the contact information is not compared, and
    // the type is case-sensitive.
    ASSERT_NE(FindParked(parked, {12, "user", "email", "ignored"}), nullptr);
    EXPECT_EQ(FindParked(parked, {12, "User", "email", ""}), nullptr);
}

TEST(EntityJSON, RulesetOptionalTexts) {
    Ruleset r{4, 2, "numeric", 1, 30, std::nullopt, "{}", std::nullopt, "{}"};
    EXPECT_EQ(
        EncodeRuleset(r),
        R"({"event_criteria_id":4,"account_id":2,"type":"numeric","ordering":1,"wait":30,"notes":"{}","user_json":"{}"})");
    r.Q8ID = "q";
    // A present but empty text is written, whereas an absent one leaves its member out, so the
    // round trip below keeps the two apart.
    r.Link = "";
    EXPECT_EQ(
        EncodeRuleset(r),
        R"({"event_criteria_id":4,"account_id":2,"type":"numeric","ordering":1,"wait":30,"q8_id":"q","notes":"{}","link":"","user_json":"{}"})");
    auto back = DecodeRuleset(EncodeRuleset(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

// An acked_until of 0 is written, not omitted. Sets become objects with empty objects as values,
// and both levels follow text order: "100" before "40", "12" before "3".
TEST(EntityJSON, AckAndCaseAcks) {
    EXPECT_EQ(EncodeAck({12, 40, 0}), R"({"ack_id":12,"case_id":40,"acked_until":0})");
    CaseAcks ca{{40, {12, 3}}, {100, {1}}};
    EXPECT_EQ(EncodeIDSetMap(ca), R"({"100":{"1":{}},"40":{"12":{},"3":{}}})");
    auto back = DecodeIDSetMap(EncodeIDSetMap(ca));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ca);
}

// Priorities has three distinct forms: absent is written as null, present but empty as [], and a
// filled list as its numbers, negative ones included.
TEST(EntityJSON, MaintenanceWindowPriorities) {
    MaintenanceWindow m{3, 2, "host", "web1", std::nullopt, 100, 200};
    EXPECT_EQ(
        EncodeMaintenanceWindow(m),
        R"({"maintenance_id":3,"account_id":2,"maintenance_type":"host","maintenance_item":"web1","priorities":null,"start_on":100,"stop_on":200})");
    m.Priorities = std::vector<int32_t>{};
    EXPECT_NE(EncodeMaintenanceWindow(m).find(R"("priorities":[])"), std::string::npos);
    m.Priorities = std::vector<int32_t>{1, -2};
    auto back = DecodeMaintenanceWindow(EncodeMaintenanceWindow(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(EntityJSON, IDSets) {
    EXPECT_EQ(EncodeIDSet({}), "{}");
    // The minus sign sorts below the digits as a byte, so "-1" comes first.
    EXPECT_EQ(EncodeIDSet({40, 12, -1}), R"({"-1":{},"12":{},"40":{}})");
    struct Case {
        const char* text;
        bool ok;
        IDSet want;
    };
    // Identifiers are compared after parsing, so "+7" and "007" collapse into the single entry 7.
    // A value must be an object or null and its members are ignored. 3000000000 is above the
    // 32-bit maximum of 2147483647, and a leading space is refused.
    const Case cases[] = {
        {R"({"12":{},"40":{}})", true, {12, 40}},
        {"null", true, {}},
        {R"({"+7":{},"007":{}})", true, {7}},
        {R"({"7":null})", true, {7}},
        {R"({"7":{"x":1}})", true, {7}},
        {R"({"abc":{}})", false, {}},
        {R"({"3000000000":{}})", false, {}},
        {R"({"7":1})", false, {}},
        {R"({" 7":{}})", false, {}},
        {"[1]", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        auto got = DecodeIDSet(c.text);
        EXPECT_EQ(static_cast<bool>(got), c.ok) << c.text;
        // Failing cases carry an empty set that means nothing, so the sets are compared just for
        // the successful ones.
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

TEST(EntityJSON, DecodersRefuseWrongKinds) {
    // Integer members take only integral numbers in range; texts only strings.
    const char* bad[] = {
        R"({"1":{"account_id":"1"}})",
        R"({"1":{"account_id":1.5}})",
        R"({"1":{"account_id":3000000000}})",
        R"({"1":{"account_name":5}})",
        R"({"x":{}})",
        R"([])",
        R"({"1":)",
    };
    for (const char* t : bad) EXPECT_FALSE(DecodeAccounts(t)) << t;
    // Null members leave the field as it was; unknown members are ignored.
    auto ok = DecodeAccounts(R"({"1":{"account_id":1,"account_name":null,"other":[1]}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(1), (Account{1, "", "", ""}));
    // The same strictness holds for nested members: templates must be an object, contacts a list,
    // and one text among the priorities fails the whole record.
    EXPECT_FALSE(DecodeContactGroup(R"({"alert_formats":"x"})"));
    EXPECT_FALSE(DecodeContactGroup(R"({"contacts":{}})"));
    EXPECT_FALSE(DecodeMaintenanceWindow(R"({"priorities":[1,"2"]})"));
}

// The merge edits the given templates in place and, when it fails, has to leave them exactly as
// they were, which is why the failing cases expect the stored value.
TEST(EntityJSON, MergeAlertFormats) {
    const AlertFormats stored{"LM", std::nullopt, std::nullopt, "SM", std::nullopt};
    struct Case {
        const char* text;
        bool ok;
        std::optional<AlertFormats> want;
    };
    const Case cases[] = {
        // Named templates change, others stay.
        {R"({"short_message":"new"})", true, AlertFormats{"LM", {}, {}, "new", {}}},
        // A member holding null removes that template.
        {R"({"long_message":null,"long_subject":"S"})", true, AlertFormats{{}, "S", {}, "SM", {}}},
        // Null removes every template.
        {"null", true, std::nullopt},
        {"{}", true, stored},
        {"", false, stored},
        {"[]", false, stored},
        {R"("text")", false, stored},
        {R"({"short_message":1})", false, stored},
        {"{", false, stored},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one merge from changing the starting point of the next.
        std::optional<AlertFormats> f = stored;
        platform::Err e = MergeAlertFormats(c.text, f);
        EXPECT_EQ(!e, c.ok) << c.text;
        EXPECT_EQ(f, c.want) << c.text;
    }
    // Merging into absent templates creates them, with just the named one set.
    std::optional<AlertFormats> none;
    ASSERT_FALSE(MergeAlertFormats(R"({"short_summary":"x"})", none));
    EXPECT_EQ(none, (AlertFormats{{}, {}, {}, {}, "x"}));
}

}  // namespace
}  // namespace tarnvale::state
