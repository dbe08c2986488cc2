// The aggregation windows on the real shared state of a temporary directory:
//
// - BM_DueBurst: 10,000 alerts held in 1,000 windows (one contact group
//   each, one e-mail contact) that fall due in the same second. From the
//   moment the clock reaches that second, the time until the timer worker
//   has published every notification, with the attempt and alert rows
//   written to PostgreSQL; then, after two more ticks, how many groups got a
//   notification twice (must be 0), how many got none, and how many ticks
//   it took (gaps of half a second between sends). Reference in the
//   same run: the same work done by a plain loop under one held lock
//   (attempt, alert rows, Send for each group, on alerts of their own).
// - BM_AggregateIntake/G: steady intake of alerts without an attempt through
//   Send under one held lock, into a window that G contact groups share and
//   where each holds 10 alerts (each new alert replaces a held one, so the
//   window keeps its size). Reference in the same run (BM_WindowRewrite/G):
//   the window's record read and written back unchanged under the same lock,
//   which is the state work one filing cannot avoid.
// - BM_DayWindowFill/N: N alerts, one per message and round robin over 1,000
//   contact groups, filed through Send under one held lock into the window
//   of a day that they all share (nothing falls due). The mean time per
//   message over the first and the last tenth of them (a window's whole text
//   travels in every state message, so the cost grows with what it holds),
//   beside the reference of the same run: the full window read and written
//   back once (Get, Set, applied). Then per pending alert: the heap in use
//   and the resident set grown since the start, and the state directory's
//   bytes.
//
// BM_DueBurst needs a PostgreSQL server: $TARNVALE_TEST_PG_DSN, else the test
// cluster's address (testing/postgres/postgres.sh start starts one).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/format/dispatcher_fixture.h"
#include "internal/config/config.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/timers.h"
#include "testing/postgres/database.h"

namespace {

using namespace tarnvale;
using namespace std::chrono_literals;
using platform::Context;
using platform::Err;
using Steady = std::chrono::steady_clock;

constexpr int32_t kPerGroup = 10;

double seconds(Steady::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::vector<state::Contact> mailbox(int32_t group) {
    return {{group, "user", "email", "g" + std::to_string(group) + "@example.invalid"}};
}

// Holds kPerGroup alerts for each of groups 1..groups at second ts, the
// alert identifiers from first on.
Err holdWindow(formatbench::Fixture& f, int64_t ts, int32_t groups, int64_t first) {
    state::Aggregator agg;
    for (int32_t g = 1; g <= groups; ++g) {
        state::AggregateMessage m;
        m.TS = ts;
        m.ContactGroupID = g;
        m.AccountID = formatbench::kAccount;
        for (int32_t k = 0; k < kPerGroup; ++k) {
            m.Alerts.push_back(formatbench::alert(first + (g - 1) * kPerGroup + k));
        }
        agg[g] = std::move(m);
    }
    state::StateData d;
    if (Err e = d.SetAggregator(agg)) return e;
    if (Err e = d.SetEncoded("timers", state::EncodeTimers({ts}))) return e;
    return f.Put(d);
}

// The contact group of an e-mail body ("to":"g<group>@..."), or 0.
int32_t groupOf(const std::string& body) {
    static constexpr std::string_view kTo = "\"to\":\"g";
    size_t at = body.find(kTo);
    return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + kTo.size());
}

// Counts each group's notifications and the time of the last one.
struct Deliveries {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> perGroup;
    size_t total = 0;
    size_t pauses = 0;  // gaps of half a second or more: the worker waited for its next tick
    Steady::time_point first{}, last{};

    explicit Deliveries(int32_t groups) : perGroup(static_cast<size_t>(groups) + 1, 0) {}
    void Add(const std::string& body) {
        int32_t g = groupOf(body);
        {
            std::lock_guard lk(mu);
            if (g > 0 && static_cast<size_t>(g) < perGroup.size()) ++perGroup[g];
            const auto t = Steady::now();
            if (total++ == 0) {
                first = t;
            } else if (t - last >= 500ms) {
                ++pauses;
            }
            last = t;
        }
        cv.notify_all();
    }
    bool WaitFor(size_t n, Steady::duration limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return total >= n; });
    }
};

void BM_DueBurst(benchmark::State& st) {
    constexpr int32_t kGroups = 1000;
    testing::TestDatabase db{"bench_format"};
    if (db.Error()) return st.SkipWithError(db.Error().Text().c_str());
    // Alert identifiers of the worker's windows and of the reference loop.
    if (auto e = db.Exec("INSERT INTO q8_alerts SELECT i::text FROM generate_series(1, " +
                         std::to_string(2 * kGroups * kPerGroup) + ") i");
        !e.empty()) {
        return st.SkipWithError(e.c_str());
    }
    config::ResetForTest();
    config::Set("brevanto/db/connection", db.DSN());
    auto conn = sqldb::NewSQLConn("tarnvale", nullptr, nullptr);
    if (Err e = conn->Connect()) return st.SkipWithError(e.Text().c_str());

    const int64_t due =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now()
                                                             .time_since_epoch())
            .count() +
        600;
    std::atomic<int64_t> now{due - 60};
    format::TimersOptions opts;
    opts.Now = [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
    opts.Ready = [] { return true; };

    for (auto _ : st) {
        Deliveries seen(kGroups);
        formatbench::Fixture f;
        if (Err e = f.Start(state::DBFrom(conn), opts)) return st.SkipWithError(e.Text().c_str());
        f.pubs["email"]->observe = [&seen](const std::string& body) { seen.Add(body); };
        if (Err e = f.Groups(kGroups, 60, mailbox)) return st.SkipWithError(e.Text().c_str());
        if (Err e = holdWindow(f, due, kGroups, 1)) return st.SkipWithError(e.Text().c_str());

        const auto start = Steady::now();
        now = due;
        if (!seen.WaitFor(kGroups, 10min)) return st.SkipWithError("not every window was sent");
        // Two more ticks: anything left behind would be sent again now.
        std::this_thread::sleep_for(2500ms);
        f.disp->Close();
        size_t twice = 0, missing = 0;
        double firstS = 0, lastS = 0;
        size_t ticks = 0;
        {
            std::lock_guard lk(seen.mu);
            for (int32_t g = 1; g <= kGroups; ++g) {
                if (seen.perGroup[g] > 1) ++twice;
                if (seen.perGroup[g] == 0) ++missing;
            }
            firstS = seconds(seen.first - start);
            lastS = seconds(seen.last - start);
            ticks = seen.pauses + 1;
        }
        st.SetIterationTime(lastS);

        // Reference: the same sends, one after another under one lock.
        const int64_t base = int64_t{kGroups} * kPerGroup;
        auto [lctx, lerr] = f.state->Lock(Context::Background());
        if (lerr) return st.SkipWithError(lerr.Text().c_str());
        const auto r0 = Steady::now();
        for (int32_t g = 1; g <= kGroups; ++g) {
            state::NotificationAttempt a;
            a.ContactGroupID = g;
            a.SentOn = due;
            format::Message m;
            m.AccountID = formatbench::kAccount;
            m.ContactGroupID = g;
            for (int32_t k = 0; k < kPerGroup; ++k) {
                m.Alerts.push_back(formatbench::alert(base + (g - 1) * kPerGroup + k + 1));
            }
            a.Alerts = m.Alerts;
            auto ins = f.state->InsertNotificationAttempt(lctx, a);
            if (!ins) return st.SkipWithError(ins.error().Text().c_str());
            for (const auto& al : m.Alerts) {
                state::NotificationAlert row;
                row.NotificationAttemptID = ins->NotificationAttemptID;
                row.AlertID = al.GetString("alert_id").value_or("");
                row.RuleType = "numeric";
                if (auto r = f.state->InsertNotificationAlert(lctx, row); !r) {
                    return st.SkipWithError(r.error().Text().c_str());
                }
            }
            m.NotificationAttemptID = ins->NotificationAttemptID;
            if (Err e = f.disp->Send(lctx, &m)) return st.SkipWithError(e.Text().c_str());
        }
        const double refS = seconds(Steady::now() - r0);
        f.state->Unlock(lctx);

        st.counters["all_published_s"] = lastS;
        st.counters["first_published_s"] = firstS;
        st.counters["ticks"] = static_cast<double>(ticks);
        st.counters["sent_twice"] = static_cast<double>(twice);
        st.counters["never_sent"] = static_cast<double>(missing);
        st.counters["reference_s"] = refS;
        st.counters["ratio"] = lastS / refS;
        st.counters["per_s"] = kGroups / lastS;
    }
    conn->Close();
    config::ResetForTest();
}
BENCHMARK(BM_DueBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Groups 1..G sharing one window of 10 alerts each, the timers stopped and
// the lock held.
struct Intake {
    static constexpr int64_t kNow = 1765800030;
    formatbench::Fixture f;
    int64_t window = kNow - kNow % 60 + 60;
    Context locked;

    bool Start(benchmark::State& st, int32_t groups) {
        format::TimersOptions opts;
        opts.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
        opts.StartWorker = false;
        Err e = f.Start({}, opts);
        if (!e) e = f.Groups(groups, 60, mailbox);
        if (!e) e = holdWindow(f, window, groups, 1);
        if (!e) std::tie(locked, e) = f.state->Lock(Context::Background());
        if (e) st.SkipWithError(e.Text().c_str());
        return !e;
    }
    ~Intake() {
        if (f.state) f.state->Unlock(locked);
    }
};

void BM_AggregateIntake(benchmark::State& st) {
    const auto groups = static_cast<int32_t>(st.range(0));
    Intake in;
    if (!in.Start(st, groups)) return;
    auto& [f, window, locked] = in;
    // One message per held alert, each with that alert anew.
    std::vector<format::Message> msgs;
    for (int32_t k = 0; k < kPerGroup; ++k) {
        for (int32_t g = 1; g <= groups; ++g) {
            format::Message m;
            m.AccountID = formatbench::kAccount;
            m.ContactGroupID = g;
            m.Alerts = {formatbench::alert(1 + (g - 1) * kPerGroup + k)};
            msgs.push_back(std::move(m));
        }
    }
    size_t i = 0;
    for (auto _ : st) {
        format::Message m = msgs[i++ % msgs.size()];
        if (Err e = f.disp->Send(locked, &m)) return st.SkipWithError(e.Text().c_str());
    }
    auto held = f.state->Get(locked, state::AggregatorKey(window));
    if (!held) return st.SkipWithError(held.error().Text().c_str());
    auto agg = held->GetAggregator(window);
    size_t alerts = 0;
    if (agg) {
        for (const auto& [g, e] : *agg) alerts += e ? e->Alerts.size() : 0;
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["held_alerts"] = static_cast<double>(alerts);
    const std::string* raw = held->Raw(state::AggregatorKey(window));
    st.counters["window_bytes"] = raw ? static_cast<double>(raw->size()) : 0;
}
BENCHMARK(BM_AggregateIntake)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_WindowRewrite(benchmark::State& st) {
    const auto groups = static_cast<int32_t>(st.range(0));
    Intake in;
    if (!in.Start(st, groups)) return;
    auto& [f, window, locked] = in;
    const std::string key = state::AggregatorKey(window);
    for (auto _ : st) {
        auto d = f.state->Get(locked, key);
        if (!d) return st.SkipWithError(d.error().Text().c_str());
        if (Err e = f.state->Set(locked, *d)) return st.SkipWithError(e.Text().c_str());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WindowRewrite)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

size_t heapInUse() {
    return mallinfo2().uordblks;
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t dirBytes(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

void BM_DayWindowFill(benchmark::State& st) {
    constexpr int32_t kGroups = 1000;
    const auto n = static_cast<size_t>(st.range(0));
    for (auto _ : st) {
        Intake in;
        format::TimersOptions opts;
        opts.Now = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(Intake::kNow));
        };
        opts.StartWorker = false;
        Err e = in.f.Start({}, opts);
        if (!e) e = in.f.Groups(kGroups, 86400, mailbox);
        if (!e) std::tie(in.locked, e) = in.f.state->Lock(Context::Background());
        if (e) return st.SkipWithError(e.Text().c_str());
        const int64_t day = Intake::kNow - Intake::kNow % 86400 + 86400;
        malloc_trim(0);
        const size_t heap0 = heapInUse(), rss0 = residentBytes();
        std::vector<format::Message> msgs(n);
        for (size_t i = 0; i < n; ++i) {
            msgs[i].AccountID = formatbench::kAccount;
            msgs[i].ContactGroupID = static_cast<int32_t>(i % kGroups) + 1;
            msgs[i].Alerts = {formatbench::alert(static_cast<int64_t>(i) + 1)};
        }
        const size_t tenth = std::max<size_t>(n / 10, 1);
        double firstS = 0, lastS = 0;
        for (size_t i = 0; i < n; ++i) {
            format::Message m = std::move(msgs[i]);
            const auto t0 = Steady::now();
            if (Err se = in.f.disp->Send(in.locked, &m)) return st.SkipWithError(se.Text().c_str());
            const double s = seconds(Steady::now() - t0);
            if (i < tenth) firstS += s;
            if (i >= n - tenth) lastS += s;
        }
        msgs.clear();
        msgs.shrink_to_fit();
        const size_t heap1 = heapInUse(), rss1 = residentBytes();
        const size_t stateBytes = dirBytes(in.f.Dir());

        const std::string key = state::AggregatorKey(day);
        const auto r0 = Steady::now();
        auto d = in.f.state->Get(in.locked, key);
        if (!d || !d->Raw(key)) return st.SkipWithError("the window was not written");
        const size_t windowBytes = d->Raw(key)->size();
        if (Err se = in.f.state->Set(in.locked, *d)) return st.SkipWithError(se.Text().c_str());
        const double refS = seconds(Steady::now() - r0);

        auto perAlert = [n](size_t after, size_t before) {
            return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(n);
        };
        st.SetIterationTime(lastS / static_cast<double>(tenth));
        st.counters["first_ms"] = firstS / static_cast<double>(tenth) * 1e3;
        st.counters["last_ms"] = lastS / static_cast<double>(tenth) * 1e3;
        st.counters["rewrite_ms"] = refS * 1e3;
        st.counters["last_per_rewrite"] = lastS / static_cast<double>(tenth) / refS;
        st.counters["window_bytes"] = static_cast<double>(windowBytes);
        st.counters["heap_B_per_alert"] = perAlert(heap1, heap0);
        st.counters["rss_B_per_alert"] = perAlert(rss1, rss0);
        st.counters["state_B_per_alert"] = static_cast<double>(stateBytes) / static_cast<double>(n);
    }
}
BENCHMARK(BM_DayWindowFill)->Arg(1000)->Arg(4000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("TARNVALE_SOURCE_DIR")) setenv("TARNVALE_SOURCE_DIR", TARNVALE_SOURCE, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
