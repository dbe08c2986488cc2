// JSON writer and splitter on an alert-notification message of about 2 KB.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace {

using namespace tarnvale::platform;

std::string alertMessage() {
    nlohmann::json alerts = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
        alerts.push_back({
            {"alert_id", 1000 + i},
            {"rule_id", 77},
            {"agent", "opensearch"},
            {"metric", "cpu.load|ST[host:web1,service:api,region:eu-west-1]"},
            {"value", 0.93 + i},
            {"threshold", 0.8},
            {"occurred_epoch", 1765800000 + i},
            {"priority", "critical"},
            {"message", "Load average on <web1> & friends exceeded the threshold for 5 minutes"},
            {"tags", {"prod", "eu", "api"}},
            {"notes", "See the runbook at https://example.invalid/runbooks/cpu-load?x=1&y=2"},
        });
    }
    nlohmann::json msg = {{"alerts", alerts},
                          {"account_id", 4242},
                          {"contact_group_id", "17"},
                          {"notification_attempt_id", 991},
                          {"send_aggregated", false}};
    return *json::Encode(msg, true);
}

void BM_WriterDom(benchmark::State& state) {
    nlohmann::json msg = nlohmann::json::parse(alertMessage());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        json::Writer w(out, true);
        w.Value(msg);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriterDom);

void BM_Split(benchmark::State& state) {
    std::string text = alertMessage();
    state.counters["message_bytes"] = static_cast<double>(text.size());
    for (auto _ : state) {
        auto m = json::SplitObject(text);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Split);

void BM_Parse(benchmark::State& state) {
    std::string text = alertMessage();
    for (auto _ : state) {
        auto v = json::Parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
