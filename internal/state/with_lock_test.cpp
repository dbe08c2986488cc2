/*
 * Drives RunLocked against an accessor that logs its calls, and checks the error that comes back.
 * The accessor has no Exclusive, which sends RunLocked through LockBodyUnlock. In the first table
 * the work and both callbacks write to the same log, so their place among the accessor's calls is
 * checked too. Contexts are told apart by the lock token they carry: the caller's own, the one
 * Lock gives, or none.
 */
#include "internal/state/with_lock.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/errors/errors.h"
#include "internal/request/request.h"

namespace tarnvale::state {
namespace {

using platform::Context;

// The token a context carries, "-" for none.
std::string tokenOf(const Context& ctx) {
    auto t = request::ContextLock(ctx);
    // A missing token and an empty one both read as "-", so the context Unlock returns, whose
    // token is set to "", looks like one that never had a lock.
    return t && !t->empty() ? *t : "-";
}

// An accessor that takes the lock as token "held" and writes down each call
// with the token of the context it was given.
struct fakeLock {
    bool callerHolds = false;
    Err lockErr;
    Err unlockErr;
    std::vector<std::string> calls;
    bool lost = false;  // "held" no longer holds the lock

    // An empty Err means that the lock is held. RunLocked asks with the caller's context before
    // locking and, when work done under a lock it took has failed, LockBodyUnlock asks again with
    // the locked one.
    Err IsLock(const Context& ctx) {
        calls.push_back("IsLock " + tokenOf(ctx));
        if (tokenOf(ctx) == "held") return lost ? Err::Text("locked by another") : Err();
        return callerHolds ? Err() : Err::Text("not holding");
    }
    std::pair<Context, Err> Lock(const Context& ctx) {
        calls.push_back("Lock " + tokenOf(ctx));
        if (lockErr) return {ctx, lockErr};
        return {request::WithValue(ctx, request::CtxKeyLock, "held"), {}};
    }
    std::pair<Context, Err> Unlock(const Context& ctx) {
        calls.push_back("Unlock " + tokenOf(ctx));
        return {request::WithValue(ctx, request::CtxKeyLock, ""), unlockErr};
    }
};

struct Case {
    const char* name;
    bool callerHolds;
    const char* lockErr;    // "" for none
    const char* fnErr;      // ""
    const char* unlockErr;  // ""
    std::vector<std::string> wantCalls;
    std::string wantResult;  // "" for success
};

// The second IsLock appears only in rows where fn fails after a Lock, as LockBodyUnlock asks again
// only about a failed result. With fnErr "boom" and no other failure the log is IsLock mine, Lock
// mine, fn held, IsLock held, Unlock held; with fnErr "" the fourth entry is absent.
TEST(RunLockedTest, TakesTheLockOnlyWhenTheCallerLacksItAndReleasesItOnEveryWayOut) {
    auto errOf = [](const char* t) { return *t ? Err::Text(t) : Err(); };
    const std::vector<Case> cases = {
        {"caller holds", true, "", "", "", {"IsLock mine", "fn mine"}, ""},
        {"caller holds, fn fails", true, "", "boom", "", {"IsLock mine", "fn mine"}, "boom"},
        {"taken and released",
         false, "", "", "",
         {"IsLock mine", "Lock mine", "fn held", "Unlock held"}, ""},
        {"fn fails, still released",
         false, "", "boom", "",
         {"IsLock mine", "Lock mine", "fn held", "IsLock held", "Unlock held"}, "boom"},
        {"lock fails, fn not run",
         false, "no lock", "", "",
         {"IsLock mine", "Lock mine", "lockFailed mine: no lock"}, "no lock"},
        {"unlock fails, fn's result kept",
         false, "", "", "no unlock",
         {"IsLock mine", "Lock mine", "fn held", "Unlock held", "unlockFailed held: no unlock"},
         ""},
        {"fn and unlock fail",
         false, "", "boom", "no unlock",
         {"IsLock mine", "Lock mine", "fn held", "IsLock held", "Unlock held",
          "unlockFailed held: no unlock"},
         "boom"},
    };
    const Context mine = request::WithValue(Context::Background(), request::CtxKeyLock, "mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lost flag keeps its default of false, so the second IsLock passes and "boom" is
        // returned without being marked for another offer.
        fakeLock st{c.callerHolds, errOf(c.lockErr), errOf(c.unlockErr), {}};
        Err got = RunLocked(
            st, mine,
            [&](const Context& ctx) {
                st.calls.push_back("fn " + tokenOf(ctx));
                return errOf(c.fnErr);
            },
            [&](const Context& ctx, const Err& e) {
                st.calls.push_back("unlockFailed " + tokenOf(ctx) + ": " + e.Text());
            },
            [&](const Context& ctx, const Err& e) {
                st.calls.push_back("lockFailed " + tokenOf(ctx) + ": " + e.Text());
            });
        // The logs are compared whole, so an extra, absent or reordered call fails the row.
        EXPECT_EQ(st.calls, c.wantCalls);
        EXPECT_EQ(got ? got.Text() : "", c.wantResult);
    }
}

// What failed for want of the lock is offered again: a Lock whose wait ran
// out, or work that failed after the lock went to another holder. Other
// failures are returned as they are.
TEST(RunLockedTest, FailuresThatCameOfTheLockAloneAreOfferedAgain) {
    struct Case {
        const char* name;
        bool lockFails, timedOut, fnFails, lost;
        bool wantRequeue;
    };
    const std::vector<Case> cases = {
        {"the lock's wait ran out", true, true, false, false, true},
        {"the lock failed otherwise", true, false, false, false, false},
        {"fn failed after the lock was lost", false, false, true, true, true},
        {"fn failed with the lock held", false, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Err lockErr = c.lockFails ? Err(errors::New(errors::ErrState, "unable to lock shared state"))
                                  : Err();
        // With callerHolds false, each row goes through Lock. When lost is set, Lock still
        // succeeds and fn runs; only the IsLock after fn's failure reports the loss.
        fakeLock st{false, lockErr, {}, {}, c.lost};
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        // Cancelling before the call makes ctx.Done() true, which is how RunLocked tells a wait
        // that ran out from another Lock failure; the fake returns the same error for both.
        if (c.timedOut) cancel();
        Err got = RunLocked(
            st, ctx,
            [&](const Context&) -> Err {
                return c.fnFails ? Err(errors::New(errors::ErrState, "boom")) : Err();
            },
            [](const Context&, const Err&) {});
        cancel();
        ASSERT_TRUE(got);
        EXPECT_EQ(errors::WantsRequeue(got), c.wantRequeue);
    }
}

// Leaves out the last argument, so the default lockFailed drops the error and the return value
// alone tells the caller of it.
TEST(RunLockedTest, AFailedLockIsReturnedWithoutACallbackOfItsOwn) {
    fakeLock st{false, Err::Text("no lock"), {}, {}};
    bool ran = false;
    Err got = RunLocked(
        st, Context::Background(),
        [&](const Context&) {
            ran = true;
            return Err();
        },
        [](const Context&, const Err&) {});
    EXPECT_FALSE(ran);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Text(), "no lock");
}

}  // namespace
}  // namespace tarnvale::state
