/*
 * Checks how contexts end, carry values and hold timers, with the real clock and real threads.
 * Each context wraps another, so cancellation and deadlines travel down a chain while value
 * lookups travel up it, and the first ending fixes the reason that Err reports. Asking for
 * StopToken registers the timer for a deadline, so the tests that count PendingTimers ask for it
 * first and compare with a count taken at their start. Waits are given limits far above the
 * deadlines under test, so a slow machine has room.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::platform {
namespace {

using namespace std::chrono_literals;

// Both enums have the value 1, as does the plain int key used below, so a lookup that compared
// only numbers would mix them up.
enum KeyA : int { kA1 = 1 };
enum KeyB : int { kB1 = 1 };

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::Background();
    EXPECT_FALSE(bg.Err());
    EXPECT_FALSE(bg.Deadline());
    EXPECT_FALSE(bg.StopToken().stop_possible());
    // False means the 5 ms ran out with the context still live; true would mean that it ended.
    EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelEndsContextAndDescendants) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, childCancel] = WithCancel(parent);
    // A value context has no cancel function of its own, so its ending must come from parent
    // through child.
    Context grandchild = WithValue(child, kA1, std::string("v"));
    EXPECT_FALSE(grandchild.Err());
    cancel();
    EXPECT_EQ(parent.Err().Text(), "context canceled");
    EXPECT_TRUE(child.Err().Is(ContextCanceledErr()));
    EXPECT_TRUE(grandchild.Err().Is(ContextCanceledErr()));
    EXPECT_TRUE(grandchild.StopToken().stop_requested());
    childCancel();  // a later cancel changes nothing
    EXPECT_TRUE(child.Err().Is(ContextCanceledErr()));
}

TEST(Context, CancelOfChildLeavesParentLive) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, childCancel] = WithCancel(parent);
    // Endings go down the chain and not up: the child's cancel must leave the parent running.
    childCancel();
    EXPECT_TRUE(child.Done());
    EXPECT_FALSE(parent.Done());
    cancel();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
    auto [parent, cancel] = WithCancel(Context::Background());
    cancel();
    auto [child, c2] = WithCancel(parent);
    EXPECT_TRUE(child.Err().Is(ContextCanceledErr()));
    // The new deadline is an hour off, so the reason can only be the parent's earlier cancel.
    auto [timed, c3] = WithTimeout(parent, 1h);
    EXPECT_TRUE(timed.Err().Is(ContextCanceledErr()));
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_FALSE(ctx.Err());
    // A wait far longer than the deadline returns as soon as it passes.
    auto start = Clock::now();
    EXPECT_TRUE(ctx.WaitFor(60s));
    // Half of the 60 s limit is enough to tell a wake-up by the deadline from a wait that ran its
    // full length.
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
    EXPECT_TRUE(ctx.Err().Is(DeadlineExceededErr()));
    cancel();
    EXPECT_TRUE(ctx.Err().Is(DeadlineExceededErr()));  // the first ending stays
}

TEST(Context, PastDeadlineEndsAtOnce) {
    auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
    EXPECT_TRUE(ctx.Err().Is(DeadlineExceededErr()));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
    auto [parent, pc] = WithTimeout(Context::Background(), 40ms);
    auto [later, lc] = WithTimeout(parent, 1h);
    // The hour asked for lies beyond the parent's 40 ms, so the child reports the parent's time
    // point itself, equal to the tick.
    EXPECT_EQ(*later.Deadline(), *parent.Deadline());
    EXPECT_TRUE(later.WaitFor(60s));
    EXPECT_TRUE(later.Err().Is(DeadlineExceededErr()));

    auto [p2, pc2] = WithTimeout(Context::Background(), 1h);
    auto [earlier, ec] = WithTimeout(p2, 20ms);
    EXPECT_LT(*earlier.Deadline(), *p2.Deadline());
    EXPECT_TRUE(earlier.WaitFor(60s));
    // The child's 20 ms ending leaves its one-hour parent untouched.
    EXPECT_FALSE(p2.Err());
}

TEST(Context, ValuesAreFoundOnlyUnderTheirKeyType) {
    Context ctx = WithValue(Context::Background(), kA1, std::string("a"));
    // The int key 1 does not hide kA1, though the numbers match: the key's type is part of the
    // key.
    ctx = WithValue(ctx, 1, std::string("int"));
    ASSERT_NE(ctx.ValueAs<std::string>(kA1), nullptr);
    EXPECT_EQ(*ctx.ValueAs<std::string>(kA1), "a");
    EXPECT_EQ(*ctx.ValueAs<std::string>(1), "int");
    EXPECT_EQ(ctx.Value(kB1), nullptr);
    EXPECT_EQ(ctx.ValueAs<int>(kA1), nullptr);  // wrong value type
    // A nearer value hides an outer one under the same key.
    Context inner = WithValue(ctx, kA1, std::string("b"));
    EXPECT_EQ(*inner.ValueAs<std::string>(kA1), "b");
    // WithValue makes a new context and leaves the one it wraps as it was, so the outer context
    // still reads "a".
    EXPECT_EQ(*ctx.ValueAs<std::string>(kA1), "a");
}

TEST(Context, ValueAsAnyCarriesOverToAnotherChain) {
    // A value read as std::any and stored again through WithValueAny (how a
    // request's values move to a fresh chain) is found as before; the same
    // std::any is given to every reader.
    auto holder = std::make_shared<int>(7);
    Context ctx = WithValue(WithValue(Context::Background(), kA1, std::string("a")), kB1, holder);
    const std::any* a = ctx.Value(kA1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::any_cast<std::string>(*a), "a");
    EXPECT_EQ(ctx.Value(kA1), a);
    std::vector<const std::any*> seen(4);
    std::vector<std::thread> readers;
    // Each thread writes its own element of a vector sized beforehand, so the slots need no lock
    // and no reference moves; the joins come before the results are read.
    for (auto& s : seen) readers.emplace_back([&s, ctx = ctx] { s = ctx.Value(kB1); });
    for (auto& t : readers) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);

    // The key's type is passed beside the boxed key, so that a later typed lookup with kA1 matches
    // the entry.
    Context moved = WithValueAny(Context::Background(), std::type_index(typeid(KeyA)),
                                 std::any(kA1), *a);
    moved = WithValueAny(moved, std::type_index(typeid(KeyB)), std::any(kB1), *seen[0]);
    ASSERT_NE(moved.ValueAs<std::string>(kA1), nullptr);
    EXPECT_EQ(*moved.ValueAs<std::string>(kA1), "a");
    EXPECT_EQ(moved.ValueAs<int>(kA1), nullptr);
    ASSERT_NE(moved.ValueAs<std::shared_ptr<int>>(kB1), nullptr);
    // The first star reaches the stored shared_ptr, the second the int it owns.
    EXPECT_EQ(**moved.ValueAs<std::shared_ptr<int>>(kB1), 7);
    // The type matches but the number does not; a key is found only when both do.
    EXPECT_EQ(moved.Value(KeyA(2)), nullptr);
    // A plain value below one held as std::any hides it.
    Context over = WithValue(moved, kA1, std::string("b"));
    EXPECT_EQ(*over.ValueAs<std::string>(kA1), "b");
}

TEST(Context, ValuesAndCancellationAreInherited) {
    auto [c1, cancel] = WithCancel(WithValue(Context::Background(), kA1, std::string("x")));
    auto [c2, c2c] = WithTimeout(c1, 1h);
    EXPECT_EQ(*c2.ValueAs<std::string>(kA1), "x");
    cancel();
    EXPECT_TRUE(c2.Done());
}

TEST(Context, ConditionWaitWakesOnCancel) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex m;
    // The wait that takes a stop token exists on condition_variable_any and not on plain
    // condition_variable.
    std::condition_variable_any cv;
    std::atomic<bool> woke{false};
    std::thread t([&, ctx = ctx] {
        std::unique_lock l(m);
        // The predicate stays false and nothing notifies cv, so only the stop request or the 60 s
        // limit can end this wait.
        cv.wait_until(l, ctx.StopToken(), Clock::now() + 60s, [] { return false; });
        woke = true;
    });
    // Gives the thread time to reach its wait. A cancel that came sooner would still end it, since
    // wait_until looks at the token before it blocks.
    std::this_thread::sleep_for(10ms);
    cancel();
    t.join();
    EXPECT_TRUE(woke);
}

TEST(Context, ConcurrentCancelAndDeadline) {
    // Cancel twice from two threads while the deadline races them.
    for (int i = 0; i < 200; ++i) {
        // The timeout runs from 0 to 6 microseconds: round 7 gives 0, a deadline due at once, and
        // round 13 gives 6, so the rounds try different orders of deadline and cancel.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 7));
        // Each thread gets its own copy of the cancel function, and both copies act on the same
        // context.
        std::thread a(cancel), b(cancel);
        a.join();
        b.join();
        Err e = ctx.Err();
        ASSERT_TRUE(e);
        // Either side may win, but after both joins there must be one of the two reasons.
        EXPECT_TRUE(e.Is(ContextCanceledErr()) || e.Is(DeadlineExceededErr()));
    }
}

TEST(Context, ManyTimersReleasedWhenCancelled) {
    // Contexts that end early release their timers; the next short deadline
    // still fires promptly behind thousands of cancelled long ones.
    const size_t before = PendingTimers();
    constexpr size_t n = 5000;
    std::vector<CancelFunc> cancels;
    std::vector<Context> contexts;
    for (size_t i = 0; i < n; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
        (void)ctx.StopToken();  // registers the timer
        // Keeping the contexts alive makes sure that the count drops through the cancels below and
        // not because the contexts were destroyed.
        contexts.push_back(ctx);
        cancels.push_back(cancel);
    }
    EXPECT_EQ(PendingTimers(), before + n);
    for (auto& c : cancels) c();
    EXPECT_EQ(PendingTimers(), before);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    (void)ctx.StopToken();
    EXPECT_TRUE(ctx.WaitFor(60s));
    // A timer that fired leaves the count just as a cancelled one does.
    EXPECT_EQ(PendingTimers(), before);
}

TEST(Context, DroppedContextWithoutCancelIsReleased) {
    const size_t before = PendingTimers();
    // Watches the stored value without owning it, so it expires once the last context holding the
    // value is gone.
    std::weak_ptr<int> probe;
    {
        auto holder = std::make_shared<int>(1);
        probe = holder;
        auto [ctx, cancel] = WithTimeout(WithValue(Context::Background(), kA1, holder), 1h);
        (void)ctx.StopToken();  // registers the timer
        auto [child, childCancel] = WithTimeout(ctx, 30min);  // its own, earlier deadline
        (void)child.StopToken();
        // The child's 30 minutes end before the parent's hour, so the parent's timer cannot serve
        // it and there are two.
        EXPECT_EQ(PendingTimers(), before + 2);
    }
    // Neither cancel function was called: leaving the block is enough. A pending timer or the link
    // between parent and child must therefore not keep a context alive.
    EXPECT_TRUE(probe.expired());
    EXPECT_EQ(PendingTimers(), before);
}

TEST(Context, PassedDeadlineIsSeenWithoutWaiting) {
    // Nobody asked for the stop token, so no timer runs: looking still finds
    // the deadline passed.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(ctx.Err().Is(DeadlineExceededErr()));
    // A token first asked for after the deadline comes already stopped.
    EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(Context, GrandparentDeadlineWakesGrandchildWaiter) {
    auto [gp, c1] = WithTimeout(Context::Background(), 20ms);
    // Neither this context nor the value below it has a deadline of its own, so the waiter depends
    // on one two levels up.
    auto [parent, c2] = WithCancel(gp);
    Context child = WithValue(parent, kA1, std::string("v"));
    EXPECT_TRUE(child.WaitFor(60s));
    EXPECT_TRUE(child.Err().Is(DeadlineExceededErr()));
}

TEST(Context, OwnDeadlineBeforeParentCancelWins) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, cc] = WithTimeout(parent, 5ms);
    std::this_thread::sleep_for(30ms);
    cancel();  // after the child's deadline, though nobody looked before
    // The reason follows the time at which each ending fell due, 5 ms against at least 30 ms, and
    // not the order in which somebody looked.
    EXPECT_TRUE(child.Err().Is(DeadlineExceededErr()));
    EXPECT_TRUE(parent.Err().Is(ContextCanceledErr()));
}

TEST(Context, CallbackOnChildTokenRunsWhenParentIsCancelled) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, cc] = WithCancel(parent);
    std::atomic<int> calls{0};
    std::stop_callback cb(child.StopToken(), [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    cancel();
    // Read straight after cancel returns, with no waiting: the callback must have run by then, and
    // just once.
    EXPECT_EQ(calls, 1);
}

TEST(Context, LinkingRacesCancel) {
    for (int i = 0; i < 500; ++i) {
        auto [parent, cancel] = WithCancel(Context::Background());
        auto [child, cc] = WithCancel(parent);
        std::stop_token tok;
        // The token may be taken before the cancel, and must then be linked to the parent in time,
        // or after it, and must then come stopped. tok is read only after the join.
        std::thread a([&, child = child] { tok = child.StopToken(); });
        std::thread b(cancel);
        a.join();
        b.join();
        ASSERT_TRUE(tok.stop_requested());
        ASSERT_TRUE(child.Err().Is(ContextCanceledErr()));
    }
}

// Two values made at once read as two WithValue calls in turn would: the
// second shadows the first and both shadow the parent's, and the parent's
// cancellation and deadline carry over.
TEST(Context, TwoValuesAtOnceReadAsTwoInTurn) {
    auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kA1, std::string("old")), 1h);
    struct Case {
        const char* name;
        Context ctx;
        const char* a;  // under kA1
    };
    // A further key type with room for several values: KeyA2(3) and KeyA2(4) below are distinct
    // keys of the same type.
    enum KeyA2 : int { kA2 = 2 };
    std::vector<Case> cases = {
        {"one key twice", WithValues(parent, kA1, "first", kA1, std::string("second")), "second"},
        {"a key of another type", WithValues(parent, kA2, "two", kA2, "two again"), "old"},
        {"keys of two types, the first", WithValues(parent, kA1, "first", kA2, "two"), "first"},
        {"keys of two types, the second", WithValues(parent, kA2, "two", kA1, "second"), "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The literals passed to WithValues are read back as std::string, so a text is found the
        // same way however it was given.
        EXPECT_EQ(*c.ctx.ValueAs<std::string>(kA1), c.a);
        EXPECT_EQ(c.ctx.Deadline(), parent.Deadline());
        EXPECT_FALSE(c.ctx.Err());
    }
    Context two = WithValues(parent, kA2, "two", KeyA2(3), "three");
    EXPECT_EQ(*two.ValueAs<std::string>(kA2), "two");
    EXPECT_EQ(*two.ValueAs<std::string>(KeyA2(3)), "three");
    EXPECT_EQ(*two.ValueAs<std::string>(kA1), "old");
    // kB1 has the same number as kA1, under which "old" is stored, but another type.
    EXPECT_EQ(two.ValueAs<std::string>(kB1), nullptr);
    EXPECT_EQ(two.ValueAs<std::string>(KeyA2(4)), nullptr);
    ASSERT_NE(two.Value(KeyA2(3)), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(*two.Value(KeyA2(3))), "three");

    cancel();
    // These contexts were made before the cancel, so they must notice an ending that comes later.
    for (const auto& c : cases) EXPECT_TRUE(c.ctx.Err().Is(ContextCanceledErr())) << c.name;
    EXPECT_TRUE(two.StopToken().stop_requested());
}

// The pair lives as long as any context below it, and goes with the last.
TEST(Context, TwoValuesAtOnceLiveWithTheirDescendants) {
    std::weak_ptr<int> first, second;
    Context child;
    {
        auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
        first = a;
        second = b;
        // Moving both pointers in leaves the pair with the only strong references, so the weak
        // pointers show exactly how long it lives.
        Context pair = WithValues(Context::Background(), kA1, std::move(a), KeyA(2), std::move(b));
        child = WithValue(pair, kA1, std::string("shadow"));
    }
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(**child.ValueAs<std::shared_ptr<int>>(KeyA(2)), 2);
    // The lookup stops at the nearest entry for the key even when its type is not the one asked
    // for; it does not go on to the shared_ptr above.
    EXPECT_EQ(child.ValueAs<std::shared_ptr<int>>(kA1), nullptr);  // shadowed by a text
    child = Context();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
}

// A timeout scope's context ends when the scope does, as a deferred cancel
// would end it: copies and children with it, waiters woken, its timer
// released; a deadline that came first stays the reason.
TEST(Context, TimeoutScopeEndsWithTheScope) {
    const size_t before = PendingTimers();
    Context copy, child;
    std::atomic<bool> woken{false};
    // A stop_callback cannot be moved or built empty, so the optional lets it be constructed in
    // place later; std::function gives its type a name that can be written here.
    std::optional<std::stop_callback<std::function<void()>>> cb;  // outlives the scope
    {
        TimeoutScope scope(WithValue(Context::Background(), kA1, std::string("v")), 1h);
        copy = scope.Ctx();
        child = WithValue(copy, kB1, std::string("w"));
        EXPECT_FALSE(copy.Err());
        ASSERT_TRUE(copy.Deadline());
        EXPECT_GT(*copy.Deadline(), Clock::now() + 30min);
        EXPECT_EQ(*child.ValueAs<std::string>(kA1), "v");
        cb.emplace(child.StopToken(), [&] { woken = true; });
        // copy and child share one deadline, so one timer serves both.
        EXPECT_EQ(PendingTimers(), before + 1);
        EXPECT_FALSE(woken);
    }
    EXPECT_TRUE(copy.Err().Is(ContextCanceledErr()));
    EXPECT_TRUE(child.Err().Is(ContextCanceledErr()));
    EXPECT_TRUE(woken);
    // The callback is still alive here, so holding on to the child's stop state does not hold the
    // timer.
    EXPECT_EQ(PendingTimers(), before);

    struct Case {
        const char* name;
        Duration parentTimeout;  // zero: no parent deadline
        Duration timeout;
        bool endedInside;
        std::string_view reason;  // after the scope
    };
    const Case cases[] = {
        {"passed at once", 0s, -1s, true, kDeadlineExceeded},
        {"zero", 0s, 0s, true, kDeadlineExceeded},
        {"long", 0s, 1h, false, kContextCanceled},
        {"parent's earlier", 1h, 2h, false, kContextCanceled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero parentTimeout selects a parent that can only be cancelled.
        auto [parent, pc] = c.parentTimeout.count() ? WithTimeout(Context::Background(), c.parentTimeout)
                                                     : WithCancel(Context::Background());
        Context kept;
        {
            TimeoutScope scope(parent, c.timeout);
            kept = scope.Ctx();
            // With -1s or 0s the deadline is already due when the scope opens; with the hours it
            // is not.
            EXPECT_EQ(static_cast<bool>(kept.Err()), c.endedInside);
            if (c.parentTimeout.count()) {
                // The parent's 1h comes before the 2h asked for, so the scope takes over the
                // parent's deadline.
                EXPECT_EQ(kept.Deadline(), parent.Deadline());
            }
        }
        // Closing the scope cancels it, which gives the reason for the long rows; the rows already
        // ended by their deadline keep that one.
        EXPECT_EQ(kept.Err().Text(), c.reason);
        EXPECT_FALSE(parent.Err());
    }
}

// A scope below a context that ends first ends with the parent's reason.
TEST(Context, TimeoutScopeBelowAnEndedParent) {
    auto [parent, cancel] = WithCancel(Context::Background());
    TimeoutScope scope(parent, 1h);
    Context c = WithValues(scope.Ctx(), kA1, "a", KeyA(2), "b");
    cancel();
    // The scope is still open here, so this ending comes from the parent's cancel and not from the
    // scope closing.
    EXPECT_TRUE(c.Err().Is(ContextCanceledErr()));
    EXPECT_TRUE(c.StopToken().stop_requested());
}

}  // namespace
}  // namespace tarnvale::platform
