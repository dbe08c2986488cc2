#include "internal/state/with_lock.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/request/request.h"

namespace tarnvale::state {
namespace {

using platform::Context;

// The token a context carries, "-" for none.
std::string tokenOf(const Context& ctx) {
    auto t = request::ContextLock(ctx);
    return t && !t->empty() ? *t : "-";
}

// An accessor that takes the lock as token "held" and writes down each call
// with the token of the context it was given.
struct fakeLock {
    bool callerHolds = false;
    Err lockErr;
    Err unlockErr;
    std::vector<std::string> calls;

    Err IsLock(const Context& ctx) {
        calls.push_back("IsLock " + tokenOf(ctx));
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
         {"IsLock mine", "Lock mine", "fn held", "Unlock held"}, "boom"},
        {"lock fails, fn not run",
         false, "no lock", "", "",
         {"IsLock mine", "Lock mine", "lockFailed mine: no lock"}, "no lock"},
        {"unlock fails, fn's result kept",
         false, "", "", "no unlock",
         {"IsLock mine", "Lock mine", "fn held", "Unlock held", "unlockFailed held: no unlock"},
         ""},
        {"fn and unlock fail",
         false, "", "boom", "no unlock",
         {"IsLock mine", "Lock mine", "fn held", "Unlock held", "unlockFailed held: no unlock"},
         "boom"},
    };
    const Context mine = request::WithValue(Context::Background(), request::CtxKeyLock, "mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_EQ(st.calls, c.wantCalls);
        EXPECT_EQ(got ? got.Text() : "", c.wantResult);
    }
}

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
