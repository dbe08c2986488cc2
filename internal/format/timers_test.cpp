/*
 * Drives the aggregation timers through a dispatcher and checks what they leave in the shared
 * state, the recorded attempts and the published bodies. A filed message is held per group in the
 * window of a later second, and clears wait as events at their own second; "timers" lists the
 * seconds with work, and a tick sends what is due. The tests run on a settable clock, one tick per
 * call, while the time a tick may take is real, so hooks and slow publishers use it up with
 * sleeps. The state outlives a tick, so tests file first, tick next, and tick again to see what
 * was kept or sent twice.
 */
#include "internal/format/timers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/format/dispatcher_test_util.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/records_test_support.h"
#include "testing/postgres/database.h"
#include "testing/proxy/proxy.h"

namespace tarnvale::state {

// Reads the internals of State so that a test can wait until another thread is queued for the
// lock, instead of guessing with a sleep.
struct StateTestPeer {
    // Lock calls of s waiting for the lock within the instance.
    static size_t waitingHere(State& s) {
        // lock_ is taken before joinMu_ and both are held for the sum, so the two lists are
        // counted at one moment. Code that took them in the opposite order could deadlock with
        // this.
        std::shared_lock lk(s.lock_);
        std::lock_guard j(s.joinMu_);
        return s.waiters_.size() + s.joining_.size();
    }
};

}  // namespace tarnvale::state

namespace tarnvale::format {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Being a multiple of 60, it starts a 60 second window, so the expected seconds can be read off
// directly: a filing at kNoon + 1 lands in kNoon + 60, one at kNoon + 61 in kNoon + 120.
constexpr int64_t kNoon = 1700006400;  // a multiple of 60

// Puts the clock and the readiness of the queues in the hands of the test and adds readers for the
// state's keys. The helpers that file or tick set now_ first and leave it there, so a later call
// sees the time of the last one.
class TimersTest : public FormatFixture {
  protected:
    // Builds the real timers for the dispatcher but keeps their worker off, so no tick happens
    // except through TickAt. The callbacks read now_ and ready_ on each call, which lets a test
    // change both after the timers exist. real_ keeps the concrete type, because Tick is called on
    // it directly.
    TimersFactory Factory() override {
        return [this](std::shared_ptr<logger::Logger> log,
                      Dispatcher* d) -> Result<std::shared_ptr<AggregationTimers>> {
            TimersOptions o;
            o.Now = [this] { return system_clock::time_point(seconds(now_.load())); };
            o.Ready = [this] { return ready_.load(); };
            o.StartWorker = false;
            auto t = NewTimers(std::move(log), d, o);
            if (!t) return platform::Fail(t.error());
            real_ = *t;
            return std::shared_ptr<AggregationTimers>(*t);
        };
    }

    void SetUp() override {
        FormatFixture::SetUp();
        Group({contact(1, "email", "ops@example.com")});
    }

    // Files a message without attempt at the given time.
    Err File(int64_t at, const std::string& alerts, bool aggregated = false) {
        now_ = at;
        Message m = Msg(0, alerts);
        m.SendAggregated = aggregated;
        return d_->Send(Context::Background(), &m);
    }

    // Files a message without attempt for group 12, a group of the same
    // account without contacts, at the given time.
    Err FileOther(int64_t at, const std::string& alerts) {
        // Group 12 has the same 60 second window as group 9 in most tests, so both can share one
        // window. The id set is written whole, which is why 9 and 10 are named again: leaving them
        // out would unlist those groups.
        state::ContactGroup other;
        other.ContactGroupID = 12;
        other.AccountID = 5;
        other.AggregationWindow = 60;
        Put({{state::ContactGroupKey(12), state::EncodeContactGroup(other)},
             {"contact_groups", state::EncodeIDSet({9, 10, 12})}});
        now_ = at;
        Message m = Msg(0, alerts);
        m.ContactGroupID = 12;
        return d_->Send(Context::Background(), &m);
    }

    // Returns what Tick returns: true while the worker should go on, even when sending failed, and
    // false once the state client is closing.
    bool TickAt(int64_t at) {
        now_ = at;
        return real_->Tick(Context::Background());
    }

    // One state key as the directory holds it ("" when absent).
    std::string Key(const std::string& key) {
        // The value is read under the state's lock and the lock is given back before the checks. A
        // key that is absent and a key that holds an empty text give the same result, so tests for
        // a removed key compare with "".
        auto [lctx, err] = lb_.state->Lock(Context::Background());
        EXPECT_FALSE(err);
        auto d = lb_.state->Get(lctx, key);
        lb_.state->Unlock(lctx);
        if (!d || !d->Raw(key)) return "";
        return *d->Raw(key);
    }
    nlohmann::json KeyJSON(const std::string& key) {
        std::string v = Key(key);
        return v.empty() ? nlohmann::json() : nlohmann::json::parse(v);
    }
    // The seconds are the member names of the "timers" object and are parsed back to numbers. An
    // absent key gives an empty set, the same as an object without members.
    std::set<int64_t> TimersSet() {
        std::set<int64_t> out;
        auto j = KeyJSON("timers");
        if (j.is_object()) {
            for (auto& [k, v] : j.items()) out.insert(std::stoll(k));
        }
        return out;
    }

    // The records that wait in the shared state for the database.
    state::NotificationAttempts WaitingAttempts() {
        // Absent text and text that does not decode both give an empty result, so a broken value
        // shows up as a wrong count in the test and not as an exception.
        std::string text = Key("notification_attempts");
        if (text.empty()) return {};
        return state::DecodeNotificationAttempts(text).value_or(state::NotificationAttempts{});
    }
    state::NotificationAlerts WaitingAlerts() {
        std::string text = Key("notification_alerts");
        if (text.empty()) return {};
        return state::DecodeNotificationAlerts(text).value_or(state::NotificationAlerts{});
    }

    // These are atomic because a tick may run on another thread than the test, as in the test of
    // the lock's order, where TickAt stores now_ from its own thread.
    std::atomic<int64_t> now_{kNoon};
    std::atomic<bool> ready_{true};
    std::shared_ptr<Timers> real_;
};

// The expected second is the next multiple of the window strictly after now: kNoon + 30 gives
// kNoon + 60, and kNoon + 60 itself gives kNoon + 120. A window of zero or less means the next
// second, and a silence only counts when it ends later than that result.
TEST_F(TimersTest, WindowSecond) {
    struct Case {
        const char* name;
        int64_t now;
        int32_t window;
        std::optional<int64_t> silence;
        int64_t want;
    };
    const Case cases[] = {
        {"inside a window", kNoon + 30, 60, {}, kNoon + 60},
        {"on a multiple", kNoon + 60, 60, {}, kNoon + 120},
        {"no window", kNoon + 7, 0, {}, kNoon + 8},
        {"negative window", kNoon + 7, -5, {}, kNoon + 8},
        {"silence later", kNoon + 30, 60, kNoon + 95, kNoon + 95},
        {"silence equal", kNoon + 30, 60, kNoon + 60, kNoon + 60},
        {"silence earlier", kNoon + 30, 60, kNoon + 10, kNoon + 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = Group({contact(1, "email", "a@x")}, c.window);
        g.SilenceUntil = c.silence;
        // Group has stored the group without the silence, so the changed copy must be stored again
        // before the filing reads it.
        Put({{state::ContactGroupKey(9), state::EncodeContactGroup(g)}});
        Put({{"timers", "{}"}});
        ASSERT_FALSE(File(c.now, R"([{"alert_id":1}])"));
        EXPECT_TRUE(TimersSet().contains(c.want));
        auto agg = KeyJSON(state::AggregatorKey(c.want));
        ASSERT_TRUE(agg.contains("9")) << agg.dump();
        EXPECT_EQ(agg["9"]["ts"], c.want);
        // Several cases expect the same second, kNoon + 60 among them. Without emptying the window
        // here, a later case could find the entry left by an earlier one and pass without filing
        // anything.
        Put({{"timers", "{}"}, {state::AggregatorKey(c.want), "{}"}});
    }
}

// A filing touches the window, "clears", the events and "timers". All of it must reach the state
// in a single Set, so that other instances see either the whole filing or none of it.
TEST_F(TimersTest, OneSetPerFilingAndNoneOnFailure) {
    counting_->sets = 0;
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1},{"alert_id":2,"agent":"opensearch"}])"));
    EXPECT_EQ(counting_->sets, 1);

    std::string before = Key(state::AggregatorKey(kNoon + 60));
    // The value of a clear must be a second; a text there makes reading "clears" fail. The filing
    // then has to stop before its Set, which the count of 0 and the unchanged window both show.
    Put({{"clears", R"({"x":"not a second"})"}});
    counting_->sets = 0;
    Err e = File(kNoon + 2, R"([{"alert_id":3}])");
    EXPECT_TRUE(errors::Has(e, errors::ErrAggregator) || errors::Has(e, errors::ErrState))
        << e.Text();
    ASSERT_TRUE(errors::AsRecord(e));
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to get alert clear data from shared state");
    EXPECT_EQ(counting_->sets, 0);
    EXPECT_EQ(Key(state::AggregatorKey(kNoon + 60)), before);
}

TEST_F(TimersTest, ClearsOfOpensearchAlerts) {
    // Five forms of alert: a brings its own clear second, b and c get the default of now plus 300,
    // that is kNoon + 301. d is spelled differently, so the agent is compared exactly, and e has
    // no alert_id to file a clear under; neither gets a clear.
    ASSERT_FALSE(File(kNoon + 1, R"([
        {"alert_id":"a","agent":"opensearch","clear_at":1690000000},
        {"alert_id":"b","agent":"opensearch"},
        {"alert_id":"c","agent":"opensearch"},
        {"alert_id":"d","agent":"OpenSearch"},
        {"agent":"opensearch","case_id":"e"}])"));
    const int64_t delayed = kNoon + 1 + 300;
    auto clears = KeyJSON("clears");
    EXPECT_EQ(clears, (nlohmann::json{{"a", 1690000000}, {"b", delayed}, {"c", delayed}}));
    // A clear second long before now is kept as it is and not moved up to the present; the next
    // tick finds it due.
    auto past = KeyJSON(state::EventsKey(1690000000));
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(past[0]["type"], "clear_alerts");
    // The event's message carries just the account and the group. The alerts are stored beside it,
    // which lets b and c share one event.
    EXPECT_EQ(past[0]["message"], (nlohmann::json{{"account_id", 5}, {"contact_group_id", 9}}));
    auto later = KeyJSON(state::EventsKey(delayed));
    ASSERT_EQ(later.size(), 1u) << "one event per group, account and second";
    ASSERT_EQ(later[0]["alerts"].size(), 2u);
    EXPECT_EQ(later[0]["alerts"][0]["alert_id"], "b");
    EXPECT_EQ(later[0]["alerts"][1]["alert_id"], "c");
    EXPECT_EQ(TimersSet(), (std::set<int64_t>{1690000000, kNoon + 60, delayed}));
    auto held = KeyJSON(state::AggregatorKey(kNoon + 60))["9"]["alerts"];
    EXPECT_EQ(held.size(), 5u) << "every alert is held the first time";

    // Notified again while its clear is pending: not held again, and its
    // clear moves to the new second.
    ASSERT_FALSE(File(kNoon + 61, R"([{"alert_id":"b","agent":"opensearch"},{"alert_id":"f"}])"));
    const int64_t moved = kNoon + 61 + 300;
    EXPECT_EQ(KeyJSON("clears")["b"], moved);
    auto old = KeyJSON(state::EventsKey(delayed));
    ASSERT_EQ(old.size(), 1u);
    ASSERT_EQ(old[0]["alerts"].size(), 1u);
    EXPECT_EQ(old[0]["alerts"][0]["alert_id"], "c");
    EXPECT_EQ(KeyJSON(state::EventsKey(moved))[0]["alerts"][0]["alert_id"], "b");
    auto next = KeyJSON(state::AggregatorKey(kNoon + 120))["9"]["alerts"];
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["alert_id"], "f");

    // A pending clear whose second has gone from "timers".
    Put({{"timers", state::EncodeTimers({kNoon + 60})}});
    ASSERT_FALSE(File(kNoon + 62, R"([{"alert_id":"c","agent":"opensearch"}])"));
    auto warn = log_->WithMsg("clear timer not found in timers state");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, logger::LvlWarn);
    EXPECT_EQ(warn[0].fields["cleat_timer"], delayed);
    EXPECT_EQ(warn[0].fields["alert_id"], "c");
    EXPECT_FALSE(KeyJSON("clears").contains("c"));
}

TEST_F(TimersTest, MergeIntoHeldMessages) {
    // The first filing keeps both alerts with id 1. In the second, 5 replaces the first of them
    // and leaves the 2, 6 replaces the alert with the same case_id, 7 replaces the 4 as neither
    // has an identifier, and 8 matches nothing and goes to the end: 5, 2, 6, 7, 8.
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1,"v":1},{"alert_id":1,"v":2},
        {"case_id":"c1","v":3},{"v":4}])"));
    auto held = KeyJSON(state::AggregatorKey(kNoon + 60))["9"]["alerts"];
    ASSERT_EQ(held.size(), 4u) << "an empty window takes a message as it is";
    ASSERT_FALSE(File(kNoon + 2, R"([{"alert_id":1,"v":5},{"case_id":"c1","v":6},{"v":7},
        {"alert_id":2,"v":8}])"));
    held = KeyJSON(state::AggregatorKey(kNoon + 60))["9"]["alerts"];
    std::vector<int> vs;
    for (auto& a : held) vs.push_back(a["v"].get<int>());
    EXPECT_EQ(vs, (std::vector<int>{5, 2, 6, 7, 8}));
}

// Several groups filing into one window, one entry changed at a time: the
// window holds what decoding and encoding it whole would give, and a window
// that someone else wrote since is read whole again (a broken entry of
// another group still fails the filing).
TEST_F(TimersTest, FilingsIntoASharedWindow) {
    std::vector<std::pair<std::string, std::string>> groups;
    // The id 100 comes after 23 as a number but before 21 as text, so the order of the entries in
    // the window matters when one is put in between the others.
    for (int32_t id : {21, 22, 23, 100}) {
        state::ContactGroup g;
        g.ContactGroupID = id;
        g.AccountID = 5;
        g.AggregationWindow = 60;
        g.Contacts = {contact(1, "email", "g@example.com")};
        groups.emplace_back(state::ContactGroupKey(id), state::EncodeContactGroup(g));
    }
    groups.emplace_back("contact_groups", state::EncodeIDSet({9, 10, 21, 22, 23, 100}));
    Put(groups);
    auto file = [&](int32_t group, int64_t at, const std::string& alerts,
                    bool aggregated = false) {
        now_ = at;
        Message m = Msg(0, alerts);
        m.ContactGroupID = group;
        m.SendAggregated = aggregated;
        return d_->Send(Context::Background(), &m);
    };
    const std::string key = state::AggregatorKey(kNoon + 60);
    // Decodes the window and encodes it again; the stored text must be equal byte for byte. This
    // catches entries put in the wrong order or formatted differently, which a comparison of
    // parsed JSON would miss. The trailing newline is taken off first because the encoder does not
    // write one.
    auto canonical = [&] {
        std::string text = Key(key);
        if (text.ends_with('\n')) text.pop_back();
        auto decoded = state::DecodeAggregator(text);
        EXPECT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(text, state::EncodeAggregator(decoded.value_or(state::Aggregator{})).value());
    };
    auto values = [&](const char* group) {
        std::vector<std::string> vs;
        // The parsed window needs a name: looping over a reference into a temporary would read it
        // after it is destroyed. As it is const, looking up a group that is not there is undefined
        // behaviour in nlohmann::json, so this is called just for groups known to be in the
        // window.
        const nlohmann::json window = KeyJSON(key);
        for (auto& a : window[group]["alerts"]) vs.push_back(a["v"].dump());
        return vs;
    };

    // Quotes, braces and brackets inside the strings check that the ends of an entry are found
    // with strings and escapes taken into account. Counting brackets alone would cut the entry of
    // group 22 or 100 in the wrong place when a neighbour is changed.
    ASSERT_FALSE(file(22, kNoon + 1, R"([{"alert_id":1,"v":"a \"}{"}])"));
    ASSERT_FALSE(file(9, kNoon + 2, R"([{"alert_id":2,"v":1.25}])"));
    ASSERT_FALSE(file(100, kNoon + 3, R"([{"alert_id":3,"v":[1,{"x":"]"}]}])"));
    ASSERT_FALSE(file(22, kNoon + 4, R"([{"alert_id":4,"v":"b"}])"));
    // Alert 2 is already held for group 9 with 1.25, so it is replaced by 2 where it stands, and
    // alert 5 is added after it.
    ASSERT_FALSE(file(9, kNoon + 5, R"([{"alert_id":2,"v":2},{"alert_id":5,"v":3}])"));
    ASSERT_FALSE(file(21, kNoon + 6, R"([{"alert_id":6,"v":4}])"));
    ASSERT_FALSE(file(23, kNoon + 6, "null", true));
    canonical();
    EXPECT_FALSE(KeyJSON(key).contains("23")) << "a filing without alerts holds nothing";
    EXPECT_EQ(values("9"), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(values("21"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(values("22"), (std::vector<std::string>{R"("a \"}{")", R"("b")"}));
    EXPECT_EQ(values("100"), (std::vector<std::string>{R"([1,{"x":"]"}])"}));

    // Another writer's text, with white space and members in another order;
    // the filing gives what decoding the window whole gives.
    const std::string foreign = R"({ "9" : {"alerts":[{"v":7,"alert_id":7}],"account_id":5,
                   "contact_group_id":9,"ts":1700006460},
                   "21":{"ts":1700006460,"contact_group_id":21,"account_id":5,"alerts":null}})";
    Put({{key, foreign}});
    // With this set, the filing decodes and encodes the whole window, and its result serves as the
    // reference. The same foreign text is then put back and filed into the normal way, and both
    // texts must be identical.
    counting_->wholeWindows = true;
    ASSERT_FALSE(file(21, kNoon + 7, R"([{"alert_id":8,"v":8}])"));
    counting_->wholeWindows = false;
    const std::string whole = Key(key);
    Put({{key, foreign}});
    ASSERT_FALSE(file(21, kNoon + 7, R"([{"alert_id":8,"v":8}])"));
    EXPECT_EQ(Key(key), whole);
    canonical();
    EXPECT_EQ(values("9"), (std::vector<std::string>{"7"}));
    EXPECT_EQ(values("21"), (std::vector<std::string>{"8"}));

    // Another group's entry broken since this instance wrote the window.
    std::string broken = Key(key);
    if (broken.ends_with('\n')) broken.pop_back();
    const std::string good = R"("21":{"ts":1700006460,"contact_group_id":21,"account_id":5,)";
    // The replacement depends on the order in which the encoder writes the members. If that order
    // changes, the test stops here with the text shown, where replace would throw for a position
    // that was not found.
    ASSERT_NE(broken.find(good), std::string::npos) << broken;
    broken.replace(broken.find(good), good.size(),
                   R"("21":{"ts":"x","contact_group_id":21,"account_id":5,)");
    Put({{key, broken}});
    counting_->sets = 0;
    // Group 9 files, but the entry of group 21 is the broken one. The filing must not trust what
    // it remembers of the window once the text differs, and it has to leave the text as it found
    // it.
    Err e = file(9, kNoon + 8, R"([{"alert_id":9,"v":9}])");
    ASSERT_TRUE(errors::AsRecord(e)) << e.Text();
    EXPECT_EQ(errors::AsRecord(e)->Msg, "unable to get aggregator data from shared state");
    EXPECT_EQ(counting_->sets, 0);
    // The newline is added because a text put without one reads back with one, as the window's
    // other readers here also allow for.
    EXPECT_EQ(Key(key), broken + "\n");
}

TEST_F(TimersTest, AllPendingIntoAnEmptyWindowLeavesNoWindow) {
    ASSERT_FALSE(
        File(kNoon + 1, R"([{"alert_id":"a","agent":"opensearch","clear_at":1690000000}])"));
    // Leaves only the pending clear of the alert, as if the first window had already been sent.
    // The next filing moves that clear to 1690000005 and has nothing to hold, so its window kNoon
    // + 120 must appear neither in "timers" nor as a key.
    Put({{state::AggregatorKey(kNoon + 60), "{}"}, {"timers", state::EncodeTimers({1690000000})}});
    ASSERT_FALSE(
        File(kNoon + 70, R"([{"alert_id":"a","agent":"opensearch","clear_at":1690000005}])"));
    EXPECT_FALSE(TimersSet().contains(kNoon + 120));
    EXPECT_EQ(Key(state::AggregatorKey(kNoon + 120)), "");
}

TEST_F(TimersTest, SendAggregatedGathersTheGroupsOtherWindows) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1,"v":1}])"));
    ASSERT_FALSE(File(kNoon + 61, R"([{"alert_id":2,"v":2}])"));
    // Another group shares the first window and stays there.
    ASSERT_FALSE(FileOther(kNoon + 2, R"([{"alert_id":9}])"));

    // With a window of 10 seconds the aggregated filing at kNoon + 62 goes to kNoon + 70. It
    // brings no alerts of its own and collects those of group 9 from kNoon + 60 and kNoon + 120,
    // in that order.
    auto g = Group({contact(1, "email", "a@x")}, 10);
    ASSERT_FALSE(File(kNoon + 62, "null", true));
    auto moved = KeyJSON(state::AggregatorKey(kNoon + 70));
    ASSERT_TRUE(moved.contains("9")) << moved.dump();
    std::vector<int> vs;
    for (auto& a : moved["9"]["alerts"]) vs.push_back(a["v"].get<int>());
    EXPECT_EQ(vs, (std::vector<int>{1, 2}));
    EXPECT_FALSE(TimersSet().contains(kNoon + 120)) << "an emptied window leaves";
    auto first = KeyJSON(state::AggregatorKey(kNoon + 60));
    EXPECT_FALSE(first.contains("9"));
    // The window kNoon + 60 keeps its timer because group 12 still has an entry there. Dropping
    // the second along with the entry of group 9 would leave the alert of group 12 unsent.
    EXPECT_TRUE(first.contains("12"));
    EXPECT_TRUE(TimersSet().contains(kNoon + 60));
}

TEST_F(TimersTest, WorkerSendsDueWindowsOnce) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1,"rule_type":"opensearch"},{"case_id":"c2"}])"));
    size_t bodiesBefore = Bodies("email").size();
    ASSERT_TRUE(TickAt(kNoon + 59));
    EXPECT_EQ(Bodies("email").size(), bodiesBefore) << "nothing is due yet";
    EXPECT_TRUE(counting_->Attempts().empty());

    ASSERT_TRUE(TickAt(kNoon + 61));
    auto attempts = counting_->Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].ContactGroupID, 9);
    // The time of sending is the tick's second, kNoon + 61, and not the second of the window,
    // kNoon + 60.
    EXPECT_EQ(attempts[0].SentOn, kNoon + 61);
    EXPECT_EQ(attempts[0].Alerts.size(), 2u);
    auto rows = counting_->AlertRows();
    ASSERT_EQ(rows.size(), 2u);
    // A numeric alert_id is recorded as text with ten decimals, so 1 becomes "1.0000000000". An
    // alert without an alert_id is recorded under its case_id.
    EXPECT_EQ(rows[0].AlertID, "1.0000000000");
    EXPECT_EQ(rows[0].RuleType, "opensearch");
    EXPECT_EQ(rows[1].AlertID, "c2");
    auto bodies = Bodies("email");
    ASSERT_EQ(bodies.size(), bodiesBefore + 1);
    // The attempt has to be recorded before the body is published, since the body carries its
    // identifier. The fixture hands these out from 100 upwards.
    EXPECT_EQ(nlohmann::json::parse(bodies.back())["notification_attempt_id"], 100);
    EXPECT_FALSE(TimersSet().contains(kNoon + 60));

    ASSERT_TRUE(TickAt(kNoon + 62));
    EXPECT_EQ(Bodies("email").size(), bodiesBefore + 1) << "sent once";
    // Each lock taken by the filing and the ticks was given back, including on the ticks that
    // found nothing to do.
    EXPECT_EQ(counting_->locks, counting_->unlocks);
}

// The attempts of a second's windows are written together; those the tick
// has no room to send are sent by the next tick with the attempts written.
TEST_F(TimersTest, ASecondsAttemptsAreWrittenTogether) {
    std::vector<std::pair<std::string, std::string>> groups;
    for (int32_t id : {21, 22, 23}) {
        state::ContactGroup g;
        g.ContactGroupID = id;
        g.AccountID = 5;
        g.AggregationWindow = 60;
        g.Contacts = {contact(id, "email", "g@example.com")};
        groups.emplace_back(state::ContactGroupKey(id), state::EncodeContactGroup(g));
    }
    groups.emplace_back("contact_groups", state::EncodeIDSet({9, 10, 21, 22, 23}));
    Put(groups);
    for (int32_t id : {21, 22, 23}) {
        now_ = kNoon + 1;
        Message m = Msg(0, R"([{"alert_id":1}])");
        m.ContactGroupID = id;
        ASSERT_FALSE(d_->Send(Context::Background(), &m));
    }
    // The first send takes nearly all of the tick's second.
    d_->AddQueue("email",
                 std::make_shared<SlowPub>(pubs_["email"], std::chrono::milliseconds(950)));
    ASSERT_TRUE(TickAt(kNoon + 61));
    EXPECT_EQ(counting_->batches, 1);
    auto attempts = counting_->Attempts();
    ASSERT_EQ(attempts.size(), 3u);
    std::set<int32_t> ids, groupsOf;
    for (const auto& a : attempts) {
        ids.insert(a.NotificationAttemptID);
        groupsOf.insert(a.ContactGroupID);
        EXPECT_EQ(a.SentOn, kNoon + 61);
        EXPECT_EQ(a.Alerts.size(), 1u);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(groupsOf, (std::set<int32_t>{21, 22, 23}));
    ASSERT_EQ(Bodies("email").size(), 1u);

    d_->AddQueue("email", pubs_["email"]);
    ASSERT_TRUE(TickAt(kNoon + 62));
    EXPECT_EQ(counting_->Attempts().size(), 3u) << "no attempt written twice";
    std::set<int32_t> sent;
    for (const auto& b : Bodies("email")) {
        sent.insert(nlohmann::json::parse(b)["notification_attempt_id"].get<int32_t>());
    }
    // The identifiers in the bodies are exactly those written by the first tick. The two groups
    // left over were therefore sent with their recorded attempts, and none was sent under a new
    // one.
    EXPECT_EQ(sent, ids);
    EXPECT_TRUE(TimersSet().empty());
}

TEST_F(TimersTest, WorkerSendsRecoveryCopiesOfClears) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":"a","agent":"opensearch","clear_at":1690000000,
        "status":"alerting"},{"alert_id":"b","agent":"opensearch","clear_at":1690000000,
        "clear_time":"then"}])"));
    // Empties the window that also holds these alerts, so that the tick has the clear as its only
    // work and the one body seen belongs to it.
    Put({{state::AggregatorKey(kNoon + 60), "{}"}, {"timers", state::EncodeTimers({1690000000})}});
    // The contacts are read when the clear is sent and not when it was filed: the group had an
    // email contact then, and the clear goes to the webhook.
    Group({contact(3, "http", R"({"url":"http://hook/"})")});
    ASSERT_TRUE(TickAt(kNoon + 61));
    auto bodies = Bodies("webhook");
    ASSERT_EQ(bodies.size(), 1u);
    auto sent = nlohmann::json::parse(bodies[0])["alerts"];
    ASSERT_EQ(sent.size(), 2u);
    for (auto& a : sent) {
        EXPECT_EQ(a["status"], "recovered");
        EXPECT_EQ(a["cleared_on"], "1690000000");
        EXPECT_EQ(a["cleared_epoch"], a["cleared_on"]);
        EXPECT_EQ(a["cleared_value"], "");
        EXPECT_EQ(a["clear_value"], "");
    }
    // An alert that brings a "clear_time" has it used as the text of "cleared". The first alert
    // has none, so its text is made from the clear's second.
    EXPECT_EQ(sent[1]["cleared"], "then");
    // The host's own zone: weekday, day, month, year and time.
    char day[4], month[4];
    int date = 0, year = 0, h = 0, m = 0, sec = 0;
    // The text depends on the zone of the host, so its shape is checked and not its value: all
    // seven fields must be read. The width of 3 keeps the names within the buffers of 4, with room
    // for the closing zero.
    EXPECT_EQ(std::sscanf(sent[0]["cleared"].get<std::string>().c_str(), "%3s, %d %3s %d %d:%d:%d",
                          day, &date, month, &year, &h, &m, &sec),
              7)
        << sent[0]["cleared"];
    auto attempts = counting_->Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].Alerts[0].GetString("status"), "alerting")
        << "the attempt keeps the stored alerts";
    EXPECT_TRUE(KeyJSON("clears").empty());
    EXPECT_TRUE(TimersSet().empty());
    EXPECT_EQ(Key(state::EventsKey(1690000000)), "");
}

// Whatever form "clear_at" has, the recovery copy reads as cleared where the
// texts, the PagerDuty message and the macros look: its "cleared_on" and
// "cleared_epoch" are the clear's second in decimal.
TEST_F(TimersTest, RecoveryCopiesReadAsClearedWhateverTheFormOfClearAt) {
    struct Case {
        const char* name;
        const char* clearAt;  // the member as JSON, or nullptr for none
        int64_t want;         // 0: the tick second
    };
    const Case cases[] = {
        {"absent", nullptr, 0},
        {"number", "1690000000", 1690000000},
        {"number with decimals", "1690000000.75", 1690000000},
        {"text", R"("1690000000")", 1690000000},
        {"signed text", R"("+1690000000")", 1690000000},
        {"zero", "0", 0},
        {"null", "null", 0},
        {"empty text", R"("")", 0},
        {"text that is no number", R"("soon")", 0},
    };
    Group({contact(4, "pagerduty", R"({"service_key":"sk"})"), contact(5, "slack", "#ops")});
    // The second the event waits at differs both from the tick and from the "clear_at" values, so
    // a copy that wrongly took it as the time of the clear would be noticed.
    const int64_t due = kNoon + 10;
    int64_t tick = kNoon + 61;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string alert = R"({"alert_id":"x","priority":"2","display_name":"disk")";
        // The member is added as raw JSON, which makes it possible to tell a number, a text, null
        // and a missing member apart. The alert is left open above for this and closed afterwards.
        if (c.clearAt) alert += std::string(R"(,"clear_at":)") + c.clearAt;
        alert += "}";
        Put({{"timers", state::EncodeTimers({due})},
             {state::EventsKey(due),
              R"([{"ts":)" + std::to_string(due) +
                  R"(,"type":"clear_alerts","message":{"account_id":5,"contact_group_id":9},)"
                  R"("alerts":[)" +
                  alert + "]}]"}});
        // Each case ticks at a second of its own, starting with kNoon + 62. An expected value that
        // falls back to the tick can thus not be met by the body of an earlier case.
        ASSERT_TRUE(TickAt(++tick));
        auto pd = Bodies("pagerduty");
        auto generic = Bodies("slack");
        ASSERT_FALSE(pd.empty());
        ASSERT_FALSE(generic.empty());
        auto page = nlohmann::json::parse(pd.back());
        EXPECT_EQ(page["event_type"], "resolve");
        const std::string msg = page["msg"];
        EXPECT_NE(msg.find("R2:1"), std::string::npos) << msg;
        EXPECT_NE(msg.find("RECOVERY Severity 2"), std::string::npos) << msg;
        EXPECT_NE(msg.find("\nCleared: "), std::string::npos) << msg;
        auto sent = nlohmann::json::parse(generic.back())["alerts"][0];
        // Decimals are cut and not rounded, so 1690000000.75 gives 1690000000. Zero, null and
        // texts without a number count as no time at all and give the tick's second.
        const std::string want = std::to_string(c.want ? c.want : tick);
        EXPECT_EQ(sent["cleared_on"], want);
        EXPECT_EQ(sent["cleared_epoch"], want);
        EXPECT_TRUE(TimersSet().empty()) << "the clear was sent";
    }
}

TEST_F(TimersTest, WorkerFailures) {
    ASSERT_FALSE(
        File(kNoon + 1, R"([{"alert_id":"a","agent":"opensearch","clear_at":1690000000}])"));
    // Send fails for both items: the clear stays for the next tick, the
    // aggregated message does not come back.
    std::string group = Key(state::ContactGroupKey(9));
    // An array where the group's object is expected makes sending fail after the attempts have
    // been recorded, so there are two attempts and no body. The original text is kept above to be
    // put back later.
    Put({{state::ContactGroupKey(9), "[]"}});
    ASSERT_TRUE(TickAt(kNoon + 61));
    EXPECT_EQ(counting_->Attempts().size(), 2u);
    EXPECT_EQ(TimersSet(), (std::set<int64_t>{1690000000}));
    EXPECT_EQ(log_->WithMsg("unable to dispatch alert notification").size(), 2u);

    // The clear's account is gone: it is dropped, not retried every second.
    // It was tried again with the attempt it has.
    Put({{state::ContactGroupKey(9), group}, {"accounts", "{}"}});
    ASSERT_TRUE(TickAt(kNoon + 62));
    EXPECT_EQ(counting_->Attempts().size(), 2u);
    EXPECT_EQ(log_->WithMsg("dropping alert clear notification").size(), 1u);
    EXPECT_TRUE(TimersSet().empty());
    ASSERT_TRUE(TickAt(kNoon + 63));
    EXPECT_EQ(counting_->Attempts().size(), 2u);
}

// A clear dropped because its group or account is gone takes its alert out
// of "clears": the alert notified again is held and cleared as usual.
TEST_F(TimersTest, ADroppedClearLeavesItsAlertFreeToAlertAgain) {
    struct Case {
        const char* name;
        std::pair<std::string, std::string> gone;
    };
    const std::string accounts = Key("accounts");
    const std::string groups = Key("contact_groups");
    const std::string group = Key(state::ContactGroupKey(9));
    const Case cases[] = {
        {"group gone", {"contact_groups", state::EncodeIDSet({10})}},
        {"account gone", {"accounts", "{}"}},
    };
    int64_t at = kNoon;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put({{"timers", "{}"}, {"clears", "{}"}});
        // Moving on by 1000 seconds gives each case windows of its own. Windows are not emptied
        // between the cases, only "timers" and "clears" are.
        at += 1000;
        auto alert = [](int64_t clearAt) {
            return R"([{"alert_id":"a","agent":"opensearch","clear_at":)" +
                   std::to_string(clearAt) + "}]";
        };
        ASSERT_FALSE(File(at, alert(at + 10)));
        Put({c.gone});
        // The log keeps the messages of earlier cases, so the count is taken before the tick and
        // must grow by exactly one.
        const size_t dropped = log_->WithMsg("dropping alert clear notification").size();
        ASSERT_TRUE(TickAt(at + 20));
        EXPECT_EQ(log_->WithMsg("dropping alert clear notification").size(), dropped + 1);
        EXPECT_FALSE(KeyJSON("clears").contains("a")) << KeyJSON("clears").dump();
        Put({{"accounts", accounts},
             {"contact_groups", groups},
             {state::ContactGroupKey(9), group}});

        ASSERT_FALSE(File(at + 30, alert(at + 40)));
        // The alert had left "clears" together with its timer. Had it stayed there, this filing
        // would have found a clear without a timer and logged the warning.
        EXPECT_TRUE(log_->WithMsg("clear timer not found in timers state").empty());
        // This is the window rule written out for 60 seconds. In the first case the filing is at
        // kNoon + 1030, which is 10 seconds into its window, so it is held at kNoon + 1080.
        const int64_t window = at + 30 - (at + 30) % 60 + 60;
        auto held = KeyJSON(state::AggregatorKey(window))["9"]["alerts"];
        ASSERT_EQ(held.size(), 1u) << held.dump();
        EXPECT_EQ(held[0]["alert_id"], "a");
        EXPECT_EQ(KeyJSON("clears")["a"], at + 40);
    }
}

// An alert notified for a second group while its first clear waits has its
// clear with the second group: the first group's clear, once sent, leaves
// that one in place.
TEST_F(TimersTest, ASentClearLeavesALaterClearOfItsAlert) {
    ASSERT_FALSE(
        File(kNoon + 1, R"([{"alert_id":"a","agent":"opensearch","clear_at":1700006410}])"));
    ASSERT_FALSE(
        FileOther(kNoon + 2, R"([{"alert_id":"a","agent":"opensearch","clear_at":1700006420}])"));
    // "clears" has one second per alert, whichever group it was filed for, so the filing for group
    // 12 overwrites kNoon + 10 with kNoon + 20. The event of group 9 still waits at the earlier
    // second.
    ASSERT_EQ(KeyJSON("clears")["a"], kNoon + 20);

    ASSERT_TRUE(TickAt(kNoon + 10));
    EXPECT_EQ(Bodies("email").size(), 1u) << "the first group's clear";
    // A clear that was sent may take its alert out of "clears" only if the second there is its
    // own. Here it is kNoon + 20 and the sent one was kNoon + 10, so the entry has to stay.
    EXPECT_EQ(KeyJSON("clears")["a"], kNoon + 20) << KeyJSON("clears").dump();
}

TEST_F(TimersTest, WorkerRetriesWhatCouldNotBeRecorded) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1}])"));
    // Nothing may be published before both the attempt and its alert rows are recorded. The two
    // kinds of insert fail in turn, and each time the window must stay in "timers" without a body
    // having gone out.
    counting_->failAttempts = true;
    ASSERT_TRUE(TickAt(kNoon + 61));
    EXPECT_TRUE(Bodies("email").empty());
    EXPECT_TRUE(TimersSet().contains(kNoon + 60));
    counting_->failAttempts = false;
    counting_->failAlerts = true;
    ASSERT_TRUE(TickAt(kNoon + 62));
    EXPECT_TRUE(Bodies("email").empty());
    counting_->failAlerts = false;
    ASSERT_TRUE(TickAt(kNoon + 63));
    EXPECT_EQ(Bodies("email").size(), 1u);
}

TEST_F(TimersTest, NoTickUntilEveryDeliveryQueueIsThere) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1}])"));
    ready_ = false;
    counting_->locks = 0;
    ASSERT_TRUE(TickAt(kNoon + 61));
    // A tick that is not ready stops before it asks for the lock, so it does not hold up other
    // instances. It still returns true, which keeps the worker going until the queues are there.
    EXPECT_EQ(counting_->locks, 0);
    EXPECT_TRUE(Bodies("email").empty());
    ready_ = true;
    ASSERT_TRUE(TickAt(kNoon + 62));
    EXPECT_EQ(Bodies("email").size(), 1u);
}

TEST_F(TimersTest, ASpentTickKeepsWhatItRecordedForTheNext) {
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1}])"));
    ASSERT_FALSE(File(kNoon + 61, R"([{"alert_id":2}])"));
    // The first attempt insert takes most of the tick's second.
    std::atomic<int> calls{0};
    // Both windows are due at kNoon + 130. The hook lets the first insert end 100 ms before the
    // tick's deadline, which is too little for the tick to go on, so that window is left with an
    // attempt but without a body. Later inserts are not delayed.
    counting_->onAttempt = [&](const Context& ctx) {
        if (calls++ == 0 && ctx.Deadline()) {
            std::this_thread::sleep_until(*ctx.Deadline() - std::chrono::milliseconds(100));
        }
    };
    ASSERT_TRUE(TickAt(kNoon + 130));
    EXPECT_TRUE(Bodies("email").empty()) << "nothing more once the tick is spent";
    EXPECT_EQ(counting_->Attempts().size(), 1u);
    ASSERT_TRUE(TickAt(kNoon + 131));
    auto bodies = Bodies("email");
    ASSERT_EQ(bodies.size(), 2u) << "each window sent once";
    // The window not tried yet goes first; the other follows with the
    // attempt it has.
    EXPECT_EQ(nlohmann::json::parse(bodies[0])["notification_attempt_id"], 101);
    EXPECT_EQ(nlohmann::json::parse(bodies[1])["notification_attempt_id"], 100);
    EXPECT_EQ(counting_->Attempts().size(), 2u);
    EXPECT_TRUE(TimersSet().empty());
}

TEST_F(TimersTest, AStartedNotificationIsPublishedWhenTheTickRunsOut) {
    // A clear due at kNoon + 5 and the window that holds the alert.
    ASSERT_FALSE(File(kNoon + 1,
                      R"([{"alert_id":"a","agent":"opensearch","clear_at":1700006405}])"));
    // Each item starts in time, its attempt insert takes all but 700 ms of
    // the tick's second, and its publish 900 ms.
    counting_->onAttempt = [](const Context& ctx) {
        if (ctx.Deadline()) {
            std::this_thread::sleep_until(*ctx.Deadline() - std::chrono::milliseconds(700));
        }
    };
    d_->AddQueue("email",
                 std::make_shared<SlowPub>(pubs_["email"], std::chrono::milliseconds(900)));
    ASSERT_TRUE(TickAt(kNoon + 5));
    ASSERT_EQ(Bodies("email").size(), 1u) << "the clear";
    EXPECT_TRUE(KeyJSON("clears").empty()) << KeyJSON("clears").dump();
    ASSERT_TRUE(TickAt(kNoon + 60));
    EXPECT_EQ(Bodies("email").size(), 2u) << "the window";
    d_->Close();
    EXPECT_TRUE(counting_->NotificationErrors().empty());
    EXPECT_TRUE(TimersSet().empty());
}

TEST_F(TimersTest, ATickGoesAheadOfDeliveriesWaitingForTheLock) {
    using state::StateTestPeer;
    using namespace std::chrono_literals;
    ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1}])"));
    // The lock is held here while a delivery, then a tick, come to wait.
    auto [held, err] = lb_.state->Lock(Context::Background());
    ASSERT_FALSE(err) << err.Text();
    // Polls for up to a minute, 6000 times 10 ms, and then asks for the exact number, so that an
    // unexpected extra waiter fails the test as well.
    auto waiting = [&](size_t n) {
        for (int k = 0; k < 6000 && StateTestPeer::waitingHere(*lb_.state) < n; ++k) {
            std::this_thread::sleep_for(10ms);
        }
        return StateTestPeer::waitingHere(*lb_.state) == n;
    };
    // The starting value is one that no count here can reach, so a delivery that never got the
    // lock is not mistaken for one that came first or second.
    std::atomic<size_t> sentBeforeDelivery{99};
    std::thread delivery([&] {
        auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
        auto [lctx, lerr] = lb_.state->Lock(ctx);
        cancel();
        EXPECT_FALSE(lerr) << lerr.Text();
        sentBeforeDelivery = counting_->Attempts().size();
        lb_.state->Unlock(lctx);
    });
    // The delivery must be seen waiting before the tick's thread starts. This fixes the order of
    // arrival, so a tick that still goes first was given precedence and was not just quicker.
    ASSERT_TRUE(waiting(1));
    std::thread tick([&] { EXPECT_TRUE(TickAt(kNoon + 61)); });
    ASSERT_TRUE(waiting(2));
    EXPECT_FALSE(lb_.state->Unlock(held).second);
    tick.join();
    EXPECT_EQ(Bodies("email").size(), 1u) << "the tick went first";
    EXPECT_EQ(counting_->Attempts().size(), 1u);
    delivery.join();
    // The delivery counted one attempt at the moment it got the lock, so the tick had already done
    // its work by then.
    EXPECT_EQ(sentBeforeDelivery.load(), 1u);
    EXPECT_EQ(StateTestPeer::waitingHere(*lb_.state), 0u);
}

// An item left unfinished goes on with the attempt it has while that attempt
// still waits for the database; once the attempt was written there (under an
// identifier of the database's) the item starts again with a new attempt,
// instead of adding rows to an identifier that no longer waits.
TEST_F(TimersTest, AnUnfinishedItemGoesOnWithItsWaitingAttempt) {
    struct Case {
        const char* name;
        bool written;  // the attempt was written to the database meanwhile
    };
    for (const Case& c : {Case{"still waiting", false}, Case{"written meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        Put({{"timers", "{}"}, {"notification_attempts", "{}"}, {"notification_alerts", "{}"}});
        const size_t sent = Bodies("email").size();
        const size_t attempts = counting_->Attempts().size();
        ASSERT_FALSE(File(kNoon + 1, R"([{"alert_id":1},{"alert_id":2},{"alert_id":3}])"));
        // The database refuses everything: the attempt and its rows wait. The
        // second row takes most of the tick's second.
        counting_->realInserts = true;
        std::atomic<int> rows{0};
        counting_->onAlert = [&](const Context& ctx) {
            if (rows++ == 1 && ctx.Deadline()) {
                std::this_thread::sleep_until(*ctx.Deadline() - std::chrono::milliseconds(100));
            }
        };
        ASSERT_TRUE(TickAt(kNoon + 60));
        ASSERT_EQ(Bodies("email").size(), sent);
        auto waiting = WaitingAttempts();
        ASSERT_EQ(waiting.size(), 1u);
        ASSERT_EQ(WaitingAlerts()[waiting.begin()->first].size(), 2u);
        if (c.written) {
            // Emptying both keys has the same effect on the state as a flush that wrote the
            // attempt and its rows to the database.
            Put({{"notification_attempts", "{}"}, {"notification_alerts", "{}"}});
        }

        ASSERT_TRUE(TickAt(kNoon + 61));
        auto bodies = Bodies("email");
        ASSERT_EQ(bodies.size(), sent + 1);
        const int32_t id = nlohmann::json::parse(bodies.back())["notification_attempt_id"];
        waiting = WaitingAttempts();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting.begin()->first, id);
        // If the attempt still waits, it is used again and the total grows by one. If it has gone,
        // the second tick records another, and the total grows by two.
        EXPECT_EQ(counting_->Attempts().size(), attempts + (c.written ? 2 : 1));
        auto alerts = WaitingAlerts();
        EXPECT_EQ(alerts.size(), 1u) << "no row under an identifier that no longer waits";
        EXPECT_EQ(alerts[id].size(), 3u);
        // The first tick records two rows. Going on with the waiting attempt needs just the third,
        // 3 in all; starting again records all three under the new identifier, 2 + 3 = 5.
        EXPECT_EQ(rows, c.written ? 5 : 3);
        EXPECT_TRUE(TimersSet().empty());
        // The hook refers to rows, which lives only for this round of the loop, so it has to be
        // removed before the round ends.
        counting_->onAlert = nullptr;
        counting_->realInserts = false;
    }
}

// The timers on a shared state whose database is the real test database,
// reached through a proxy that can make it unreachable; the attempts and
// alert rows go to the state, which writes them there or keeps them
// waiting, and its flush worker writes what waits once the database is back.
class TimersDatabaseIntegration : public TimersTest {
  protected:
    // Builds the state with its database connection led through the proxy. When a step fails it
    // records the failure and returns an empty result, so the fixture can be left with only some
    // of the members set.
    state::statetest::Loopback MakeState() override {
        if (db_.Error()) {
            ADD_FAILURE() << db_.Error().Text();
            return {};
        }
        // postgresql://user@host:port/name?...
        std::string dsn = db_.DSN();
        const size_t at = dsn.find('@'), colon = dsn.find(':', at), slash = dsn.find('/', at);
        auto p = proxy::New(dsn.substr(at + 1, colon - at - 1),
                            uint16_t(std::stoi(dsn.substr(colon + 1, slash - colon - 1))));
        if (!p) {
            ADD_FAILURE() << p.error().Text();
            return {};
        }
        proxy_ = std::move(*p);
        // The configuration is shared by the whole process. It is reset here and again in
        // TearDown, so that the proxy's address does not reach other tests, and it is set before
        // the connection is made so that the connection goes through the proxy.
        config::ResetForTest();
        config::Set("brevanto/db/connection",
                    dsn.substr(0, at + 1) + proxy_->Address() + dsn.substr(slash));
        conn_ = sqldb::NewSQLConn("tarnvale", nullptr, nullptr);
        if (Err e = conn_->Connect()) ADD_FAILURE() << e.Text();
        state::Options o;
        o.KeepAlive = state::Duration(0);
        auto st = state::NewState(dir_.Path(), state::DBFrom(conn_), nullptr, o);
        if (!st) {
            ADD_FAILURE() << st.error().Text();
            return {};
        }
        auto all = std::make_shared<state::statetest::LoopbackMQ>();
        all->Attach(*st);
        (*st)->AddQueue("all", std::make_shared<state::statetest::ContextBoundMQ>(all));
        return {*st, all};
    }
    void SetUp() override {
        TimersTest::SetUp();
        // From here on attempts and rows are passed to the real state, so the tests look at what
        // waits there or at the tables.
        counting_->realInserts = true;
    }
    // Closes the users before what they use: the dispatcher needs the state, the state the
    // connection, and the connection the proxy. Each is checked first, since MakeState may have
    // given up before making it.
    void TearDown() override {
        if (d_) d_->Close();
        if (lb_.state) lb_.state->Close();
        if (conn_) conn_->Close();
        if (proxy_) proxy_->Close();
        config::ResetForTest();
    }

    testing::TestDatabase db_{"format_timers"};
    std::unique_ptr<proxy::Proxy> proxy_;
    std::shared_ptr<sqldb::SQLConn> conn_;
};

// A window too big to record in one tick while the database is down, and a
// small one due a minute later: the small one is sent at its second, the
// big one keeps its one attempt and the rows recorded so far from tick to
// tick until it is sent, and once the database is back each window is
// there once with all its rows.
TEST_F(TimersDatabaseIntegration, AWindowThatTakesLongToRecordHoldsUpNoOther) {
    constexpr int kBig = 300;
    std::string big;
    for (int i = 0; i < kBig; ++i) {
        big += (i ? "," : "") + std::string(R"({"alert_id":"big-)") + std::to_string(i) +
               R"(","rule_type":"opensearch","priority":2})";
    }
    // generate_series includes both ends, so 0 to 299 gives the 300 identifiers big-0 to big-299
    // that the filed alerts use.
    ASSERT_EQ(db_.Exec("INSERT INTO q8_alerts SELECT 'big-' || n FROM generate_series(0, " +
                       std::to_string(kBig - 1) + ") n"),
              "");
    ASSERT_EQ(db_.Exec("INSERT INTO q8_alerts VALUES ('small')"), "");
    ASSERT_FALSE(File(kNoon + 1, "[" + big + "]"));
    ASSERT_FALSE(File(kNoon + 61, R"([{"alert_id":"small","rule_type":"opensearch"}])"));

    // New connections are refused before the open ones are cut; in the other order a client could
    // reconnect in between. The wait makes sure that the first tick already finds the database
    // unreachable.
    proxy_->Refuse(true);
    proxy_->Cut();
    ASSERT_TRUE(state::statetest::Eventually([&] { return proxy_->Open() == 0; }));
    // Each alert row takes a while: the big window's rows take longer than
    // a tick's second.
    counting_->onAlert = [](const Context&) {
        // 300 rows at 4 ms each take at least 1.2 seconds, more than the one second of a tick, so
        // the big window always needs several ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    };
    ASSERT_TRUE(TickAt(kNoon + 60));
    EXPECT_TRUE(Bodies("email").empty());
    ASSERT_EQ(WaitingAttempts().size(), 1u)
        << Key("notification_attempts") << " " << counting_->Attempts().size() << " "
        << db_.Count("SELECT count(*) FROM notification_attempts");

    // From the small window's second on: it goes out first, while the big
    // one is still being recorded.
    int64_t tick = kNoon + 120;
    // The limit of 60 ticks turns a window that never finishes into a failed check below instead
    // of an endless loop.
    while (Bodies("email").size() < 2 && tick < kNoon + 180) {
        ASSERT_TRUE(TickAt(tick++));
        EXPECT_LE(WaitingAttempts().size(), 2u) << "one attempt a window, whatever the ticks";
    }
    auto bodies = Bodies("email");
    ASSERT_EQ(bodies.size(), 2u);
    auto text = [&](size_t i) {
        return nlohmann::json::parse(bodies[i])["msg"].get<std::string>();
    };
    EXPECT_EQ(text(0).find("more not shown"), std::string::npos) << "the small window first";
    // The message lists 30 alerts and counts the rest, so the big window reads "270 more not
    // shown". The small one has a single alert and no such line, which tells the two bodies apart.
    EXPECT_NE(text(1).find(std::to_string(kBig - 30) + " more not shown"), std::string::npos);
    // One more tick after both were sent shows that neither is sent again.
    ASSERT_TRUE(TickAt(tick));
    EXPECT_EQ(Bodies("email").size(), 2u);
    EXPECT_TRUE(TimersSet().empty());

    auto attempts = WaitingAttempts();
    ASSERT_EQ(attempts.size(), 2u);
    std::set<int32_t> ids;
    for (const auto& b : Bodies("email")) {
        ids.insert(nlohmann::json::parse(b)["notification_attempt_id"].get<int32_t>());
    }
    std::set<int32_t> waiting;
    for (const auto& [id, a] : attempts) waiting.insert(id);
    EXPECT_EQ(ids, waiting) << "each window sent with its one attempt";
    auto rows = WaitingAlerts();
    std::multiset<size_t> sizes;
    for (const auto& [id, list] : rows) {
        std::set<std::string> distinct;
        for (const auto& r : list) distinct.insert(r.AlertID);
        // Recording goes on in the next tick after the last row that was written. If it began
        // again from the start, an alert would be in the list twice and there would be fewer
        // distinct identifiers than rows.
        EXPECT_EQ(distinct.size(), list.size());
        sizes.insert(list.size());
    }
    EXPECT_EQ(sizes, (std::multiset<size_t>{1, size_t(kBig)}));

    counting_->onAlert = nullptr;
    proxy_->Refuse(false);
    // The flush worker writes in its own time, hence the long limit. The 301 rows are those of
    // both windows, and the two distinct attempt identifiers below show that the rows of one
    // window were not spread over several attempts.
    ASSERT_TRUE(state::statetest::Eventually(
        [&] { return db_.Count("SELECT count(*) FROM notification_q8_alerts") == kBig + 1; },
        std::chrono::seconds(120)))
        << db_.Count("SELECT count(*) FROM notification_q8_alerts");
    EXPECT_EQ(db_.Count("SELECT count(*) FROM notification_attempts"), 2);
    EXPECT_EQ(
        db_.Count("SELECT count(DISTINCT notification_attempt_id) FROM notification_q8_alerts"), 2);
}

TEST_F(TimersTest, WorkerEndsWhenTheStateClientCloses) {
    // A closing client is the one failure in these tests that ends the worker; the failed sends
    // and inserts above leave the tick returning true.
    lb_.all->FailWith(Err::Text("client close in progress"));
    EXPECT_FALSE(TickAt(kNoon + 61));
}

TEST(FormatTimers, NeedADispatcher) {
    auto t = NewTimers(nullptr, nullptr);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(errors::ErrorHas(t.error(), "no dispatcher"));
}

}  // namespace
}  // namespace tarnvale::format

namespace tarnvale::format {
namespace {

// The dispatcher's timers wait for the delivery queues it was made to wait
// for (all of them unless told otherwise), each registered and not removed
// again.
TEST(FormatTimers, TheDispatcherWaitsForTheQueuesItIsToldOf) {
    TempDir dir;
    auto lb = NewLoopbackState(dir.Path());
    auto pub = std::make_shared<CapturePub>();
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> awaited;  // none: the default
        std::vector<std::string> added;
        bool ready;
    } cases[] = {
        {"nothing awaited", std::vector<std::string>{}, {}, true},
        {"one of two there", std::vector<std::string>{"webhook", "sms"}, {"webhook"}, false},
        {"both there", std::vector<std::string>{"webhook", "sms"}, {"sms", "webhook"}, true},
        {"by default every queue", std::nullopt,
         {"webhook", "email", "slack", "pagerduty", "victorops"}, false},
        {"by default, all there", std::nullopt,
         {"webhook", "email", "slack", "pagerduty", "victorops", "sms"}, true},
    };
    for (const auto& c : cases) {
        auto d = c.awaited ? NewDispatcher(StateAccessorFrom(lb.state), nullptr, {}, *c.awaited)
                           : NewDispatcher(StateAccessorFrom(lb.state), nullptr);
        ASSERT_TRUE(d.has_value()) << c.name;
        // The order of registering does not matter, as the case that adds "sms" before "webhook"
        // shows. The default list has six queues, so the case with five of them, lacking "sms", is
        // not ready.
        for (const auto& q : c.added) (*d)->AddQueue(q, pub);
        EXPECT_EQ((*d)->QueuesReady(), c.ready) << c.name;
        // A null publisher takes the queue away again, and losing one awaited queue is enough to
        // be not ready. The case without queues is left out because it has no first element to
        // remove.
        if (c.ready && !c.added.empty()) {
            (*d)->AddQueue(c.added.front(), nullptr);
            EXPECT_FALSE((*d)->QueuesReady()) << c.name;
        }
        (*d)->Close();
    }
}

TEST(FormatTimers, TheDispatchersWorkerStopsAtClose) {
    TempDir dir;
    auto lb = NewLoopbackState(dir.Path());
    auto d = NewDispatcher(StateAccessorFrom(lb.state), nullptr);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // Without a factory the dispatcher makes the real timers with their worker running, and the
    // cast confirms that this is what the close below has to stop. The second close must find
    // nothing left to join and return.
    ASSERT_TRUE(std::dynamic_pointer_cast<Timers>((*d)->Timers()));
    (*d)->Close();  // joins the worker, which is waiting for its next tick
    (*d)->Close();
}

}  // namespace
}  // namespace tarnvale::format
