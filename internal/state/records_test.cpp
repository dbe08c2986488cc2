// The record inserts against a real database of the test's own, with the
// shared state published through a loop-back "all".
#include "internal/state/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/errors/errors.h"
#include "internal/state/records_test_support.h"
#include "internal/state/state.h"

namespace tarnvale::state {

// Gives ProvidersLoadRules direct access to two provider steps of State: the load that returns the
// providers, and the initialisation that publishes them under "sms_providers".
struct StateTestPeer {
    static Result<SMSProviders> loadSMSProviders(State& s, const Context& c) {
        return s.loadSMSProviders(c);
    }
    static Err initSMSProviders(State& s, const Context& c) { return s.initSMSProviders(c); }
};

namespace {

using statetest::Message;

// The decode result is taken without a check, so pass JSON that is known to decode to an alert.
Alert alert(std::string_view json) {
    return Alert::Decode(json).value();
}

// gtest builds a new fixture for each test, so every test starts with its own DatabaseState and
// with the lock already taken. Tests pass locked to the inserts; a plain background context stands
// for a caller without the lock.
class RecordsIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // With no flush worker running, what waits changes through the test's own calls, so the
        // checks between two steps do not race with a background write.
        ds.StartWithoutWorker();
        // A failed assertion inside Start returns from Start alone. This check stops SetUp before
        // a null state is used.
        ASSERT_TRUE(ds.state);
        state = ds.state;
        all = ds.all;
        log = ds.log;
        // The lock travels in the returned context, which is kept for the whole test.
        auto [c, e] = state->Lock(Context::Background());
        ASSERT_FALSE(e) << e.Text();
        locked = c;
    }

    void exec(const std::string& sql) { ds.Exec(sql); }
    void refuse(const std::string& table) { ds.Refuse(table); }
    void restore(const std::string& table) { ds.Restore(table); }
    std::string query(const std::string& sql) { return ds.Query(sql); }
    // The stored value of a key without its closing newline.
    std::string stored(const std::string& key) {
        // A failed read comes back as text, so the comparison in the test fails and shows the
        // reason.
        auto d = state->Get(locked, key);
        if (!d) return "get failed: " + d.error().Text();
        const std::string* v = d->Raw(key);
        // A key that was never published reads as the empty string, which tests use to tell
        // "nothing published" from a published "{}" or "[]".
        if (!v) return "";
        std::string s = *v;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // What waits, set as a holder of the lock sets it.
    void put(const std::string& key, const std::string& value) {
        // The value is stored as given, without being decoded first, so a test can set up
        // identifiers that the inserts would not hand out in that order.
        StateData d;
        d[key] = value;
        ASSERT_FALSE(state->Set(locked, d));
    }
    // Decodes the stored text afresh on each call, so the result is a snapshot that later inserts
    // do not change. Text that does not decode reads as an empty list; compare stored() with "{}"
    // where that difference matters.
    NotificationAttempts attempts() {
        StateData d;
        d["notification_attempts"] = stored("notification_attempts");
        return d.GetNotificationAttempts().value_or(NotificationAttempts{});
    }
    NotificationAlerts alerts() {
        StateData d;
        d["notification_alerts"] = stored("notification_alerts");
        return d.GetNotificationAlerts().value_or(NotificationAlerts{});
    }
    NotificationErrors notificationErrors() {
        StateData d;
        d["notification_errors"] = stored("notification_errors");
        return d.GetNotificationErrors().value_or(NotificationErrors{});
    }
    // A written attempt's identifier.
    int32_t writtenAttempt() {
        // Identifier 0 asks for a new attempt. EXPECT is used because gtest's ASSERT macros cannot
        // stand in a function that returns a value; after a failure the caller goes on with 0.
        auto a = state->InsertNotificationAttempt(locked, {0, 7, 1700000000, {}});
        EXPECT_TRUE(a) << (a ? "" : a.error().Text());
        return a ? a->NotificationAttemptID : 0;
    }

    // Declared first so that it is destroyed last: the pointers and the context below are let go
    // before ds closes the state and the connection.
    statetest::DatabaseState ds{"state_records"};
    std::shared_ptr<testsupport::CaptureLog> log;
    std::shared_ptr<State> state;
    std::shared_ptr<statetest::Bus::Publisher> all;
    Context locked;
};

TEST_F(RecordsIntegration, AWrittenAttemptCarriesTheDatabasesValues) {
    // The members are identifier, contact group, sending time and alerts, in that order.
    auto a = state->InsertNotificationAttempt(locked, {0, 7, 1700000000, {alert(R"({"id":"x"})")}});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_GT(a->NotificationAttemptID, 0);
    EXPECT_EQ(a->ContactGroupID, 7);
    EXPECT_EQ(a->SentOn, 1700000000);
    // The column holds a timestamp; taking its epoch as a bigint gives back the Unix seconds that
    // went in, so both values can be compared as one string.
    EXPECT_EQ(query("SELECT contact_group_id::text || ' ' || EXTRACT(epoch FROM sent_on)::bigint "
                    "FROM notification_attempts"),
              "7 1700000000");
    // Both keys are published on every call, also when nothing waits.
    EXPECT_EQ(stored("notification_attempts"), "{}");
    EXPECT_EQ(stored("notification_alerts"), "{}");
}

// New attempts written together each get their own row, whatever order
// the rows come back in; a refused write leaves nothing anywhere, and only
// new attempts are taken.
TEST_F(RecordsIntegration, AttemptsWrittenTogether) {
    // The first and last records share group 7 and time 1700000000 and differ in their alerts
    // alone, so the returned rows cannot be told apart by their columns. The result must still
    // follow the order of recs.
    std::vector<NotificationAttempt> recs = {{0, 7, 1700000000, {alert(R"({"id":"x"})")}},
                                             {0, 8, 1700000000, {}},
                                             {0, 7, 1700000001, {}},
                                             {0, 7, 1700000000, {}}};
    auto w = state->InsertNotificationAttempts(locked, recs);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_EQ(w->size(), recs.size());
    std::set<int32_t> ids;
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT((*w)[i].NotificationAttemptID, 0);
        // The set drops duplicates, so its size shows whether two records were given the same row.
        ids.insert((*w)[i].NotificationAttemptID);
        EXPECT_EQ((*w)[i].ContactGroupID, recs[i].ContactGroupID);
        EXPECT_EQ((*w)[i].SentOn, recs[i].SentOn);
        EXPECT_EQ((*w)[i].Alerts.size(), recs[i].Alerts.size());
        // Looks the row up by the returned identifier, which proves that the identifier belongs to
        // this record's group and time and not to another record of the batch.
        EXPECT_EQ(
            query("SELECT contact_group_id::text || ' ' || EXTRACT(epoch FROM sent_on)::bigint "
                  "FROM notification_attempts WHERE notification_attempt_id = " +
                  std::to_string((*w)[i].NotificationAttemptID)),
            std::to_string(recs[i].ContactGroupID) + " " + std::to_string(recs[i].SentOn));
    }
    // Had the two look-alike records been given one row, the set would hold 3 identifiers instead
    // of 4.
    EXPECT_EQ(ids.size(), recs.size());
    EXPECT_EQ(stored("notification_attempts"), "{}");

    refuse("notification_attempts");
    // Unlike a single insert, a refused batch reports the failure and puts nothing on the waiting
    // list. The count stays at the 4 rows of the first batch.
    EXPECT_FALSE(state->InsertNotificationAttempts(locked, recs));
    restore("notification_attempts");
    EXPECT_EQ(query("SELECT count(*) FROM notification_attempts"), "4");
    EXPECT_TRUE(attempts().empty()) << "nothing waits: each is written again on its own";

    // The table is writable again here, so the failure comes from the identifier. One record with
    // -2 turns down the whole batch: the other three are new, yet the count stays 4.
    recs[1].NotificationAttemptID = -2;
    EXPECT_FALSE(state->InsertNotificationAttempts(locked, recs));
    EXPECT_EQ(query("SELECT count(*) FROM notification_attempts"), "4");
    // The record itself is acceptable; the background context, which carries no lock, is what
    // makes this fail.
    EXPECT_FALSE(state->InsertNotificationAttempts(Context::Background(), {{0, 7, 1, {}}}));
}

TEST_F(RecordsIntegration, TemporaryIdentifiers) {
    refuse("notification_attempts");
    // Inserts while the table is refused. The call still succeeds, because the attempt is put on
    // the waiting list, and the result is its temporary identifier. With id 0 a new one is chosen;
    // a negative id retries an attempt that already waits.
    auto fail = [&](int32_t id = 0) {
        auto a = state->InsertNotificationAttempt(locked, {id, 7, 100, {}});
        EXPECT_TRUE(a) << a.error().Text();
        return a ? a->NotificationAttemptID : 0;
    };
    // None waiting: -2, then -3; a waiting attempt that fails again keeps
    // its identifier.
    EXPECT_EQ(fail(), -2);
    // The lowest waiting identifier is -2, so the next one is -2 - 1 = -3.
    EXPECT_EQ(fail(), -3);
    EXPECT_EQ(fail(-3), -3);
    EXPECT_EQ(fail(), -4);
    // Four refused inserts, the retry of -3 among them, make four entries.
    EXPECT_EQ(log->WithMsg("unable to insert notification attempt into database").size(), 4u);

    // -2 and -7 waiting: one below the lowest.
    put("notification_attempts", R"({"-2":{"notification_attempt_id":-2,"contact_group_id":7,)"
                                 R"("sent_on":1,"alerts":null},"-7":{"notification_attempt_id":-7,)"
                                 R"("contact_group_id":7,"sent_on":1,"alerts":null}})");
    // The unused numbers -3 to -6 are passed over: -7 - 1 = -8.
    EXPECT_EQ(fail(), -8);

    // After -8 is written, the next still gets -8.
    restore("notification_attempts");
    // The identifier alone ties this record to the waiting one. It carries sent_on 1 where the
    // waiting attempt has 100, and -8 still leaves the list.
    auto written = state->InsertNotificationAttempt(locked, {-8, 7, 1, {}});
    ASSERT_TRUE(written);
    EXPECT_GT(written->NotificationAttemptID, 0);
    EXPECT_EQ(attempts().count(-8), 0u);
    refuse("notification_attempts");
    // With -8 gone, -7 is the lowest again, so the next is -8 once more. A temporary identifier is
    // unique among the waiting attempts, not over time.
    EXPECT_EQ(fail(), -8);

    // Once every earlier attempt is written, -2 is given again.
    restore("notification_attempts");
    // attempts() is evaluated once and its copy lives until the loop ends, so the inserts can
    // shorten the stored list without disturbing the iteration.
    for (auto& [id, a] : attempts()) ASSERT_TRUE(state->InsertNotificationAttempt(locked, a));
    EXPECT_TRUE(attempts().empty());
    refuse("notification_attempts");
    EXPECT_EQ(fail(), -2);
}

// Each write of a waiting attempt reads the waiting list and publishes it
// without that attempt; the state's own messages come back late. An older
// list coming back after a newer one was published never brings back an
// attempt that was written, so each is written once.
TEST_F(RecordsIntegration, AnAttemptWrittenOnceStaysWrittenWhenOldListsComeBack) {
    put("notification_attempts",
        R"({"-2":{"notification_attempt_id":-2,"contact_group_id":7,"sent_on":1,"alerts":null},)"
        R"("-3":{"notification_attempt_id":-3,"contact_group_id":7,"sent_on":1,"alerts":null},)"
        R"("-4":{"notification_attempt_id":-4,"contact_group_id":7,"sent_on":1,"alerts":null}})");
    // The records to insert come from this copy, taken before any write, so the later steps do not
    // depend on what the stored list holds by then.
    const NotificationAttempts waiting = attempts();
    ASSERT_EQ(waiting.size(), 3u);
    // From here on the state's own messages are held back, so two writes can be published before
    // the first one's lists return.
    ds.bus.Hold(0, 0);
    ASSERT_TRUE(state->InsertNotificationAttempt(locked, waiting.at(-2)));
    ASSERT_TRUE(state->InsertNotificationAttempt(locked, waiting.at(-3)));
    // The lists published by the first write come back now.
    ds.bus.Pass(0, 0, 2);
    ASSERT_TRUE(ds.bus.Settle());
    // The first write published {-3, -4} and the second {-4}. Had the older list been taken over
    // when it came back, -3 would wait again and the size would be 2.
    EXPECT_EQ(attempts().size(), 1u);
    ASSERT_TRUE(state->InsertNotificationAttempt(locked, waiting.at(-4)));
    // Now the second write's list, which still names -4, comes back after the third write
    // published an empty one. It must not bring -4 back.
    ds.bus.Release(0, 0);
    ASSERT_TRUE(ds.bus.Settle());
    EXPECT_TRUE(attempts().empty());
    EXPECT_EQ(query("SELECT count(*)::text FROM notification_attempts"), "3");
}

TEST_F(RecordsIntegration, WrittenAttemptTakesItsWaitingAlertsAndErrorsAlong) {
    // Attempt -2 has two alerts and two errors waiting. Those of -3 are there to show that another
    // attempt's records are left alone.
    put("notification_attempts", R"({"-2":{"notification_attempt_id":-2,"contact_group_id":7,)"
                                 R"("sent_on":1,"alerts":[{"id":"a"}]}})");
    put("notification_alerts",
        R"({"-2":[{"notification_attempt_id":-2,"alert_id":"a","rule_type":"opensearch"},)"
        R"({"notification_attempt_id":-2,"alert_id":"b","rule_type":"other"}],)"
        R"("-3":[{"notification_attempt_id":-3,"alert_id":"c","rule_type":"opensearch"}]})");
    put("notification_errors",
        R"({"-2":[{"notification_attempt_id":-2,"error":"e1","contact_info":"c1"},)"
        R"({"notification_attempt_id":-2,"error":"e2","contact_info":"c2"}],)"
        R"("-3":[{"notification_attempt_id":-3,"error":"e3","contact_info":"c3"}]})");
    NotificationAttempt waiting = attempts().at(-2);
    auto a = state->InsertNotificationAttempt(locked, waiting);
    ASSERT_TRUE(a) << a.error().Text();
    const int32_t id = a->NotificationAttemptID;
    ASSERT_GT(id, 0);
    EXPECT_TRUE(attempts().empty());
    NotificationAlerts want;
    // Both the map key and the identifier inside each member change from -2 to the new one, and
    // the order within the list is kept. The entries of -3 stay as they were.
    want[id] = {{id, "a", "opensearch"}, {id, "b", "other"}};
    want[-3] = {{-3, "c", "opensearch"}};
    EXPECT_EQ(alerts(), want);
    NotificationErrors wantErrors;
    wantErrors[id] = {{id, "e1", "c1", {}}, {id, "e2", "c2", {}}};
    wantErrors[-3] = {{-3, "e3", "c3", {}}};
    EXPECT_EQ(notificationErrors(), wantErrors);

    // The flush worker's next pass writes them under the attempt.
    ASSERT_TRUE(state->InsertNotificationError(locked, notificationErrors().at(id).front()));
    EXPECT_EQ(query("SELECT count(*)::text FROM notification_errors WHERE notification_attempt_id = " +
                    std::to_string(id)),
              "1");
}

TEST_F(RecordsIntegration, AlertsAreWrittenKeptOrDropped) {
    // A real row is needed because alerts with a positive identifier go to the database at once.
    const int32_t id = writtenAttempt();
    // These two identifiers are the ones the foreign key accepts in the steps below.
    exec("INSERT INTO q8_alerts VALUES ('known'), ('known2')");
    // Written: nothing waits.
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {id, "known", "opensearch"}));
    EXPECT_EQ(query("SELECT alert_id FROM notification_q8_alerts"), "known");
    EXPECT_TRUE(alerts().empty());

    // An alert the database does not know violates the foreign key: logged
    // and dropped.
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {id, "unknown", "opensearch"}));
    EXPECT_TRUE(alerts().empty());
    ASSERT_EQ(log->WithMsg("unable to insert notification alert into database").size(), 1u);

    // One whose row is there already was written: logged and dropped.
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {id, "known", "opensearch"}));
    EXPECT_TRUE(alerts().empty());
    // The log keeps its earlier entries, so the count is cumulative: one for the unknown alert and
    // one for the duplicate.
    ASSERT_EQ(log->WithMsg("unable to insert notification alert into database").size(), 2u);
    EXPECT_EQ(query("SELECT count(*)::text FROM notification_q8_alerts"), "1");

    // Any other failure keeps it, replacing a waiting alert with its
    // identifier.
    put("notification_alerts",
        "{\"" + std::to_string(id) + R"(":[{"notification_attempt_id":)" + std::to_string(id) +
            R"(,"alert_id":"known2","rule_type":"opensearch"},{"notification_attempt_id":)" +
            std::to_string(id) + R"(,"alert_id":"other","rule_type":"opensearch"}]})");
    // Renaming the table makes the insert fail for a reason other than a foreign key or a
    // duplicate, which is the case where the alert is kept.
    refuse("notification_q8_alerts");
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {id, "known2", "opensearch"}));
    NotificationAlerts want;
    // The waiting "known2" is taken out and the new one appended, so the order changes from
    // known2, other to other, known2.
    want[id] = {{id, "other", "opensearch"}, {id, "known2", "opensearch"}};
    EXPECT_EQ(alerts(), want);
    restore("notification_q8_alerts");

    // Rule types are compared exactly: a positive identifier with another
    // letter case is neither written nor kept; a negative one waits.
    put("notification_alerts", "{}");
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {id, "known2", "OpenSearch"}));
    // Identifier 0 is dropped even though both the alert and the rule type would be accepted under
    // a real attempt.
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {0, "known2", "opensearch"}));
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(query("SELECT count(*)::text FROM notification_q8_alerts"), "1");
    // A negative identifier belongs to an attempt that is still waiting, so the alert is kept
    // whatever its rule type.
    ASSERT_TRUE(state->InsertNotificationAlert(locked, {-3, "x", "OpenSearch"}));
    want.clear();
    want[-3] = {{-3, "x", "OpenSearch"}};
    EXPECT_EQ(alerts(), want);
}

TEST_F(RecordsIntegration, NotificationErrorsReplaceOnlyTheSameFailureOfTheSameContact) {
    const int32_t id = writtenAttempt();
    const std::string sid = std::to_string(id);
    // Attempt 52 has the same error and contact as the first entry of this attempt, to show that a
    // match is looked for within one attempt.
    put("notification_errors",
        "{\"" + sid + R"(":[)" + R"({"notification_attempt_id":)" + sid +
            R"(,"error":"e1","contact_info":"c1"},)" + R"({"notification_attempt_id":)" + sid +
            R"(,"error":"e2","contact_info":"c2"}],)" +
            R"("52":[{"notification_attempt_id":52,"error":"e1","contact_info":"c1"}]})");
    refuse("notification_errors");
    // Shares the text with one and the contact with the other: both stay.
    ASSERT_TRUE(state->InsertNotificationError(locked, {id, "e1", "c2", "500"}));
    auto w = notificationErrors();
    // The pair e1 and c2 equals neither e1, c1 nor e2, c2, so it is added as a third entry.
    ASSERT_EQ(w[id].size(), 3u);
    // The same failure of the same contact replaces the waiting one.
    ASSERT_TRUE(state->InsertNotificationError(locked, {id, "e1", "c1", std::nullopt}));
    w = notificationErrors();
    // The replaced entry does not keep its place: e1, c1 was first and is now last.
    EXPECT_EQ(w[id], (std::vector<NotificationError>{{id, "e2", "c2", std::nullopt},
                                                     {id, "e1", "c2", "500"},
                                                     {id, "e1", "c1", std::nullopt}}));
    EXPECT_EQ(w[52].size(), 1u);
    // Written: the replaced member goes and nothing is appended.
    restore("notification_errors");
    // The response code plays no part in the match. The waiting e2, c2 has none and this one has
    // 404, yet the waiting one is removed, taking the list from 3 to 2.
    ASSERT_TRUE(state->InsertNotificationError(locked, {id, "e2", "c2", "404"}));
    w = notificationErrors();
    EXPECT_EQ(w[id].size(), 2u);
    EXPECT_EQ(query("SELECT error || ' ' || contact_info || ' ' || response_code "
                    "FROM notification_errors"),
              "e2 c2 404");
    // A negative identifier waits, 0 is dropped.
    ASSERT_TRUE(state->InsertNotificationError(locked, {-4, "e", "c", std::nullopt}));
    ASSERT_TRUE(state->InsertNotificationError(locked, {0, "e", "c", std::nullopt}));
    w = notificationErrors();
    EXPECT_EQ(w[-4].size(), 1u);
    // count is used because w[0] would itself add the key to the map.
    EXPECT_EQ(w.count(0), 0u);
}

TEST_F(RecordsIntegration, InsertsWithoutTheLockChangeNothing) {
    // Setup may have published something already, so the number of bodies is compared with this
    // starting value and not with 0.
    const size_t before = all->Bodies().size();
    // The fixture holds the lock during these calls. What counts is the context passed in, not
    // whether somebody holds the lock.
    const Context none = Context::Background();
    // A braced list is evaluated from left to right, so the inserts run in the order written and
    // log entry i belongs to case i.
    struct Case {
        Err err;
        const char* field;
    } cases[] = {
        {state->InsertNotificationAttempt(none, {0, 1, 1, {}}).error(), "notification_attempt"},
        {state->InsertNotificationAlert(none, {-2, "a", "x"}).error(), "notification_alert"},
        {state->InsertNotificationError(none, {-2, "e", "c", {}}).error(), "notification_error"},
        {state->InsertError(none, {"g", "e", 1, 1, {}}).error(), "error"},
        {state->InsertSMSLog(none, {0, 1, 1, "user", "+1", 1, {}, {}}).error(), "sms_log"},
    };
    auto entries = log->WithMsg("unable to insert shared state without lock");
    // This has to stop the test on a mismatch, since the loop below indexes entries up to 4.
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Message(cases[i].err), "shared state is unlocked") << cases[i].field;
        EXPECT_TRUE(entries[i].fields.contains(cases[i].field)) << cases[i].field;
    }
    EXPECT_EQ(all->Bodies().size(), before);
    EXPECT_EQ(query("SELECT count(*)::text FROM notification_attempts"), "0");
}

TEST_F(RecordsIntegration, ServiceErrorsWaitOnlyWhenRefused) {
    auto e = state->InsertError(locked, {"tarnvale-sms", "one", 1700000000, 5, std::nullopt});
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->GeneratedBy, "tarnvale-sms");
    EXPECT_EQ(stored("errors"), "");  // nothing published
    // In SQL, joining text with a null gives null for the whole expression, so the unset sent_on
    // is turned into the word null first.
    EXPECT_EQ(query("SELECT generated_by || ' ' || error || ' ' || severity || ' ' || "
                    "EXTRACT(epoch FROM occurred_on)::bigint || ' ' || "
                    "coalesce(sent_on::text, 'null') FROM errors"),
              "tarnvale-sms one 5 1700000000 null");
    refuse("errors");
    ASSERT_TRUE(state->InsertError(locked, {"g", "two", 2, 1, 3}));
    ASSERT_TRUE(state->InsertError(locked, {"g", "three", 3, 1, std::nullopt}));
    // Refused errors are appended in the order they came. A set sent_on is written as a number; an
    // unset one is left out of the object.
    EXPECT_EQ(stored("errors"),
              R"([{"generated_by":"g","error":"two","occurred_on":2,"severity":1,"sent_on":3},)"
              R"({"generated_by":"g","error":"three","occurred_on":3,"severity":1}])");
    EXPECT_EQ(log->WithMsg("unable to insert error into database").size(), 2u);
}

TEST_F(RecordsIntegration, SMSLogsKeepTheirColumnsAndWaitInOrder) {
    // The record is filled by position, with the rate before the provider, while the query below
    // selects the provider first. Hence "0.05", "twilio" here and "twilio 0.05" there.
    auto l =
        state->InsertSMSLog(locked, {0, 3, 4, "user", "+15550100", 1700000000, "0.05", "twilio"});
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_GT(l->SMSLogID, 0);
    EXPECT_EQ(stored("sms_log"), "");
    EXPECT_EQ(query("SELECT account_id || ' ' || contact_id || ' ' || contact_type || ' ' || "
                    "phone_number || ' ' || EXTRACT(epoch FROM sent_on)::bigint || ' ' || "
                    "sms_provider || ' ' || rate FROM sms_log"),
              "3 4 user +15550100 1700000000 twilio 0.05");
    refuse("sms_log");
    // A log with neither rate nor provider must survive waiting just as one with both does.
    ASSERT_TRUE(
        state->InsertSMSLog(locked, {0, 1, 1, "user", "+1", 1, std::nullopt, std::nullopt}));
    ASSERT_TRUE(state->InsertSMSLog(locked, {0, 2, 2, "custom", "+2", 2, "r", "p"}));
    auto d = state->Get(locked, "sms_log");
    ASSERT_TRUE(d);
    auto logs = d->GetSMSLogs();
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    // The accounts 1 and 2 show that the first refused log is still first in the list.
    EXPECT_EQ((*logs)[0].AccountID, 1);
    EXPECT_EQ((*logs)[1].AccountID, 2);
}

TEST_F(RecordsIntegration, ProvidersLoadRules) {
    // Provider c is inactive and must not appear, a has two active rows, and the settings of b
    // have extra text after the JSON object, which is ignored.
    exec(R"(INSERT INTO sms_providers (sms_provider, description, active, ordering, info) VALUES
        ('a', NULL, true, 1, NULL),
        ('b', 'second', true, 2, '{"k":"v","n":2} trailing'),
        ('c', 'inactive', false, 0, '{}'),
        ('a', 'again', true, 3, ''))");
    auto p = StateTestPeer::loadSMSProviders(*state, locked);
    ASSERT_TRUE(p) << p.error().Text();
    // Three active rows carry two names, so the map has two entries.
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(p->at("a").Ordering, 3);  // the later row wins
    EXPECT_EQ(p->at("a").Description, "again");
    EXPECT_EQ(p->at("b").Info.GetString("k"), "v");
    ASSERT_FALSE(StateTestPeer::initSMSProviders(*state, locked));
    EXPECT_EQ(stored("sms_providers"),
              R"({"a":{"sms_provider":"a","description":"again","active":true,"ordering":3},)"
              R"("b":{"sms_provider":"b","description":"second","active":true,"ordering":2,)"
              R"("info":{"k":"v","n":2}}})");

    // A null description and null settings are left out.
    exec("DELETE FROM sms_providers WHERE ordering = 3");
    ASSERT_FALSE(StateTestPeer::initSMSProviders(*state, locked));
    // 58 is the length of the expected text, so the two have to change together.
    EXPECT_EQ(stored("sms_providers").substr(0, 58),
              R"({"a":{"sms_provider":"a","active":true,"ordering":1},"b":{)");

    // One row with settings that are not JSON fails the whole load, and the
    // stored providers stay.
    const std::string before = stored("sms_providers");
    // Active is left to the column's default, so a changed default could take this row out of the
    // load.
    exec("INSERT INTO sms_providers (sms_provider, ordering, info) VALUES ('d', 9, '{nope')");
    Err e = StateTestPeer::initSMSProviders(*state, locked);
    EXPECT_TRUE(errors::Has(e, errors::ErrSMS));
    EXPECT_EQ(Message(e), "unable to decode sms provider information");
    // The valid rows of a and b are not published without d: the load either succeeds as a whole
    // or changes nothing.
    EXPECT_EQ(stored("sms_providers"), before);
    // Valid JSON is not enough: an array in place of an object fails with the same message.
    exec("UPDATE sms_providers SET info = '[1]' WHERE sms_provider = 'd'");
    EXPECT_EQ(Message(StateTestPeer::initSMSProviders(*state, locked)),
              "unable to decode sms provider information");

    // An empty table publishes an empty map.
    exec("DELETE FROM sms_providers");
    ASSERT_FALSE(StateTestPeer::initSMSProviders(*state, locked));
    // The earlier providers are replaced by an empty map; the key itself stays.
    EXPECT_EQ(stored("sms_providers"), "{}");

    refuse("sms_providers");
    e = StateTestPeer::initSMSProviders(*state, locked);
    // A failed query is reported as a database error, while unreadable settings above gave an SMS
    // error, so callers can tell the two apart.
    EXPECT_TRUE(errors::Has(e, errors::ErrDatabase));
    EXPECT_EQ(Message(e), "unable to query sms providers information");
    // One entry each for the broken JSON, the array and the refused table; the successful runs add
    // none.
    EXPECT_EQ(log->WithMsg("unable to initialize sms providers shared state").size(), 3u);
}

}  // namespace
}  // namespace tarnvale::state
