/*
 * Checks the reference digest against fixed values made by an independent tool, and then its
 * placement in a decoded message. The table covers absent, null and non-text members as well as an
 * empty salt. The second test reuses the first table value to show that a reference already in the
 * alert has no influence on the new one.
 */
#include "internal/webhook/digest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnvale::webhook {
namespace {

state::Alert alert(const char* text) {
    auto a = state::Alert::Decode(text);
    // The error is read only when decoding failed; the test then goes on with an empty alert.
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    return a.value_or(state::Alert{});
}

// Expected values made with `openssl dgst -sha256 -binary | base64` over the
// digest input shown in each case's name.
TEST(WebhookDigest, ReferenceDigests) {
    struct Case {
        const char* name;
        const char* salt;
        const char* alert;
        const char* digest;
    };
    // The spaces that the names put between salt and members are not hashed: the first case
    // digests "s3cret71.7e+09r1".
    const Case cases[] = {
        {"s3cret 7 1.7e+09 r1", "s3cret", R"({"alert_id":7,"occurred_epoch":1700000000,"rule_id":"r1"})",
         "zViBMaYJNEw8MGf77ODlrp4I6A5IMY4GBEvBrjtKowo"},
        {"missing alert id: s <nil> 5 3", "s", R"({"occurred_epoch":5,"rule_id":3,"x":1})",
         "GXBgz9xHbRYytzImfhuOwBLYmTxMup4XZWIVHIeivxY"},
        {"empty salt, exponent form, null: 1.5e+06 0.5 <nil>", "",
         R"({"alert_id":1500000,"occurred_epoch":0.5,"rule_id":null})",
         "c2pESAp57fggEaRGaafJv3mTc+VwYRJPPoISLoQN4go"},
        {"text, boolean, list: k a btrue[1 x]", "k",
         R"({"alert_id":"a b","occurred_epoch":true,"rule_id":[1,"x"]})",
         "CxWEbKihy/jOHhvC1ueKMVq39YsQwHTosgF9y3Y2TIs"},
        {"nothing: <nil><nil><nil>", "", R"({})", "PPuKydglb5ywJEgeVgtgb1vHJP0suxpN+AbRkiD6mHY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = ReferenceDigest(c.salt, alert(c.alert));
        EXPECT_EQ(d, c.digest);
        EXPECT_EQ(d.size(), 43u);
    }
}

TEST(WebhookDigest, EveryPresentAlertGetsItsOwnReference) {
    // One alert with an outdated reference, one null entry, and one alert without "alert_id".
    auto m = Message::UnmarshalJSON(
        R"({"alerts":[{"alert_id":7,"occurred_epoch":1700000000,"rule_id":"r1","brevanto_ref":"old"},
                      null,{"occurred_epoch":5,"rule_id":3}]})");
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    AddReferences(*m, "s3cret");
    // An assertion that ends the test, since the lines below index the list.
    ASSERT_EQ(m->Alerts->size(), 3u);
    const nlohmann::json* first = (*m->Alerts)[0].Find("brevanto_ref");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, "zViBMaYJNEw8MGf77ODlrp4I6A5IMY4GBEvBrjtKowo");
    EXPECT_TRUE((*m->Alerts)[1].IsNull());
    const nlohmann::json* third = (*m->Alerts)[2].Find("brevanto_ref");
    ASSERT_NE(third, nullptr);
    // The expected value comes from an equal alert that has not been stamped.
    EXPECT_EQ(*third, ReferenceDigest("s3cret", alert(R"({"occurred_epoch":5,"rule_id":3})")));

    Message none;  // no list at all
    AddReferences(none, "s");
    EXPECT_FALSE(none.Alerts.has_value());
}

}  // namespace
}  // namespace tarnvale::webhook
