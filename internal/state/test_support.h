// Helpers for tests that need a State without a broker or a database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/state/state.h"

namespace tarnvale::state::statetest {

// A publisher that applies every message it is given to the attached
// states at once, in order, with Write, and keeps the bodies. Unlike a
// broker it applies a message inside Pub, before its publisher goes on (a
// Set's own message before Set's local write): for tests of one instance
// where the timing of its own messages does not matter. Bus below delivers
// as a broker does.
class LoopbackMQ final : public MQClient {
public:
    void Attach(const std::shared_ptr<State>& s) {
        std::lock_guard lk(mu_);
        states_.push_back(s);
    }
    // Makes every later Pub fail with this error (none: succeed again).
    void FailWith(Err e) {
        std::lock_guard lk(mu_);
        fail_ = std::move(e);
    }
    Err Pub(const Context& ctx, const mq::Message& msg) override {
        std::lock_guard lk(mu_);
        if (fail_) return fail_;
        bodies_.push_back(msg.Body);
        auto data = DecodeMessage(msg.Body);
        if (!data) return data.error();
        const Origin from = OriginFrom(msg.AppId, msg.MessageId);
        for (auto& w : states_) {
            if (auto s = w.lock()) s->Write(WithOrigin(ctx, from), *data);
        }
        return {};
    }
    std::vector<std::string> Bodies() const {
        std::lock_guard lk(mu_);
        return bodies_;
    }

private:
    mutable std::recursive_mutex mu_;  // a Write may log, never publish
    std::vector<std::weak_ptr<State>> states_;
    std::vector<std::string> bodies_;
    Err fail_;
};

// A broker stand-in for the tests: every attached state has a queue of its
// own, whose thread applies the messages with Write, with their origin, one
// after another in their order of arrival, after Pub has returned (as the
// host's in-order lane does). Each publisher's messages reach every queue in
// the order it published them, as on one broker channel; a test can hold
// back one publisher's messages to one queue, so that the other publishers'
// messages overtake them (Hold, Release), stop a queue for good (Stop) or
// end an instance as a kill would (Kill: its queue stops, its publishes
// fail).
class Bus {
    using clock = std::chrono::steady_clock;
    struct message {
        size_t publisher;
        mq::Message msg;
        clock::time_point at;  // when it was published
    };
    struct queue {
        std::weak_ptr<State> state;
        std::deque<message> waiting;
        std::map<size_t, size_t> held;  // publisher held back -> messages let pass
        size_t lag = 0;                 // messages delivered only this many behind
        clock::duration lagLimit{};     // ... or once this old
        bool stopped = false;
        bool busy = false;  // applying one
        std::thread thread;
    };
    struct core {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::unique_ptr<queue>> queues;
        std::vector<std::vector<mq::Message>> sent;  // by publisher
        std::vector<Err> fail;                       // by publisher
        std::vector<bool> stalled;                   // by publisher: its Pubs wait
        std::vector<size_t> stalledPubs;             // by publisher: Pubs waiting now
        std::vector<bool> killed;
        bool closed = false;

        // Whether m may be applied now: not held back (or let pass), and
        // not kept back by the queue's lag.
        bool ready(const queue& q, const message& m, size_t behind, clock::time_point now) const {
            if (auto h = q.held.find(m.publisher); h != q.held.end() && h->second == 0)
                return false;
            return behind >= q.lag || now - m.at >= q.lagLimit;
        }
        // The next message queue q may apply (under mu), or nothing, with
        // the time when a lagging one comes due.
        std::optional<message> next(queue& q, clock::time_point& due) {
            const auto now = clock::now();
            due = clock::time_point::max();
            size_t i = 0;
            for (auto it = q.waiting.begin(); it != q.waiting.end(); ++it, ++i) {
                auto h = q.held.find(it->publisher);
                if (h != q.held.end() && h->second == 0) continue;
                if (!ready(q, *it, q.waiting.size() - i - 1, now)) {
                    due = std::min(due, it->at + q.lagLimit);
                    return std::nullopt;  // later ones wait behind it
                }
                if (h != q.held.end()) --h->second;
                message m = std::move(*it);
                q.waiting.erase(it);
                return m;
            }
            return std::nullopt;
        }
        void run(queue& q) {
            std::unique_lock lk(mu);
            for (;;) {
                std::optional<message> m;
                auto due = clock::time_point::max();
                while (!closed && (q.stopped || !(m = next(q, due)))) {
                    if (due == clock::time_point::max()) {
                        cv.wait(lk);
                    } else {
                        cv.wait_until(lk, due);
                    }
                }
                if (closed) return;
                q.busy = true;
                lk.unlock();
                if (auto s = q.state.lock()) {
                    // As the service takes them: the echo of its own message
                    // of keys alone is not decoded.
                    const Origin from = OriginFrom(m->msg.AppId, m->msg.MessageId);
                    const Context ctx = WithOrigin(Context::Background(), from);
                    if (s->OwnDataMessage(from)) {
                        s->WriteOwnEcho(ctx);
                    } else if (auto data = DecodeMessage(m->msg.Body)) {
                        s->Write(ctx, *data);
                    }
                }
                lk.lock();
                q.busy = false;
                cv.notify_all();
            }
        }
        Err pub(size_t from, const mq::Message& msg) {
            std::unique_lock lk(mu);
            if (stalled[from]) {
                ++stalledPubs[from];
                cv.notify_all();
                cv.wait(lk, [&] { return closed || !stalled[from]; });
                --stalledPubs[from];
            }
            if (closed || killed[from])
                return Err::Text("unable to publish: client close in progress");
            if (fail[from]) return fail[from];
            sent[from].push_back(msg);
            for (auto& q : queues) {
                if (!q->stopped) q->waiting.push_back({from, msg, clock::now()});
            }
            cv.notify_all();
            return {};
        }
    };

  public:
    // The publishing side of one instance on the bus.
    class Publisher final : public MQClient {
      public:
        Publisher(std::shared_ptr<core> c, size_t i) : c_(std::move(c)), i_(i) {}
        Err Pub(const Context&, const mq::Message& msg) override { return c_->pub(i_, msg); }
        // Makes every later Pub fail with this error (none: succeed again).
        void FailWith(Err e) {
            std::lock_guard lk(c_->mu);
            c_->fail[i_] = std::move(e);
        }
        // Makes every later Pub wait until Stall(false) (a broker slow to
        // take a message in).
        void Stall(bool on) {
            std::lock_guard lk(c_->mu);
            c_->stalled[i_] = on;
            c_->cv.notify_all();
        }
        // Waits until a Pub waits in a stall.
        void WaitForStalledPub() {
            std::unique_lock lk(c_->mu);
            c_->cv.wait(lk, [&] { return c_->stalledPubs[i_] > 0; });
        }
        std::vector<std::string> Bodies() const {
            std::vector<std::string> out;
            std::lock_guard lk(c_->mu);
            for (const auto& m : c_->sent[i_]) out.push_back(m.Body);
            return out;
        }
        // Every message published, as given.
        std::vector<mq::Message> Sent() const {
            std::lock_guard lk(c_->mu);
            return c_->sent[i_];
        }

      private:
        std::shared_ptr<core> c_;
        size_t i_;
    };

    Bus() : c_(std::make_shared<core>()) {}
    ~Bus() {
        {
            std::lock_guard lk(c_->mu);
            c_->closed = true;
        }
        c_->cv.notify_all();
        for (auto& q : c_->queues) q->thread.join();
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Gives s a queue and registers its publisher as s's "all"; instance
    // numbers count from 0 in the order of attachment.
    std::shared_ptr<Publisher> Attach(const std::shared_ptr<State>& s) {
        std::shared_ptr<Publisher> p;
        {
            std::lock_guard lk(c_->mu);
            auto q = std::make_unique<queue>();
            q->state = s;
            queue* raw = q.get();
            c_->queues.push_back(std::move(q));
            c_->sent.emplace_back();
            c_->fail.emplace_back();
            c_->killed.push_back(false);
            c_->stalled.push_back(false);
            c_->stalledPubs.push_back(0);
            p = std::make_shared<Publisher>(c_, c_->queues.size() - 1);
            raw->thread = std::thread([c = c_.get(), raw] { c->run(*raw); });
        }
        s->AddQueue("all", p);
        return p;
    }
    // Holds back the messages of instance from to the queue of instance to;
    // Pass lets n of them through, Release all.
    void Hold(size_t to, size_t from) {
        std::lock_guard lk(c_->mu);
        c_->queues[to]->held.emplace(from, 0);
    }
    void Pass(size_t to, size_t from, size_t n) {
        {
            std::lock_guard lk(c_->mu);
            c_->queues[to]->held[from] += n;
        }
        c_->cv.notify_all();
    }
    void Release(size_t to, size_t from) {
        {
            std::lock_guard lk(c_->mu);
            c_->queues[to]->held.erase(from);
        }
        c_->cv.notify_all();
    }
    // The queue of instance to applies each message only once n more wait
    // behind it, or once it is limit old.
    void Lag(size_t to, size_t n, clock::duration limit) {
        {
            std::lock_guard lk(c_->mu);
            c_->queues[to]->lag = n;
            c_->queues[to]->lagLimit = limit;
        }
        c_->cv.notify_all();
    }
    // Nothing more reaches the queue of instance i.
    void Stop(size_t i) {
        std::lock_guard lk(c_->mu);
        c_->queues[i]->stopped = true;
        c_->queues[i]->waiting.clear();
    }
    // Instance i ends at once: its queue stops and its publishes fail.
    void Kill(size_t i) {
        Stop(i);
        std::lock_guard lk(c_->mu);
        c_->killed[i] = true;
    }
    // Waits until every queue has applied all it may (messages held back
    // or of stopped queues aside, lagging ones once due); false after a
    // generous bound.
    bool Settle() {
        std::unique_lock lk(c_->mu);
        const auto until = clock::now() + std::chrono::seconds(60);
        for (;;) {
            bool idle = true;
            for (auto& q : c_->queues) {
                if (q->busy) idle = false;
                if (q->stopped) continue;
                for (const auto& m : q->waiting) {
                    auto h = q->held.find(m.publisher);
                    if (h == q->held.end() || h->second > 0) idle = false;
                }
            }
            if (idle) return true;
            if (c_->cv.wait_until(lk,
                                  std::min(until, clock::now() + std::chrono::milliseconds(10))) ==
                    std::cv_status::timeout &&
                clock::now() >= until) {
                return false;
            }
        }
    }
    std::vector<std::string> Bodies(size_t publisher) const {
        std::vector<std::string> out;
        std::lock_guard lk(c_->mu);
        for (const auto& m : c_->sent[publisher]) out.push_back(m.Body);
        return out;
    }

  private:
    std::shared_ptr<core> c_;
};

// A database handle whose every query fails.
class NoDB final : public DB {
public:
    Result<sqldb::SQLResult> ExecContext(const Context&, std::string_view,
                                         const sqldb::Args&) override {
        return platform::Fail(fail());
    }
    Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context&, std::string_view,
                                                         const sqldb::Args&) override {
        return platform::Fail(fail());
    }
    std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context&, std::string_view,
                                                   const sqldb::Args&) override {
        struct row final : sqldb::SQLRow {
            Err Scan(std::initializer_list<sqldb::Dest>) override { return fail(); }
        };
        return std::make_unique<row>();
    }

private:
    static Err fail() { return Err::Text("no database in this test"); }
};

// A temporary directory removed with everything below it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarnvale-state-XXXXXX").string();
        if (char* p = mkdtemp(tmpl.data())) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A state in dir with no flush worker and no peers (no keep-alive, no join
// time), publishing through a loop-back "all" that applies to itself.
struct Loopback {
    std::shared_ptr<State> state;
    std::shared_ptr<LoopbackMQ> all;
};
inline Loopback NewLoopbackState(const std::string& dir, std::shared_ptr<logger::Logger> log = {},
                                 Options opts = {}) {
    opts.FlushWorker = false;
    opts.KeepAlive = Duration(0);
    auto s = NewState(dir, std::make_shared<NoDB>(), std::move(log), std::move(opts));
    if (!s) return {};
    auto all = std::make_shared<LoopbackMQ>();
    all->Attach(*s);
    (*s)->AddQueue("all", all);
    return {*s, all};
}

}  // namespace tarnvale::state::statetest
