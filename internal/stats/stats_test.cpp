#include "internal/stats/stats.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvale::stats {
namespace {

TEST(Stats, ExactJSON) {
    uint64_t clock = 1700000000;
    Stats s([&] { return clock; });
    EXPECT_EQ(*s.JSONMetrics(), "{}");
    s.Set("max<&>", std::numeric_limits<uint64_t>::max());
    s.SetText("text", "a<b>&c\u2028\xff");
    s.NewHistogram("hist");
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

TEST(Stats, TypeChanges) {
    using Op = std::function<void(Stats&)>;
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
    s.RecordValue("h", 300);
    EXPECT_EQ(h->BinCount(), 2u);  // the registry's own histogram, not a copy
}

TEST(Stats, ConcurrentUpdatesAreNotLost) {
    Stats s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                s.Increment("count");
                s.RecordDuration("lat", 1500000);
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

TEST(Stats, RemoveUnchangedKeepsWhatMoved) {
    Stats s;
    s.Set("c0", 0);
    s.Set("c1", 1);
    s.NewHistogram("h0");
    s.RecordValue("h1", 1);
    s.SetText("t0", "");
    s.SetText("t1", "x");
    s.SetText("moved", "");  // restored as a counter, now a text
    s.RemoveUnchanged({"c0", "c1", "moved", "gone"}, {"h0", "h1"}, {"t0", "t1"});
    std::vector<std::string> left;
    for (auto n : {"c0", "c1", "h0", "h1", "t0", "t1", "moved"}) {
        if (s.Get(n)) left.push_back(n);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"c1", "h1", "t1", "moved"}));
}

}  // namespace
}  // namespace tarnvale::stats
