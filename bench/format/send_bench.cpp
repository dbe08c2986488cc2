// Send of a one-alert message to a contact group of three contacts (e-mail,
// SMS, webhook) under one held cluster lock, on the real shared state of a
// temporary directory, with delivery publishers that drop what they get; on
// one thread and on eight. Reference measured in the same run: the texts
// step alone (the built-in texts of the same message for the e-mail and the
// SMS contact, with the same ruleset lookup), which Send cannot do without.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/format/dispatcher_fixture.h"
#include "internal/format/texts.h"
#include "internal/state/ruleset.h"

namespace {

using namespace tarnvale;
using platform::Context;
using platform::Err;

struct Shared {
    formatbench::Fixture f;
    Context locked;
    format::Message msg;
    state::Account account;
};
Shared* gShared = nullptr;

Err setUp(Shared& s) {
    if (Err e = s.f.Start()) return e;
    if (Err e = s.f.Groups(1, 60, [](int32_t) {
            return std::vector<state::Contact>{
                {1, "user", "email", "ops@example.invalid"},
                {2, "user", "sms", "+15550100"},
                {3, "user", "http", R"({"url":"https://hooks.example.invalid/alert"})"}};
        })) {
        return e;
    }
    state::Ruleset rs;
    rs.EventCriteriaID = 3;
    rs.Link = "https://rules.example.invalid/3";
    state::StateData data;
    if (Err e = data.SetEncoded(state::RulesetKey(3), state::EncodeRuleset(rs))) return e;
    if (Err e = s.f.Put(data)) return e;
    auto [ctx, err] = s.f.state->Lock(Context::Background());
    if (err) return err;
    s.locked = ctx;
    state::Alert a = formatbench::alert(77);
    a.Set("event_criteria_id", 3);
    s.msg.AccountID = formatbench::kAccount;
    s.msg.ContactGroupID = 1;
    s.msg.NotificationAttemptID = 51;
    s.msg.Alerts = {a};
    auto accounts = s.f.state->Get(ctx, std::string(state::kKeyAccounts));
    if (!accounts) return accounts.error();
    auto acc = accounts->GetAccounts();
    if (!acc) return acc.error();
    s.account = acc->at(formatbench::kAccount);
    return {};
}

void BM_Send(benchmark::State& st) {
    Shared& s = *gShared;
    const uint64_t before = s.f.Published();
    for (auto _ : st) {
        format::Message m = s.msg;
        if (Err e = s.f.disp->Send(s.locked, &m)) return st.SkipWithError(e.Text().c_str());
    }
    st.SetItemsProcessed(st.iterations());
    if (st.thread_index() == 0) {
        st.counters["published_per_send"] = benchmark::Counter(
            static_cast<double>(s.f.Published() - before) / static_cast<double>(st.iterations()) /
            st.threads());
    }
}
BENCHMARK(BM_Send)->Threads(1)->Threads(8)->UseRealTime();

// The texts of the contacts that have any: e-mail (no limit) and SMS (156
// bytes); the webhook message carries the alerts themselves.
void BM_TextsOnly(benchmark::State& st) {
    Shared& s = *gShared;
    auto accessor = format::StateAccessorFrom(s.f.state);
    const format::TextSettings ts = format::TextSettings::FromConfig();
    for (auto _ : st) {
        for (uint64_t limit : {0, 156}) {
            format::Message m = s.msg;
            auto t = format::getFormattedMessage(s.locked, ts, format::RulesetsFrom(*accessor),
                                                 &m.Alerts, s.account, nullptr, limit);
            if (!t) return st.SkipWithError(t.error().Text().c_str());
            benchmark::DoNotOptimize(t->LongMessage.data());
        }
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TextsOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto shared = std::make_unique<Shared>();
    if (Err e = setUp(*shared)) {
        std::fprintf(stderr, "set-up failed: %s\n", e.Text().c_str());
        return 1;
    }
    gShared = shared.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared->f.state->Unlock(shared->locked);
    return 0;
}
