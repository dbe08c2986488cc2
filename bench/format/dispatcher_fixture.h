// The format benchmarks' dispatcher: the real shared state on a temporary
// directory, whose "all" publisher applies every state message to that state
// at once (as the instance's own queue would) and keeps nothing, delivery
// publishers that count and drop what they are given, and an account with
// its contact groups.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/format/dispatcher.h"
#include "internal/format/timers.h"
#include "internal/mq/mq.h"
#include "internal/state/account.h"
#include "internal/state/contact_group.h"
#include "internal/state/ids.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"

namespace tarnvale::formatbench {

using platform::Context;
using platform::Err;
using platform::Result;

// Applies each state message to the state, keeping nothing (a long run
// publishes far more than memory holds).
class ApplyAll final : public state::MQClient {
  public:
    explicit ApplyAll(std::weak_ptr<state::State> s) : s_(std::move(s)) {}
    Err Pub(const Context& ctx, const mq::Message& msg) override {
        std::lock_guard lk(mu_);
        auto data = state::DecodeMessage(msg.Body);
        if (!data) return data.error();
        auto s = s_.lock();
        return s ? s->Write(ctx, *data) : Err::Text("state closed");
    }

  private:
    std::mutex mu_;  // messages are applied one after another, in order
    std::weak_ptr<state::State> s_;
};

// A delivery queue that counts the messages and drops them; Observe sees
// each body first.
class Discard final : public format::MQClient {
  public:
    Err Pub(const Context&, const mq::Message& m) override {
        bytes.fetch_add(m.Body.size(), std::memory_order_relaxed);
        if (observe) observe(m.Body);
        count.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    std::atomic<uint64_t> count{0}, bytes{0};
    std::function<void(const std::string&)> observe;  // set before the first Pub
};

constexpr int32_t kAccount = 7;

class Fixture {
  public:
    // The delivery queues that a service instance connects by default.
    static constexpr const char* kQueues[] = {"email",     "sms",       "webhook",
                                              "slack",     "pagerduty", "victorops"};

    // db answers the state's records (a database that refuses everything
    // when none); timers holds the options of the dispatcher's timers.
    Err Start(std::shared_ptr<state::DB> db = {}, format::TimersOptions timers = {}) {
        state::Options o;
        o.FlushWorker = false;
        o.KeepAlive = platform::Duration(0);
        if (!db) db = std::make_shared<state::statetest::NoDB>();
        auto s = state::NewState(dir_.Path(), std::move(db), nullptr, std::move(o));
        if (!s) return s.error();
        state = *s;
        state->AddQueue("all", std::make_shared<ApplyAll>(state));
        auto d = format::NewDispatcher(
            format::StateAccessorFrom(state), nullptr,
            [timers](std::shared_ptr<logger::Logger> log, format::Dispatcher* disp)
                -> Result<std::shared_ptr<format::AggregationTimers>> {
                auto t = format::NewTimers(std::move(log), disp, timers);
                if (!t) return platform::Fail(t.error());
                return std::shared_ptr<format::AggregationTimers>(*t);
            });
        if (!d) return d.error();
        disp = *d;
        for (const char* q : kQueues) {
            pubs[q] = std::make_shared<Discard>();
            disp->AddQueue(q, pubs[q]);
        }
        state::Account a;
        a.AccountID = kAccount;
        a.AccountName = "Acme Operations";
        a.AccountTimezone = "UTC";
        a.AccountURL = "acme";
        state::StateData data;
        if (Err e = data.SetEncoded(std::string(state::kKeyAccounts),
                                    state::EncodeAccounts({{kAccount, a}}))) {
            return e;
        }
        return Put(data);
    }

    ~Fixture() {
        if (disp) disp->Close();
        if (state) state->Close();
    }

    // Writes data under a lock of its own.
    Err Put(const state::StateData& data) {
        auto [ctx, err] = state->Lock(Context::Background());
        if (err) return err;
        Err e = state->Set(ctx, data);
        auto [u, uerr] = state->Unlock(ctx);
        return e ? e : uerr;
    }

    // Contact groups 1..n of the account, with the contacts that contacts
    // gives each one.
    Err Groups(int32_t n, int32_t window,
               const std::function<std::vector<state::Contact>(int32_t)>& contacts) {
        state::StateData data;
        state::IDSet ids;
        for (int32_t id = 1; id <= n; ++id) {
            state::ContactGroup g;
            g.ContactGroupID = id;
            g.AccountID = kAccount;
            g.AggregationWindow = window;
            g.Contacts = contacts(id);
            ids.insert(id);
            if (Err e = data.SetEncoded(state::ContactGroupKey(id), state::EncodeContactGroup(g))) {
                return e;
            }
        }
        if (Err e = data.SetEncoded(std::string(state::kKeyContactGroups), state::EncodeIDSet(ids))) {
            return e;
        }
        return Put(data);
    }

    uint64_t Published() const {
        uint64_t n = 0;
        for (const auto& [name, p] : pubs) n += p->count.load();
        return n;
    }

    // The state directory.
    const std::string& Dir() const { return dir_.Path(); }

    std::shared_ptr<state::State> state;
    std::shared_ptr<format::Dispatcher> disp;
    std::map<std::string, std::shared_ptr<Discard>> pubs;

  private:
    state::statetest::TempDir dir_;
};

// An alert of the kind a metric rule raises.
inline state::Alert alert(int64_t id, int32_t priority = 2) {
    nlohmann::json a = {
        {"alert_id", std::to_string(id)},
        {"case_id", std::to_string(id)},
        {"priority", std::to_string(priority)},
        {"display_name", "CPU load above 90 on web" + std::to_string(id % 50)},
        {"metric_name", "cpu.load"},
        {"target", "web" + std::to_string(id % 50) + ".example.invalid"},
        {"value", 91.5},
        {"rule", "maximum"},
        {"rule_type", "numeric"},
        {"occurred_on", 1765800000 + id},
        {"signature", "cpu.load|ST[host:web" + std::to_string(id % 50) + ",service:api]"},
    };
    return *state::Alert::FromJSON(std::move(a));
}

}  // namespace tarnvale::formatbench
