// Template rendering: a long template with ten macros and three conditional
// blocks written for each alert of a 20-alert message. References measured in
// the same run: the built-in texts of the same message, and a plain loop that
// copies the template once per alert.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/format/template.h"
#include "internal/format/texts.h"

namespace {

using namespace tarnvale;

const std::string kTemplate =
    "{status} Severity {severity}: {check_name} on {host}\n"
    "Current value: {value}, the rule says the value {rule_desc}.\n"
    "First seen: {occurred}\n"
    "%(severity <= 2)This is a priority alert: act on it now.%\n"
    "%(status == recovery)Cleared: {cleared}%\n"
    "%(value >= 90)The value is above 90.%\n"
    "Stream tags: {tags}\n"
    "Details and history: {link}\n"
    "This message was sent by the alerting service; reply to it to reach the on-call team.\n";

state::Alerts message() {
    state::Alerts alerts;
    for (int i = 0; i < 20; ++i) {
        nlohmann::json a = {
            {"priority", std::to_string(i % 5 + 1)},
            {"display_name", "CPU load " + std::to_string(i)},
            {"metric_name", "cpu.load"},
            {"target", "web" + std::to_string(i) + ".example.invalid"},
            {"value", 80.0 + i},
            {"rule", "maximum"},
            {"occurred_on", 1765800000 + i},
            {"alert_url", "https://acme.login.example/account/acme/fault-detection?alert_id=" +
                              std::to_string(1000 + i)},
            {"signature", "cpu.load|ST[host:web" + std::to_string(i) +
                              ",service:api,region:eu-west-1]|MT{units:percent}"},
        };
        if (i % 4 == 0) a["cleared_on"] = 1765800300 + i;
        alerts.push_back(*state::Alert::FromJSON(a));
    }
    return alerts;
}

state::Account account() {
    state::Account a;
    a.AccountID = 4242;
    a.AccountName = "Acme";
    a.AccountTimezone = "Europe/Berlin";
    a.AccountURL = "acme";
    return a;
}

format::FormattedMessage builtIn(state::Alerts& alerts) {
    format::TextSettings s;
    format::RulesetLookup none;
    return *format::getFormattedMessage(tarnvale::platform::Context::Background(), s, none, &alerts,
                                        account(), nullptr, 0);
}

// One render: the template written for every alert.
void BM_TemplateLayout(benchmark::State& st) {
    state::Alerts alerts = message();
    state::AlertFormats f;
    f.LongMessage = kTemplate;
    const format::FormattedMessage base = builtIn(alerts);
    for (auto _ : st) {
        format::FormattedMessage fm = base;
        format::applyTemplates(fm, alerts, f, 30, 0);
        benchmark::DoNotOptimize(fm.LongMessage.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TemplateLayout);

// The built-in long and short texts of the same message.
void BM_BuiltInTexts(benchmark::State& st) {
    state::Alerts alerts = message();
    for (auto _ : st) {
        format::FormattedMessage fm = builtIn(alerts);
        benchmark::DoNotOptimize(fm.LongMessage.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BuiltInTexts);

// The template text copied once per alert, without expansion.
void BM_PlainCopy(benchmark::State& st) {
    for (auto _ : st) {
        std::string out;
        for (int i = 0; i < 20; ++i) {
            out += kTemplate;
            out += '\n';
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
