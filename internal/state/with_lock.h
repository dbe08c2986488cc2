// The frame of work done under the cluster lock unless the caller already
// holds it, for the State and for any accessor with its IsLock, Lock and
// Unlock.
#pragma once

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
    auto [lctx, lerr] = st.Lock(ctx);
    if (lerr) {
        std::forward<LockFailed>(lockFailed)(ctx, lerr);
        return ctx.Done() ? errors::Requeued(lerr) : lerr;
    }
    Err result = std::forward<Fn>(fn)(lctx);
    if (result && st.IsLock(lctx)) result = errors::Requeued(result);
    if (auto [uctx, uerr] = st.Unlock(lctx); uerr) {
        std::forward<UnlockFailed>(unlockFailed)(lctx, uerr);
        // Changes of fn that never went out (their group was not
        // published): done again, they may.
        if (!result && errors::WantsRequeue(uerr)) result = uerr;
    }
    return result;
}

}  // namespace tarnvale::state
