/*
 * Checks how request values are read back from a context: the error record for an absent value,
 * the need for both the right key type and a text value, and what survives a change of timeout.
 * Contexts are built as chains, each step wrapping the previous one, then read through the
 * accessors. The timeout tests also tell an end by deadline from an end by cancel call.
 */
#include "internal/request/request.h"

#include <gtest/gtest.h>

namespace tarnvale::request {
namespace {

using namespace std::chrono_literals;

TEST(RequestAccessors, MissingValues) {
    struct Case {
        errors::Result<std::string> (*get)(const Context&);
        const char* msg;
        const char* proc;  // the accessor, not a helper of this package
    };
    const Case cases[] = {
        {ContextService, "unable to extract service name from context", "request.ContextService"},
        {ContextRemote, "unable to extract remote address from context", "request.ContextRemote"},
        {ContextTraceID, "unable to extract trace ID from context", "request.ContextTraceID"},
        {ContextRequestBody, "unable to retrieve request body from context",
         "request.ContextRequestBody"},
        {ContextLock, "unable to extract lock from context", "request.ContextLock"},
    };
    for (const Case& c : cases) {
        auto r = c.get(Context::Background());
        // A failed ASSERT leaves the whole test, so later cases are not run; it also keeps error()
        // from being read on a success.
        ASSERT_FALSE(r);
        const errors::Error* e = errors::AsRecord(r.error());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Name, "Context");
        EXPECT_EQ(e->Status, 500);
        EXPECT_EQ(e->Msg, c.msg);
        EXPECT_EQ(e->Proc, c.proc);
    }
}

TEST(RequestAccessors, Values) {
    Context ctx = WithValue(Context::Background(), CtxKeyService, "svc");
    ctx = WithValue(ctx, CtxKeyLock, "");
    EXPECT_EQ(*ContextService(ctx), "svc");
    EXPECT_EQ(*ContextLock(ctx), "");  // an empty token is a value
    // A value of another key type or value type is not found.
    Context other = platform::WithValue(Context::Background(), 32, std::string("t"));
    EXPECT_FALSE(ContextTraceID(other));
    // Here the key is right but the value is an int, so the text lookup must fail.
    Context notText = platform::WithValue(Context::Background(), CtxKeyTraceID, 7);
    EXPECT_FALSE(ContextTraceID(notText));
}

TEST(RequestReplaceTimeout, KeepsValuesDropsCancellation) {
    auto [parent, cancel] = platform::WithCancel(Context::Background());
    Context ctx = WithValue(parent, CtxKeyTraceID, "trace");
    ctx = WithValue(ctx, CtxKeyService, "svc");
    ctx = WithValue(ctx, CtxKeyLock, "lock-1");
    ctx = WithValue(ctx, CtxKeyRemote, "1.2.3.4");
    // Has the same number as CtxKeyService, 1, but another type, so the two entries must stay
    // apart.
    enum Other : int { kOther = 1 };
    ctx = platform::WithValue(ctx, kOther, std::string("not copied"));
    // Cancelled before the replacement is made, so an inherited cancellation would show at once in
    // fresh.Err().
    cancel();
    ASSERT_TRUE(ctx.Done());

    auto [fresh, freshCancel] = ContextReplaceTimeout(ctx, 50ms);
    EXPECT_FALSE(fresh.Err());
    EXPECT_EQ(*ContextTraceID(fresh), "trace");
    EXPECT_EQ(*ContextService(fresh), "svc");
    EXPECT_EQ(*ContextLock(fresh), "lock-1");
    EXPECT_EQ(*ContextRemote(fresh), "1.2.3.4");
    EXPECT_EQ(fresh.Value(kOther), nullptr);
    // Its own deadline fires.
    EXPECT_TRUE(fresh.WaitFor(60s));
    EXPECT_TRUE(fresh.Err().Is(platform::DeadlineExceededErr()));
    freshCancel();
    // A repeated cancel, here after the deadline has already ended the context, must do no harm.
    freshCancel();
}

TEST(RequestReplaceTimeout, MissingValuesStayMissing) {
    // An hour is far beyond the test's run, so only the cancel call can end this context.
    auto [fresh, c] = ContextReplaceTimeout(Context::Background(), 1h);
    EXPECT_FALSE(ContextLock(fresh));
    EXPECT_FALSE(ContextTraceID(fresh));
    // Cancelling ends it before the deadline.
    c();
    EXPECT_TRUE(fresh.Err().Is(platform::ContextCanceledErr()));
}

}  // namespace
}  // namespace tarnvale::request
