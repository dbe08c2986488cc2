// The cluster lock on a real broker, beside the broker's own round trip
// measured in the same run:
// - BrokerRoundTrip: a state message published by an instance until its own
//   "all" queue hands it back (the reference);
// - UncontendedLockUnlock/instances:N: Lock and Unlock rounds of one task on
//   the first of N instances (the others idle);
// - ContendedIncrements: 3 instances x 8 tasks doing Lock, Get, +1, Set,
//   Unlock; reports the handover time, the overlapping critical sections
//   (must be 0) and the delay from a lock request's time stamp to its first
//   arrival at each instance;
// - BigMessageRoundTrip/kB: BrokerRoundTrip for a message of 46 kB and 1 MB.
//
// The program starts a private RabbitMQ node from testing/rabbitmq/rabbitmq.sh
// and stops it at the end; TARNVALE_BENCH_AMQP_HOST names a running broker
// instead. TARNVALE_STATE_BENCH_INCREMENTS sets the contended increments
// (default 3000).
//
// TARNVALE_STATE_BENCH_REFERENCE names the state_bench of another build (of
// this file): it runs first, on the same broker, the uncontended rounds
// alone, and each of them here reports the reference's round beside its own
// (ref_round_ms, round_per_ref).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/state/test_cluster.h"
#include "testing/rabbitmq/broker.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnvale;
using platform::Context;
using platform::Err;
using state::Options;
using state::StateData;

std::string gHost = "127.0.0.1:5684";
// The reference build's uncontended rounds, by instances: ms a round.
std::map<int64_t, double> gReference;

// The defaults of the build: what a host runs with.
Options options() {
    return Options{};
}

int64_t wallNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts the bodies an instance's queue hands over, for waiting on them.
struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> count;

    void Add(size_t i) {
        {
            std::lock_guard lk(mu);
            if (count.size() <= i) count.resize(i + 1);
            ++count[i];
        }
        cv.notify_all();
    }
    bool WaitFor(size_t i, uint64_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return count.size() > i && count[i] >= n; });
    }
};

// Mean microseconds of n round trips of a plain state message.
double roundTripUs(state::statetest::Cluster& c, Arrivals& a, int n) {
    StateData d{{"probe", "1"}};
    auto m = state::NewStateMessage(d);
    uint64_t seen;
    {
        std::lock_guard lk(a.mu);
        seen = a.count.empty() ? 0 : a.count[0];
    }
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < n; ++k) {
        if (c[0].all->Pub(Context::Background(), *m)) return -1;
        if (!a.WaitFor(0, seen + k + 1)) return -1;
    }
    auto d2 = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(d2).count() / n;
}

std::unique_ptr<state::statetest::Cluster> cluster(size_t n, Arrivals& a,
                                                   state::statetest::Observer extra = {}) {
    auto c = std::make_unique<state::statetest::Cluster>(
        state::statetest::BrokerAccount{gHost}, rabbitmq::UniqueName("state-bench"));
    c->Observe([&a, extra](size_t i, const std::string& body) {
        if (extra) extra(i, body);
        a.Add(i);
    });
    for (size_t i = 0; i < n; ++i) {
        if (auto e = c->Add(options())) {
            std::fprintf(stderr, "%s\n", e.Text().c_str());
            return nullptr;
        }
    }
    return c;
}

void BrokerRoundTrip(benchmark::State& st) {
    Arrivals a;
    auto c = cluster(1, a);
    if (!c) return st.SkipWithError("no cluster");
    uint64_t n = 0;
    for (auto _ : st) {
        if (roundTripUs(*c, a, 1) < 0) return st.SkipWithError("round trip failed");
        ++n;
    }
    st.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BrokerRoundTrip)->UseRealTime()->MinTime(2);

void UncontendedLockUnlock(benchmark::State& st) {
    Arrivals a;
    auto c = cluster(static_cast<size_t>(st.range(0)), a);
    if (!c) return st.SkipWithError("no cluster");
    const double rtt = roundTripUs(*c, a, 300);
    state::State& s = *(*c)[0].state;
    auto round = [&s]() -> Err {
        auto [ctx, err] = s.Lock(Context::Background());
        if (err) return err;
        return s.Unlock(ctx).second;
    };
    // The first round waits for whatever an instance waits for at its start.
    if (Err e = round()) return st.SkipWithError(e.Text().c_str());
    uint64_t n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        if (Err e = round()) return st.SkipWithError(e.Text().c_str());
        ++n;
    }
    double roundUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count() /
                     static_cast<double>(n);
    st.SetItemsProcessed(static_cast<int64_t>(n));
    st.counters["round_ms"] = roundUs / 1000;
    st.counters["rtt_us"] = rtt;
    st.counters["round_per_rtt"] = roundUs / rtt;
    if (auto it = gReference.find(st.range(0)); it != gReference.end()) {
        st.counters["ref_round_ms"] = it->second;
        st.counters["round_per_ref"] = roundUs / 1000 / it->second;
    }
}
BENCHMARK(UncontendedLockUnlock)->ArgName("instances")->Arg(1)->Arg(2)->UseRealTime()->MinTime(3);

// Runs the reference build's uncontended rounds on this broker and keeps
// their figures.
bool runReference(const std::string& binary) {
    std::string cmd = "env -u TARNVALE_STATE_BENCH_REFERENCE TARNVALE_BENCH_AMQP_HOST='" + gHost +
                      "' '" + binary +
                      "' --benchmark_filter='^UncontendedLockUnlock' --benchmark_format=json";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) return false;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("benchmarks")) return false;
    for (const auto& b : j["benchmarks"]) {
        const std::string name = b.value("name", "");
        const size_t at = name.find("instances:");
        if (!b.contains("round_ms") || at == std::string::npos) continue;
        gReference[std::atoll(name.c_str() + at + 10)] = b["round_ms"].get<double>();
    }
    return !gReference.empty();
}

double percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1e6;
}

void ContendedIncrements(benchmark::State& st) {
    constexpr size_t kInstances = 3, kTasks = 8;
    int64_t total = 3000;
    if (const char* v = std::getenv("TARNVALE_STATE_BENCH_INCREMENTS")) total = std::atoll(v);
    Arrivals a;
    std::mutex delayMu;
    std::vector<int64_t> delays;  // ns from a request's stamp to its first arrival
    std::set<std::pair<size_t, std::string>> arrived;  // instance, request key
    auto c = cluster(kInstances, a, [&](size_t i, const std::string& body) {
        if (!body.starts_with("{\"lock\":{\"")) return;
        const int64_t now = wallNow();
        auto d = state::DecodeMessage(body);
        if (!d) return;
        auto l = d->GetLock();
        if (!l) return;
        std::lock_guard lk(delayMu);
        // A renewal carries the request's first stamp again.
        for (auto& [k, r] : *l) {
            if (arrived.emplace(i, k).second) delays.push_back(now - r.Time);
        }
    });
    if (!c) return st.SkipWithError("no cluster");
    const double rtt = roundTripUs(*c, a, 300);
    for (auto _ : st) {
        std::atomic<int64_t> left{total};
        std::atomic<int> failures{0};
        std::mutex mu;
        std::vector<state::statetest::Section> sections;
        sections.reserve(static_cast<size_t>(total));
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> tasks;
        for (size_t i = 0; i < kInstances; ++i) {
            for (size_t t = 0; t < kTasks; ++t) {
                tasks.emplace_back([&, i] {
                    state::State& s = *(*c)[i].state;
                    while (left.fetch_sub(1) > 0) {
                        auto sec = state::statetest::LockedIncrement(s);
                        if (!sec) {
                            ++failures;
                            continue;
                        }
                        std::lock_guard lk(mu);
                        sections.push_back(*sec);
                    }
                });
            }
        }
        for (auto& t : tasks) t.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const size_t overlaps = state::statetest::Overlaps(sections);
        st.counters["increments"] = static_cast<double>(sections.size());
        st.counters["per_s"] = static_cast<double>(sections.size()) / secs;
        st.counters["handover_ms"] = secs * 1000 / static_cast<double>(sections.size());
        st.counters["handover_per_rtt"] = secs * 1e6 / static_cast<double>(sections.size()) / rtt;
        st.counters["rtt_us"] = rtt;
        st.counters["overlaps"] = static_cast<double>(overlaps);
        st.counters["failures"] = failures.load();
    }
    std::lock_guard lk(delayMu);
    st.counters["delay_p50_ms"] = percentile(delays, 0.5);
    st.counters["delay_p99_ms"] = percentile(delays, 0.99);
    st.counters["delay_p999_ms"] = percentile(delays, 0.999);
    st.counters["delay_max_ms"] = delays.empty() ? 0 : static_cast<double>(delays.back()) / 1e6;
}
BENCHMARK(ContendedIncrements)->UseRealTime()->Iterations(1);

// A state message of about kB kilobytes (one text value) from publish until
// the instance's own "all" queue hands it over (its in-order lane applies
// each before it takes the next): what the broker path adds per byte of a
// big window, beside BrokerRoundTrip's small message (rtt_us).
void BigMessageRoundTrip(benchmark::State& st) {
    Arrivals a;
    auto c = cluster(1, a);
    if (!c) return st.SkipWithError("no cluster");
    const double rtt = roundTripUs(*c, a, 100);
    StateData d{{"probe", "\"" + std::string(static_cast<size_t>(st.range(0)) * 1024, 'x') + "\""}};
    auto m = state::NewStateMessage(d);
    uint64_t seen;
    {
        std::lock_guard lk(a.mu);
        seen = a.count.empty() ? 0 : a.count[0];
    }
    for (auto _ : st) {
        if (c->operator[](0).all->Pub(Context::Background(), *m)) {
            return st.SkipWithError("publish failed");
        }
        if (!a.WaitFor(0, ++seen)) return st.SkipWithError("no echo");
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * m->Body.size()));
    st.counters["rtt_us"] = rtt;
}
BENCHMARK(BigMessageRoundTrip)->Arg(46)->Arg(1024)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<rabbitmq::Node> node;
    if (const char* host = std::getenv("TARNVALE_BENCH_AMQP_HOST")) {
        gHost = host;
    } else {
        if (!std::getenv("TARNVALE_SOURCE_DIR")) setenv("TARNVALE_SOURCE_DIR", TARNVALE_SOURCE, 0);
        if (!std::getenv("TARNVALE_TEST_SERVICES_DIR")) {
            setenv("TARNVALE_TEST_SERVICES_DIR", TARNVALE_SERVICES, 0);
        }
        node = std::make_unique<rabbitmq::Node>("state-bench", 5684, 25684, 4384);
        if (auto e = node->Start()) {
            std::fprintf(stderr, "%s\n", e.Text().c_str());
            return 1;
        }
        gHost = node->Host();
    }
    if (const char* ref = std::getenv("TARNVALE_STATE_BENCH_REFERENCE")) {
        if (!runReference(ref)) {
            std::fprintf(stderr, "the reference %s gave no uncontended rounds\n", ref);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
