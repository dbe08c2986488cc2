// The frame of work done under the cluster lock unless the caller already
// holds it, for the State and for any accessor with its IsLock, Lock and
// Unlock.
#pragma once

#include <functional>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::state {

using platform::Context;
using platform::Err;

namespace detail {
struct ignoreLockFailure {
    void operator()(const Context&, const Err&) const {}
};
}  // namespace detail

// Work done under the cluster lock, given the lock's context.
using LockedBody = std::function<Err(const Context&)>;

// What Lock, a body and Unlock did as one: the failure of the Lock (the body
// did not run), or the body's result (asking for its delivery to be offered
// again when it failed once another held the lock) and the failure of the
// Unlock; the context the body ran under.
struct Exclusively {
    Err lock;
    Err result;
    Err unlock;
    Context locked;
};

// Lock, body and Unlock, one after another on this thread.
template <class Accessor>
Exclusively LockBodyUnlock(Accessor& st, const Context& ctx, const LockedBody& body) {
    Exclusively out;
    auto [lctx, lerr] = st.Lock(ctx);
    if (lerr) {
        out.lock = lerr;
        return out;
    }
    out.locked = lctx;
    out.result = body(lctx);
    if (out.result && st.IsLock(lctx)) out.result = errors::Requeued(out.result);
    out.unlock = st.Unlock(lctx).second;
    return out;
}

// Runs fn under the cluster lock. When IsLock passes on ctx, fn runs with
// ctx and nothing is released; otherwise fn runs with the context Lock gives
// and that context is unlocked after it, whatever fn returned. A failed Lock
// is handed to lockFailed (with ctx) and returned without running fn; a
// failed Unlock is handed to unlockFailed (with the locked context) and fn's
// result is returned all the same, unless the changes fn made under the
// lock did not go out: then the Unlock's failure is returned. A failure that
// came of the lock alone, a Lock whose wait ran out or an fn that failed once
// another held the lock, asks for its delivery to be offered again
// (errors::Requeued): done again, it may succeed.
template <class Accessor, class Fn, class UnlockFailed,
          class LockFailed = detail::ignoreLockFailure>
Err RunLocked(Accessor& st, const Context& ctx, Fn&& fn, UnlockFailed&& unlockFailed,
              LockFailed&& lockFailed = {}) {
    if (!st.IsLock(ctx)) return std::forward<Fn>(fn)(ctx);
    const LockedBody body = [&fn](const Context& c) -> Err { return fn(c); };
    // An accessor that can run the body where the lock is (State::Exclusive)
    // does; any other locks here.
    Exclusively r;
    if constexpr (requires { st.Exclusive(ctx, body); }) {
        r = st.Exclusive(ctx, body);
    } else {
        r = LockBodyUnlock(st, ctx, body);
    }
    if (r.lock) {
        std::forward<LockFailed>(lockFailed)(ctx, r.lock);
        return ctx.Done() ? errors::Requeued(r.lock) : r.lock;
    }
    if (r.unlock) {
        std::forward<UnlockFailed>(unlockFailed)(r.locked, r.unlock);
        // Changes of fn that never went out (their group was not
        // published): done again, they may.
        if (!r.result && errors::WantsRequeue(r.unlock)) r.result = r.unlock;
    }
    return r.result;
}

}  // namespace tarnvale::state
