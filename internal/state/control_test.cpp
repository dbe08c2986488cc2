// Control messages: each handler as a table of messages against a stored
// state, with the exact state messages it publishes (or its refusal), the
// aggregation updates sent to formatting, and the dispatch of Update.
#include "internal/state/control.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/state/control_message.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/rabbitmq/broker.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {
namespace {

using namespace std::chrono_literals;
using statetest::TempDir;

const Context bg;

// A publisher that keeps the bodies it is given.
class CaptureMQ final : public MQClient {
  public:
    // Records the message before returning fail_, so a test can still inspect what a failing
    // publish was given. An empty fail_ means success.
    Err Pub(const Context&, const mq::Message& msg) override {
        std::lock_guard lk(mu_);
        msgs_.push_back(msg);
        return fail_;
    }
    std::vector<mq::Message> Messages() const {
        std::lock_guard lk(mu_);
        return msgs_;
    }
    std::vector<std::string> Bodies() const {
        std::vector<std::string> out;
        for (const auto& m : Messages()) out.push_back(m.Body);
        return out;
    }
    void FailWith(Err e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }

  private:
    mutable std::mutex mu_;
    std::vector<mq::Message> msgs_;
    Err fail_;
};

ControlMessage decode(std::string_view text) {
    auto m = ControlMessage::Decode(text);
    EXPECT_TRUE(m.has_value()) << text;
    return m ? *m : ControlMessage();
}

// Prefers the message of an error record, where the handlers put their refusal, and falls back to
// the plain text for other errors. The tables compare a success with "", so they expect no text
// for an empty Err.
std::string message(const Err& e) {
    const errors::Error* rec = errors::AsRecord(e);
    return rec ? rec->Msg : e.Text();
}

using Seed = std::vector<std::pair<std::string, std::string>>;

// One state with a loop-back "all" and a capturing "format".
struct Fixture {
    // Members are initialised in declaration order, and lb uses both dir and log, so those two
    // have to come first. On destruction the order reverses and the directory outlasts the state.
    TempDir dir;
    std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
    statetest::Loopback lb = statetest::NewLoopbackState(dir.Path(), log);
    std::shared_ptr<CaptureMQ> format = std::make_shared<CaptureMQ>();
    // Number of bodies on "all" when seeding ended; published() starts there. Stays 0 when nothing
    // was seeded, so then it covers everything.
    size_t mark = 0;

    Fixture() { lb.state->AddQueue("format", format); }

    // Publishes the keys as an initialisation would, then forgets the bodies.
    void seed(const Seed& keys) {
        // No keys means an instance that was never initialised, a state several tests need.
        if (keys.empty()) return;
        // The context from Lock marks the holder, so c rather than bg is passed to Set and Unlock.
        auto [c, e] = lb.state->Lock(bg);
        ASSERT_FALSE(e);
        StateData d;
        for (const auto& [k, v] : keys) d[k] = v;
        Err se = lb.state->Set(c, d);
        // Released before the check, so a failed Set does not leave the lock held for the rest of
        // the test.
        lb.state->Unlock(c);
        ASSERT_FALSE(se) << se.Text();
        // Read after the unlock, so the seed's own lock, data and unlock messages all fall before
        // the mark.
        mark = lb.all->Bodies().size();
    }
    // Writes values here only, as a message from elsewhere would.
    void write(const Seed& keys) {
        StateData d;
        for (const auto& [k, v] : keys) d[k] = v;
        lb.state->Write(bg, d);
    }
    // The state messages published since the seed, lock traffic left out.
    std::vector<std::string> published() const {
        auto all = lb.all->Bodies();
        std::vector<std::string> out;
        for (size_t i = mark; i < all.size(); ++i) {
            // rfind with position 0 matches only at the start, which makes it a prefix test.
            if (all[i].rfind("{\"lock\":", 0) == 0 || all[i].rfind("{\"unlock\":", 0) == 0)
                continue;
            out.push_back(all[i]);
        }
        return out;
    }
    std::string stored(const std::string& key) {
        auto [c, e] = lb.state->Lock(bg);
        auto d = lb.state->Get(c, key);
        lb.state->Unlock(c);
        // A distinct text, so that a failed read cannot pass for a missing key, which gives "".
        if (!d) return "get failed";
        const std::string* v = d->Raw(key);
        return v ? *v : "";
    }
    // Bounded, so that a lock that is never granted fails the test.
    Err update(std::string_view json) {
        auto [ctx, cancel] = platform::WithTimeout(bg, 20s);
        Err e = lb.state->Update(ctx, decode(json));
        cancel();
        return e;
    }
};

// One row: the state before, one message and everything expected to leave. Bodies are compared as
// exact text, so member order and the final newline count. Where wantErr is set both lists are
// empty: a refused message publishes nothing.
struct Case {
    const char* name;
    Seed seed;
    const char* msg;
    const char* wantErr;  // "" for success
    std::vector<std::string> wantState;
    std::vector<std::string> wantFormat;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, so no row sees the changes of an earlier one and rows can be
        // moved freely.
        Fixture f;
        f.seed(c.seed);
        Err e = f.update(c.msg);
        EXPECT_EQ(message(e), c.wantErr);
        EXPECT_EQ(f.published(), c.wantState);
        EXPECT_EQ(f.format->Bodies(), c.wantFormat);
    }
}

// ---- Stored values used by the cases ----

const std::string kGroup1 =
    R"({"contact_group_id":1,"account_id":3,"aggregation_window":60,"silence_until":100,)"
    R"("alert_formats":{"long_message":"L","short_message":"S"},)"
    R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"email","contact_info":"five@x"},)"
    R"({"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+5"}],)"
    R"("reminders":[1],"escalations":{"1":{"escalation_contact_group_id":2,"escalation_seconds":60,"priority":1}}})";
// Shares contact 5 by sms with group 1, so a contact change has two groups to reach, and has
// contact 9 behind it to show what a removal leaves in place.
const std::string kGroup2 =
    R"({"contact_group_id":2,"account_id":3,"aggregation_window":0,)"
    R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+5"},)"
    R"({"contact_id":9,"contact_type":"custom","contact_method":"http","contact_info":"h"}]})";
// No contacts, and another account than groups 1 and 2: the place to add a first contact and to
// see which account an update names.
const std::string kGroup3Empty =
    R"({"contact_group_id":3,"account_id":4,"aggregation_window":0,"contacts":null})";

// The "contacts" key is there although nothing is parked, because the contact handlers refuse to
// work without it.
const Seed kGroups = {{"contact_groups", R"({"1":{},"2":{},"3":{}})"},
                      {"contact_group/1", kGroup1},
                      {"contact_group/2", kGroup2},
                      {"contact_group/3", kGroup3Empty},
                      {"contacts", "{}"}};

// Appended pairs win over earlier ones of the same key, since seed assigns them in order:
// with(kGroups, {{"contacts", kParked5}}) ends with kParked5 in place of "{}".
Seed with(Seed s, const Seed& more) {
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

// Written out by hand instead of through EncodeAggregationUpdate, so that a change in the
// encoder's names, order or final newline fails the cases. agg(4, 10) gives
// {"account_id":4,"contact_group_id":10,"send_aggregated":true} and a newline.
std::string agg(int account, int group) {
    return R"({"account_id":)" + std::to_string(account) + R"(,"contact_group_id":)" +
           std::to_string(group) +
           R"(,"send_aggregated":true})"
           "\n";
}

// ---- Dispatch ----

TEST(ControlUpdate, DispatchIsExactAndCaseSensitive) {
    struct D {
        const char* target;
        const char* wantErr;
    };
    // An otherwise empty message reaches the handler, which refuses it with
    // its own text; every other target is ignored.
    const D cases[] = {
        {R"("account")", "invalid accounts shared state control message"},
        {R"("ack")", "invalid acknowledgement shared state control message"},
        {R"("contact")", "invalid contacts shared state control message"},
        {R"("contact_group")", "invalid contact groups shared state control message"},
        {R"("group_contact")", "invalid contact group contacts shared state control message"},
        {R"("notes")", "invalid rulesets shared state control message"},
        {R"("ruleset")", "invalid rulesets shared state control message"},
        {R"("scheduled_maintenance")", "invalid maintenance shared state control message"},
        {R"("Account")", ""},
        {R"("accounts")", ""},
        {R"("account ")", ""},
        {R"("")", ""},
        {"5", ""},
        {"null", ""},
        {"[\"account\"]", ""},
    };
    for (const D& c : cases) {
        // Left unseeded: the expected texts are the handlers' own refusals and not "shared state
        // not initialized", so the check of the message comes before the check of the state.
        Fixture f;
        // target is raw JSON, quotes included, which lets the table also give a number, null and a
        // list.
        Err e = f.update(std::string(R"({"msg_target":)") + c.target + "}");
        EXPECT_EQ(message(e), c.wantErr) << c.target;
        EXPECT_TRUE(f.published().empty()) << c.target;
        if (*c.wantErr) {
            EXPECT_TRUE(errors::Has(e, errors::ErrState)) << c.target;
        }
    }
    Fixture f;
    // No target at all is ignored like an unknown one, and leaves nothing in the log.
    EXPECT_FALSE(f.update("{}"));
    EXPECT_TRUE(f.log->Entries().empty());
}

// A control message before this instance's first initialisation is refused:
// publishing the key from nothing would prune every instance.
TEST(ControlUpdate, RefusedBeforeInitialisationThenApplied) {
    // These messages are acceptable in themselves, so a refusal below comes from the state. The
    // contact loop further down picks entries 2 and 3 by position, so new messages belong at the
    // end.
    const char* msgs[] = {
        R"({"msg_target":"account","account_id":1,"account_name":"A"})",
        R"({"msg_target":"contact_group","contact_group_id":1,"action":"add"})",
        R"({"msg_target":"group_contact","contact_group_id":1,"action":"add","contact_type":"user","contact_id":5,"contact_method":"sms"})",
        R"({"msg_target":"contact","action":"modify","contact_type":"user","contact_id":5,"contact_method":"sms","contact_info":"+1"})",
        R"({"msg_target":"ruleset","event_criteria_id":1,"action":"add"})",
        R"({"msg_target":"ack","ack_id":1,"case_id":2,"action":"add"})",
        R"({"msg_target":"scheduled_maintenance","maintenance_id":1,"account_id":2,"action":"add"})",
    };
    // The indexes are present but empty, which is enough for these messages to be applied although
    // no group, ruleset or other entry exists yet.
    const Seed initialised = {{"accounts", "{}"},
                              {"contact_groups", "{}"},
                              {"rulesets", "{}"},
                              {"acks", "{}"},
                              {"case_acks", "{}"},
                              {"maintenances", "{}"},
                              {"account_maintenance", "{}"},
                              {"contacts", "{}"}};
    for (const char* m : msgs) {
        Fixture f;
        Err e = f.update(m);
        EXPECT_EQ(message(e), "shared state not initialized") << m;
        EXPECT_TRUE(errors::Has(e, errors::ErrState)) << m;
        EXPECT_TRUE(f.published().empty()) << m;
        EXPECT_TRUE(f.format->Bodies().empty()) << m;
        EXPECT_FALSE(f.log->WithMsg("shared state not initialized").empty()) << m;

        // An undecodable index is refused the same way.
        Fixture bad;
        Seed broken = initialised;
        // The name "x" is no decimal identifier, so the indexes do not decode. All keys are broken
        // because the handlers read different ones.
        for (auto& [k, v] : broken) v = R"({"x":{}})";
        // Goes through write, since the values should sit in the state without counting as
        // published; mark is still 0 here.
        bad.write(broken);
        EXPECT_EQ(message(bad.update(m)), "shared state not initialized") << m;
        EXPECT_TRUE(bad.published().empty()) << m;

        Fixture ok;
        ok.seed(initialised);
        EXPECT_FALSE(ok.update(m)) << m;
        // One message carries the whole change. msgs[2] succeeds although group 1 is not listed:
        // contact 5 is unknown, so it is parked before the group matters.
        EXPECT_EQ(ok.published().size(), 1u) << m;
    }
    // The contact messages also need the parked contacts, which every
    // initialisation sends: without them the key would be built from nothing
    // and take every instance's parked contacts.
    for (const char* m : {msgs[2], msgs[3]}) {
        // First no "contacts" key at all, then one where a list stands in place of the contacts by
        // identifier.
        for (const char* parked : {"", R"({"user":[]})"}) {
            Fixture f;
            Seed seed;
            for (const auto& kv : initialised) {
                // Leaves the group index valid, so the refusal can only come from the parked
                // contacts.
                if (kv.first != "contacts") seed.push_back(kv);
            }
            f.seed(seed);
            if (*parked) f.write({{"contacts", parked}});
            EXPECT_EQ(message(f.update(m)), "shared state not initialized") << m << parked;
            EXPECT_TRUE(f.published().empty()) << m << parked;
            auto entries = f.log->WithMsg("shared state not initialized");
            ASSERT_EQ(entries.size(), 1u) << m << parked;
            // The returned text is the same for the other indexes too, so this log field is what
            // names the one at fault.
            EXPECT_EQ(entries[0].fields.at("name").get<std::string>(), "contacts");
        }
    }
}

// ---- Accounts ----

const Seed kAccounts = {
    {"accounts",
     R"({"7":{"account_id":7,"account_name":"Seven","account_timezone":"UTC","account_url":"seven"}})"}};

TEST(ControlAccounts, Messages) {
    const std::string seven =
        R"("7":{"account_id":7,"account_name":"Seven","account_timezone":"UTC","account_url":"seven"})";
    // A change publishes the full account set, whose names sort as text: "42" comes before "7"
    // because 4 is less than 7. The text "42" becomes the number 42 in the record, and members the
    // message omits start as "". For a stored account, omitted or null members keep their value.
    // An identifier that is 0, null or does not parse is refused.
    runCases({
        {"identifier as a decimal text creates the account with the given members",
         kAccounts,
         R"({"msg_target":"account","account_id":"42","account_timezone":"Europe/Berlin"})",
         "",
         {R"({"accounts":{"42":{"account_id":42,"account_name":"","account_timezone":"Europe/Berlin","account_url":""},)" +
          seven + "}}\n"},
         {}},
        {"only the identifier publishes the set unchanged",
         kAccounts,
         R"({"msg_target":"account","account_id":7})",
         "",
         {"{\"accounts\":{" + seven + "}}\n"},
         {}},
        {"a number becomes its text with ten decimals; null keeps the field",
         kAccounts,
         R"({"msg_target":"account","account_id":7,"account_name":5,"account_url":null})",
         "",
         {R"({"accounts":{"7":{"account_id":7,"account_name":"5.0000000000","account_timezone":"UTC","account_url":"seven"}}})"
          "\n"},
         {}},
        {"identifier 0",
         kAccounts,
         R"({"msg_target":"account","account_id":0})",
         "invalid accounts shared state control message",
         {},
         {}},
        {"identifier null",
         kAccounts,
         R"({"msg_target":"account","account_id":null})",
         "invalid accounts shared state control message",
         {},
         {}},
        {"identifier of other characters",
         kAccounts,
         R"({"msg_target":"account","account_id":"7a"})",
         "invalid accounts shared state control message",
         {},
         {}},
    });
}

// ---- Contact groups ----

TEST(ControlContactGroups, Messages) {
    // The removal names account 99, yet its update carries 3, the account stored with the group.
    // Index names sort as text, which puts "10" between "1" and "2". An update depends on the
    // member being named and not on a changed value. Add starts from nothing, so group 1 loses its
    // contacts, while modify keeps what is not named. Undecodable alert formats stop the change as
    // a whole, including the window given in the same message.
    runCases({
        {"remove of an unknown group",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":8,"action":"remove"})",
         "contact group not found",
         {},
         {}},
        {"modify of an unknown group",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":8,"action":"modify","agg_window":5})",
         "contact group not found",
         {},
         {}},
        {"add replaces a stored group with only what the message gives",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":1,"action":"add","account_id":4,"reminders":[2,"3"]})",
         "",
         {R"({"contact_group/1":{"contact_group_id":1,"account_id":4,"aggregation_window":0,"contacts":null,"reminders":[2,3]},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {}},
        {"add of a new group lists it and sends the update when it names the window",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":10,"action":"add","account_id":4,"agg_window":30})",
         "",
         {R"({"contact_group/10":{"contact_group_id":10,"account_id":4,"aggregation_window":30,"contacts":null},)"
          R"("contact_groups":{"1":{},"10":{},"2":{},"3":{}}})"
          "\n"},
         {agg(4, 10)}},
        {"modify of the window merges and sends the update with the stored account",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":2,"action":"modify","agg_window":300})",
         "",
         {R"({"contact_group/2":{"contact_group_id":2,"account_id":3,"aggregation_window":300,)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+5"},)"
          R"({"contact_id":9,"contact_type":"custom","contact_method":"http","contact_info":"h"}]},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {agg(3, 2)}},
        {"modify of the reminders alone sends no update",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":3,"action":"modify","reminders":[]})",
         "",
         {R"({"contact_group/3":{"contact_group_id":3,"account_id":4,"aggregation_window":0,"contacts":null},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {}},
        {"an unchanged silence time still sends the update",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":3,"action":"modify","silence_until":"100"})",
         "",
         {R"({"contact_group/3":{"contact_group_id":3,"account_id":4,"aggregation_window":0,"silence_until":100,"contacts":null},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {agg(4, 3)}},
        {"remove publishes the index without the group and its deletion, then the update",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":1,"action":"remove","account_id":99})",
         "",
         {R"({"contact_groups":{"2":{},"3":{}},"delete":["contact_group/1"]})"
          "\n"},
         {agg(3, 1)}},
        {"empty alert formats fail before anything is published",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":1,"action":"modify","alert_formats":"","agg_window":1})",
         "unable to decode contact group alert formats",
         {},
         {}},
        {"identifier 0",
         kGroups,
         R"({"msg_target":"contact_group","action":"add"})",
         "invalid contact groups shared state control message",
         {},
         {}},
        {"no action",
         kGroups,
         R"({"msg_target":"contact_group","contact_group_id":1,"action":""})",
         "invalid contact groups shared state control message",
         {},
         {}},
    });
}

TEST(ControlContactGroups, AlertFormatsMergeMemberByMember) {
    struct F {
        const char* formats;  // the member as the message gives it
        std::string want;     // the stored "alert_formats", "" when absent
    };
    // The rows start from group 1's long_message "L" and short_message "S". A member given
    // replaces its counterpart, null drops it, the empty object changes nothing, and the text
    // "null" drops the formats altogether.
    const F cases[] = {
        {R"("{\"short_message\":\"new\"}")", R"({"long_message":"L","short_message":"new"})"},
        {R"({"short_message":"new"})", R"({"long_message":"L","short_message":"new"})"},
        {R"({"long_message":null,"long_subject":"LS"})",
         R"({"long_subject":"LS","short_message":"S"})"},
        {R"("null")", ""},
        {R"({})", R"({"long_message":"L","short_message":"S"})"},
    };
    for (const F& c : cases) {
        Fixture f;
        f.seed(kGroups);
        ASSERT_FALSE(f.update(
            std::string(
                R"({"msg_target":"contact_group","contact_group_id":1,"action":"modify","alert_formats":)") +
            c.formats + "}"))
            << c.formats;
        // Read back from the stored key, which shows that the change also took effect in this
        // state and not just in the message.
        auto g = DecodeContactGroup(f.stored("contact_group/1"));
        ASSERT_TRUE(g) << c.formats;
        EXPECT_EQ(g->Formats ? EncodeAlertFormats(*g->Formats) : "", c.want) << c.formats;
        // The rest of the group stays.
        EXPECT_EQ(g->Contacts.size(), 2u);
        EXPECT_EQ(g->SilenceUntil, 100);
        // The message names neither window nor silence time, so no update is due.
        EXPECT_TRUE(f.format->Bodies().empty()) << c.formats;
    }
}

TEST(ControlContactGroups, AggregationUpdateNeedsTheFormatClient) {
    Fixture f;
    f.seed(kGroups);
    // Puts a null client in place of the capturing one, so the change succeeds and only the step
    // after it fails.
    f.lb.state->AddQueue("format", nullptr);
    Err e = f.update(
        R"({"msg_target":"contact_group","contact_group_id":2,"action":"modify","agg_window":5})");
    EXPECT_TRUE(errors::Has(e, errors::ErrUnimplemented));
    EXPECT_EQ(message(e), "unable to update aggregation queue after contact group change");
    // The change itself stays published.
    EXPECT_EQ(f.published().size(), 1u);
    auto g = DecodeContactGroup(f.stored("contact_group/2"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->AggregationWindow, 5);

    Fixture failing;
    failing.seed(kGroups);
    // Here the client exists and its Pub fails, which gives a different error from a missing
    // client.
    failing.format->FailWith(Err::Text("broker gone"));
    e = failing.update(R"({"msg_target":"contact_group","contact_group_id":2,"action":"remove"})");
    EXPECT_EQ(message(e), "unable to publish contact group aggregation update");
    // The removal stands although its update failed: the two are separate steps, and a failing
    // second one undoes nothing.
    EXPECT_EQ(failing.stored("contact_groups"), R"({"1":{},"3":{}})"
                                                "\n");
    // CaptureMQ records even a failing publish, so the message can be checked here.
    ASSERT_EQ(failing.format->Messages().size(), 1u);
    const mq::Message m = failing.format->Messages()[0];
    // With the AMQP mandatory flag a message no queue takes is returned to the publisher instead
    // of being dropped.
    EXPECT_TRUE(m.Mandatory);
    EXPECT_FALSE(m.Immediate);
    EXPECT_EQ(m.ContentType, "application/json");
    // Account 3 comes from the group as it was before the removal.
    EXPECT_EQ(m.Body, agg(3, 2));
}

// ---- Group contacts and contacts ----

const std::string kParked5 =
    R"({"user":{"5":{"pagerduty":{"contact_id":5,"contact_type":"user","contact_method":"pagerduty","contact_info":"pd-key"}}}})";

TEST(ControlGroupContacts, Messages) {
    // A change to one group republishes the whole index with it, even when the index stays the
    // same.
    const std::string index = R"("contact_groups":{"1":{},"2":{},"3":{}})";
    // The contact's information comes from a group that has the same type, identifier and method,
    // or from the parking. Contact 5 by sms is found in groups 1 and 2, so group 3 gets "+5";
    // contact 6 is known nowhere, so it is parked with "" and group 3 is not published. "User"
    // matches nothing, so its removal goes to the parking and publishes that alone, still empty.
    // The unlisted group 8 is refused because contact 5 is known; an unknown contact would be
    // parked first.
    runCases({
        {"an action other than add, modify and remove",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":2,"action":"update","contact_type":"user","contact_id":5,"contact_method":"sms"})",
         "invalid contact group contacts shared state control message",
         {},
         {}},
        {"add takes the information another group holds for the same method",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":3,"action":"add","contact_type":"user","contact_id":5,"contact_method":"sms"})",
         "",
         {R"({"contact_group/3":{"contact_group_id":3,"account_id":4,"aggregation_window":0,)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+5"}]},)" +
          index + "}\n"},
         {}},
        {"remove from one group keeps the order of the others",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":2,"action":"remove","contact_type":"user","contact_id":5,"contact_method":"sms"})",
         "",
         {R"({"contact_group/2":{"contact_group_id":2,"account_id":3,"aggregation_window":0,)"
          R"("contacts":[{"contact_id":9,"contact_type":"custom","contact_method":"http","contact_info":"h"}]},)" +
          index + "}\n"},
         {}},
        {"a contact nobody knows is parked with no information",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":3,"action":"add","contact_type":"user","contact_id":6,"contact_method":"sms"})",
         "",
         {R"({"contacts":{"user":{"6":{"sms":{"contact_id":6,"contact_type":"user","contact_method":"sms","contact_info":""}}}}})"
          "\n"},
         {}},
        {"a parked contact joins the group with its information and leaves the parking",
         with(kGroups, {{"contacts", kParked5}}),
         R"({"msg_target":"group_contact","contact_group_id":3,"action":"add","contact_type":"user","contact_id":5,"contact_method":"pagerduty"})",
         "",
         {R"({"contact_group/3":{"contact_group_id":3,"account_id":4,"aggregation_window":0,)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"pagerduty","contact_info":"pd-key"}]},)" +
              index + ",\"contacts\":{}}\n"},
         {}},
        {"letter case counts in the match",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":3,"action":"remove","contact_type":"User","contact_id":5,"contact_method":"sms"})",
         "",
         {"{\"contacts\":{}}\n"},
         {}},
        {"a group that the state lacks",
         kGroups,
         R"({"msg_target":"group_contact","contact_group_id":8,"action":"add","contact_type":"user","contact_id":5,"contact_method":"sms"})",
         "contact group not found",
         {},
         {}},
    });
}

TEST(ControlContacts, Messages) {
    // Matching is by type, identifier and method: contact 5 changes its sms entry in groups 1 and
    // 2 while its email entry in group 1 stays. Groups without the contact are not published,
    // though the index is. Parked contacts nest by type, identifier and method, and emptied levels
    // go away, so removing the last one leaves {}. The information is kept as the text it came as,
    // even when that text is JSON.
    runCases({
        {"modify changes every group that holds the contact in one message",
         kGroups,
         R"({"msg_target":"contact","action":"modify","contact_type":"user","contact_id":5,"contact_method":"sms","contact_info":"+55"})",
         "",
         {R"({"contact_group/1":{"contact_group_id":1,"account_id":3,"aggregation_window":60,"silence_until":100,)"
          R"("alert_formats":{"long_message":"L","short_message":"S"},)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"email","contact_info":"five@x"},)"
          R"({"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+55"}],)"
          R"("reminders":[1],"escalations":{"1":{"escalation_contact_group_id":2,"escalation_seconds":60,"priority":1}}},)"
          R"("contact_group/2":{"contact_group_id":2,"account_id":3,"aggregation_window":0,)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+55"},)"
          R"({"contact_id":9,"contact_type":"custom","contact_method":"http","contact_info":"h"}]},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {}},
        {"remove takes the contact out of every group",
         kGroups,
         R"({"msg_target":"contact","action":"remove","contact_type":"custom","contact_id":9,"contact_method":"http"})",
         "",
         {R"({"contact_group/2":{"contact_group_id":2,"account_id":3,"aggregation_window":0,)"
          R"("contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+5"}]},)"
          R"("contact_groups":{"1":{},"2":{},"3":{}}})"
          "\n"},
         {}},
        {"a contact no group holds is parked with its information",
         kGroups,
         R"({"msg_target":"contact","action":"add","contact_type":"user","contact_id":6,"contact_method":"http","contact_info":"{\"url\":1}"})",
         "",
         {R"({"contacts":{"user":{"6":{"http":{"contact_id":6,"contact_type":"user","contact_method":"http","contact_info":"{\"url\":1}"}}}}})"
          "\n"},
         {}},
        {"a parked contact is replaced",
         with(kGroups, {{"contacts", kParked5}}),
         R"({"msg_target":"contact","action":"modify","contact_type":"user","contact_id":5,"contact_method":"pagerduty","contact_info":"k2"})",
         "",
         {R"({"contacts":{"user":{"5":{"pagerduty":{"contact_id":5,"contact_type":"user","contact_method":"pagerduty","contact_info":"k2"}}}}})"
          "\n"},
         {}},
        {"a parked contact is removed",
         with(kGroups, {{"contacts", kParked5}}),
         R"({"msg_target":"contact","action":"remove","contact_type":"user","contact_id":5,"contact_method":"pagerduty"})",
         "",
         {"{\"contacts\":{}}\n"},
         {}},
        {"no action",
         kGroups,
         R"({"msg_target":"contact","contact_type":"user","contact_id":5})",
         "invalid contacts shared state control message",
         {},
         {}},
    });
}

TEST(ControlContacts, ParkedThenPlacedInAGroup) {
    Fixture f;
    f.seed(kGroups);
    ASSERT_FALSE(f.update(
        R"({"msg_target":"contact","action":"add","contact_type":"user","contact_id":6,"contact_method":"sms","contact_info":"+6"})"));
    // This message carries no information, so "+6" in the group below can only have come from the
    // parked contact.
    ASSERT_FALSE(f.update(
        R"({"msg_target":"group_contact","contact_group_id":2,"action":"add","contact_type":"user","contact_id":6,"contact_method":"sms"})"));
    auto g = DecodeContactGroup(f.stored("contact_group/2"));
    ASSERT_TRUE(g);
    // Needed before Contacts[2] is read; the new contact joins behind the two already there.
    ASSERT_EQ(g->Contacts.size(), 3u);
    EXPECT_EQ(g->Contacts[2], (Contact{6, "user", "sms", "+6"}));
    // Joining the group took the contact out of the parking, and the stored text keeps the
    // encoder's newline.
    EXPECT_EQ(f.stored("contacts"), "{}\n");
}

// ---- Rulesets ----

const Seed kRulesets = {
    {"rulesets", R"({"4":{}})"},
    {"rule_set/4",
     R"({"event_criteria_id":4,"account_id":2,"type":"numeric","ordering":1,"wait":30,"q8_id":"q","notes":"{\"a\":1}","link":"l","user_json":"{}"})"}};

TEST(ControlRulesets, Messages) {
    // A "notes" removal drops notes, link and user_json and keeps the ruleset, whereas a "ruleset"
    // removal deletes the key and the index entry. Modify merges, so user_json survives when only
    // notes and link are given; an object as notes is stored as its JSON text with a newline. Add
    // ignores the stored ruleset, so account_id falls back to 0 and q8_id goes, while wait is read
    // from the text "7".
    runCases({
        {"remove of an unknown ruleset",
         kRulesets,
         R"({"msg_target":"ruleset","event_criteria_id":5,"action":"remove"})",
         "ruleset not found",
         {},
         {}},
        {"remove of the notes keeps the ruleset listed",
         kRulesets,
         R"({"msg_target":"notes","event_criteria_id":4,"action":"remove"})",
         "",
         {R"({"rule_set/4":{"event_criteria_id":4,"account_id":2,"type":"numeric","ordering":1,"wait":30,"q8_id":"q"},"rulesets":{"4":{}}})"
          "\n"},
         {}},
        {"remove of the ruleset deletes it",
         kRulesets,
         R"({"msg_target":"ruleset","event_criteria_id":4,"action":"remove"})",
         "",
         {R"({"delete":["rule_set/4"],"rulesets":{}})"
          "\n"},
         {}},
        {"modify of the notes keeps the rest",
         kRulesets,
         R"({"msg_target":"notes","event_criteria_id":4,"action":"modify","notes":{"b":"<x>"},"link":"l2"})",
         "",
         {R"({"rule_set/4":{"event_criteria_id":4,"account_id":2,"type":"numeric","ordering":1,"wait":30,"q8_id":"q","notes":"{\"b\":\"<x>\"}\n","link":"l2","user_json":"{}"},"rulesets":{"4":{}}})"
          "\n"},
         {}},
        {"add through the notes builds the ruleset from the message alone",
         kRulesets,
         R"({"msg_target":"notes","event_criteria_id":4,"action":"add","notes":"n","wait":"7"})",
         "",
         {R"({"rule_set/4":{"event_criteria_id":4,"account_id":0,"type":"","ordering":0,"wait":7,"notes":"n"},"rulesets":{"4":{}}})"
          "\n"},
         {}},
        {"no action",
         kRulesets,
         R"({"msg_target":"notes","event_criteria_id":4})",
         "invalid rulesets shared state control message",
         {},
         {}},
    });
}

// ---- Acknowledgements and maintenance windows ----

const Seed kAcks = {{"acks", R"({"1":{},"2":{}})"},
                    {"case_acks", R"({"40":{"1":{}},"41":{"2":{}}})"},
                    {"ack/1", R"({"ack_id":1,"case_id":40,"acked_until":500})"},
                    {"ack/2", R"({"ack_id":2,"case_id":41,"acked_until":0})"}};

TEST(ControlAcks, Messages) {
    // The case index is adjusted only under the case_id the message carries: ack 2 with case 40
    // leaves the entry under 41, and ack 1 changed to case 42 stays listed under 40 too. Removal
    // does not require that the acknowledgement exists, so ack/9 is still named for deletion. A
    // change does not merge, hence acked_until goes from 500 to 0 when it is not given. A case
    // left empty is dropped.
    runCases({
        {"remove of an unknown acknowledgement still publishes",
         kAcks,
         R"({"msg_target":"ack","ack_id":9,"case_id":40,"action":"remove"})",
         "",
         {R"({"acks":{"1":{},"2":{}},"case_acks":{"40":{"1":{}},"41":{"2":{}}},"delete":["ack/9"]})"
          "\n"},
         {}},
        {"remove cleans the message's case only",
         kAcks,
         R"({"msg_target":"ack","ack_id":2,"case_id":40,"action":"remove"})",
         "",
         {R"({"acks":{"1":{}},"case_acks":{"40":{"1":{}},"41":{"2":{}}},"delete":["ack/2"]})"
          "\n"},
         {}},
        {"removing the last acknowledgement of a case drops the case",
         kAcks,
         R"({"msg_target":"ack","ack_id":1,"case_id":40,"action":"remove"})",
         "",
         {R"({"acks":{"2":{}},"case_acks":{"41":{"2":{}}},"delete":["ack/1"]})"
          "\n"},
         {}},
        {"a change is built from the message alone",
         kAcks,
         R"({"msg_target":"ack","ack_id":1,"case_id":42,"action":"modify"})",
         "",
         {R"({"ack/1":{"ack_id":1,"case_id":42,"acked_until":0},"acks":{"1":{},"2":{}},"case_acks":{"40":{"1":{}},"41":{"2":{}},"42":{"1":{}}}})"
          "\n"},
         {}},
        {"no case",
         kAcks,
         R"({"msg_target":"ack","ack_id":5,"action":"add"})",
         "invalid acknowledgement shared state control message",
         {},
         {}},
    });
}

const Seed kWindows = {
    {"maintenances", R"({"3":{}})"},
    {"account_maintenance", R"({"7":{"3":{}}})"},
    {"maintenance/3",
     R"({"maintenance_id":3,"account_id":7,"maintenance_type":"host","maintenance_item":"web","priorities":[1],"start_on":10,"stop_on":20})"}};

TEST(ControlMaintenance, Messages) {
    // A change replaces the stored window: with only stop_on given, start_on falls to 0, the texts
    // to "" and priorities to null. The account index gains the message's account and keeps the
    // earlier one. A priority that does not convert keeps its place as 0, so [2,"x"] is published
    // as [2,0]. Removal takes the window out under the message's account and drops that account
    // once it is empty.
    runCases({
        {"a change that gives only the end, under another account",
         kWindows,
         R"({"msg_target":"scheduled_maintenance","maintenance_id":3,"account_id":8,"action":"modify","stop_on":99})",
         "",
         {R"({"account_maintenance":{"7":{"3":{}},"8":{"3":{}}},)"
          R"("maintenance/3":{"maintenance_id":3,"account_id":8,"maintenance_type":"","maintenance_item":"","priorities":null,"start_on":0,"stop_on":99},)"
          R"("maintenances":{"3":{}}})"
          "\n"},
         {}},
        {"add of a new window with its priorities",
         kWindows,
         R"({"msg_target":"scheduled_maintenance","maintenance_id":4,"account_id":7,"action":"add","maintenance_type":"t","priorities":[2,"x"],"start_on":1})",
         "",
         {R"({"account_maintenance":{"7":{"3":{},"4":{}}},)"
          R"("maintenance/4":{"maintenance_id":4,"account_id":7,"maintenance_type":"t","maintenance_item":"","priorities":[2,0],"start_on":1,"stop_on":0},)"
          R"("maintenances":{"3":{},"4":{}}})"
          "\n"},
         {}},
        {"removing the last window of an account drops the account",
         kWindows,
         R"({"msg_target":"scheduled_maintenance","maintenance_id":3,"account_id":7,"action":"remove"})",
         "",
         {R"({"account_maintenance":{},"delete":["maintenance/3"],"maintenances":{}})"
          "\n"},
         {}},
        {"no account",
         kWindows,
         R"({"msg_target":"scheduled_maintenance","maintenance_id":3,"action":"add"})",
         "invalid maintenance shared state control message",
         {},
         {}},
    });
}

// ---- The lock frame and the log ----

TEST(ControlFrame, LockTakenOnlyWhenNotHeld) {
    Fixture f;
    f.seed(kAccounts);
    const char* m = R"({"msg_target":"account","account_id":8})";
    ASSERT_FALSE(f.update(m));
    auto bodies = f.lb.all->Bodies();
    // Lock, change and unlock, in that order; the middle body is the change.
    ASSERT_EQ(bodies.size(), f.mark + 3);
    EXPECT_EQ(bodies[f.mark].rfind("{\"lock\":", 0), 0u);
    EXPECT_EQ(bodies[f.mark + 2].rfind("{\"unlock\":", 0), 0u);

    // Under a held lock the handler neither locks nor releases: its change
    // goes out with the holder's, before the holder's release.
    auto [c, e] = f.lb.state->Lock(bg);
    ASSERT_FALSE(e);
    const size_t before = f.lb.all->Bodies().size();
    // Calls Update directly with the holder's context: f.update derives its own from bg, which
    // does not hold the lock and would ask for it.
    ASSERT_FALSE(f.lb.state->Update(c, decode(R"({"msg_target":"account","account_id":9})")));
    EXPECT_FALSE(f.lb.state->IsLock(c));
    EXPECT_FALSE(f.lb.state->Unlock(c).second);
    bodies = f.lb.all->Bodies();
    // The change and the holder's own unlock; a handler that locked for itself would add further
    // bodies.
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_EQ(bodies[before].rfind("{\"accounts\":", 0), 0u) << bodies[before];
    EXPECT_EQ(bodies[before + 1].rfind("{\"unlock\":", 0), 0u);

    // A lock that cannot be had is the handler's failure.
    f.lb.all->FailWith(Err::Text("broker gone"));
    // The lock message is the first thing to go out, so this is where the broken publisher is met.
    Err le = f.update(m);
    EXPECT_EQ(message(le), "unable to publish shared state lock");
    // The returned text names the cause, the log line what the handler was about to do.
    EXPECT_FALSE(f.log->WithMsg("unable to lock shared state to update accounts").empty());
}

TEST(ControlFrame, LoggedMessagesHideContactInformation) {
    Fixture f;
    f.seed(kGroups);
    // Makes the update fail, so that the log has something to show about the message.
    f.lb.all->FailWith(Err::Text("broker gone"));
    EXPECT_TRUE(static_cast<bool>(f.update(
        R"({"msg_target":"contact","action":"modify","contact_type":"user","contact_id":5,"contact_method":"sms","contact_info":"+15551234"})")));
    const std::string text = f.log->AllText();
    // Shows that the message was logged; without it, the absence of the number below would prove
    // nothing.
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    EXPECT_EQ(text.find("+15551234"), std::string::npos) << text;
}

// ---- The aggregation update on a real broker ----

TEST(ControlIntegration, AggregationUpdateReachesTheFormatQueue) {
    // A name of its own for exchange, queue and key keeps parallel or earlier runs from mixing in.
    const std::string name = rabbitmq::UniqueName("state-format");
    auto cfg = std::make_shared<mq::Config>();
    cfg->Host = rabbitmq::Host();
    cfg->User = "tarnvale";
    cfg->Password = "tarnvale-test";
    cfg->MaxWorkers = 1;
    cfg->Timeout = 5s;
    cfg->ReconnectDelay = 200ms;
    cfg->Exchange = name;
    cfg->ExchangeType = "direct";
    cfg->Queue = name;
    cfg->Durable = false;
    cfg->AutoDelete = true;
    cfg->BindingKey = name + ".key";
    auto client = mq::NewClient(cfg, nullptr, nullptr);
    ASSERT_TRUE(client) << client.error().Text();

    std::mutex mu;
    std::condition_variable cv;
    std::vector<mq::Delivery> got;
    mq::SubOptions o;
    o.ConsumerTag = "tag-" + name;
    // The delivery is copied under the mutex, because the handler may run on another thread than
    // the test.
    o.Handler = [&](const Context&, const mq::Delivery& d) -> Err {
        std::lock_guard lk(mu);
        got.push_back(d);
        cv.notify_all();
        return {};
    };
    // Subscribed before the update is sent, so the consumer is in place when it arrives.
    ASSERT_FALSE((*client)->Sub(bg, &o));

    Fixture f;
    f.seed(kGroups);
    f.lb.state->AddQueue("format", MQClientFrom(*client));
    // silence_until is named, so the handler sends the update; group 1 belongs to account 3.
    ASSERT_FALSE(f.update(
        R"({"msg_target":"contact_group","contact_group_id":1,"action":"modify","silence_until":200})"));
    {
        std::unique_lock lk(mu);
        // The predicate covers a delivery that came before the wait began; the wait releases mu so
        // the handler can store one.
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !got.empty(); }));
        EXPECT_EQ(got[0].Body, agg(3, 1));
        EXPECT_EQ(got[0].ContentType, "application/json");
    }
    EXPECT_FALSE((*client)->Close());
    rabbitmq::Node::Shared().DeleteQueue(name);
}

}  // namespace
}  // namespace tarnvale::state
