#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/platform/thread.h"
#include "internal/request/request.h"
#include "internal/state/redact.h"
#include "internal/state/state.h"
#include "internal/state/state_files.h"

namespace tarnvale::state {

namespace json = platform::json;
using logger::Fields;
using logger::LvlError;

// ---- Records ----

std::string EncodeLocks(const Locks& locks) {
    std::string out;
    json::Writer w(out, false);
    w.BeginObject();
    for (const auto& [k, l] : locks) {
        w.Key(k).BeginObject().Key("lock_key").String(l.Key).Key("lock_time").Int(l.Time);
        w.EndObject();
    }
    w.EndObject();
    return out;
}

namespace {

Err notA(const nlohmann::json& v, std::string_view what) {
    return Err::Text("json: cannot decode " + std::string(v.type_name()) + " as " +
                     std::string(what));
}

Result<Lock> decodeLock(const nlohmann::json& v) {
    Lock l;
    if (v.is_null()) return l;
    if (!v.is_object()) return platform::Fail(notA(v, "a lock request"));
    if (auto it = v.find("lock_key"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return platform::Fail(notA(*it, "the text lock_key"));
        l.Key = it->get<std::string>();
    }
    if (auto it = v.find("lock_time"); it != v.end() && !it->is_null()) {
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            l.Time = it->get<int64_t>();
        } else if (it->is_number_unsigned() &&
                   it->get<uint64_t>() <=
                       static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            l.Time = static_cast<int64_t>(it->get<uint64_t>());
        } else {
            return platform::Fail(notA(*it, "the 64-bit integer lock_time"));
        }
    }
    return l;
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<Locks> DecodeLocks(std::string_view text) {
    Locks out;
    if (blank(text)) return out;
    auto v = json::Parse(text);
    if (!v) return platform::Fail(v.error());
    if (v->is_null()) return out;
    if (!v->is_object()) return platform::Fail(notA(*v, "a set of lock requests"));
    for (const auto& [k, m] : v->items()) {
        auto l = decodeLock(m);
        if (!l) return platform::Fail(l.error());
        out.insert_or_assign(k, std::move(*l));
    }
    return out;
}

Result<Locks> StateData::GetLock() const {
    const std::string* raw = Raw("lock");
    if (!raw) return platform::Fail(errors::New(errors::ErrNotFound, "shared state lock data not found"));
    auto l = DecodeLocks(*raw);
    if (!l) {
        return platform::Fail(
            errors::Wrap(l.error(), errors::ErrState, "unable to decode shared state lock"));
    }
    return l;
}

// ---- Messages ----

namespace {

// How many messages of this instance are remembered until they come back.
constexpr size_t kMaxPending = 4096;
// The longest a stop waits for the farewell to go out.
constexpr Duration kFarewellLimit = std::chrono::seconds(1);

}  // namespace

StateData State::requestMessage(const Locks& requests) {
    StateData d;
    d.SetEncoded("lock", EncodeLocks(requests));
    return d;
}

StateData State::releaseMessage(const std::vector<std::string>& keys) {
    Locks l;
    for (const auto& k : keys) l.emplace(k, state::Lock{k, 0});
    StateData d;
    d.SetEncoded("unlock", EncodeLocks(l));
    return d;
}

State::published State::publish(const Context& ctx, MQClient& all,
                                const std::function<Result<mq::Message>(int64_t)>& make) {
    // One at a time: a message stamped later must never reach a queue
    // before one stamped earlier, or a later stamp heard from here would no
    // longer mean that every earlier request of this instance has arrived.
    std::lock_guard lk(pubMu_);
    int64_t seen = clock_.load(), stamp;
    do {
        stamp = std::max(seen + 1, now_());
    } while (!clock_.compare_exchange_weak(seen, stamp));
    auto msg = make(stamp);
    if (!msg) return {msg.error(), true};
    msg->AppId = self_;
    msg->MessageId = std::to_string(stamp);
    const int64_t at = mono();
    {
        std::lock_guard pl(pendingMu_);
        // Messages that never come back (a stopped queue) are not kept
        // beyond a bound; silence is then judged by later ones.
        if (pending_.size() >= kMaxPending) pending_.pop_front();
        pending_.emplace_back(stamp, at);
    }
    if (Err e = all.Pub(ctx, *msg)) {
        std::lock_guard pl(pendingMu_);
        if (!pending_.empty() && pending_.back().first == stamp) pending_.pop_back();
        return {e, false};
    }
    lastStamp_.store(stamp);
    lastSentAt_.store(at);
    return {};
}

State::published State::publishRelease(const Context& ctx, MQClient& all,
                                       const std::vector<std::string>& keys) {
    auto p = publish(ctx, all, [&](int64_t) { return NewStateMessage(releaseMessage(keys)); });
    std::unique_lock lk(lock_);
    // Taken out here at once, as Lamport's releaser does: every request of
    // this instance made later is published after the release.
    if (!p.err && table_.Release(keys, mono())) {
        if (auto e = mirrorLockFile()) log_->Write(ctx, LvlError, e, {}, e->Msg);
    }
    // When the release did not go out, the keeper sends it again later.
    for (const auto& k : keys) own_.erase(k);
    grantLocked();
    return p;
}

// ---- The lock file: a mirror of the table ----

void State::loadLockFile(const Context& ctx) {
    if (lockLoaded_) return;
    lockLoaded_ = true;
    auto content = files::Read(lockPath_);
    if (!content) {
        auto e =
            errors::Wrap(content.error(), errors::ErrState, "unable to read shared state lock");
        log_->Write(ctx, LvlError, e, {}, e->Msg);
        return;
    }
    if (!*content) return;
    auto locks = DecodeLocks(**content);
    if (!locks) {
        // What this instance knows of the requests is nothing yet: it starts
        // from an empty file, and learns the live requests from their owners.
        auto e = errors::Wrap(locks.error(), errors::ErrState,
                              "unable to decode shared state lock file");
        log_->Write(ctx, LvlError, e, Fields{{"lock", **content}}, e->Msg);
        if (auto w = mirrorLockFile()) log_->Write(ctx, LvlError, w, {}, w->Msg);
        return;
    }
    // Requests of a former run of some instance: kept until they have gone
    // unrenewed for the silence time.
    table_.Add(std::string(), *locks, mono());
}

errors::ErrorPtr State::mirrorLockFile() {
    std::string text = EncodeLocks(table_.Requests());
    text.push_back('\n');
    Err e = files::Write(lockPath_, text);
    if (e) {
        e = files::MkdirAll(path_);
        if (!e) e = files::Write(lockPath_, text);
    }
    if (!e) return nullptr;
    return errors::Wrap(e, errors::ErrState, "unable to write shared state lock");
}

// ---- Applying the lock commands (under the write lock) ----

State::noted State::noteOrigin(const StateData& data, const Origin& from) {
    Origin o = from;
    if (!o.Known()) {
        // A queue that drops the origin: a request of keys that are all
        // this instance's own is its own message all the same.
        const std::string* raw = data.Raw("lock");
        auto l = raw && data.size() == 1 ? DecodeLocks(*raw) : Result<Locks>(Locks{});
        bool own = l && !l->empty();
        for (const auto& [k, r] : own ? *l : Locks{}) {
            auto it = own_.find(k);
            own = own && it != own_.end() && it->second.time == r.Time;
            if (own) o.Stamp = std::max(o.Stamp, r.Time);
        }
        if (!own) return {};
        o.Publisher = self_;
    }
    if (o.Publisher != self_) {
        int64_t seen = clock_.load();
        while (seen < o.Stamp && !clock_.compare_exchange_weak(seen, o.Stamp)) {
        }
        table_.HeardPeer(o.Publisher, o.Stamp, mono());
        return {o.Publisher, false};
    }
    std::optional<int64_t> at;
    {
        std::lock_guard pl(pendingMu_);
        while (!pending_.empty() && pending_.front().first <= o.Stamp) {
            at = pending_.front().second;
            pending_.pop_front();
        }
    }
    return {self_, at && table_.HeardOwn(*at)};
}

bool State::applyLockCommand(const std::string& key, const std::string& value,
                             const std::string& publisher, detail::Failures& f, int64_t& latest) {
    auto given = DecodeLocks(value);
    if (!given) {
        if (key == "lock_init") {
            f.Fail(errors::Wrap(given.error(), errors::ErrState,
                                "unable to write shared state lock init"),
                   Fields{{"lock", value}});
        } else {
            f.Fail(errors::Wrap(given.error(), errors::ErrState,
                                key == "unlock" ? "unable to decode shared state unlock"
                                                : "unable to decode shared state lock"),
                   Fields{{key, value}});
        }
        return false;
    }
    if (key == "lock") {
        for (const auto& [k, l] : *given) latest = std::max(latest, l.Time);
        return table_.Add(publisher, *given, mono());
    }
    if (key == "unlock") {
        // An empty release is another instance's farewell.
        if (given->empty()) {
            return !publisher.empty() && publisher != self_ && table_.Leave(publisher);
        }
        std::vector<std::string> keys;
        for (const auto& [k, l] : *given) keys.push_back(k);
        return table_.Release(keys, mono());
    }
    return table_.Merge(*given, mono());
}

// ---- The decision and the holders of this instance ----

void State::grantLocked() {
    const LockTable::Entry* e = table_.Earliest();
    if (!e || e->publisher != self_) return;
    auto it = own_.find(e->key);
    if (it == own_.end() || it->second.held || !table_.MayHold(e->key)) return;
    it->second.held = true;
    it->second.until = mono() + LockTimeout().count();
    it->second.cv.notify_one();
}

Result<std::string> State::GetLock(const Context& ctx) {
    std::unique_lock lk(lock_);
    loadLockFile(ctx);
    const LockTable::Entry* e = table_.Earliest();
    return e ? e->key : std::string();
}

Err State::IsLock(const Context& ctx) {
    auto token = request::ContextLock(ctx);
    if (!token || token->empty()) return errors::New(errors::ErrState, "shared state is unlocked");
    std::unique_lock lk(lock_);
    return isLockLocked(ctx, *token);
}

Err State::isLockLocked(const Context& ctx, const std::string& token) {
    loadLockFile(ctx);
    const LockTable::Entry* e = table_.Earliest();
    if (!e) return {};
    if (e->key != token) {
        return errors::New(errors::ErrState, "shared state is locked (" + token + ") by " + e->key);
    }
    // A holder at work keeps the lock for as long as it is given to work.
    if (auto it = own_.find(token); it != own_.end() && it->second.held) {
        if (auto d = ctx.Deadline()) {
            const auto left = std::chrono::duration_cast<Duration>(*d - platform::Clock::now());
            it->second.until = std::max(it->second.until, mono() + left.count());
        }
    }
    return {};
}

// ---- The bound on outstanding requests ----

struct State::gateWaiter {
    explicit gateWaiter(std::string k) : key(std::move(k)) {}
    std::string key;
    std::condition_variable_any cv;
    bool admitted = false;  // under gateMu_
};

// Wakes the waiters admitLocked chose, after gateMu_ is let go: woken under
// it, each would only wait for it again. Their records stay alive through
// the list.
void State::wakeGate(std::vector<std::shared_ptr<gateWaiter>>& wake) {
    for (auto& w : wake) w->cv.notify_one();
    wake.clear();
}

// Under gateMu_: admits waiters in arrival order while places are free.
void State::admitLocked(std::vector<std::shared_ptr<gateWaiter>>& wake) {
    while (!gateWaiters_.empty() && gateSlots_.size() < kMaxLockRequests) {
        std::shared_ptr<gateWaiter> w = std::move(gateWaiters_.front());
        gateWaiters_.pop_front();
        gateSlots_.insert(w->key);
        w->admitted = true;
        wake.push_back(std::move(w));
    }
}

namespace {

// The context value of WithLockFirst: set once the first Lock under it has
// taken its turn.
struct lockFirstKey {
    bool operator==(const lockFirstKey&) const = default;
};
using lockFirstFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace

Context WithLockFirst(const Context& ctx) {
    return platform::WithValue(ctx, lockFirstKey{}, std::make_shared<std::atomic<bool>>(false));
}

// Takes a place for the request key, waiting in arrival order (a first
// Lock under WithLockFirst ahead of the others) while every place is taken.
// Fails, without logging, when ctx ends first.
Err State::enterGate(const Context& ctx, const std::string& key) {
    const auto* first = ctx.ValueAs<lockFirstFlag>(lockFirstKey{});
    auto w = std::make_shared<gateWaiter>(key);
    std::vector<std::shared_ptr<gateWaiter>> wake;
    std::unique_lock lk(gateMu_);
    if (first && *first && !(*first)->exchange(true)) {
        gateWaiters_.push_front(w);
    } else {
        gateWaiters_.push_back(w);
    }
    admitLocked(wake);
    const bool admitted = w->admitted;
    lk.unlock();
    wakeGate(wake);
    if (admitted) return {};
    // Under a burst thousands of callers wait here, for seconds.
    platform::ReleaseIdleThreadMemory();
    lk.lock();
    w->cv.wait(lk, ctx.StopToken(), [&] { return w->admitted; });
    if (w->admitted) return {};
    gateWaiters_.remove(w);
    return errors::New(errors::ErrState, "unable to lock shared state");
}

// Gives back the request key's place, if it has one.
void State::leaveGate(const std::string& key) {
    std::vector<std::shared_ptr<gateWaiter>> wake;
    {
        std::lock_guard lk(gateMu_);
        if (gateSlots_.erase(key)) admitLocked(wake);
    }
    wakeGate(wake);
}

// ---- Lock, Unlock ----

std::pair<Context, Err> State::Lock(const Context& ctx) {
    auto fail = [&](Err e, Fields fields = {}) {
        log_->Write(ctx, LvlError, e, std::move(fields), errors::AsRecord(e)->Msg);
        return std::pair<Context, Err>(ctx, std::move(e));
    };
    auto all = Queue("all");
    if (!all) return fail(errors::New(errors::ErrUnimplemented, "unable to lock shared state"));
    auto key = newKey_();
    if (!key) {
        return fail(errors::Wrap(key.error(), errors::ErrState,
                                 "unable to generate shared state lock key"));
    }
    if (Err e = enterGate(ctx, *key)) return {ctx, e};
    // Every way out but success gives the place back.
    struct place {
        State& s;
        const std::string& key;
        bool keep = false;
        ~place() {
            if (!keep) s.leaveGate(key);
        }
    } placed{*this, *key};
    {
        std::unique_lock lk(lock_);
        // A joining instance requests nothing yet (see LockTable).
        joined_.wait(lk, ctx.StopToken(), [&] { return closed_ || table_.Joined(); });
        if (closed_) {
            lk.unlock();
            // Nothing was done: what needed the lock can be done elsewhere.
            return fail(
                errors::Requeued(errors::Wrap(Err::Text("shared state closed"), errors::ErrState,
                                              "unable to lock shared state")));
        }
        if (!table_.Joined())
            return {ctx, errors::New(errors::ErrState, "unable to lock shared state")};
        own_.try_emplace(*key);
    }
    Locks request;
    auto p = publish(ctx, *all, [&](int64_t stamp) {
        request = Locks{{*key, state::Lock{*key, stamp}}};
        std::unique_lock lk(lock_);
        own_.at(*key).time = stamp;
        return NewStateMessage(requestMessage(request));
    });
    if (p.err) {
        {
            std::unique_lock lk(lock_);
            own_.erase(*key);
        }
        return fail(errors::Wrap(p.err, errors::ErrState,
                                 p.encodeFailed ? "unable to encode shared state lock"
                                                : "unable to publish shared state lock"),
                    Fields{{"data", RedactedData(requestMessage(request))}});
    }
    {
        std::unique_lock lk(lock_);
        ownRequest& me = own_.at(*key);
        me.cv.wait(lk, ctx.StopToken(), [&] { return me.held; });
        if (me.held && !ctx.Done()) {
            placed.keep = true;
            return {request::WithValue(ctx, request::CtxKeyLock, *key), Err()};
        }
    }
    // Withdraw the request, under a fresh time limit; a release that does
    // not go out now is sent again by the keeper.
    auto [wctx, cancel] = request::ContextReplaceTimeout(ctx, LockTimeout());
    auto w = publishRelease(wctx, *all, {*key});
    if (w.err) {
        auto e =
            errors::Wrap(w.err, errors::ErrState,
                         w.encodeFailed ? "unable to encode shared state unlock after lock fail"
                                        : "unable to publish shared state unlock after lock fail");
        log_->Write(wctx, LvlError, e, Fields{{"data", RedactedData(releaseMessage({*key}))}},
                    e->Msg);
    }
    cancel();
    return {ctx, errors::New(errors::ErrState, "unable to lock shared state")};
}

std::pair<Context, Err> State::Unlock(const Context& ctx) {
    auto fail = [&](errors::ErrorPtr e, Fields fields = {}) {
        log_->Write(ctx, LvlError, e, std::move(fields), e->Msg);
        return std::pair<Context, Err>(ctx, std::move(e));
    };
    auto token = request::ContextLock(ctx);
    if (!token || token->empty()) {
        return fail(errors::New(errors::ErrState, "unable to unlock shared state: state is not locked"));
    }
    // The token's place is given back on every way out.
    struct leave {
        State& s;
        const std::string& key;
        ~leave() { s.leaveGate(key); }
    } leaving{*this, *token};
    auto all = Queue("all");
    if (!all) return fail(errors::New(errors::ErrUnimplemented, "unable to unlock shared state"));
    // A holder whose context ended still releases it, under a fresh time
    // limit: otherwise its request would block every instance.
    auto [rctx, cancel] = ctx.Done() ? request::ContextReplaceTimeout(ctx, LockTimeout())
                                     : std::pair<Context, CancelFunc>(ctx, [] {});
    auto p = publishRelease(rctx, *all, {*token});
    cancel();
    if (p.err) {
        return fail(errors::Wrap(p.err, errors::ErrState,
                                 p.encodeFailed ? "unable to encode shared state unlock"
                                                : "unable to publish shared state unlock"),
                    Fields{{"data", RedactedData(releaseMessage({*token}))}});
    }
    return {request::WithValue(ctx, request::CtxKeyLock, std::string()), Err()};
}

// ---- The keeper ----

void State::answer(int64_t time) {
    {
        std::lock_guard lk(keepMu_);
        answerAfter_ = std::max(answerAfter_, time);
    }
    keepCv_.notify_one();
}

void State::keeper() {
    std::unique_lock lk(keepMu_);
    while (!keepStop_) {
        // A quarter of the keep-alive: a heartbeat is late by that at most.
        keepCv_.wait_for(lk, keepAlive_ / 4, [&] { return keepStop_ || answerAfter_ >= 0; });
        if (keepStop_) return;
        lk.unlock();
        keepOnce();
        lk.lock();
    }
}

void State::keepOnce() {
    int64_t answerAfter;
    {
        std::lock_guard lk(keepMu_);
        answerAfter = answerAfter_;
        answerAfter_ = -1;
    }
    auto all = Queue("all");
    if (!all) return;
    const int64_t now = mono();
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), LockTimeout());
    std::vector<std::string> release, overdue;
    bool bye = false, quiet = false;
    {
        std::unique_lock lk(lock_);
        loadLockFile(ctx);
        table_.Forget(now);
        // Held past their time: a holder that never released.
        for (const auto& [k, r] : own_) {
            if (r.held && now > r.until) overdue.push_back(k);
        }
        // Requests of this instance that no task of it holds or waits for
        // any more: their release did not go out.
        for (const auto& k : table_.KeysOf(self_)) {
            if (!own_.contains(k)) release.push_back(k);
        }
        quiet = closed_ && farewell_;
        bye = closed_ && !farewell_ && own_.empty();
        farewell_ = farewell_ || bye;
    }
    for (const auto& k : overdue) {
        log_->Write(ctx, logger::LvlWarn, {}, Fields{{"lock", k}},
                    "shared state lock released after its holder kept it too long");
    }
    release.insert(release.end(), overdue.begin(), overdue.end());
    if (!release.empty() && !publishRelease(ctx, *all, release).err) {
        for (const auto& k : overdue) leaveGate(k);
    }
    if (bye) farewell();
    if (bye || quiet) {
        cancel();
        return;
    }
    // The renewal: every request of this instance, also when there is none
    // (then only a heartbeat), when another's request wants a later stamp
    // from here, when nothing went out for the keep-alive, or when the
    // requests were last renewed that long ago.
    const bool asked = answerAfter >= 0 && lastStamp_.load() <= answerAfter;
    bool renew = lastStamp_.load() == 0 || now - lastSentAt_.load() >= keepAlive_.count();
    bool mine = false;
    {
        std::shared_lock lk(lock_);
        mine = !own_.empty();
    }
    renew = renew || (mine && now - lastRenewal_ >= keepAlive_.count());
    if (asked || renew) {
        auto p = publish(ctx, *all, [&](int64_t) {
            Locks requests;
            std::shared_lock lk(lock_);
            for (const auto& [k, r] : own_) {
                if (r.time != 0) requests.emplace(k, state::Lock{k, r.time});
            }
            return NewStateMessage(requestMessage(requests));
        });
        if (p.err) {
            log_->Write(ctx, logger::LvlDebug, p.err, {}, "unable to publish shared state lock");
        } else {
            lastRenewal_ = now;
        }
    }
    cancel();
}

void State::farewell() {
    if (keepAlive_.count() == 0) return;
    auto all = Queue("all");
    if (!all) return;
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kFarewellLimit);
    auto p = publish(ctx, *all, [](int64_t) { return NewStateMessage(releaseMessage({})); });
    if (p.err)
        log_->Write(ctx, logger::LvlDebug, p.err, {}, "unable to publish shared state unlock");
    cancel();
}

// ---- The lock-file step of Init ----

Err State::initLock(const Context& ctx) {
    auto d = Get(ctx, "lock");
    if (!d) {
        log_->Write(ctx, LvlError, d.error(), {}, "unable to initialize lock shared state");
        return d.error();
    }
    Locks copy;
    if (auto l = d->GetLock()) copy = std::move(*l);
    StateData msg;
    msg.SetEncoded("lock_init", EncodeLocks(copy));
    msg.SetEncoded("lock", EncodeLocks({}));
    if (Err e = Set(ctx, msg)) {
        log_->Write(ctx, LvlError, e, {}, "unable to initialize lock shared state queue");
        return e;
    }
    return {};
}

}  // namespace tarnvale::state
