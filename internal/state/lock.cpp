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
                                const std::function<Result<mq::Message>(int64_t)>& make,
                                bool dataOnly) {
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
        pending_.push_back({stamp, at, dataOnly});
    }
    if (Err e = all.Pub(ctx, *msg)) {
        std::lock_guard pl(pendingMu_);
        if (!pending_.empty() && pending_.back().stamp == stamp) pending_.pop_back();
        return {e, false};
    }
    lastStamp_.store(stamp);
    lastSentAt_.store(at);
    return {};
}

State::published State::publishRelease(const Context& ctx, MQClient& all,
                                       const std::vector<std::string>& keys) {
    auto p = publish(ctx, all, [&](int64_t stamp) {
        // No longer this instance's requests from this stamp on, so a
        // renewal stamped later does not name them again. When the release
        // does not go out, the keeper sends it again later.
        std::unique_lock lk(lock_);
        releaseStamp_ = stamp;
        for (const auto& k : keys) own_.erase(k);
        return NewStateMessage(releaseMessage(keys));
    });
    std::unique_lock lk(lock_);
    // Taken out here at once, as Lamport's releaser does: every request of
    // this instance made later is published after the release.
    if (!p.err && table_.Release(keys, mono())) {
        if (auto e = mirrorLockFile()) log_->Write(ctx, LvlError, e, {}, e->Msg);
    }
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
            own = own && it != own_.end() && it->second == r.Time;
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
    int64_t atStamp = 0;
    {
        std::lock_guard pl(pendingMu_);
        while (!pending_.empty() && pending_.front().stamp <= o.Stamp) {
            at = pending_.front().at;
            atStamp = pending_.front().stamp;
            pending_.pop_front();
        }
    }
    if (at && atStamp == o.Stamp && o.Stamp == releaseStamp_) releaseHeard_ = mono() - *at;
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

// ---- The decision, and the lease among the tasks of this instance ----

void State::grantLocked() {
    if (!reqKey_.empty() && !reqHeld_ && table_.MayHold(reqKey_)) {
        reqHeld_ = true;
        leaseStart_ = mono();
    }
    if (!reqHeld_ || !holder_.empty() || driving_ || endWanted_) return;
    takeJoinersLocked();
    if (waiters_.empty()) return;
    std::shared_ptr<localWaiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    holder_ = w->token;
    holderUntil_ = mono() + LockTimeout().count();
    w->granted = true;
    w->wake();
}

void State::releaseHolderLocked() {
    holder_.clear();
    const int64_t now = mono();
    auto ns = [](Duration d) { return std::chrono::nanoseconds(d).count(); };
    const int64_t longest = std::min(ns(kLeaseLongest), ns(LockTimeout()) / 8);
    const int64_t scaled = std::min(kLeaseCostShare * (leaseEndCost_ + releaseHeard_), longest);
    const int64_t limit = std::max(ns(kLeaseLimit), scaled);
    const int64_t peerWait = std::max(ns(kLeasePeerWait), scaled);
    // The next handover goes to the cluster once the lease has lasted long
    // enough, or another instance has waited long enough for it.
    if (now - leaseStart_ >= limit || table_.OthersWaitingSince() <= now - peerWait) {
        endWanted_ = true;
    }
}

Err State::drive(std::unique_lock<std::shared_mutex>& lk, const Context& ctx) {
    if (driving_) return {};
    driving_ = true;
    auto all = Queue("all");
    // What goes out here goes out for every task of the lease, whatever is
    // left of the driving task's own time. Made only when something goes
    // out: most calls come from tasks joining a lease, under lock_, and a
    // context with a time limit of its own costs a turn at the timers.
    std::optional<std::pair<Context, platform::CancelFunc>> outgoing;
    auto pctx = [&]() -> const Context& {
        if (!outgoing) outgoing = request::ContextReplaceTimeout(ctx, LockTimeout());
        return outgoing->first;
    };
    Err released;
    // Publishes the release (or withdrawal) of key with lk let go, and logs
    // a failure; the keeper sends a release that did not go out again.
    auto release = [&](const std::string& key, bool withdrawal) {
        lk.unlock();
        published p{errors::New(errors::ErrUnimplemented, "unable to unlock shared state"), false};
        if (all) p = publishRelease(pctx(), *all, {key});
        lk.lock();
        own_.erase(key);
        if (!p.err) return;
        const char* msg = withdrawal ? (p.encodeFailed
                                            ? "unable to encode shared state unlock after lock fail"
                                            : "unable to publish shared state unlock after lock fail")
                                     : (p.encodeFailed ? "unable to encode shared state unlock"
                                                       : "unable to publish shared state unlock");
        auto e = errors::Wrap(p.err, errors::ErrState, msg);
        log_->Write(pctx(), LvlError, e, Fields{{"data", RedactedData(releaseMessage({key}))}},
                    msg);
        if (!withdrawal) released = e;
    };
    for (;;) {
        takeJoinersLocked();
        if (reqHeld_ && holder_.empty() && (waiters_.empty() || endWanted_)) {
            // The lease ends: its changes go out, then its release.
            std::shared_ptr<pendingGroup> g = takeGroupLocked();
            const std::string key = reqKey_;
            endWanted_ = false;
            const int64_t endStart = mono();
            if (g) {
                lk.unlock();
                commitGroup(pctx(), all.get(), g);
                lk.lock();
            }
            release(key, false);
            leaseEndCost_ = mono() - endStart;
            reqKey_.clear();
            reqHeld_ = false;
            continue;
        }
        if (!reqKey_.empty() && !reqHeld_ && waiters_.empty()) {
            // Nobody here waits for the request any more: it is withdrawn.
            const std::string key = std::exchange(reqKey_, std::string());
            release(key, true);
            continue;
        }
        if (reqKey_.empty() && !waiters_.empty()) {
            // One request serves every task waiting here; the first one's
            // token is its key, unless an earlier request had it: a released
            // key is ignored everywhere, so a task still waiting after the
            // lease its token named gets a fresh key.
            localWaiter& front = *waiters_.front();
            auto fresh = front.keyed ? newKey_() : Result<std::string>(front.token);
            if (!fresh) {
                auto e = errors::Wrap(fresh.error(), errors::ErrState,
                                      "unable to generate shared state lock key");
                log_->Write(pctx(), LvlError, e, {}, e->Msg);
                for (auto& w : waiters_) w->refuse(e);
                waiters_.clear();
                continue;
            }
            front.keyed = true;
            const std::string key = std::move(*fresh);
            reqKey_ = key;
            own_[key] = 0;
            Locks request;
            lk.unlock();
            published p{errors::New(errors::ErrUnimplemented, "unable to lock shared state"), false};
            if (all) {
                p = publish(pctx(), *all, [&](int64_t stamp) {
                    request = Locks{{key, state::Lock{key, stamp}}};
                    std::unique_lock l(lock_);
                    if (auto it = own_.find(key); it != own_.end()) it->second = stamp;
                    return NewStateMessage(requestMessage(request));
                });
            }
            lk.lock();
            if (p.err) {
                own_.erase(key);
                if (reqKey_ == key) reqKey_.clear();
                const char* msg = p.encodeFailed ? "unable to encode shared state lock"
                                                 : "unable to publish shared state lock";
                Err e = all ? Err(errors::Wrap(p.err, errors::ErrState, msg)) : p.err;
                log_->Write(pctx(), LvlError, e,
                            Fields{{"data", RedactedData(requestMessage(request))}},
                            errors::AsRecord(e)->Msg);
                // Every task waiting now would have had its request refused too.
                for (auto& w : waiters_) w->refuse(e);
                waiters_.clear();
            }
            continue;
        }
        break;
    }
    driving_ = false;
    if (outgoing) outgoing->second();
    grantLocked();
    return released;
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
    const bool leased = reqHeld_ && e->key == reqKey_;
    if (leased ? token != holder_ : e->key != token) {
        const std::string& by = leased && !holder_.empty() ? holder_ : e->key;
        return errors::New(errors::ErrState, "shared state is locked (" + token + ") by " + by);
    }
    // A holder at work keeps the lock for as long as it is given to work.
    if (leased) {
        if (auto d = ctx.Deadline()) {
            const auto left = std::chrono::duration_cast<Duration>(*d - platform::Clock::now());
            holderUntil_ = std::max(holderUntil_, mono() + left.count());
        }
    }
    return {};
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

// ---- Lock, Unlock ----

bool State::joinRunningLease(const Context& ctx, const std::shared_ptr<localWaiter>& w) {
    // The first Lock under WithLockFirst goes ahead of the tasks waiting.
    const auto* first = ctx.ValueAs<lockFirstFlag>(lockFirstKey{});
    if (first && *first && !(*first)->load()) return false;
    std::lock_guard j(joinMu_);
    if (!joinOpen_) return false;
    joining_.push_back(w);
    return true;
}

bool State::takeJoinersLocked(bool close) {
    std::lock_guard j(joinMu_);
    if (close) joinOpen_ = false;
    if (joining_.empty()) return false;
    for (auto& w : joining_) waiters_.push_back(std::move(w));
    joining_.clear();
    return true;
}

Result<std::shared_ptr<State::localWaiter>> State::newWaiter(const Context& ctx) {
    auto logged = [&](errors::ErrorPtr e) {
        log_->Write(ctx, LvlError, e, {}, e->Msg);
        return platform::Fail(Err(std::move(e)));
    };
    if (!Queue("all")) return logged(errors::New(errors::ErrUnimplemented, "unable to lock shared state"));
    auto key = newKey_();
    if (!key) {
        return logged(errors::Wrap(key.error(), errors::ErrState,
                                   "unable to generate shared state lock key"));
    }
    return std::make_shared<localWaiter>(std::move(*key));
}

Err State::enqueueLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                         const std::shared_ptr<localWaiter>& w) {
    // A joining instance requests nothing yet (see LockTable).
    joined_.wait(lk, ctx.StopToken(), [&] { return closed_ || table_.Joined(); });
    if (closed_) {
        lk.unlock();
        // Nothing was done: what needed the lock can be done elsewhere.
        auto e = errors::Requeued(errors::Wrap(Err::Text("shared state closed"), errors::ErrState,
                                               "unable to lock shared state"));
        log_->Write(ctx, LvlError, e, {}, errors::AsRecord(e)->Msg);
        lk.lock();
        return e;
    }
    if (!table_.Joined()) return errors::New(errors::ErrState, "unable to lock shared state");
    const auto* first = ctx.ValueAs<lockFirstFlag>(lockFirstKey{});
    if (first && *first && !(*first)->exchange(true)) {
        waiters_.push_front(w);
    } else {
        // Behind the tasks that joined the running lease before it.
        takeJoinersLocked();
        waiters_.push_back(w);
    }
    (void)drive(lk, ctx);
    grantLocked();
    return {};
}

void State::giveUpLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                         const std::shared_ptr<localWaiter>& w) {
    // The lock goes on to the next task, or a request that nobody waits for
    // any more is withdrawn.
    takeJoinersLocked();
    if (w->granted) {
        if (holder_ == w->token) releaseHolderLocked();
    } else {
        std::erase(waiters_, w);
    }
    (void)drive(lk, ctx);
}

std::pair<Context, Err> State::Lock(const Context& ctx) {
    auto w = newWaiter(ctx);
    if (!w) return {ctx, w.error()};
    std::unique_lock lk(lock_);
    if (Err e = enqueueLocked(lk, ctx, *w)) return {ctx, e};
    lk.unlock();
    localWaiter& me = **w;
    me.await(ctx.StopToken(), [&] { return me.granted || me.refused; });
    if (me.granted && !ctx.Done()) {
        return {request::WithValue(ctx, request::CtxKeyLock, me.token), Err()};
    }
    // Logged where the request was refused.
    if (me.refused) return {ctx, me.failed};
    lk.lock();
    if (me.refused) return {ctx, me.failed};
    giveUpLocked(lk, ctx, *w);
    return {ctx, errors::New(errors::ErrState, "unable to lock shared state")};
}

Err State::letGoLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                       const std::string& token, MQClient& all, std::shared_ptr<pendingGroup>& g,
                       bool& settled, std::shared_ptr<localWaiter>* next) {
    settled = false;
    if (auto it = contributed_.find(token); it != contributed_.end()) {
        g = std::move(it->second);
        contributed_.erase(it);
    }
    if (token == holder_) {
        releaseHolderLocked();
        takeJoinersLocked();
        // The lease goes on to a body waiting here: its holder runs it.
        if (next && reqHeld_ && !endWanted_ && !driving_ && !waiters_.empty() &&
            waiters_.front()->body) {
            *next = std::move(waiters_.front());
            waiters_.pop_front();
            holder_ = (*next)->token;
            holderUntil_ = mono() + LockTimeout().count();
            (*next)->taken = true;
            return {};
        }
        // Tasks that come from now on wait under lock_ for the next lease.
        takeJoinersLocked(true);
        return drive(lk, ctx);
    }
    if (token == reqKey_) return {};
    // A token that holds nothing here (any more): its release, as of any
    // request of that key. (The lease's own request is released with the
    // lease.) A holder whose context ended still releases it, under a fresh
    // time limit: otherwise its request would block every instance.
    lk.unlock();
    auto [rctx, cancel] = request::ContextReplaceTimeout(ctx, LockTimeout());
    auto p = publishRelease(rctx, all, {token});
    cancel();
    lk.lock();
    if (!p.err) return {};
    settled = true;
    auto e = errors::Wrap(p.err, errors::ErrState,
                          p.encodeFailed ? "unable to encode shared state unlock"
                                         : "unable to publish shared state unlock");
    lk.unlock();
    log_->Write(ctx, LvlError, e, Fields{{"data", RedactedData(releaseMessage({token}))}}, e->Msg);
    lk.lock();
    return e;
}

Err State::awaitGroup(const std::shared_ptr<pendingGroup>& g) const {
    // The task's changes go out with its lease; its delivery is settled
    // only once they have.
    if (!g) return {};
    std::unique_lock lk(g->mu);
    if (!g->cv.wait_for(lk, 2 * LockTimeout(), [&] { return g->done.load(); })) {
        return errors::Requeued(errors::New(errors::ErrState, "unable to publish shared state"));
    }
    return g->err;
}

std::pair<Context, Err> State::Unlock(const Context& ctx) {
    auto fail = [&](errors::ErrorPtr e) {
        log_->Write(ctx, LvlError, e, {}, e->Msg);
        return std::pair<Context, Err>(ctx, std::move(e));
    };
    auto token = request::ContextLock(ctx);
    if (!token || token->empty()) {
        return fail(errors::New(errors::ErrState, "unable to unlock shared state: state is not locked"));
    }
    auto all = Queue("all");
    if (!all) return fail(errors::New(errors::ErrUnimplemented, "unable to unlock shared state"));
    std::unique_lock lk(lock_);
    std::shared_ptr<pendingGroup> g;
    bool settled = false;
    Err err = letGoLocked(lk, ctx, *token, *all, g, settled, nullptr);  // logged
    lk.unlock();
    if (!settled) {
        if (Err ge = awaitGroup(g)) err = ge;
    }
    if (err) return {ctx, err};
    return {request::WithValue(ctx, request::CtxKeyLock, std::string()), Err()};
}

void State::runBodiesLocked(std::unique_lock<std::shared_mutex>& lk,
                            const std::shared_ptr<localWaiter>& first, MQClient& all) {
    std::shared_ptr<localWaiter> cur = first;
    std::vector<std::shared_ptr<localWaiter>> ran;
    {
        // Tasks may join the run from here on, unless the keeper took the
        // lock back before it began.
        std::lock_guard j(joinMu_);
        joinOpen_ = !closed_ && holder_ == first->token;
    }
    while (cur) {
        localWaiter& w = *cur;
        std::shared_ptr<localWaiter> next;
        if (cur != first && w.ctx.Done()) {
            // Its task no longer waits for the lock: as a Lock given up.
            w.outcome.lock = errors::New(errors::ErrState, "unable to lock shared state");
            w.settled = true;
            std::shared_ptr<pendingGroup> none;
            bool settled = false;
            (void)letGoLocked(lk, w.ctx, w.token, all, none, settled, &next);
        } else {
            const Context lctx = request::WithValue(w.ctx, request::CtxKeyLock, w.token);
            w.outcome.locked = lctx;
            lk.unlock();
            Err r = (*w.body)(lctx);
            lk.lock();
            // A body that failed once another held the lock may succeed
            // when done again.
            if (r && isLockLocked(lctx, w.token)) r = errors::Requeued(r);
            w.outcome.result = std::move(r);
            w.outcome.unlock = letGoLocked(lk, w.ctx, w.token, all, w.group, w.settled, &next);
        }
        w.ran = true;
        if (cur != first) ran.push_back(cur);
        cur = std::move(next);
    }
    // The lease may have ended while a body ran (held too long): those who
    // joined meanwhile wait for the next one.
    if (takeJoinersLocked(true)) {
        (void)drive(lk, first->ctx);
        grantLocked();
    }
    // Their tasks are woken once the run is over: a task woken earlier
    // would only wait for the lock and for the changes of its lease, and
    // each wake-up in the middle of the run slows the bodies still to come.
    lk.unlock();
    for (const auto& w : ran) w->wake();
    lk.lock();
}

Exclusively State::Exclusive(const Context& ctx, const LockedBody& body) {
    Exclusively out;
    auto w = newWaiter(ctx);
    if (!w) {
        out.lock = w.error();
        return out;
    }
    localWaiter& me = **w;
    me.body = &body;
    me.ctx = ctx;
    auto all = Queue("all");
    std::unique_lock lk(lock_, std::defer_lock);
    if (!joinRunningLease(ctx, *w)) {
        lk.lock();
        if (Err e = enqueueLocked(lk, ctx, *w)) {
            out.lock = e;
            return out;
        }
        lk.unlock();
    }
    me.await(ctx.StopToken(), [&] { return me.granted || me.refused || me.taken; });
    // Granted, the task runs its body and those queued behind it. A task
    // granted nothing when ctx ended learns under lock_ what came of it: a
    // holder may have taken its body meanwhile, or its request failed. (A
    // granted task is in no queue, and is neither taken nor refused.)
    const bool holds = me.granted && !ctx.Done() && all;
    if (!holds && !me.taken && !me.refused) {
        lk.lock();
        if (!me.taken && !me.refused) {
            giveUpLocked(lk, ctx, *w);
            out.lock = errors::New(errors::ErrState, "unable to lock shared state");
            return out;
        }
        lk.unlock();
    }
    if (holds) {
        lk.lock();
        runBodiesLocked(lk, *w, *all);
        lk.unlock();
    } else if (me.refused) {
        out.lock = me.failed;  // logged where the request was refused
        return out;
    } else {
        // The holder before it runs body: its end is waited for, whatever
        // ctx says.
        me.await(std::stop_token(), [&] { return me.ran.load(); });
    }
    if (!me.outcome.lock && !me.settled) {
        if (Err ge = awaitGroup(me.group)) me.outcome.unlock = ge;
    }
    return std::move(me.outcome);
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
    std::vector<std::string> release;
    std::string overdue;
    {
        std::unique_lock lk(lock_);
        loadLockFile(ctx);
        table_.Forget(now);
        // Held past its time: a holder that never released. The lease ends.
        if (!holder_.empty() && now > holderUntil_) {
            overdue = holder_;
            releaseHolderLocked();
            endWanted_ = true;
            // Its run serves no one any more: tasks that come from now on
            // wait for the next lease.
            takeJoinersLocked(true);
            (void)drive(lk, ctx);
        }
        // Requests of this instance that no task of it holds or waits for
        // any more: their release did not go out.
        for (const auto& k : table_.KeysOf(self_)) {
            if (!own_.contains(k)) release.push_back(k);
        }
    }
    if (!overdue.empty()) {
        log_->Write(ctx, logger::LvlWarn, {}, Fields{{"lock", overdue}},
                    "shared state lock released after its holder kept it too long");
    }
    if (!release.empty()) (void)publishRelease(ctx, *all, release);
    // Closed and said goodbye: nothing more goes out.
    if (farewellIfDone()) {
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
            for (const auto& [k, stamp] : own_) {
                if (stamp != 0) requests.emplace(k, state::Lock{k, stamp});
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

bool State::farewellIfDone() {
    std::lock_guard fl(farewellMu_);
    {
        std::unique_lock lk(lock_);
        if (farewell_) return true;
        if (!closed_ || !own_.empty() || !waiters_.empty() || driving_) return false;
        farewell_ = true;
    }
    publishFarewell();
    return true;
}

void State::publishFarewell() {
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
