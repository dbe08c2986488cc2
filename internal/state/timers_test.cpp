/*
 * Checks the timer records from their single JSON texts up to what a state sends for them when it
 * initializes. The plain encoder is the yardstick for the held windows: a test makes the same
 * changes to an Aggregator and to a HeldWindows and expects the same bytes from both. The
 * StateData tests compare raw stored texts, which end in a newline that TakeText leaves out. The
 * last tests share a fixture that holds the state's lock: those that need records write them
 * first, then initTimers runs through the peer, and the published bodies and the log are looked at
 * last.
 */
#include "internal/state/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "internal/errors/errors.h"
#include "internal/request/request.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"
#include "testing/support/capture_log.h"

namespace tarnvale::state {

// Hands the call on to State's own initTimers, so that a test can run that step alone with a
// context it chooses. It stands in the named namespace because a struct of the same name inside
// the unnamed one would be a different type.
struct StateTestPeer {
    static Err initTimers(State& s, const Context& ctx) { return s.initTimers(ctx); }
};

namespace {

Alert alert(std::string_view json) {
    return Alert::Decode(json).value();
}

// Each group's entry in the held window is want's, and it tells whether
// another group's entry holds a message as want does.
void expectHolds(const HeldWindows& held, const std::string& key, const Aggregator& want,
                 std::initializer_list<int32_t> groups) {
    // An entry that is null and a group that is not there both compare as nullopt here, so this
    // loop cannot tell them apart; the callers' comparison of the whole text does.
    for (int32_t g : groups) {
        auto f = held.Find(key, g);
        // A fatal assertion leaves only this helper, not the test that called it, so the caller's
        // later checks still run after a failure here.
        ASSERT_TRUE(f.has_value()) << g;
        auto w = want.find(g);
        EXPECT_EQ(f->entry, w == want.end() ? std::nullopt : w->second) << g;
        // The group asked for is left out of the search. With a null under -4 and a message under
        // 9, asking for 9 gives false, while asking for -4, or for a group that is not there,
        // gives true.
        const bool others = std::any_of(want.begin(), want.end(), [&](const auto& e) {
            return e.first != g && e.second.has_value();
        });
        EXPECT_EQ(f->others, others) << g;
    }
}

TEST(TimerRecordsTest, JSONFormsWithTheirOmissionAndNullRules) {
    // The set iterates by number as -5, 9, 10, 99999999999, but the text order puts "10" before
    // "9" because '1' sorts before '9', and "9" before "99999999999" because a prefix comes first.
    EXPECT_EQ(EncodeTimers({9, 10, -5, 99999999999}),
              R"({"-5":{},"10":{},"9":{},"99999999999":{}})");
    EXPECT_EQ(EncodeTimers({}), "{}");
    EXPECT_EQ(EncodeClears({{"b<", 5}, {"a", -1}}), R"({"a":-1,"b<":5})");

    // An event with neither message nor alerts, next to a full one, shows that both members vanish
    // from the text instead of being written as null or as an empty list.
    EventMessage bare{300, "clear_alerts", {}, {}};
    EventMessage full{300,
                      "clear_alerts",
                      ControlMessage::Decode(R"({"x":1})").value(),
                      {alert(R"({"id":"a"})")}};
    EXPECT_EQ(EncodeEvents({std::nullopt, bare, full}).value(),
              R"([null,{"ts":300,"type":"clear_alerts"},)"
              R"({"ts":300,"type":"clear_alerts","message":{"x":1},"alerts":[{"id":"a"}]}])");
    EXPECT_EQ(EncodeEvents({}).value(), "[]");

    Aggregator agg;
    // Here an empty alert list is written as null, unlike in an event, where it is left out. Only
    // a false send_aggregated disappears from the text.
    agg[10] = AggregateMessage{300, 10, 1, {}, false};
    agg[9] = AggregateMessage{300, 9, 1, {alert(R"({"id":"b"})")}, true};
    agg[-1] = std::nullopt;
    EXPECT_EQ(EncodeAggregator(agg).value(),
              R"({"-1":null,"10":{"ts":300,"contact_group_id":10,"account_id":1,"alerts":null},)"
              R"("9":{"ts":300,"contact_group_id":9,"account_id":1,"alerts":[{"id":"b"}],)"
              R"("send_aggregated":true}})");
    EXPECT_EQ(EncodeAggregator({}).value(), "{}");

    // The round trip has to bring back the nulls in their places, and the left-out members as
    // empty values, for the records to compare equal.
    auto events = DecodeEvents(EncodeEvents({std::nullopt, bare, full}).value());
    ASSERT_TRUE(events.has_value()) << events.error().Text();
    EXPECT_EQ(*events, (Events{std::nullopt, bare, full}));
    auto back = DecodeAggregator(EncodeAggregator(agg).value());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, agg);
}

TEST(TimerRecordsTest, DecodingRefusesBadKeysAndKinds) {
    EXPECT_EQ(DecodeTimers(R"({"99999999999":{},"-3":{}})").value(), (Timers{-3, 99999999999}));
    EXPECT_TRUE(DecodeTimers("null").value().empty());
    // In turn: a key that is no number, a value that is no object, a list in place of the object,
    // a key in exponent form, which is not a plain decimal, and a key of twenty digits, past the
    // largest int64_t, 9223372036854775807.
    for (const char* bad : {R"({"x":{}})", R"({"1":5})", R"([])", R"({"1e3":{}})",
                            R"({"99999999999999999999":{}})"}) {
        EXPECT_FALSE(DecodeTimers(bad).has_value()) << bad;
    }
    EXPECT_FALSE(DecodeClears(R"({"a":"5"})").has_value());
    EXPECT_FALSE(DecodeEvents(R"({})").has_value());
    EXPECT_FALSE(DecodeEvents(R"([{"ts":"300"}])").has_value());
    EXPECT_FALSE(DecodeEvents(R"([{"message":[1]}])").has_value());
    // The key 99999999999 is a good due time above, but contact groups are 32 bits wide and end at
    // 2147483647, so the same digits are refused here.
    EXPECT_FALSE(DecodeAggregator(R"({"99999999999":{}})").has_value());
    EXPECT_FALSE(DecodeAggregator(R"({"1":{"send_aggregated":1}})").has_value());
    EXPECT_FALSE(DecodeEvents("[").has_value());
}

TEST(TimerRecordsTest, KeysOfADueTime) {
    EXPECT_EQ(TimerKey(300), "timer/300");
    EXPECT_EQ(EventsKey(-5), "timer/-5/events");
    EXPECT_EQ(AggregatorKey(99999999999), "timer/99999999999/aggregator");
}

TEST(TimerRecordsTest, SetEventsTakesTheDueTimeOfTheFirstMemberThatIsNotNull) {
    StateData d;
    EventMessage e{300, "clear_alerts", {}, {}};
    // The leading null is passed over and 300 becomes the second of the key. The later event of
    // 400 does not split the list: it is stored under 300 with the rest.
    ASSERT_FALSE(d.SetEvents({std::nullopt, e, EventMessage{400, "x", {}, {}}}));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.begin()->first, "timer/300/events");
    EXPECT_EQ(d.begin()->second,
              "[null,{\"ts\":300,\"type\":\"clear_alerts\"},{\"ts\":400,\"type\":\"x\"}]\n");
    auto back = d.GetEvents(300);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 3u);

    // The third list holds a usable event of 300, but its first member that is not null has the
    // due time 0, and that one decides. A refusal must leave the data without a key, even though
    // the message speaks of empty data in all three cases.
    for (const Events& refused :
         {Events{}, Events{std::nullopt}, Events{std::nullopt, EventMessage{0, "x", {}, {}}, e}}) {
        StateData empty;
        Err err = empty.SetEvents(refused);
        EXPECT_TRUE(errors::Has(err, errors::ErrState));
        EXPECT_EQ(errors::AsRecord(err)->Msg, "unable to set empty events state data");
        EXPECT_TRUE(empty.empty());
    }
}

TEST(TimerRecordsTest, SetAggregatorTakesTheDueTimeOfTheFirstEntryThatIsNotNull) {
    StateData d;
    Aggregator agg;
    // Group 1 comes first in the map's order but is null, so the due time has to come from group
    // 2. The null itself is kept, as the comparison after reading back shows.
    agg[1] = std::nullopt;
    agg[2] = AggregateMessage{500, 2, 1, {}, false};
    ASSERT_FALSE(d.SetAggregator(agg));
    EXPECT_EQ(d.GetAggregator(500).value(), agg);
    for (const Aggregator& refused :
         {Aggregator{}, Aggregator{{1, std::nullopt}}, Aggregator{{1, AggregateMessage{}}}}) {
        StateData empty;
        Err err = empty.SetAggregator(refused);
        EXPECT_EQ(errors::AsRecord(err)->Msg, "unable to set empty aggregator state data");
        EXPECT_TRUE(empty.empty());
    }
}

// A window held as its entries and changed one entry at a time gives the
// bytes of the whole aggregator encoded again, as SetAggregator stores it
// under the window's key, and tells each group's entry and whether others
// hold messages.
TEST(TimerRecordsTest, AHeldWindowChangesOneEntryAsTheWholeEncodingWould) {
    auto msg = [](int64_t ts, int32_t group, std::string alerts, bool aggregated = false) {
        return AggregateMessage{ts, group, 3, DecodeAlerts(alerts).value(), aggregated};
    };
    Aggregator base;
    // The strings inside the alerts hold quotes, braces, brackets and commas. The end of an entry
    // can therefore be found only by following strings and their escapes; counting braces alone
    // would cut this entry in the wrong place.
    base[9] = msg(300, 9, R"([{"alert_id":"a","text":"x\"}{,[\\","v":1.5}])");
    base[10] = msg(300, 10, R"([{"alert_id":"b","nested":{"l":[1,{"m":"}"}]}}])");
    // Backslash runs of each parity right after an opening quote and before a quote.
    base[11] = msg(300, 11, R"([{"alert_id":"\\","e":"\\\"}","f":"\\\\","g":"a\"\\"}])");
    base[-4] = std::nullopt;
    base[100] = msg(300, 100, "null", true);

    struct Case {
        const char* name;
        Aggregator start;
        std::vector<AggregateMessage> put;
        std::vector<int32_t> erase;
    };
    const Case cases[] = {
        {"replace an entry", base, {msg(300, 10, R"([{"alert_id":"c"}])")}, {}},
        {"add an entry between others", base, {msg(300, 12, R"([{"alert_id":"d"}])")}, {}},
        {"erase the first entry", base, {}, {-4, 9}},
        {"erase every entry but a null", base, {}, {9, 10, 11, 100}},
        {"into an empty window", {}, {msg(300, 5, R"([{"alert_id":"e"}])")}, {}},
        {"erase what is not there", base, {}, {12345}},
        {"only nulls", Aggregator{{1, std::nullopt}, {2, std::nullopt}}, {}, {}},
    };
    const std::string key = AggregatorKey(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty start is loaded as a bare newline and not as "{}", so the first case without
        // entries also checks that a blank text counts as an empty window.
        const std::string text = c.start.empty() ? "" : EncodeAggregator(c.start).value();
        HeldWindows held;
        ASSERT_TRUE(held.Load(key, 300, text + "\n"));
        EXPECT_FALSE(held.IsChanged(key));
        Aggregator want = c.start;
        for (const auto& m : c.put) {
            ASSERT_FALSE(held.Put(key, m.ContactGroupID, &m));
            want[m.ContactGroupID] = m;
        }
        for (int32_t g : c.erase) {
            ASSERT_FALSE(held.Put(key, g, nullptr));
            want.erase(g);
        }
        expectHolds(held, key, want, {-4, 9, 10, 11, 12, 100, 12345});
        // Taking out a group that is not there marks the window as changed too: the case that
        // erases 12345 expects true although its text stays the same.
        EXPECT_EQ(held.IsChanged(key), !c.put.empty() || !c.erase.empty());
        std::string taken = held.TakeText(key);
        // Taking the text also clears the mark, so the check of IsChanged before this step and the
        // one after it have to stay on their own sides of it.
        EXPECT_EQ(taken, EncodeAggregator(want).value());
        EXPECT_FALSE(held.IsChanged(key));
        // SetAggregator refuses an aggregator that holds only nulls, as it finds no due time in
        // it, so the comparison with the stored form is made only when a message is left.
        if (std::any_of(want.begin(), want.end(), [](const auto& e) { return e.second.has_value(); })) {
            StateData whole;
            ASSERT_FALSE(whole.SetAggregator(want));
            EXPECT_EQ(*whole.Raw(key), taken + "\n");
        }
    }
}

// A window dropped whole (another instance's filing) and read again holds
// what the new text holds, whatever it held before: a change made here that
// went nowhere, entries another instance changed, added or erased, and an
// entry of another second, which is refused however the text came before.
TEST(TimerRecordsTest, AWindowReadAgainAfterAllWereDroppedHoldsTheNewText) {
    auto msg = [](int64_t ts, int32_t group, const char* id) {
        return AggregateMessage{
            ts, group, 3, DecodeAlerts(std::string(R"([{"alert_id":")") + id + "\"}]").value(),
            false};
    };
    Aggregator base;
    base[-4] = std::nullopt;
    base[9] = msg(300, 9, "a");
    base[10] = msg(300, 10, "b");
    base[11] = msg(300, 11, "c");
    const std::string key = AggregatorKey(300);
    const std::string baseText = EncodeAggregator(base).value();

    Aggregator theirs = base;
    theirs[10] = msg(300, 10, "changed");
    theirs[12] = msg(300, 12, "added");
    theirs.erase(9);
    theirs[11] = std::nullopt;
    // The same entry as before, with white space inside it.
    std::string spaced = EncodeAggregator(theirs).value();
    const std::string entry = R"("alert_id":"changed")";
    // The white space makes the text of group 10's entry differ from the encoder's while its
    // meaning stays the same. The entry must be decoded to the same message, and be written
    // compactly again by TakeText.
    spaced.replace(spaced.find(entry), entry.size(), R"("alert_id" : "changed")");

    struct Case {
        const char* name;
        std::optional<AggregateMessage> localChange;  // put before the drop
        std::string text;                             // read after it
        Aggregator want;
    };
    // The local changes are chosen so that a leftover would show: group 10 is still in the base
    // text with its old alert, and group 9 is gone from the other instance's text. An entry taken
    // over by group alone, without comparing its text, would fail one of these.
    const Case cases[] = {
        {"unchanged", std::nullopt, baseText, base},
        {"a change here that went nowhere", msg(300, 10, "mine"), baseText, base},
        {"another instance's changes", std::nullopt, EncodeAggregator(theirs).value(), theirs},
        {"their changes over a change here", msg(300, 9, "mine"), EncodeAggregator(theirs).value(),
         theirs},
        {"an entry written with white space", std::nullopt, spaced, theirs},
        {"emptied", std::nullopt, "null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldWindows held;
        ASSERT_TRUE(held.Load(key, 300, baseText + "\n"));
        if (c.localChange) {
            ASSERT_FALSE(held.Put(key, c.localChange->ContactGroupID, &*c.localChange));
        }
        // This drops the window even when it holds a change, and the change goes with it. What is
        // loaded next must come from the given text alone.
        held.DropAll();
        EXPECT_FALSE(held.Holds(key));
        ASSERT_TRUE(held.Load(key, 300, c.text + "\n"));
        EXPECT_FALSE(held.IsChanged(key));
        expectHolds(held, key, c.want, {-4, 9, 10, 11, 12});
        // In the last case the text read was null, yet the window is written as "{}": a null
        // aggregator is held as an empty one.
        EXPECT_EQ(held.TakeText(key), c.want.empty() ? "{}" : EncodeAggregator(c.want).value());
    }

    // The same text under the same key, but read for another second.
    HeldWindows held;
    // Every entry's text is the same on the second reading, so comparing texts alone would let the
    // window in. The messages are of second 300 and the window is asked for as 600, so it has to
    // be refused.
    ASSERT_TRUE(held.Load(key, 300, baseText));
    held.DropAll();
    EXPECT_FALSE(held.Load(key, 600, baseText));
    EXPECT_FALSE(held.Holds(key));
}

// Entries come out in the byte order of their keys' decimal texts, as the
// whole encoding writes them: prefixes first, "-" before the digits.
TEST(TimerRecordsTest, AHeldWindowWritesKeysInTheOrderOfTheirTexts) {
    // The texts sort as "-1", "-10", "-2147483648", "-9", "0", "1", "10", "100", "1000000000" and
    // so on, far from the order of the numbers. The smallest value is written as a subtraction
    // because 2147483648 does not fit an int.
    const int32_t groups[] = {1,  9,   10,  19,  2,          99,          100,       101,
                              0,  -1,  -10, -9,  -2147483647 - 1, 2147483647, 1000000000,
                              1000000001, 999999999, 20, 200, 3};
    Aggregator want;
    HeldWindows held;
    // The key is only a name to the held windows: "w" has no second in it, and the second is
    // passed on its own.
    ASSERT_TRUE(held.Load("w", 300, "{}"));
    for (int32_t g : groups) {
        AggregateMessage m{300, g, 3, {}, false};
        want[g] = m;
        ASSERT_FALSE(held.Put("w", g, &m));
    }
    EXPECT_EQ(held.TakeText("w"), EncodeAggregator(want).value());
}

// What is not laid out as the encoder writes it, an entry that does not
// decode, and an entry of another second (a window whose setter would store
// it under another key) are not held; the windows that hold no change are
// kept up to the bound, the least recently used going first.
TEST(TimerRecordsTest, WhatIsHeldOfWindows) {
    HeldWindows held(2);
    EXPECT_TRUE(held.Load("a", 300, "null"));
    EXPECT_TRUE(held.Load("a", 300, "{}"));
    // Some of these are valid JSON but not the encoder's layout, such as the space before the key
    // in one of them. In the two with backslashes the last quote is escaped, by one backslash or
    // by the third of three, so the string stays open to the end. The last entry decodes, but its
    // second is 301 instead of 300.
    for (const char* bad :
         {"[]", "5", R"({"x":{}})", R"({"1":{},"1":null})", R"({"1":{"ts":1})", R"({"1":})",
          R"({"1":"open})", R"({"1":{},})", R"({"1":null}x)", R"({ "1":null})",
          R"({"99999999999":null})", R"({"1":{"a":"b\"}})", R"({"1":{"a":"\\\"}})",
          R"({"1":{"ts":"x"}})", R"({"1":{"ts":301,"contact_group_id":1,"account_id":3,"alerts":null}})"}) {
        EXPECT_FALSE(held.Load("a", 300, bad)) << bad;
        // A failed load also removes what was held under the key before: "a" was loaded from "{}"
        // just above and must be gone after the first bad text.
        EXPECT_FALSE(held.Holds("a")) << bad;
    }
    AggregateMessage m{300, 7, 3, {}, false};
    ASSERT_TRUE(held.Load("a", 300, "{}"));
    ASSERT_FALSE(held.Put("a", 7, &m));
    // The bound is 2 and "a" does not count towards it, as it holds a change. "b" and "c" fit; "d"
    // makes three unchanged windows, and "b" was used longest ago.
    ASSERT_TRUE(held.Load("b", 300, "{}"));
    ASSERT_TRUE(held.Load("c", 300, "{}"));
    ASSERT_TRUE(held.Load("d", 300, "{}"));
    // "a" holds a change: it stays whatever the bound; "b" went.
    EXPECT_TRUE(held.Holds("a"));
    EXPECT_FALSE(held.Holds("b"));
    EXPECT_TRUE(held.Holds("c"));
    EXPECT_TRUE(held.Holds("d"));
    EXPECT_EQ(held.Changed(), (std::vector<std::string>{"a"}));
    held.Drop("c");
    EXPECT_FALSE(held.Holds("c"));
    held.DropAll();
    EXPECT_FALSE(held.Holds("a"));
}

TEST(TimerRecordsTest, DeleteForms) {
    StateData d;
    // Deleting what was not stored succeeds, and it still writes a value: the aggregator, which is
    // not set anywhere in this test, is read below as "{}".
    ASSERT_FALSE(d.DeleteEvents(300));
    ASSERT_FALSE(d.DeleteAggregator(300));
    ASSERT_FALSE(d.SetEvents({EventMessage{300, "x", {}, {}}}));  // replaced below
    ASSERT_FALSE(d.DeleteEvents(300));
    EXPECT_EQ(*d.Raw("timer/300/events"), "[]\n");
    EXPECT_EQ(*d.Raw("timer/300/aggregator"), "{}\n");
    EXPECT_TRUE(d.GetEvents(300).value().empty());
    EXPECT_TRUE(d.GetAggregator(300).value().empty());
    // Unlike the two deletions above, this one does not store an empty value under the record's
    // own key. It puts the name "timer/300" into the list under "delete".
    ASSERT_FALSE(d.DeleteTimer(300));
    EXPECT_EQ(*d.Raw("delete"), "[\"timer/300\"]\n");
}

TEST(TimerRecordsTest, GettersReportAbsentAndUndecodableKeys) {
    StateData d;
    // The texts are put straight under their keys, past the setters, which would not write such
    // values. Each is valid JSON of the wrong kind or with a wrong key, so the failure comes from
    // the record's own rules.
    d["timers"] = "{\"x\":{}}";
    d["clears"] = "[1]";
    d["timer/5/events"] = "{}";
    d["timer/5/aggregator"] = "[]";
    // The error is held by value because the StateData and the results it comes from are
    // temporaries, gone before the loop runs. The last four cases read d and expect a decoding
    // failure, not an absent key.
    struct Case {
        Err err;
        const errors::Code& code;
        const char* msg;
    } cases[] = {
        {StateData().GetTimers().error(), errors::ErrNotFound,
         "timers shared state data not found"},
        {StateData().GetClears().error(), errors::ErrNotFound,
         "clears shared state data not found"},
        {StateData().GetEvents(5).error(), errors::ErrNotFound,
         "events shared state data not found"},
        {StateData().GetAggregator(5).error(), errors::ErrNotFound,
         "aggregator shared state data not found"},
        {d.GetTimers().error(), errors::ErrState, "unable to decode timers shared state"},
        {d.GetClears().error(), errors::ErrState, "unable to decode clears shared state"},
        {d.GetEvents(5).error(), errors::ErrState, "unable to decode events shared state"},
        {d.GetAggregator(5).error(), errors::ErrState, "unable to decode aggregator shared state"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(errors::Has(c.err, c.code)) << c.msg << ": " << c.err.Text();
        EXPECT_EQ(errors::AsRecord(c.err)->Msg, c.msg);
    }
    // The decoder's failure is kept inside.
    EXPECT_NE(errors::AsRecord(cases[4].err)->Inner, nullptr);
    // A due time whose events were never stored is simply absent.
    EXPECT_TRUE(errors::Has(d.GetEvents(6).error(), errors::ErrNotFound));
}

// Gives each test a state of its own in a temporary directory, with its lock already held. ctx_ is
// the context that Lock returned and has to be passed on to Write and initTimers, as the plain
// background context does not carry the lock.
class InitTimersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lb_ = statetest::NewLoopbackState(dir_.Path(), log_);
        ASSERT_TRUE(lb_.state);
        auto [ctx, err] = lb_.state->Lock(Context::Background());
        ASSERT_FALSE(err) << err.Text();
        ctx_ = ctx;
    }
    // Writes files as another instance's messages would have.
    void apply(StateData d) { ASSERT_FALSE(lb_.state->Write(ctx_, d)); }
    // The state messages published so far, lock traffic left out. The
    // lock is let go and taken again first: what its holder set goes out
    // with its release.
    std::vector<std::string> published() {
        // Unlock uses up the lock that ctx_ stands for, so ctx_ is replaced by the context of the
        // new Lock; without that, a test could not go on writing after a call.
        auto [u, uerr] = lb_.state->Unlock(ctx_);
        EXPECT_FALSE(uerr) << uerr.Text();
        auto [ctx, err] = lb_.state->Lock(Context::Background());
        EXPECT_FALSE(err) << err.Text();
        ctx_ = ctx;
        std::vector<std::string> out;
        // The bodies are gathered from the start of the test, so a second call returns the earlier
        // messages again and not just the new ones.
        for (const auto& b : lb_.all->Bodies()) {
            if (!b.starts_with("{\"lock\":") && !b.starts_with("{\"unlock\":")) out.push_back(b);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the loopback state goes before the log and the
    // directory that it was given.
    statetest::TempDir dir_;
    std::shared_ptr<testsupport::CaptureLog> log_ = std::make_shared<testsupport::CaptureLog>();
    statetest::Loopback lb_;
    Context ctx_ = Context::Background();
};

TEST_F(InitTimersTest, SendsTimersNonEmptyEventsAndAggregatorsAndClearsInOneMessage) {
    StateData d;
    d["timers"] = R"({"100":{},"200":{}})";
    d["timer/100/events"] = R"([{"ts":100,"type":"clear_alerts"}])";
    // An empty event list is read but must not be sent, so "timer/200/events" is missing from the
    // expected body. Second 100 has no aggregator at all, and that absence must not stop the
    // initialization.
    d["timer/200/events"] = "[]";
    d["timer/200/aggregator"] =
        R"({"7":{"ts":200,"contact_group_id":7,"account_id":1,"alerts":null}})";
    d["clears"] = R"({"a1":100})";
    apply(d);
    ASSERT_FALSE(StateTestPeer::initTimers(*lb_.state, ctx_));
    auto sent = published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              R"({"clears":{"a1":100},"timer/100/events":[{"ts":100,"type":"clear_alerts"}],)"
              R"("timer/200/aggregator":{"7":{"ts":200,"contact_group_id":7,"account_id":1,)"
              R"("alerts":null}},"timers":{"100":{},"200":{}}})"
              "\n");
}

TEST_F(InitTimersTest, NothingHeldSendsNothingAndClearsAloneAreSent) {
    ASSERT_FALSE(StateTestPeer::initTimers(*lb_.state, ctx_));
    EXPECT_TRUE(published().empty());
    StateData d;
    d["clears"] = R"({"a1":100})";
    apply(d);
    ASSERT_FALSE(StateTestPeer::initTimers(*lb_.state, ctx_));
    // Counting one message here also shows that apply itself published nothing. The second call to
    // published adds only lock traffic, so the same single body is there to compare.
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0], "{\"clears\":{\"a1\":100}}\n");
}

TEST_F(InitTimersTest, AnUndecodableFileStopsItAndNothingIsSent) {
    struct Case {
        const char* key;
        const char* value;
        const char* msg;
    } cases[] = {
        {"timers", "[1]", "unable to get timers shared state for initialization"},
        {"timer/100/events", "{}", "unable to get events shared state for initialization"},
        {"timer/100/aggregator", "[]", "unable to get aggregator shared state for initialization"},
        {"clears", "[]", "unable to get clears shared state for initialization"},
    };
    for (const auto& c : cases) {
        StateData d;
        // The cases share one directory, so each first puts good values under all four keys.
        // Otherwise the bad file of the case before would still be there and cause the failure.
        // The bad value has to be set after these.
        d["timers"] = R"({"100":{}})";
        d["timer/100/events"] = "[]";
        d["timer/100/aggregator"] = "{}";
        d["clears"] = "{}";
        d[c.key] = c.value;
        // An undecodable "timers" fails its own Write after its file is written.
        lb_.state->Write(ctx_, d);
        size_t before = lb_.all->Bodies().size();
        // The log gathers entries over all cases, so the count is taken just before the call, and
        // exactly one more entry is expected after it.
        size_t logged = log_->WithMsg(c.msg).size();
        Err err = StateTestPeer::initTimers(*lb_.state, ctx_);
        EXPECT_TRUE(errors::Has(err, errors::ErrState)) << c.key;
        EXPECT_EQ(lb_.all->Bodies().size(), before) << c.key;
        EXPECT_EQ(log_->WithMsg(c.msg).size(), logged + 1) << c.key;
    }
}

TEST_F(InitTimersTest, WithoutTheLockNothingIsReadOrSent) {
    // The fixture still holds its own lock through ctx_, but the context passed here does not
    // carry it. The call must fail for that reason, while published can still release and retake
    // the lock.
    Err err = StateTestPeer::initTimers(*lb_.state, Context::Background());
    EXPECT_TRUE(err);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(log_->WithMsg("unable to initialize timers shared state").size(), 1u);
}

}  // namespace
}  // namespace tarnvale::state
