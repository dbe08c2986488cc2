// JSON writer and splitter on an alert-notification message of about 2 KB,
// and the raw helpers of the state messages on a window of 46 kB (the held
// alerts of 10 contact groups, as a state message carries them under the
// cluster lock):
//
// - BM_WindowCompact/-1: Compact of the window as the state stores it
//   (compact, a closing newline), as every state message's encoding does;
//   BM_WindowCompact/2: the same window indented.
// - BM_WindowSplit: SplitObject of a state message that holds the window
//   beside its timers and clears, as applying a message does.
//
// Each reports x_memcpy: its time per call over that of copying the same
// bytes into a new string, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// A window of about 46 kB: 10 contact groups holding 10 alerts each, in the
// member order the aggregator's encoder writes.
std::string windowValue(int indent) {
    nlohmann::ordered_json agg = nlohmann::ordered_json::object();
    for (int g = 1; g <= 10; ++g) {
        nlohmann::ordered_json alerts = nlohmann::ordered_json::array();
        for (int k = 0; k < 10; ++k) {
            const int id = 100000 + g * 10 + k;
            const std::string host = "web" + std::to_string(id % 50);
            alerts.push_back({
                {"alert_id", std::to_string(id)},
                {"case_id", std::to_string(id)},
                {"priority", "2"},
                {"display_name", "CPU load above 90 on " + host},
                {"metric_name", "cpu.load"},
                {"target", host + ".example.invalid"},
                {"value", 91.5 + k},
                {"rule", "maximum"},
                {"rule_type", "numeric"},
                {"occurred_on", 1765800000 + id},
                {"signature", "cpu.load|ST[host:" + host + ",service:api,region:eu-west-1]"},
                {"message",
                 "Load on \"" + host + "\" at 91.5 % for 5 minutes \u2013 see C:\\runbooks"},
                {"tags", {"prod", "eu", "api"}},
                {"resolved", nullptr},
                {"acknowledged", false},
            });
        }
        agg[std::to_string(g)] = {{"ts", 1765800060},
                                  {"contact_group_id", g},
                                  {"account_id", 4242},
                                  {"alerts", alerts},
                                  {"send_aggregated", true}};
    }
    return agg.dump(indent);
}

// Nanoseconds to copy text into a new string, the least of several rounds.
double memcpyNs(const std::string& text) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCopies = 2000;
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCopies; ++i) {
            std::string copy(text.size(), '\0');
            std::memcpy(copy.data(), text.data(), text.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                                  kCopies);
    }
    return best;
}

// Runs call once per iteration and reports its time beside the copy's.
template <class Call>
void againstMemcpy(benchmark::State& state, const std::string& text, Call call) {
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        call();
        spent += Clock::now() - t0;
    }
    const double perCall = std::chrono::duration<double, std::nano>(spent).count() /
                           static_cast<double>(state.iterations());
    const double copy = memcpyNs(text);
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["memcpy_ns"] = copy;
    state.counters["x_memcpy"] = perCall / copy;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The argument: the window's indent, -1 for the compact text.
void BM_WindowCompact(benchmark::State& state) {
    const std::string text = windowValue(static_cast<int>(state.range(0))) + "\n";
    againstMemcpy(state, text, [&] {
        auto c = json::Compact(text);
        if (!c) state.SkipWithError("compact failed");
        benchmark::DoNotOptimize(c);
    });
}
BENCHMARK(BM_WindowCompact)->Arg(-1)->Arg(2);

void BM_WindowSplit(benchmark::State& state) {
    std::string text = R"({"clears":{"100011":1765800360,"100012":1765800360},)";
    text += R"("timer/1765800060/aggregator":)" + windowValue(-1);
    text += R"(,"timers":{"1765800060":{},"1765800120":{}}})";
    text += "\n";
    againstMemcpy(state, text, [&] {
        auto m = json::SplitObject(text);
        if (!m || m->size() != 3) state.SkipWithError("split failed");
        benchmark::DoNotOptimize(m);
    });
}
BENCHMARK(BM_WindowSplit);

}  // namespace

BENCHMARK_MAIN();
