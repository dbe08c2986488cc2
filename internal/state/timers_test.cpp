#include "internal/state/timers.h"

#include <gtest/gtest.h>

namespace tarnvale::state {
namespace {

Alert alert(std::string_view json) {
    return Alert::Decode(json).value();
}

TEST(TimerRecordsTest, JSONFormsWithTheirOmissionAndNullRules) {
    EXPECT_EQ(EncodeTimers({9, 10, -5, 99999999999}),
              R"({"-5":{},"10":{},"9":{},"99999999999":{}})");
    EXPECT_EQ(EncodeTimers({}), "{}");
    EXPECT_EQ(EncodeClears({{"b<", 5}, {"a", -1}}), R"({"a":-1,"b<":5})");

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
    agg[10] = AggregateMessage{300, 10, 1, {}, false};
    agg[9] = AggregateMessage{300, 9, 1, {alert(R"({"id":"b"})")}, true};
    agg[-1] = std::nullopt;
    EXPECT_EQ(EncodeAggregator(agg).value(),
              R"({"-1":null,"10":{"ts":300,"contact_group_id":10,"account_id":1,"alerts":null},)"
              R"("9":{"ts":300,"contact_group_id":9,"account_id":1,"alerts":[{"id":"b"}],)"
              R"("send_aggregated":true}})");
    EXPECT_EQ(EncodeAggregator({}).value(), "{}");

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
    for (const char* bad : {R"({"x":{}})", R"({"1":5})", R"([])", R"({"1e3":{}})",
                            R"({"99999999999999999999":{}})"}) {
        EXPECT_FALSE(DecodeTimers(bad).has_value()) << bad;
    }
    EXPECT_FALSE(DecodeClears(R"({"a":"5"})").has_value());
    EXPECT_FALSE(DecodeEvents(R"({})").has_value());
    EXPECT_FALSE(DecodeEvents(R"([{"ts":"300"}])").has_value());
    EXPECT_FALSE(DecodeEvents(R"([{"message":[1]}])").has_value());
    EXPECT_FALSE(DecodeAggregator(R"({"99999999999":{}})").has_value());
    EXPECT_FALSE(DecodeAggregator(R"({"1":{"send_aggregated":1}})").has_value());
    EXPECT_FALSE(DecodeEvents("[").has_value());
}

TEST(TimerRecordsTest, KeysOfADueTime) {
    EXPECT_EQ(TimerKey(300), "timer/300");
    EXPECT_EQ(EventsKey(-5), "timer/-5/events");
    EXPECT_EQ(AggregatorKey(99999999999), "timer/99999999999/aggregator");
}

}  // namespace
}  // namespace tarnvale::state
