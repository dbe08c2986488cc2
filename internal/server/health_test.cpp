/*
 * Tests the health record's JSON form and decoding by direct calls, then the health and stats
 * endpoints through requests to a served host. The served tests prepare the host, telemetry or
 * configuration, send requests with Do, and compare the answer with the state left behind. Several
 * steps depend on order, because a request changes what later checks would see.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/server/test_host.h"

namespace tarnvale::server {
namespace {

using testing::ServedIntegration;

// Compared byte for byte, so member order and the closing line feed count as well.
const std::string kHealth200 =
    "{\"service\":\"tarnvale\",\"commit_id\":\"0123456789abcdef0123456789abcdef01234567\","
    "\"build_time\":\"1700000000\",\"health\":200}\n";

TEST(HealthCheck, EmptyMembersAreLeftOutAndHTMLEscaped) {
    EXPECT_EQ(HealthCheck{}.JSON(), "{}");
    EXPECT_EQ((HealthCheck{"a<b>&", "", "", 503}.JSON()),
              "{\"service\":\"a\\u003cb\\u003e\\u0026\",\"health\":503}");
}

TEST(HealthCheck, Decoding) {
    struct Case {
        std::string body;
        std::optional<uint32_t> health;  // nothing: a failure
        // When left empty, the case checks only that decoding fails, not the wording.
        std::string failure = "";
    };
    // The accepted cases show that member names match in any letter case, that unknown members and
    // text after the object are ignored, and that a missing health or a bare null gives 0 rather
    // than an error.
    for (const auto& c : std::vector<Case>{
             {"{\"health\":503}", 503},
             {"{\"HEALTH\":250}", 250},
             {"{\"Health\":201,\"other\":[1]} trailing", 201},
             {"{\"service\":\"x\"}", 0},
             {"null", 0},
             {"{\"health\":-1}", std::nullopt,
              "json: cannot unmarshal number -1 into Go struct field HealthCheck.health of type "
              "uint32"},
             {"{\"health\":2.5}", std::nullopt,
              "json: cannot unmarshal number 2.5 into Go struct field HealthCheck.health of type "
              "uint32"},
             {"{\"health\":\"200\"}", std::nullopt,
              "json: cannot unmarshal string into Go struct field HealthCheck.health of type "
              "uint32"},
             {"{\"health\":4294967296}", std::nullopt},
             {"{\"service\":1}", std::nullopt},
             {"[1]", std::nullopt},
             {"", std::nullopt},
             {"{", std::nullopt},
         }) {
        auto hc = DecodeHealthCheck(c.body);
        ASSERT_EQ(hc.has_value(), c.health.has_value()) << c.body;
        if (hc) {
            EXPECT_EQ(hc->Health, *c.health) << c.body;
        } else if (!c.failure.empty()) {
            EXPECT_EQ(hc.error().Text(), c.failure) << c.body;
        }
    }
}

TEST_F(ServedIntegration, HealthGetAndPut) {
    auto a = Do("GET", "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, kHealth200);

    // A 503 here means the update worked, because the answer's status is the value just stored.
    auto put = Do("PUT", "/health", "{\"Health\":503}");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 503);
    EXPECT_NE(put->body.find("\"health\":503"), std::string::npos);
    EXPECT_EQ(host.Health(), 503u);
    // The value persists across reads, and the path with a trailing slash reaches the same
    // handler.
    for (int i = 0; i < 2; ++i) {
        auto later = Do("GET", "/health/");
        ASSERT_TRUE(later);
        EXPECT_EQ(later->status, 503);
    }
    // POST stores a value just as PUT does, and the body returns exactly to its first form.
    auto back = Do("POST", "/health", "{\"health\":200}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_EQ(back->body, kHealth200);
}

TEST_F(ServedIntegration, HealthPutRefusesValuesItCannotAnswerWith) {
    // 250 is valid but appears in none of the bodies below, so any value stored by mistake would
    // show.
    host.SetHealth(250);
    // The first five bodies fail while being decoded. The rest decode, "{}" to 0, and are refused
    // because their number cannot be the answer's status.
    for (const std::string body :
         {"{\"health\":-1}", "{\"health\":1.5}", "{\"health\":\"503\"}", "", "{", "{}",
          "{\"health\":0}", "{\"health\":100}", "{\"health\":199}", "{\"health\":204}",
          "{\"health\":304}", "{\"health\":600}", "{\"health\":1000}"}) {
        auto a = Do("PUT", "/health", body);
        ASSERT_TRUE(a) << body;
        EXPECT_EQ(a->status, 400) << body;
        // With exceptions turned off, a body that is not JSON gives a discarded value, which the
        // next check reports along with the text.
        auto doc = nlohmann::json::parse(a->body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << a->body;
        EXPECT_EQ(doc["code"], "InvalidValue") << body;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(doc["message"].get<std::string>().rfind("unable to decode request JSON: ", 0), 0u)
            << doc["message"];
        EXPECT_EQ(host.Health(), 250u) << body;
    }
    // Covers both ends of the range, 200 and 599, and shows that redirect and error codes are
    // stored like the others.
    for (uint32_t ok : {200u, 299u, 301u, 404u, 599u}) {
        auto a = Do("PUT", "/health", "{\"health\":" + std::to_string(ok) + "}");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, int(ok));
        EXPECT_EQ(host.Health(), ok);
    }
}

TEST_F(ServedIntegration, StatsGaugesAndTheStatsFile) {
    // The counts all differ, so a gauge filled from the wrong field would fail its check.
    host.sql = platform::pg::Stats{.MaxOpenConnections = 20,
                                   .OpenConnections = 3,
                                   .InUse = 1,
                                   .Idle = 2,
                                   .WaitCount = 5,
                                   .WaitDuration = std::chrono::milliseconds(40)};
    auto a = Do("GET", "/stats");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->Header("Content-Type"), "application/json; charset=utf-8");
    auto doc = nlohmann::json::parse(a->body, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    // Looks a gauge up under the full name that the registry builds. A missing one is reported and
    // yields null, since indexing doc with an absent name would insert it.
    auto value = [&](std::string_view metric, std::string_view kind) {
        std::string name = telemetry.Tel->Metric(platform::Context(), metric, kind, "stats", "");
        EXPECT_TRUE(doc.contains(name)) << name;
        return doc.contains(name) ? doc[name]["_value"] : nlohmann::json();
    };
    EXPECT_GT(value("alloc", "server").get<uint64_t>(), 0u);
    // Both numbers come from the same answer, so allocations made between requests cannot upset
    // the comparison.
    EXPECT_GE(value("total_alloc", "server").get<uint64_t>(),
              value("alloc", "server").get<uint64_t>());
    EXPECT_GE(value("goroutines", "server").get<uint64_t>(), 2u);
    EXPECT_EQ(value("log_backlog_error", "server"), 7);
    EXPECT_EQ(value("log_backlog_access", "server"), 9);
    EXPECT_EQ(value("commit_id", "server"), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(value("open_connections", "sql"), 3);
    EXPECT_EQ(value("in_use", "sql"), 1);
    EXPECT_EQ(value("idle", "sql"), 2);
    EXPECT_EQ(value("wait_count", "sql"), 5);
    // One request reads the database figures once, however many gauges they fill. This must be
    // checked before the second request below.
    EXPECT_EQ(host.sqlReads.load(), 1);

    // The stats file holds what the answer held.
    std::ifstream in(statsFile);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), a->body);

    // Two calls add two samples of the wait time.
    ASSERT_TRUE(Do("GET", "/stats"));
    auto waits = telemetry.Tel->Stats->Get(
        telemetry.Tel->Metric(platform::Context(), "wait_duration", "sql", "stats", ""));
    ASSERT_TRUE(waits);
    uint64_t samples = 0;
    // The samples may share a bin or fall into several, so the counts are summed: two requests
    // give 2 either way.
    for (const auto& b : std::get<std::shared_ptr<stats::Histogram>>(*waits)->Bins()) {
        samples += b.count;
    }
    EXPECT_EQ(samples, 2u);
}

TEST_F(ServedIntegration, StatsWithoutADatabaseOrACommit) {
    // An empty commit leaves its gauge out instead of reporting an empty value. The database
    // gauges are absent too, as this test never sets host.sql.
    config::Set("brevanto/service/tarnvale/commit_id", "");
    auto a = Do("GET", "/stats");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.find("commit_id|"), std::string::npos);
    EXPECT_EQ(a->body.find("in_use|"), std::string::npos);
}

TEST_F(ServedIntegration, StatsWithoutARegistryIsNotImplemented) {
    // Only the host loses its registry; the fixture's telemetry object remains, so its spans can
    // still be read at the end.
    host.SetTel(nullptr);
    auto a = Do("GET", "/stats");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 501);
    EXPECT_NE(a->body.find("\"message\":\"stats not implemented for this server\""),
              std::string::npos);
    // Without telemetry there is no span and no request metric, and the
    // answer is still whole.
    EXPECT_TRUE(telemetry.Spans().empty());
}

}  // namespace
}  // namespace tarnvale::server
