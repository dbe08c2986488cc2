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

// The one-request message {"lock"|"unlock": {K: {...}}}.
StateData lockMessage(const char* command, const std::string& key, int64_t time) {
    StateData d;
    d.SetEncoded(command, EncodeLocks(Locks{{key, Lock{key, time}}}));
    return d;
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

// ---- Applying the lock commands (under the write lock) ----

bool State::lockFileCurrent() {
    if (!lockFileKnown_) return false;
    auto stamp = files::StampOf(lockPath_);
    if (stamp && *stamp == lockStamp_) return true;
    lockFileUnknown();
    return false;
}

Result<const std::string*> State::lockFileContent() {
    if (lockFileCurrent()) return &lockFileText_;
    files::Stamp stamp;
    auto content = files::Read(lockPath_, &stamp);
    if (!content) return platform::Fail(content.error());
    lockFileWritten(*content ? std::move(**content) : std::string(), std::nullopt, stamp);
    return &lockFileText_;
}

Result<Locks*> State::lockFileLocks() {
    if (!lockFileDecoded_) {
        auto d = DecodeLocks(lockFileText_);
        if (!d) return platform::Fail(d.error());
        lockFileCache_ = std::move(*d);
        lockFileDecoded_ = true;
    }
    return &lockFileCache_;
}

void State::lockFileWritten(std::string content, std::optional<Locks> locks,
                            const files::Stamp& stamp) {
    lockFileText_ = std::move(content);
    lockStamp_ = stamp;
    lockFileKnown_ = true;
    lockFileDecoded_ = locks.has_value();
    if (locks) lockFileCache_ = std::move(*locks);
}

void State::applyLockCommand(const std::string& key, const std::string& value,
                             detail::Failures& f) {
    // The directory exists while the file known here does.
    bool current = false;
    auto ensureDir = [&] {
        current = lockFileCurrent();
        if (current && lockStamp_.exists) return true;
        if (Err e = files::MkdirAll(path_)) {
            f.Fail(errors::Wrap(e, errors::ErrState, "unable to create shared state directory"),
                   Fields{{"name", key}});
            return false;
        }
        return true;
    };
    if (key == "lock_init") {
        if (!ensureDir()) return;
        files::Stamp stamp;
        if (Err e = files::Write(lockPath_, value, &stamp)) {
            lockFileUnknown();
            f.Fail(errors::Wrap(e, errors::ErrState, "unable to write shared state lock init"),
                   Fields{{"lock", value}});
            return;
        }
        lockFileWritten(value, std::nullopt, stamp);
        return;
    }
    const bool unlock = key == "unlock";
    if (unlock) {
        curLock_.clear();
        curTime_ = 0;
    }
    auto given = DecodeLocks(value);
    if (!given) {
        f.Fail(errors::Wrap(given.error(), errors::ErrState,
                            unlock ? "unable to decode shared state unlock"
                                   : "unable to decode shared state lock"),
               Fields{{key, value}});
        return;
    }
    if (!ensureDir()) return;
    auto content = current ? &lockFileText_ : lockFileContent();
    if (!content) {
        f.Fail(errors::Wrap(content.error(), errors::ErrState, "unable to read shared state lock"),
               Fields{});
        return;
    }
    if ((*content)->empty()) lockFileWritten(std::string(), Locks{}, lockStamp_);
    auto decoded = lockFileLocks();
    if (!decoded) {
        f.Fail(errors::Wrap(decoded.error(), errors::ErrState,
                            "unable to decode shared state lock file"),
               Fields{{"lock", lockFileText_}});
        return;
    }
    // Changed in place: a write that fails leaves the file unknown anyway.
    Locks& held = **decoded;
    for (auto& [k, l] : *given) {
        if (unlock) {
            held.erase(k);
        } else {
            held.insert_or_assign(k, l);
        }
    }
    if (!unlock && !given->empty()) {
        // A request without a place here is another instance's (or, rarely,
        // one of this instance's given up before it came back, which only
        // makes the settle time longer for a while).
        std::lock_guard lk(gateMu_);
        for (const auto& [k, l] : *given) {
            if (!gateSlots_.contains(k)) foreignSeen_ = now_();
        }
    }
    std::string text = EncodeLocks(held);
    text.push_back('\n');
    files::Stamp stamp;
    if (Err e = files::Write(lockPath_, text, &stamp)) {
        lockFileUnknown();
        f.Fail(errors::Wrap(e, errors::ErrState, "unable to write shared state lock"),
               Fields{{"lock", RedactedJSON(text)}});
        return;
    }
    lockFileText_ = std::move(text);
    lockStamp_ = stamp;
}

// ---- The holder decision ----

Result<State::holderView> State::decideHolder(const Context& ctx, bool quiet) {
    std::unique_lock lk(lock_);
    return decideLocked(ctx, quiet);
}

Result<State::holderView> State::decideLocked(const Context& ctx, bool quiet) {
    auto fail = [&](errors::ErrorPtr e, Fields fields = {}) {
        if (!quiet) log_->Write(ctx, LvlError, e, std::move(fields), e->Msg);
        return platform::Fail(Err(std::move(e)));
    };
    // The directory exists while the file known here does.
    const bool current = lockFileCurrent();
    if (!current || !lockStamp_.exists) {
        if (Err e = files::MkdirAll(path_)) {
            return fail(
                errors::Wrap(e, errors::ErrState, "unable to create shared state directory"));
        }
    }
    auto content = current ? &lockFileText_ : lockFileContent();
    if (!content) {
        return fail(errors::Wrap(content.error(), errors::ErrState, "unable to read shared state lock"));
    }
    holderView view;
    if ((*content)->empty()) return view;
    auto decoded = lockFileLocks();
    if (!decoded) {
        return fail(errors::Wrap(decoded.error(), errors::ErrState, "unable to decode shared state lock"));
    }
    const Locks& locks = **decoded;
    if (locks.empty()) return view;

    const int64_t now = now_();
    const int64_t cutoff = now - LockTimeout().count();
    const int64_t settled = now - settleLocked(now).count();
    bool dropped = false;
    const state::Lock* candidate = nullptr;
    const std::string* candidateKey = nullptr;
    for (const auto& [k, l] : locks) {
        if (l.Time < cutoff) {
            dropped = true;
            continue;
        }
        // Requests too young to count are passed over: an earlier one may
        // still be on its way here.
        if (l.Time <= settled && (!candidate || l.Time < candidate->Time)) {
            candidate = &l;
            candidateKey = &k;
        }
    }
    std::string key = candidateKey ? *candidateKey : std::string();
    const int64_t time = candidate ? candidate->Time : 0;
    if (dropped) {
        Locks kept;
        for (const auto& [k, l] : locks) {
            if (l.Time >= cutoff) kept.emplace(k, l);
        }
        std::string text = EncodeLocks(kept);
        text.push_back('\n');
        files::Stamp stamp;
        if (Err e = files::Write(lockPath_, text, &stamp)) {
            lockFileUnknown();
            return fail(errors::Wrap(e, errors::ErrState, "unable to write shared state locks data"));
        }
        lockFileWritten(std::move(text), std::move(kept), stamp);
    }
    if (curLock_.empty() || (key != curLock_ && curTime_ < cutoff)) {
        curLock_ = std::move(key);
        curTime_ = time;
    }
    view.holder = curLock_;
    if (!view.holder.empty()) wakeHolder(view.holder);
    return view;
}

void State::wakeHolder(const std::string& key) {
    std::lock_guard lk(eventMu_);
    if (auto it = lockWaiters_.find(key); it != lockWaiters_.end()) {
        it->second->named = true;
        it->second->cv.notify_one();
    }
}

Duration State::settleLocked(int64_t now) const {
    if (foreignSeen_ != 0 && now - foreignSeen_ <= LockTimeout().count()) return settle_;
    return std::min(settle_, Duration(kAloneSettleTime));
}

Result<std::string> State::GetLock(const Context& ctx) {
    auto v = decideHolder(ctx);
    if (!v) return platform::Fail(v.error());
    return std::move(v->holder);
}

Err State::IsLock(const Context& ctx) {
    auto token = request::ContextLock(ctx);
    if (!token || token->empty()) return errors::New(errors::ErrState, "shared state is unlocked");
    std::unique_lock lk(lock_);
    return isLockLocked(ctx, *token);
}

Err State::isLockLocked(const Context& ctx, const std::string& token) {
    auto view = decideLocked(ctx, false);
    if (!view) return view.error();
    if (view->holder.empty() || view->holder == token) return {};
    return errors::New(errors::ErrState,
                       "shared state is locked (" + token + ") by " + view->holder);
}

// ---- Waiting ----

uint64_t State::lockEvents() {
    std::lock_guard lk(eventMu_);
    return events_;
}

void State::waitLockEvent(const Context& ctx, uint64_t seen, platform::TimePoint until) {
    std::unique_lock lk(eventMu_);
    eventCv_.wait_until(lk, ctx.StopToken(), until, [&] { return events_ != seen; });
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

// Under gateMu_. When every place is taken, first takes back those of tokens
// whose request has expired (a holder that never unlocked: every instance
// drops its request by now). Then admits waiters in arrival order while
// places are free. One waiter watches for such expiries: the last in line
// when the watch falls vacant, so that it passes on about once per line of
// waiters instead of with every admission. Whom to wake goes into wake.
void State::admitLocked(std::vector<std::shared_ptr<gateWaiter>>& wake) {
    if (gateSlots_.size() >= kMaxLockRequests) {
        const int64_t cutoff = now_() - LockTimeout().count();
        std::erase_if(gateSlots_, [&](const auto& s) {
            return s.second.held && s.second.requested < cutoff;
        });
    }
    while (!gateWaiters_.empty() && gateSlots_.size() < kMaxLockRequests) {
        std::shared_ptr<gateWaiter> w = std::move(gateWaiters_.front());
        gateWaiters_.pop_front();
        gateSlots_.emplace(w->key, gateSlot{});
        w->admitted = true;
        if (gateWatcher_ == w.get()) gateWatcher_ = nullptr;
        wake.push_back(std::move(w));
    }
    if (!gateWatcher_ && !gateWaiters_.empty()) {
        gateWatcher_ = gateWaiters_.back().get();
        wake.push_back(gateWaiters_.back());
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
    while (!w->admitted && !ctx.Done()) {
        if (gateWatcher_ == w.get()) {
            w->cv.wait_until(lk, ctx.StopToken(), platform::Clock::now() + LockRetryDelay(),
                             [&] { return w->admitted; });
            if (w->admitted) break;
            admitLocked(wake);
            if (!wake.empty()) {
                lk.unlock();
                wakeGate(wake);
                lk.lock();
            }
        } else {
            w->cv.wait(lk, ctx.StopToken(),
                       [&] { return w->admitted || gateWatcher_ == w.get(); });
        }
    }
    if (w->admitted) return {};
    gateWaiters_.remove(w);
    if (gateWatcher_ == w.get()) gateWatcher_ = nullptr;
    admitLocked(wake);
    lk.unlock();
    wakeGate(wake);
    return errors::New(errors::ErrState, "unable to lock shared state");
}

// The request key's place now belongs to a token whose request was made at
// requested.
void State::holdGate(const std::string& key, int64_t requested) {
    std::lock_guard lk(gateMu_);
    if (auto it = gateSlots_.find(key); it != gateSlots_.end()) it->second = {requested, true};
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
    auto fail = [&](errors::ErrorPtr e, Fields fields = {}) {
        log_->Write(ctx, LvlError, e, std::move(fields), e->Msg);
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
    int64_t requested = now_();
    StateData req = lockMessage("lock", *key, requested);
    auto msg = NewStateMessage(req);
    if (!msg) {
        return fail(errors::Wrap(msg.error(), errors::ErrState, "unable to encode shared state lock"),
                    Fields{{"data", RedactedData(req)}});
    }
    if (Err e = all->Pub(ctx, *msg)) {
        return fail(errors::Wrap(e, errors::ErrState, "unable to publish shared state lock"),
                    Fields{{"data", RedactedData(req)}});
    }
    // Woken when a decision names the request holder; otherwise it looks
    // again once its own request is old enough to count, and every retry
    // delay (a holder's request may have expired).
    lockWaiter me;
    {
        std::lock_guard lk(eventMu_);
        lockWaiters_.emplace(*key, &me);
    }
    struct waiting {
        State& s;
        const std::string& key;
        ~waiting() {
            std::lock_guard lk(s.eventMu_);
            s.lockWaiters_.erase(key);
        }
    } registered{*this, *key};
    auto nextRepublish = platform::Clock::now() + republish_;
    for (;;) {
        {
            std::lock_guard lk(eventMu_);
            me.named = false;
        }
        auto view = decideHolder(ctx);
        if (!view) return {ctx, view.error()};
        if (view->holder == *key) {
            holdGate(*key, requested);
            placed.keep = true;
            return {request::WithValue(ctx, request::CtxKeyLock, *key), Err()};
        }
        if (ctx.Done()) break;
        auto now = platform::Clock::now();
        auto until = std::min(now + LockRetryDelay(), nextRepublish);
        Duration settle;
        {
            std::shared_lock lk(lock_);
            settle = settleLocked(now_());
        }
        if (const int64_t young = requested + settle.count() - now_(); young > 0) {
            until = std::min(until, now + Duration(young));
        }
        {
            std::unique_lock lk(eventMu_);
            me.cv.wait_until(lk, ctx.StopToken(), until, [&] { return me.named; });
        }
        if (ctx.Done()) break;
        if (platform::Clock::now() >= nextRepublish) {
            // The request may have been lost, or erased by a "lock_init".
            // Once it is older than the timeout every instance drops it, so
            // it is made afresh, with the current time.
            if (now_() - requested > LockTimeout().count()) {
                requested = now_();
                req = lockMessage("lock", *key, requested);
                if (auto fresh = NewStateMessage(req)) msg = std::move(fresh);
            }
            if (Err e = all->Pub(ctx, *msg)) {
                if (ctx.Done()) break;
                log_->Write(ctx, LvlError,
                            errors::Wrap(e, errors::ErrState, "unable to publish shared state lock"),
                            Fields{{"data", RedactedData(req)}}, "unable to publish shared state lock");
            }
            nextRepublish = platform::Clock::now() + republish_;
        }
    }
    // Withdraw the request, under a fresh time limit.
    auto [wctx, cancel] = request::ContextReplaceTimeout(ctx, LockTimeout());
    const StateData rel = lockMessage("unlock", *key, 0);
    auto relMsg = NewStateMessage(rel);
    if (!relMsg) {
        auto e = errors::Wrap(relMsg.error(), errors::ErrState,
                              "unable to encode shared state unlock after lock fail");
        log_->Write(wctx, LvlError, e, Fields{{"data", RedactedData(rel)}}, e->Msg);
    } else if (Err pe = all->Pub(wctx, *relMsg)) {
        auto e = errors::Wrap(pe, errors::ErrState,
                              "unable to publish shared state unlock after lock fail");
        log_->Write(wctx, LvlError, e, Fields{{"data", RedactedData(rel)}}, e->Msg);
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
    const StateData rel = lockMessage("unlock", *token, 0);
    auto msg = NewStateMessage(rel);
    if (!msg) {
        return fail(errors::Wrap(msg.error(), errors::ErrState, "unable to encode shared state unlock"),
                    Fields{{"data", RedactedData(rel)}});
    }
    // A holder whose context ended while it held the lock still releases it,
    // under a fresh time limit: otherwise its request would block every
    // instance until it expires.
    Err published;
    if (ctx.Done()) {
        auto [rctx, cancel] = request::ContextReplaceTimeout(ctx, LockTimeout());
        published = all->Pub(rctx, *msg);
        cancel();
    } else {
        published = all->Pub(ctx, *msg);
    }
    if (published) {
        return fail(errors::Wrap(published, errors::ErrState, "unable to publish shared state unlock"),
                    Fields{{"data", RedactedData(rel)}});
    }
    for (;;) {
        uint64_t seen = lockEvents();
        auto view = decideHolder(ctx);
        if (!view) return {ctx, view.error()};
        if (view->holder != *token) {
            return {request::WithValue(ctx, request::CtxKeyLock, std::string()), Err()};
        }
        if (ctx.Done()) return {ctx, errors::New(errors::ErrState, "unable to unlock shared state")};
        waitLockEvent(ctx, seen, platform::Clock::now() + LockRetryDelay());
    }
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
