// The entity loads against real rows in a database of the test's own, and
// the initialisation steps that publish them.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/account.h"
#include "internal/state/ack.h"
#include "internal/state/contact_group.h"
#include "internal/state/maintenance.h"
#include "internal/state/ruleset.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/postgres/database.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {
namespace {

using statetest::LoopbackMQ;
using statetest::TempDir;

// Puts rows into a real database, loads them through the state package, and compares both the
// loaded records and the text that the initialisation steps store under the state's keys. The
// integration tests share a fixture that connects to the database, builds a State over it and
// takes its lock; a test then inserts rows, loads them and, in many cases, publishes them. The
// last test swaps the database for scripted rows, so that cancellation, scanning, the end of the
// cursor and closing can fail on demand. This root context is the parent for the lock and for the
// cancellable contexts.
const Context bg;

// Gives each test its own database, directory and locked state, so rows and keys from one test
// cannot reach another.
class EntityLoadIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // Checked first because the later steps need this database's DSN. A fatal failure in SetUp
        // skips the test body, but TearDown still runs.
        ASSERT_FALSE(db.Error()) << db.Error().Text();
        // Clears settings from an earlier test before this database's DSN goes in, which has to
        // happen before Connect.
        config::ResetForTest();
        config::Set("brevanto/db/connection", db.DSN());
        conn = sqldb::NewSQLConn("tarnvale", log, nullptr);
        ASSERT_FALSE(conn->Connect());
        Options o;
        o.FlushWorker = false;
        o.KeepAlive = Duration(0);
        auto st = NewState(dir.Path(), DBFrom(conn), log, o);
        ASSERT_TRUE(st);
        state = *st;
        all = std::make_shared<LoopbackMQ>();
        all->Attach(state);
        state->AddQueue("all", all);
        // Lock hands back a context of its own, and the later reads, writes and initialisation
        // steps are given that one instead of bg.
        auto [c, e] = state->Lock(bg);
        ASSERT_FALSE(e) << e.Text();
        locked = c;
    }
    // Lets go of the state before closing the connection it was built over. The connection may
    // still be null if SetUp stopped early, hence the check.
    void TearDown() override {
        state.reset();
        if (conn) conn->Close();
        config::ResetForTest();
    }

    // The database helper returns an empty text on success and the problem otherwise. A failed
    // assertion here leaves just this helper, so the test body carries on with the failure
    // recorded.
    void exec(const std::string& sql) { ASSERT_EQ(db.Exec(sql), "") << sql; }

    // The stored value of a key, as the state directory holds it.
    std::string stored(const std::string& key) {
        // A failed read is turned into text, so a comparison in a test shows the cause instead of
        // passing as an absent key.
        auto d = state->Get(locked, key);
        if (!d) return "get failed: " + d.error().Text();
        // A null pointer means that the key has no value, which callers see as "". The stored
        // values checked here end in a newline, so they cannot be confused with it.
        const std::string* v = d->Raw(key);
        return v ? *v : "";
    }

    // Takes just the message of the error's own record, leaving out the database's wording, and
    // falls back to the full text when there is no record.
    static std::string message(const Err& e) {
        const errors::Error* rec = errors::AsRecord(e);
        return rec ? rec->Msg : e.Text();
    }

    // Members are destroyed in reverse order, so the database and the directory, declared first,
    // outlive the fixture's connection and state.
    testing::TestDatabase db{"state_entities"};
    TempDir dir;
    std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
    std::shared_ptr<sqldb::SQLConn> conn;
    std::shared_ptr<State> state;
    std::shared_ptr<LoopbackMQ> all;
    Context locked;
};

// Account 2 is disabled and left out. Account 3 shows that empty texts are accepted, unlike the
// NULL inserted later.
TEST_F(EntityLoadIntegration, AccountsActiveOnlyAndNullTextsFail) {
    exec(R"(INSERT INTO accounts VALUES
        (1, 'One', 'Europe/Berlin', 'one', 'active'),
        (2, 'Two', 'UTC', 'two', 'disabled'),
        (3, '', '', '', 'active'))");
    auto got = loadAccounts(*state, locked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (Accounts{{1, {1, "One", "Europe/Berlin", "one"}}, {3, {3, "", "", ""}}}));

    ASSERT_FALSE(initAccounts(*state, locked));
    const std::string published = stored("accounts");
    // The stored form is the encoder's text plus one newline.
    EXPECT_EQ(published, EncodeAccounts(*got) + "\n");

    // One row with a null short name fails the whole load; the stored set stays.
    exec("INSERT INTO accounts VALUES (4, 'Four', 'UTC', NULL, 'active')");
    auto bad = loadAccounts(*state, locked);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Has(bad.error(), errors::ErrDatabase));
    EXPECT_EQ(message(bad.error()), "unable to scan accounts row");
    // The step passes on the load's own error and also logs one of its own. It must fail before
    // writing, which the comparison with the earlier stored text checks.
    Err e = initAccounts(*state, locked);
    EXPECT_EQ(message(e), "unable to scan accounts row");
    EXPECT_EQ(stored("accounts"), published);
    EXPECT_FALSE(log->WithMsg("unable to initialize accounts shared state").empty());
}

// Contacts in a set form: the query has no ordering.
std::vector<std::string> contactSet(const ContactGroup& g) {
    std::vector<std::string> out;
    // The encoded text covers the whole contact and can be sorted, so equal lists mean equal
    // contacts whatever order the rows came in.
    for (const Contact& c : g.Contacts) out.push_back(EncodeContact(c));
    std::sort(out.begin(), out.end());
    return out;
}

// A group comes back as one row for each pairing of a contact with an escalation, and the load has
// to fold these into one record without repeating contacts.
TEST_F(EntityLoadIntegration, ContactGroupsFoldRowsPerGroup) {
    // Account 2 is closed, so its group 14 must not load although the group itself is active.
    exec(
        R"(INSERT INTO accounts VALUES (1, 'A', 'UTC', 'a', 'active'), (2, 'B', 'UTC', 'b', 'closed'))");
    // User 7 is inactive, which takes away the one active membership of group 12.
    exec(R"(INSERT INTO users VALUES (5, 'five@example.com', true), (6, 'six@example.com', true),
                                     (7, 'seven@example.com', false))");
    // Email addresses come from the users table and other methods from this one. User 6 has no row
    // here, so its pagerduty contact is expected with the information "none".
    exec(R"(INSERT INTO user_contact_info VALUES (5, 'sms', '+15550005'))");
    // Groups 10 and 11 should load. Group 12 ends up without contacts, 13 is inactive and 14
    // belongs to the closed account.
    exec(R"(INSERT INTO contact_groups VALUES
        (10, 1, 300, to_timestamp(1700000000), '{"long_message":"L","short_message":null}', '{1,2}', true),
        (11, 1, 60, NULL, 'null', NULL, true),
        (12, 1, 60, NULL, 'null', NULL, true),
        (13, 1, 60, NULL, 'null', NULL, false),
        (14, 2, 60, NULL, 'null', NULL, true))");
    // Group 12 has an active membership of an inactive user and an inactive membership of an
    // active user; neither counts, so the group is dropped.
    exec(R"(INSERT INTO contact_group_users VALUES
        (10, 5, 'email', true), (10, 5, 'sms', true), (10, 6, 'pagerduty', true),
        (11, 5, 'sms', true),
        (12, 7, 'email', true), (12, 6, 'email', false),
        (13, 5, 'email', true), (14, 5, 'email', true))");
    exec(R"(INSERT INTO contact_group_custom_contacts VALUES
        (10, 9, 'http', '{"url":"https://hook"}', true), (11, 9, 'http', 'x', false))");
    // The third escalation of group 10 is inactive and that of group 11 has no seconds, so neither
    // is kept. The one from 10 to 12 is kept even though group 12 itself is not loaded.
    exec(R"(INSERT INTO contact_group_escalations
        (contact_group_id, escalation_contact_group_id, escalation_seconds, priority, active) VALUES
        (10, 11, 600, 1, true), (10, 12, 900, 2, true), (10, 13, 30, 3, false),
        (11, 10, NULL, 1, true))");

    auto got = loadContactGroups(*state, locked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Index, (ContactGroups{10, 11}));
    ASSERT_EQ(got->Groups.size(), 2u);
    // The identifier must be in the list, since the search result is dereferenced without a check;
    // the assertions above establish that for 10 and 11.
    auto byID = [&](int32_t id) {
        return *std::find_if(got->Groups.begin(), got->Groups.end(),
                             [&](const ContactGroup& g) { return g.ContactGroupID == id; });
    };
    // Four contacts and two active escalations give eight rows, folded.
    ContactGroup g10 = byID(10);
    EXPECT_EQ(g10.AccountID, 1);
    EXPECT_EQ(g10.AggregationWindow, 300);
    EXPECT_EQ(g10.SilenceUntil, 1700000000);
    EXPECT_EQ(g10.Formats, (AlertFormats{"L", {}, {}, {}, {}}));
    EXPECT_EQ(g10.Reminders, (std::vector<int32_t>{1, 2}));
    // Escalations are keyed by priority: 1 leads to group 11 after 600 seconds, 2 to group 12
    // after 900.
    EXPECT_EQ(g10.Escalations,
              (std::map<int32_t, Escalation>{{1, {11, 600, 1}}, {2, {12, 900, 2}}}));
    std::vector<std::string> want10 = {
        EncodeContact({5, "user", "email", "five@example.com"}),
        EncodeContact({5, "user", "sms", "+15550005"}),
        EncodeContact({6, "user", "pagerduty", "none"}),
        EncodeContact({9, "custom", "http", R"({"url":"https://hook"})"}),
    };
    std::sort(want10.begin(), want10.end());
    EXPECT_EQ(contactSet(g10), want10);

    // The same user by the same method is a contact of both groups; an
    // escalation without its seconds adds none; nulls leave fields out.
    ContactGroup g11 = byID(11);
    EXPECT_EQ(contactSet(g11),
              (std::vector<std::string>{EncodeContact({5, "user", "sms", "+15550005"})}));
    EXPECT_EQ(
        EncodeContactGroup(g11),
        R"({"contact_group_id":11,"account_id":1,"aggregation_window":60,"contacts":[{"contact_id":5,"contact_type":"user","contact_method":"sms","contact_info":"+15550005"}]})");

    // The initialisation replaces the whole set: a group stored before and
    // no longer loaded leaves every directory.
    StateData old;
    ASSERT_FALSE(old.SetContactGroups({10, 99}));
    ContactGroup gone;
    gone.ContactGroupID = 99;
    ASSERT_FALSE(old.SetContactGroup(gone));
    ASSERT_FALSE(state->Set(locked, old));
    // Shows that group 99 really was stored, so its absence further down proves a removal and not
    // a write that never happened.
    ASSERT_NE(stored("contact_group/99"), "");
    ASSERT_FALSE(initContactGroups(*state, locked));
    // The newline sits in a separate ordinary literal, because inside a raw string it would be a
    // backslash and an n.
    EXPECT_EQ(stored("contact_groups"), R"({"10":{},"11":{}})"
                                        "\n");
    EXPECT_EQ(stored("contact_group/99"), "");
    // Decoded before comparing, since the order of the contacts in the stored text is not fixed.
    auto back = DecodeContactGroup(stored("contact_group/10"));
    ASSERT_TRUE(back);
    EXPECT_EQ(contactSet(*back), want10);
}

TEST_F(EntityLoadIntegration, ContactGroupBadRowsFailTheLoad) {
    exec(R"(INSERT INTO accounts VALUES (1, 'A', 'UTC', 'a', 'active'))");
    exec(R"(INSERT INTO users VALUES (5, 'five@example.com', true))");
    exec(R"(INSERT INTO contact_groups VALUES (10, 1, 300, NULL, 'null', NULL, true))");
    exec(R"(INSERT INTO contact_group_users VALUES (10, 5, 'email', true))");
    // The unchanged rows must load, so that each failure below can be put down to the one column
    // its case alters.
    ASSERT_TRUE(loadContactGroups(*state, locked));

    struct Case {
        const char* setup;
        const char* want;
    };
    // SQL NULL and an empty text are both refused as templates, while the JSON text null is
    // accepted. The list is valid JSON of the wrong kind. The missing email fails earlier, at the
    // scan, and so gives a different message.
    const Case cases[] = {
        {"UPDATE contact_groups SET alert_formats = NULL",
         "unable to decode contact group alert formats"},
        {"UPDATE contact_groups SET alert_formats = ''",
         "unable to decode contact group alert formats"},
        {"UPDATE contact_groups SET alert_formats = '[1]'",
         "unable to decode contact group alert formats"},
        {"UPDATE users SET email = NULL", "unable to scan contact groups row"},
    };
    for (const Case& c : cases) {
        // The cases change the tables for good, so both columns are restored before each one.
        // Otherwise the bad templates of one case would still be there when the email case runs.
        exec("UPDATE contact_groups SET alert_formats = 'null'");
        exec("UPDATE users SET email = 'five@example.com'");
        exec(c.setup);
        auto got = loadContactGroups(*state, locked);
        ASSERT_FALSE(got) << c.setup;
        EXPECT_TRUE(errors::Has(got.error(), errors::ErrDatabase)) << c.setup;
        EXPECT_EQ(message(got.error()), c.want) << c.setup;
    }
    // A custom contact without its information fails the same way.
    exec("UPDATE users SET email = 'five@example.com'");
    exec("UPDATE contact_groups SET alert_formats = 'null'");
    // A missing value here is an error, whereas a user without a contact row gets "none" in the
    // test above.
    exec(R"(INSERT INTO contact_group_custom_contacts VALUES (10, 9, 'sms', NULL, true))");
    auto got = loadContactGroups(*state, locked);
    ASSERT_FALSE(got);
    EXPECT_EQ(message(got.error()), "unable to scan contact groups row");
}

// Covers numeric, text and group criteria, with pairs that differ in one respect to show what
// makes a ruleset worth loading.
TEST_F(EntityLoadIntegration, RulesetsSixSelections) {
    exec(R"(INSERT INTO event_criteria_lookup VALUES
        (1, 7, 'numeric', NULL, 0),
        (2, 7, 'numeric', NULL, 0),
        (3, 7, 'text', 'q-3', 2),
        (4, 7, 'text', 'q-4', 0),
        (5, 7, 'numeric', NULL, 0))");
    // Criteria 1 and 2 have the same ruleset with wait 0, so just the note on 2 sets them apart
    // and gets it loaded. Criteria 5 qualifies by its waits of 10 and 20.
    exec(R"(INSERT INTO event_criteria_numeric_rulesets (event_criteria_id, ordering, wait) VALUES
        (1, 1, 0), (2, 1, 0), (5, 1, 10), (5, 2, 20))");
    // Criteria 3 and 4 have like rules and both have a q8 value; the last column of the lookup
    // table, 2 against 0, decides between them.
    exec(R"(INSERT INTO event_criteria_text_rulesets (event_criteria_id, ordering, wait) VALUES
        (3, 4, 0), (4, 4, 0))");
    exec(R"(INSERT INTO event_criteria_group VALUES (6, 8), (9, 8))");
    exec(R"(INSERT INTO event_criteria_group_rulesets (event_criteria_id, ordering, wait) VALUES
        (6, 3, 30), (9, 3, 0))");
    // Criteria 9 has wait 0 and neither notes nor link, yet its user JSON is enough to bring it
    // in.
    exec(
        R"(INSERT INTO ruleset_notes VALUES (2, '{"n":2}', 'https://l/2', NULL), (9, NULL, NULL, '{"u":9}'))");

    auto got = loadRulesets(*state, locked);
    ASSERT_TRUE(got) << got.error().Text();
    // 1: wait 0, no q8, no notes; 4: q8 but no active rules.
    EXPECT_EQ(got->Index, (Rulesets{2, 3, 5, 6, 9}));
    // Grouped by criteria because one of them can have several rows, and so that the checks do not
    // depend on the order of the list.
    std::map<int32_t, std::vector<Ruleset>> byID;
    for (const Ruleset& r : got->List) byID[r.EventCriteriaID].push_back(r);
    // Missing notes and user JSON are filled in as "{}", while a missing q8 value or link stays
    // absent.
    EXPECT_EQ(
        byID[2],
        (std::vector<Ruleset>{{2, 7, "numeric", 1, 0, {}, R"({"n":2})", "https://l/2", "{}"}}));
    EXPECT_EQ(byID[3], (std::vector<Ruleset>{{3, 7, "text", 4, 0, "q-3", "{}", {}, "{}"}}));
    EXPECT_EQ(byID[6], (std::vector<Ruleset>{{6, 8, "group", 3, 30, {}, "{}", {}, "{}"}}));
    EXPECT_EQ(byID[9], (std::vector<Ruleset>{{9, 8, "group", 3, 0, {}, "{}", {}, R"({"u":9})"}}));
    // Two rulesets of one criteria are two rows; the last one is stored.
    ASSERT_EQ(byID[5].size(), 2u);
    ASSERT_FALSE(initRulesets(*state, locked));
    // The expected row is picked from the loaded list, not assumed to be the one with ordering 2.
    // The pointer stays valid because the list is not changed afterwards.
    const Ruleset* last = nullptr;
    for (const Ruleset& r : got->List) {
        if (r.EventCriteriaID == 5) last = &r;
    }
    EXPECT_EQ(stored("rule_set/5"), EncodeRuleset(*last) + "\n");
    EXPECT_EQ(stored("rulesets"), R"({"2":{},"3":{},"5":{},"6":{},"9":{}})"
                                  "\n");
}

// A case is open while its second column is NULL, so case 41 is closed and takes ack 3 with it.
TEST_F(EntityLoadIntegration, AcksOfOpenCases) {
    exec("INSERT INTO cases VALUES (40, NULL), (41, now()), (42, NULL)");
    // Ack 4 is inactive. Ack 2 has no end time and loads as 0. Ack 5 ends at 1800000000.75 and
    // loads as 1800000000: the fraction is dropped, where rounding would give 1800000001.
    exec(R"(INSERT INTO acks VALUES
        (1, 40, to_timestamp(1800000000), true),
        (2, 40, NULL, true),
        (3, 41, NULL, true),
        (4, 42, NULL, false),
        (5, 42, to_timestamp(1800000000.75), true))");
    auto got = loadAcks(*state, locked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Index, (Acks{1, 2, 5}));
    // Groups the same acks by case: 1 and 2 under 40, 5 under 42.
    EXPECT_EQ(got->Cases, (CaseAcks{{40, {1, 2}}, {42, {5}}}));
    std::vector<Ack> list = got->List;
    // Sorted by identifier, since the check should not depend on the order of the rows.
    std::sort(list.begin(), list.end(),
              [](const Ack& a, const Ack& b) { return a.AckID < b.AckID; });
    EXPECT_EQ(list, (std::vector<Ack>{{1, 40, 1800000000}, {2, 40, 0}, {5, 42, 1800000000}}));

    // One step publishes the index, the sets by case and a record for each ack, and the three have
    // to agree.
    ASSERT_FALSE(initAcks(*state, locked));
    EXPECT_EQ(stored("acks"), R"({"1":{},"2":{},"5":{}})"
                              "\n");
    EXPECT_EQ(stored("case_acks"), R"({"40":{"1":{},"2":{}},"42":{"5":{}}})"
                                   "\n");
    EXPECT_EQ(stored("ack/2"), R"({"ack_id":2,"case_id":40,"acked_until":0})"
                               "\n");
}

// Windows are selected by their end, not their start: window 2 has yet to begin and is loaded,
// while window 3 ended a second ago and is not. Window 4 is inactive.
TEST_F(EntityLoadIntegration, MaintenanceWindowsNotEnded) {
    exec(R"(INSERT INTO scheduled_maintenance VALUES
        (1, 7, 'host', 'web1', '{3,1}', to_timestamp(1000), now() + interval '1 hour', true),
        (2, 7, 'host', 'web2', NULL, now() + interval '1 hour', now() + interval '2 hours', true),
        (3, 7, 'host', 'web3', NULL, to_timestamp(1000), now() - interval '1 second', true),
        (4, 8, 'host', 'web4', NULL, to_timestamp(1000), now() + interval '1 hour', false),
        (5, 8, 'service', 'db', '{}', to_timestamp(1000), to_timestamp(4102444800), true))");
    auto got = loadMaintenance(*state, locked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Index, (Maintenance{1, 2, 5}));
    EXPECT_EQ(got->Accounts, (AccountMaintenance{{7, {1, 2}}, {8, {5}}}));
    std::map<int32_t, MaintenanceWindow> byID;
    for (const MaintenanceWindow& m : got->List) byID[m.MaintenanceID] = m;
    // The array keeps its stored order, 3 before 1. A NULL array loads as absent and an empty one
    // as an empty list, which the text of window 5 shows.
    EXPECT_EQ(byID[1].Priorities, (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(byID[1].StartOn, 1000);
    EXPECT_FALSE(byID[2].Priorities);
    // Window 5 has fixed times, unlike those set from now(), so its exact text can be compared.
    EXPECT_EQ(
        EncodeMaintenanceWindow(byID[5]),
        R"({"maintenance_id":5,"account_id":8,"maintenance_type":"service","maintenance_item":"db","priorities":[],"start_on":1000,"stop_on":4102444800})");

    ASSERT_FALSE(initMaintenance(*state, locked));
    EXPECT_EQ(stored("maintenances"), R"({"1":{},"2":{},"5":{}})"
                                      "\n");
    EXPECT_EQ(stored("account_maintenance"), R"({"7":{"1":{},"2":{}},"8":{"5":{}}})"
                                             "\n");
    EXPECT_EQ(stored("maintenance/5"), EncodeMaintenanceWindow(byID[5]) + "\n");

    // A window without a start cannot be represented, so one such row fails the whole load instead
    // of being skipped.
    exec("UPDATE scheduled_maintenance SET start_on = NULL WHERE maintenance_id = 2");
    auto bad = loadMaintenance(*state, locked);
    ASSERT_FALSE(bad);
    EXPECT_EQ(message(bad.error()), "unable to scan maintenance row");
}

TEST_F(EntityLoadIntegration, QueryFailureIsReported) {
    // Without the table the query itself fails, before there is a row to scan, which gives a
    // message of its own.
    exec("DROP TABLE acks");
    auto got = loadAcks(*state, locked);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Has(got.error(), errors::ErrDatabase));
    EXPECT_EQ(message(got.error()), "unable to query acknowledgements information");
    // Nothing was published: the key stays absent.
    EXPECT_TRUE(static_cast<bool>(initAcks(*state, locked)));
    EXPECT_EQ(stored("acks"), "");
}

// ---- The row loop, on rows that a test scripts ----

class ScriptedRows final : public sqldb::SQLRows {
  public:
    // How many rows are still to be handed out.
    int rows = 1;
    // Runs at the start of Next, so a test can act just before a row is delivered.
    std::function<void()> onNext;
    platform::Err scanErr, endErr, closeErr;
    // Shared, so that the count can still be read once the load has destroyed the rows.
    std::shared_ptr<int> closed = std::make_shared<int>(0);

    platform::Err Close() override {
        ++*closed;
        return closeErr;
    }
    platform::Err Err() override { return endErr; }
    bool Next() override {
        if (onNext) onNext();
        // With one row, the first call returns true and leaves 0; the second returns false.
        return rows-- > 0;
    }
    platform::Err Scan(std::initializer_list<sqldb::Dest> dests) override {
        // A scripted scan failure comes back before a destination is written.
        if (scanErr) return scanErr;
        // Integers become 1 and texts "t"; destinations of other kinds are left alone. One
        // scripted row therefore gives one account with identifier 1.
        for (const sqldb::Dest& d : dests) {
            if (d.kind() == sqldb::Dest::Kind::Int32) *static_cast<int32_t*>(d.ptr()) = 1;
            if (d.kind() == sqldb::Dest::Kind::Text) *static_cast<std::string*>(d.ptr()) = "t";
        }
        return {};
    }
};

// Supports just queries that return rows: statements fail, and a single-row query gives a null
// pointer that must not be used.
class ScriptedDB final : public DB {
  public:
    // Has to be set before the first query, since calling an empty std::function throws.
    std::function<std::unique_ptr<ScriptedRows>()> make;
    std::shared_ptr<int> closed;  // the last rows' close count
    Result<sqldb::SQLResult> ExecContext(const Context&, std::string_view,
                                         const sqldb::Args&) override {
        return platform::Fail(Err::Text("no exec"));
    }
    Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context&, std::string_view,
                                                         const sqldb::Args&) override {
        auto r = make();
        // Taken before the move below, which leaves r empty.
        closed = r->closed;
        return std::unique_ptr<sqldb::SQLRows>(std::move(r));
    }
    std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context&, std::string_view,
                                                   const sqldb::Args&) override {
        return nullptr;
    }
};

// Steps through the ways the row loop can end and checks that the rows are closed once in each of
// them.
TEST(EntityLoadRows, ContextScanEndAndCloseFailures) {
    struct Case {
        const char* name;
        bool cancelAtNext;
        bool scanFails, endFails, closeFails;
        const char* want;  // "" for success
    };
    // The first three cases fail the load with a distinct message. The last still succeeds,
    // because its rows were already read when closing them failed.
    const Case cases[] = {
        {"context ended before a row", true, false, false, false, "context canceled"},
        {"unreadable row", false, true, false, false, "unable to scan accounts row"},
        {"cursor failure at the end", false, false, true, false,
         "unable to retrieve accounts information"},
        {"close failure only logged", false, false, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ctx, cancel] = platform::WithCancel(bg);
        auto db = std::make_shared<ScriptedDB>();
        db->make = [&] {
            auto r = std::make_unique<ScriptedRows>();
            // Cancels from inside Next, which still returns true for the scripted row. The load
            // has to notice the ended context itself and report that, not go on to scan.
            if (c.cancelAtNext) r->onNext = cancel;
            if (c.scanFails) r->scanErr = Err::Text("null in column 3");
            if (c.endFails) r->endErr = Err::Text("connection lost");
            if (c.closeFails) r->closeErr = Err::Text("close failed");
            return r;
        };
        auto log = std::make_shared<testsupport::CaptureLog>();
        Options o;
        o.FlushWorker = false;
        // The directory does not exist and no lock is taken: building the state and loading from
        // the database need neither.
        auto st = NewState("/nonexistent", db, log, o);
        ASSERT_TRUE(st);
        auto got = loadAccounts(**st, ctx);
        // An empty text marks a case that should succeed.
        if (*c.want) {
            ASSERT_FALSE(got);
            const errors::Error* rec = errors::AsRecord(got.error());
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->Msg, c.want);
        } else {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(got->size(), 1u);
        }
        // Holds for failed loads as well, so an early return must not skip the close or repeat it.
        EXPECT_EQ(*db->closed, 1);
        // Just the close failure is logged with this message; the other cases must leave no such
        // entry.
        EXPECT_EQ(log->WithMsg("unable to close account rows").size(), c.closeFails ? 1u : 0u);
        cancel();
    }
}

}  // namespace
}  // namespace tarnvale::state
