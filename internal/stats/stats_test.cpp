/*
 * Drives the metric registry through its public calls and compares the outcome with exact JSON or
 * with the values that Get returns. Where an entry's time is part of the expected JSON the test
 * supplies its own clock; elsewhere the system clock serves. The slot tests update an entry,
 * change the registry behind the slot, then update again to see where the later update lands. The
 * two concurrency tests share one registry between eight threads and compare the final counts with
 * the number of updates made, once all threads are joined.
 */
#include "internal/stats/stats.h"

#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvale::stats {
namespace {

TEST(Stats, ExactJSON) {
    // The registry reads this variable by reference, so assigning to it sets the time of the
    // writes that follow. It is declared before the registry and so outlives it.
    uint64_t clock = 1700000000;
    Stats s([&] { return clock; });
    EXPECT_EQ(*s.JSONMetrics(), "{}");
    // The largest counter has to come out with all its digits, which a detour through a double
    // would lose. The name's own <, & and > must be escaped too.
    s.Set("max<&>", std::numeric_limits<uint64_t>::max());
    s.SetText("text", "a<b>&c\u2028\xff");
    s.NewHistogram("hist");
    // An entry written at time 0 is served without a "_ts" field, as "zero ts" shows below.
    clock = 0;
    s.Set("zero ts", 7);
    clock = 5;
    s.RecordDuration("lat", 1500000);
    EXPECT_EQ(*s.JSONMetrics(),
              R"({"hist":{"_type":"H","_ts":1700000000,"_value":"AAA="},)"
              R"("lat":{"_type":"H","_ts":5,"_value":"AAEP/QAB"},)"
              R"("max\u003c\u0026\u003e":{"_type":"L","_ts":1700000000,"_value":18446744073709551615},)"
              R"("text":{"_type":"s","_ts":1700000000,"_value":"a\u003cb\u003e\u0026c\u2028\ufffd"},)"
              R"("zero ts":{"_type":"L","_value":7}})");
}

// Setup runs at time 100 and the operation at 200, so "_ts" tells whether the operation wrote the
// entry: 200 means written, 100 means left as it was. In the wrapping case the maximum 2^64 - 1
// plus 2 gives 1.
TEST(Stats, TypeChanges) {
    using Op = std::function<void(Stats&)>;
    // Stands in as the setup of the cases that start without an entry.
    const Op none = [](Stats&) {};
    struct Case {
        std::string name;
        Op setup, op;
        std::string want;  // the registry JSON afterwards
    } cases[] = {
        {"add 0 creates a counter", none, [](Stats& s) { s.Add("m", 0); },
         R"({"m":{"_type":"L","_ts":200,"_value":0}})"},
        {"add 0 turns a text into a counter", [](Stats& s) { s.SetText("m", "x"); },
         [](Stats& s) { s.Add("m", 0); }, R"({"m":{"_type":"L","_ts":200,"_value":0}})"},
        {"increment turns a histogram into a counter", [](Stats& s) { s.NewHistogram("m"); },
         [](Stats& s) { s.Increment("m"); }, R"({"m":{"_type":"L","_ts":200,"_value":1}})"},
        {"add wraps", [](Stats& s) { s.Set("m", std::numeric_limits<uint64_t>::max()); },
         [](Stats& s) { s.Add("m", 2); }, R"({"m":{"_type":"L","_ts":200,"_value":1}})"},
        {"duration into a counter changes nothing", [](Stats& s) { s.Set("m", 5); },
         [](Stats& s) { s.RecordDuration("m", 1500000); },
         R"({"m":{"_type":"L","_ts":100,"_value":5}})"},
        {"value into a text changes nothing", [](Stats& s) { s.SetText("m", "t"); },
         [](Stats& s) { s.RecordValue("m", 1); }, R"({"m":{"_type":"s","_ts":100,"_value":"t"}})"},
        {"duration creates a histogram in seconds", none,
         [](Stats& s) { s.RecordDuration("m", std::chrono::microseconds(1500)); },
         R"({"m":{"_type":"H","_ts":200,"_value":"AAEP/QAB"}})"},
        {"value creates a histogram", none, [](Stats& s) { s.RecordValue("m", 0.0015); },
         R"({"m":{"_type":"H","_ts":200,"_value":"AAEP/QAB"}})"},
        {"recording refreshes the time", [](Stats& s) { s.NewHistogram("m"); },
         [](Stats& s) { s.RecordValue("m", 0.0015); },
         R"({"m":{"_type":"H","_ts":200,"_value":"AAEP/QAB"}})"},
        {"new histogram replaces a counter", [](Stats& s) { s.Set("m", 3); },
         [](Stats& s) { s.NewHistogram("m"); }, R"({"m":{"_type":"H","_ts":200,"_value":"AAA="}})"},
        {"text replaces a counter", [](Stats& s) { s.Set("m", 3); },
         [](Stats& s) { s.SetText("m", "y"); }, R"({"m":{"_type":"s","_ts":200,"_value":"y"}})"},
        {"remove", [](Stats& s) { s.Set("m", 3); }, [](Stats& s) { s.Remove("m"); }, "{}"},
        {"remove of an absent name", none, [](Stats& s) { s.Remove("m"); }, "{}"},
    };
    for (const auto& c : cases) {
        uint64_t clock = 100;
        // Each case gets a registry of its own, so nothing left by one case reaches the next.
        Stats s([&] { return clock; });
        c.setup(s);
        clock = 200;
        c.op(s);
        EXPECT_EQ(*s.JSONMetrics(), c.want) << c.name;
    }
}

TEST(Stats, GetReturnsTheEntryValue) {
    Stats s;
    EXPECT_FALSE(s.Get("absent").has_value());
    s.Set("c", 9);
    EXPECT_EQ(std::get<uint64_t>(*s.Get("c")), 9u);
    s.SetText("t", "v");
    EXPECT_EQ(std::get<std::string>(*s.Get("t")), "v");
    s.RecordValue("h", 2);
    auto h = std::get<std::shared_ptr<Histogram>>(*s.Get("h"));
    EXPECT_EQ(h->BinCount(), 1u);
    // The value 300 falls into another bin than 2. The pointer fetched before this call must see
    // the second bin without another Get.
    s.RecordValue("h", 300);
    EXPECT_EQ(h->BinCount(), 2u);  // the registry's own histogram, not a copy
}

// Every duration is the same 1500000 ns, so all samples share one bin and its count alone shows a
// lost one: 8 threads times 1000 rounds make 8000.
TEST(Stats, ConcurrentUpdatesAreNotLost) {
    Stats s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                s.Increment("count");
                s.RecordDuration("lat", 1500000);
                // Reads mixed in with the updates make the registry gather samples while other
                // threads are still recording, which is when one could be dropped or counted
                // twice.
                if (i % 100 == 0) (void)s.JSONMetrics();
                if (i % 100 == 50) (void)s.Get("count");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::get<uint64_t>(*s.Get("count")), 8000u);
    auto h = std::get<std::shared_ptr<Histogram>>(*s.Get("lat"));
    ASSERT_EQ(h->Bins().size(), 1u);
    EXPECT_EQ(h->Bins()[0].count, 8000u);
}

// A slot keeps updating its entry without a lookup only while that entry is
// the registry's: after any replacement or removal the next update goes to
// what the name holds then.
TEST(Stats, SlotsFollowTheRegistrysChanges) {
    using Op = std::function<void(Stats&)>;
    struct Case {
        std::string name;
        Op change;
        std::string want;  // after two counts, the change and two more counts
    } cases[] = {
        {"no change", [](Stats&) {}, R"({"c":{"_type":"L","_ts":7,"_value":4}})"},
        {"set", [](Stats& s) { s.Set("c", 10); }, R"({"c":{"_type":"L","_ts":7,"_value":12}})"},
        {"remove", [](Stats& s) { s.Remove("c"); }, R"({"c":{"_type":"L","_ts":7,"_value":2}})"},
        {"another name added and removed",
         [](Stats& s) {
             // Removing "d" makes the slot stale although "c" is untouched. The next update looks
             // "c" up again and finds the same entry at 2, so the end value is 4.
             s.Add("d", 1);
             s.Remove("d");
         },
         R"({"c":{"_type":"L","_ts":7,"_value":4}})"},
        {"replaced by a text and back",
         [](Stats& s) {
             s.SetText("c", "t");
             s.Set("c", 100);
         },
         R"({"c":{"_type":"L","_ts":7,"_value":102}})"},
        {"replaced by a histogram", [](Stats& s) { s.NewHistogram("c"); },
         R"({"c":{"_type":"L","_ts":7,"_value":2}})"},
        {"restored and cleaned up",
         [](Stats& s) {
             // Follows the path of a name restored at start: it is put back at 0 and then removed
             // as unchanged. The slot must not go on counting in the removed entry, so the two
             // later counts start afresh and give 2.
             s.Remove("c");
             s.Set("c", 0);
             s.RemoveUnchanged({"c"}, {}, {});
         },
         R"({"c":{"_type":"L","_ts":7,"_value":2}})"},
    };
    for (const auto& c : cases) {
        Stats s([] { return uint64_t{7}; });
        Stats::Slot slot;
        // The first call fills the slot and the second goes through it. After the change, the
        // third has to notice that the slot may be stale, and the fourth uses it as refilled.
        s.Add(slot, "c", 1);
        s.Add(slot, "c", 1);
        c.change(s);
        s.Add(slot, "c", 1);
        s.Add(slot, "c", 1);
        EXPECT_EQ(*s.JSONMetrics(), c.want) << c.name;
    }

    // The same for a histogram.
    Stats s([] { return uint64_t{7}; });
    Stats::Slot slot;
    s.RecordDuration(slot, "h", std::chrono::microseconds(1500));
    // Drops the first sample with its histogram. If the slot still recorded into the old one, the
    // JSON would show an empty histogram instead of one sample.
    s.NewHistogram("h");
    s.RecordDuration(slot, "h", std::chrono::microseconds(1500));
    EXPECT_EQ(*s.JSONMetrics(), R"({"h":{"_type":"H","_ts":7,"_value":"AAEP/QAB"}})");
    s.Set("h", 3);  // a counter now: durations change nothing
    s.RecordDuration(slot, "h", std::chrono::microseconds(1500));
    EXPECT_EQ(*s.JSONMetrics(), R"({"h":{"_type":"L","_ts":7,"_value":3}})");
}

// A slot filled by a registry that is gone is not used by a new one, even
// one made in the same place with the same entries.
TEST(Stats, SlotOfAnotherRegistryIsNotUsed) {
    std::optional<Stats> s;
    Stats::Slot counter, hist;
    s.emplace();
    s->Add(counter, "c", 5);
    s->RecordDuration(hist, "h", std::chrono::milliseconds(2));
    // Destroys the first registry and builds the second in the same storage, so both have the same
    // address. Only the generation values can tell the slots that their registry is gone.
    s.emplace();
    s->Add(counter, "c", 1);
    s->RecordDuration(hist, "h", std::chrono::milliseconds(3));
    EXPECT_EQ(std::get<uint64_t>(*s->Get("c")), 1u);
    auto h = std::get<std::shared_ptr<Histogram>>(*s->Get("h"));
    ASSERT_EQ(h->Bins().size(), 1u);
    // The 3 ms sample is 3.0e-3 s, held as 30 tenths with exponent -3 and count 1. The 2 ms sample
    // went into the first registry and must not appear.
    EXPECT_EQ(h->Bins()[0], (brevantollhist::Bin{30, -3, 1}));
}

// Eight threads record through slots and by name at once, each its own
// values, while another reads the registry: every read and the end see
// whole counts, and the end sees every sample in its bin.
TEST(Stats, ConcurrentSlotsLoseNothing) {
    Stats s;
    constexpr int kThreads = 8, kRounds = 2000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            Stats::Slot count, lat;
            // Each thread has a duration of its own, 10 us for the first up to 80 us for the last,
            // so a loss can be traced to a bin and its thread.
            auto d = std::chrono::microseconds(10 * (t + 1));
            for (int i = 0; i < kRounds; i++) {
                s.Add(count, "count", 1);
                s.RecordDuration(lat, "lat", d);
                s.Increment("count");
                s.RecordDuration("lat", d);
            }
            running--;
        });
    }
    uint64_t last = 0;
    // Reads go on until the last thread has finished its rounds, so they overlap the recording.
    while (running > 0) {
        auto json = s.JSONMetrics();
        ASSERT_TRUE(json.has_value());
        // Either name can still be absent here, before the first update has made it.
        if (auto v = s.Get("count")) {
            uint64_t n = std::get<uint64_t>(*v);
            EXPECT_GE(n, last);
            last = n;
        }
        if (auto v = s.Get("lat")) {
            uint64_t total = 0;
            for (const auto& b : std::get<std::shared_ptr<Histogram>>(*v)->Bins()) total += b.count;
            // A read may come before some samples but must not count one twice, so the total stays
            // within 2 * 8 * 2000 = 32000.
            EXPECT_LE(total, uint64_t(2 * kThreads * kRounds));
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::get<uint64_t>(*s.Get("count")), uint64_t(2 * kThreads * kRounds));
    auto h = std::get<std::shared_ptr<Histogram>>(*s.Get("lat"));
    std::vector<brevantollhist::Bin> want;
    // Each thread records twice a round, once through its slot and once by name, so each bin ends
    // at 4000.
    for (int t = 0; t < kThreads; t++) {
        // 10 us * (t + 1): 1.0e-5 .. 8.0e-5 s
        want.push_back({int8_t(10 * (t + 1)), -5, uint64_t(2 * kRounds)});
    }
    EXPECT_EQ(h->Bins(), want);
    EXPECT_EQ(*s.JSONMetrics(), *s.JSONMetrics());
}

TEST(Stats, RemoveUnchangedKeepsWhatMoved) {
    Stats s;
    s.Set("c0", 0);
    s.Set("c1", 1);
    s.NewHistogram("h0");
    s.RecordValue("h1", 1);
    s.SetText("t0", "");
    s.SetText("t1", "x");
    // Listed among the counters below although it holds a text. An entry whose type no longer
    // matches its list counts as changed and stays.
    s.SetText("moved", "");  // restored as a counter, now a text
    // The name "gone" has no entry, so the call must also pass over absent names.
    s.RemoveUnchanged({"c0", "c1", "moved", "gone"}, {"h0", "h1"}, {"t0", "t1"});
    std::vector<std::string> left;
    for (auto n : {"c0", "c1", "h0", "h1", "t0", "t1", "moved"}) {
        if (s.Get(n)) left.push_back(n);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"c1", "h1", "t1", "moved"}));
}

}  // namespace
}  // namespace tarnvale::stats
