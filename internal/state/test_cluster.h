// Test and benchmark support: State instances wired to a real broker as the
// host wires them. Each instance has its own directory, its own "all" queue
// bound to the cluster's routing key and its own publisher (the same client,
// publishing with that key); the queue's deliveries are applied one after
// another in their order of arrival. The exchange (named after the cluster)
// and the queues are auto-deleted once the consumers end, so nothing stays on
// the broker after Close.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/mq/mq.h"
#include "internal/state/state.h"
#include "internal/state/test_support.h"

namespace tarnvale::state::statetest {

// Called with each body of an instance's "all" queue before it is applied.
using Observer = std::function<void(size_t instance, const std::string& body)>;

struct BrokerAccount {
    std::string host;  // "127.0.0.1:5673"
    std::string user = "tarnvale";
    std::string password = "tarnvale-test";
};

// One critical section, on the steady clock.
struct Section {
    platform::TimePoint in, out;
};

// Lock (waiting at most two minutes); Get "counter"; +1; Set; Unlock.
// Gives the critical section, or the first failure.
inline Result<Section> LockedIncrement(State& s) {
    auto [bctx, cancel] = platform::WithTimeout(Context::Background(), std::chrono::minutes(2));
    auto [ctx, err] = s.Lock(bctx);
    if (err) {
        cancel();
        return platform::Fail(err);
    }
    Section sec{platform::Clock::now(), {}};
    Err failed;
    auto d = s.Get(ctx, "counter");
    if (!d) {
        failed = d.error();
    } else {
        int64_t v = 0;
        if (const std::string* raw = d->Raw("counter")) v = std::stoll(*raw);
        StateData out;
        failed = out.SetEncoded("counter", std::to_string(v + 1));
        if (!failed) failed = s.Set(ctx, out);
    }
    sec.out = platform::Clock::now();
    auto [u, uerr] = s.Unlock(ctx);
    cancel();
    if (!failed) failed = uerr;
    if (failed) return platform::Fail(failed);
    return sec;
}

// How many sections begin before an earlier one has ended.
inline size_t Overlaps(std::vector<Section> s) {
    std::sort(s.begin(), s.end(), [](const Section& a, const Section& b) { return a.in < b.in; });
    size_t n = 0;
    platform::TimePoint last{};
    for (const auto& x : s) {
        if (x.in < last) ++n;
        last = std::max(last, x.out);
    }
    return n;
}

class Cluster {
public:
    struct Instance {
        std::unique_ptr<TempDir> dir;
        std::shared_ptr<mq::Client> client;
        std::shared_ptr<State> state;
        std::shared_ptr<MQClient> all;
        platform::CancelFunc stop;
    };

    // name makes the routing key and queue names unique to the caller.
    Cluster(BrokerAccount account, std::string name, std::shared_ptr<logger::Logger> log = {})
        : account_(std::move(account)), name_(std::move(name)), log_(logger::OrNull(log)) {}
    ~Cluster() { Close(); }

    // Adds an instance; opts.FlushWorker is turned off. Fails with the first
    // failure of the client or the subscription.
    Err Add(Options opts = {}) {
        Instance in;
        in.dir = std::make_unique<TempDir>();
        auto cfg = std::make_shared<mq::Config>();
        cfg->Host = account_.host;
        cfg->User = account_.user;
        cfg->Password = account_.password;
        cfg->MaxWorkers = 64;
        cfg->Timeout = std::chrono::seconds(30);
        cfg->ReconnectDelay = std::chrono::milliseconds(200);
        cfg->Exchange = name_;
        cfg->ExchangeType = "direct";
        cfg->Queue = name_ + ".all." + std::to_string(instances_.size());
        cfg->Durable = true;
        cfg->AutoDelete = true;
        cfg->BindingKey = name_ + ".send";
        auto c = mq::NewClient(cfg, log_, nullptr);
        if (!c) return c.error();
        in.client = *c;
        opts.FlushWorker = false;
        auto s = NewState(in.dir->Path(), std::make_shared<NoDB>(), log_, std::move(opts));
        if (!s) return s.error();
        in.state = *s;
        in.all = MQClientFrom(in.client);
        in.state->AddQueue("all", in.all);
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        in.stop = cancel;
        size_t index = instances_.size();
        std::weak_ptr<State> weak = in.state;
        auto opts2 = std::make_shared<mq::SubOptions>();
        opts2->ConsumerTag = cfg->Queue;
        opts2->InOrder = true;
        opts2->Handler = [this, index, weak](const Context& dctx, const mq::Delivery& d) -> Err {
            auto s = weak.lock();
            if (!s) return Err::Text("instance closed");
            if (observer_) observer_(index, d.Body);
            auto data = DecodeMessage(d.Body);
            if (!data) return data.error();
            return s->Write(WithOrigin(dctx, OriginFrom(d.AppId, d.MessageId)), *data);
        };
        if (Err e = in.client->Sub(ctx, opts2.get())) {
            cancel();
            return e;
        }
        subs_.push_back(opts2);
        instances_.push_back(std::move(in));
        return {};
    }

    // Set before Add; called from the delivery tasks.
    void Observe(Observer o) { observer_ = std::move(o); }

    Instance& operator[](size_t i) { return instances_[i]; }
    size_t size() const { return instances_.size(); }

    void Close() {
        for (auto& in : instances_) {
            if (in.stop) in.stop();
            if (in.client) in.client->Close();
            if (in.state) in.state->Close();
        }
        instances_.clear();
    }

private:
    BrokerAccount account_;
    std::string name_;
    std::shared_ptr<logger::Logger> log_;
    Observer observer_;
    std::vector<Instance> instances_;
    std::vector<std::shared_ptr<mq::SubOptions>> subs_;
};

}  // namespace tarnvale::state::statetest
