// The per-byte path of one big state value (an aggregation window held for
// many contact groups), step by step, on a temporary state directory and
// without a broker (the publisher keeps only the body's size). Each step's
// bytes per second is the window's size over its time; BM_Copy is the
// reference of the same run: the window copied into a new string.
//
// - BM_Copy: a plain copy of the window's text.
// - BM_Compact: json::Compact of the window (what encoding checks per value).
// - BM_EncodeMessage: the state message of the window with "timers" and
//   "clears" (as a filing publishes it).
// - BM_DecodeMessage: that message taken apart again (the echo's decode).
// - BM_Splice: the window taken in as its groups' entries (decoding each
//   once), one entry replaced, and the text put together again (what the
//   first filing into a window does; later ones touch their entry alone).
// - BM_FileWrite/BM_FileRead: the window's file written over with the
//   window (alternately with and without its newline, as Set and its echo
//   write it) and read.
// - BM_Set: State::Set of the message's keys (encode, publish, local apply).
// - BM_Echo: the echo of that Set applied (decode and Write), after the Set.
// - BM_Get: State::Get of the window's key under the lock.
//
// The argument is the window's size in kB: 46 (a second's window during a
// burst of one alert per group and message) and 1024; for Set, Echo and Get
// also 1, where the work per call on the files shows beside the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/format/dispatcher_fixture.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/state/test_support.h"
#include "internal/state/timers.h"

namespace {

using namespace tarnvale;
using platform::Context;
using platform::Err;
using state::StateData;

constexpr int64_t kSecond = 1765800060;

// A window of groups with one alert each, grown until it holds kb kB.
std::string window(int64_t kb) {
    state::Aggregator agg;
    std::string text;
    for (int32_t g = 1; text.size() < static_cast<size_t>(kb) * 1024; ++g) {
        state::AggregateMessage m;
        m.TS = kSecond;
        m.ContactGroupID = g;
        m.AccountID = 1;
        m.Alerts = {formatbench::alert(g)};
        agg[g] = std::move(m);
        if (g % 16 == 0) text = *state::EncodeAggregator(agg);
    }
    return *state::EncodeAggregator(agg);
}

// The keys of one filing: the window as SetEncoded stores it, timers, clears.
StateData filing(const std::string& win) {
    StateData d;
    (void)d.SetEncoded(state::AggregatorKey(kSecond), std::string(win));
    (void)d.SetEncoded("timers", state::EncodeTimers({kSecond}));
    (void)d.SetEncoded("clears", state::EncodeClears({}));
    return d;
}

// A publisher that only counts the bytes it is given.
class countingMQ final : public state::MQClient {
public:
    Err Pub(const Context&, const mq::Message& msg) override {
        bytes += msg.Body.size();
        last = msg.Body;
        return {};
    }
    size_t bytes = 0;
    std::string last;
};

void bytes(benchmark::State& st, size_t n) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
    st.counters["value_kB"] = static_cast<double>(n) / 1024;
}

void BM_Copy(benchmark::State& st) {
    const std::string win = window(st.range(0));
    for (auto _ : st) {
        std::string c(win);
        benchmark::DoNotOptimize(c.data());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Copy)->Arg(46)->Arg(1024);

void BM_Compact(benchmark::State& st) {
    const std::string win = window(st.range(0));
    for (auto _ : st) {
        auto c = platform::json::Compact(win);
        benchmark::DoNotOptimize(c);
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Compact)->Arg(46)->Arg(1024);

void BM_EncodeMessage(benchmark::State& st) {
    const std::string win = window(st.range(0));
    const StateData d = filing(win);
    for (auto _ : st) {
        auto m = state::EncodeMessage(d);
        if (!m) return st.SkipWithError(m.error().Text().c_str());
        benchmark::DoNotOptimize(m->data());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_EncodeMessage)->Arg(46)->Arg(1024);

void BM_DecodeMessage(benchmark::State& st) {
    const std::string win = window(st.range(0));
    const std::string body = *state::EncodeMessage(filing(win));
    for (auto _ : st) {
        auto d = state::DecodeMessage(body);
        if (!d) return st.SkipWithError(d.error().Text().c_str());
        benchmark::DoNotOptimize(d->size());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_DecodeMessage)->Arg(46)->Arg(1024);

void BM_Splice(benchmark::State& st) {
    const std::string win = window(st.range(0));
    auto whole = state::DecodeAggregator(win);
    const int32_t groups = static_cast<int32_t>(whole->size());
    int32_t g = 0;
    const int64_t second = whole->begin()->second->TS;
    for (auto _ : st) {
        state::HeldWindows held;
        if (!held.Load("w", second, win)) return st.SkipWithError("window not held");
        g = g % groups + 1;
        auto entry = held.Find("w", g);
        if (!entry || !entry->entry) return st.SkipWithError("no entry");
        if (Err e = held.Put("w", g, &*entry->entry)) return st.SkipWithError(e.Text().c_str());
        std::string text = held.TakeText("w");
        benchmark::DoNotOptimize(text.data());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Splice)->Arg(46)->Arg(1024);

void BM_FileWrite(benchmark::State& st) {
    state::statetest::TempDir dir;
    const std::string path = dir.Path() + "/aggregator";
    const std::string win = window(st.range(0));
    const std::string withNewline = win + "\n";
    bool nl = false;
    for (auto _ : st) {
        nl = !nl;
        if (Err e = state::files::Write(path, nl ? withNewline : win)) {
            return st.SkipWithError(e.Text().c_str());
        }
    }
    bytes(st, win.size());
}
BENCHMARK(BM_FileWrite)->Arg(46)->Arg(1024);

void BM_FileRead(benchmark::State& st) {
    state::statetest::TempDir dir;
    const std::string path = dir.Path() + "/aggregator";
    const std::string win = window(st.range(0));
    (void)state::files::Write(path, win);
    for (auto _ : st) {
        auto r = state::files::Read(path);
        if (!r || !*r) return st.SkipWithError("read failed");
        benchmark::DoNotOptimize((*r)->data());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_FileRead)->Arg(46)->Arg(1024);

// A state whose "all" only counts, and a context that holds its lock.
struct locked {
    state::statetest::TempDir dir;
    std::shared_ptr<state::State> state;
    std::shared_ptr<countingMQ> all = std::make_shared<countingMQ>();
    Context ctx;

    locked() {
        state::Options o;
        o.FlushWorker = false;
        o.KeepAlive = platform::Duration(0);
        state = *state::NewState(dir.Path(), std::make_shared<state::statetest::NoDB>(), {},
                                 std::move(o));
        // The lock's own messages are applied at once, as the broker would.
        auto loop = std::make_shared<state::statetest::LoopbackMQ>();
        loop->Attach(state);
        state->AddQueue("all", loop);
        auto [lctx, err] = state->Lock(Context::Background());
        ctx = lctx;
        state->AddQueue("all", all);
    }
};

void BM_Set(benchmark::State& st) {
    locked l;
    const std::string win = window(st.range(0));
    const StateData d = filing(win);
    for (auto _ : st) {
        if (Err e = l.state->Set(l.ctx, d)) return st.SkipWithError(e.Text().c_str());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Set)->Arg(1)->Arg(46)->Arg(1024);

void BM_Echo(benchmark::State& st) {
    locked l;
    const std::string win = window(st.range(0));
    const StateData d = filing(win);
    for (auto _ : st) {
        st.PauseTiming();
        if (Err e = l.state->Set(l.ctx, d)) return st.SkipWithError(e.Text().c_str());
        st.ResumeTiming();
        auto echo = state::DecodeMessage(l.all->last);
        if (!echo) return st.SkipWithError(echo.error().Text().c_str());
        if (Err e = l.state->Write(l.ctx, *echo)) return st.SkipWithError(e.Text().c_str());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Echo)->Arg(1)->Arg(46)->Arg(1024);

void BM_Get(benchmark::State& st) {
    locked l;
    const std::string win = window(st.range(0));
    if (Err e = l.state->Set(l.ctx, filing(win))) return st.SkipWithError(e.Text().c_str());
    const std::string key = state::AggregatorKey(kSecond);
    for (auto _ : st) {
        auto g = l.state->Get(l.ctx, key);
        if (!g || g->empty()) return st.SkipWithError("get failed");
        benchmark::DoNotOptimize(g->begin()->second.data());
    }
    bytes(st, win.size());
}
BENCHMARK(BM_Get)->Arg(1)->Arg(46)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
