// The one decision of the cluster lock, step by step on one instance's lock
// table: what it has applied, in order, and whether its own request may
// hold the lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/state/lock.h"

namespace tarnvale::state {
namespace {

// Nanoseconds in a millisecond, for the times that silence, joining and remembering are measured
// in.
constexpr int64_t kMs = 1'000'000;

// The key is both the map's key and the lock's own, as a real request has it.
Locks req(const std::string& key, int64_t t) {
    return Locks{{key, Lock{key, t}}};
}

// One step: something applied, then what the table decides.
struct Step {
    // Steps of a case run on the same table, so each one builds on what those before it left.
    std::function<void(LockTable&)> apply;
    std::string earliest;  // the holder every instance names ("" for none)
    bool mine = false;     // whether the own request "me" may hold
};

struct Case {
    std::string name;
    LockTable::Settings settings;
    std::vector<Step> steps;
};

// Shorthands for what a table applies. Own messages come back with the
// time they were published, which is what silence and joining count.
auto own(int64_t at) {
    return [at](LockTable& t) { t.HeardOwn(at); };
}
// The lock time and the publishing time are separate: the first orders requests, the second drives
// silence and joining. Adding under Self() matters, as MayHold refuses a request of another
// publisher.
auto ownRequest(const std::string& key, int64_t time, int64_t at) {
    return [=](LockTable& t) {
        t.HeardOwn(at);
        t.Add(t.Self(), req(key, time), at);
    };
}
// A message of a peer with its stamp, applied at the time given.
auto peer(const std::string& p, int64_t stamp, int64_t at = 0) {
    return [=](LockTable& t) { t.HeardPeer(p, stamp, at); };
}
// The request's time doubles as the peer's stamp. B's request at 90 therefore does not clear an
// own request at 100, while one at 150 does.
auto peerRequest(const std::string& p, const std::string& key, int64_t time, int64_t at = 0) {
    return [=](LockTable& t) {
        t.HeardPeer(p, time, at);
        t.Add(p, req(key, time), at);
    };
}
// An empty publisher is what Merge records too, so this stands for a request found in another
// instance's lock file.
auto ownerless(const std::string& key, int64_t time, int64_t at = 0) {
    return [=](LockTable& t) { t.Add("", req(key, time), at); };
}
// The key stays refused for the rest of the case, because no step calls Forget.
auto release(const std::string& key) {
    return [=](LockTable& t) { t.Release({key}, 0); };
}

// Silence of 2.5 s, no join time, released keys kept for 30 s. A join time of zero makes the table
// joined from its construction, before any own message came back.
constexpr LockTable::Settings kJoined{2500 * kMs, 0, 30'000 * kMs};

// The times sit on both sides of each limit. A peer last heard at 0 survives an own message of
// 2499 ms and is dropped at 2500 ms; one applied at 5000 ms lasts until 7500 ms. An ownerless
// request renewed by C at 2000 ms is C's from then on, so at 2500 ms only 500 ms of silence have
// passed and it stays. The own request needs no renewal, as silence drops only peers with their
// requests and ownerless requests.
TEST(LockTableTest, Decision) {
    const std::vector<Case> cases = {
        {"alone, the own request holds at once", kJoined, {{ownRequest("me", 100, 0), "me", true}}},
        {"a peer heard from: held once it sent a later stamp",
         kJoined,
         {{peer("B", 50), "", false},
          {ownRequest("me", 100, 0), "me", false},
          {peer("B", 100), "me", false},
          {peer("B", 101), "me", true}}},
        {"an earlier request of a peer goes first, also when it arrives after the own",
         kJoined,
         {{peer("B", 10), "", false},
          {ownRequest("me", 100, 0), "me", false},
          {peerRequest("B", "b", 90), "b", false},
          {peer("B", 200), "b", false},
          {release("b"), "me", true}}},
        {"a later request of a peer waits behind the own",
         kJoined,
         {{ownRequest("me", 100, 0), "me", true},
          {peerRequest("B", "b", 150), "me", true},
          {release("me"), "b", false}}},
        {"equal times: the lower key first",
         kJoined,
         {{peerRequest("B", "a", 100), "a", false},
          {ownRequest("me", 100, 0), "a", false},
          {peer("B", 300), "a", false},
          {release("a"), "me", true}}},
        {"a released key never comes back",
         kJoined,
         {{peerRequest("B", "b", 90), "b", false},
          {release("b"), "", false},
          {[](LockTable& t) { t.Add("B", req("b", 90), 0); }, "", false},
          {[](LockTable& t) { t.Merge(req("b", 90), 0); }, "", false},
          {ownRequest("me", 100, 0), "me", false},
          {peer("B", 101), "me", true}}},
        {"a silent peer is dropped with its requests",
         kJoined,
         {{own(0), "", false},
          {peerRequest("B", "b", 90), "b", false},
          {ownRequest("me", 100, 1000 * kMs), "b", false},
          {own(2499 * kMs), "b", false},
          {own(2500 * kMs), "me", true}}},
        {"silence counts from when the peer was last applied: a late queue drops nobody",
         kJoined,
         {{own(0), "", false},
          // Applied five seconds after its routing, behind a backlog; the
          // own messages published meanwhile come back after it.
          {peerRequest("B", "b", 90, 5000 * kMs), "b", false},
          {ownRequest("me", 100, 2500 * kMs), "b", false},
          {own(7499 * kMs), "b", false},
          {own(7500 * kMs), "me", true}}},
        {"a farewell drops the peer at once",
         kJoined,
         {{peerRequest("B", "b", 90), "b", false},
          {ownRequest("me", 100, 0), "b", false},
          {[](LockTable& t) { t.Leave("B"); }, "me", true}}},
        {"a request of no known owner blocks until it has gone unrenewed for the silence",
         kJoined,
         {{own(0), "", false},
          {ownerless("x", 50), "x", false},
          {ownRequest("me", 100, 2000 * kMs), "x", false},
          {own(2500 * kMs), "me", true}}},
        {"and is kept when its owner renews it",
         kJoined,
         {{own(0), "", false},
          {ownerless("x", 50), "x", false},
          {peerRequest("C", "x", 50, 2000 * kMs), "x", false},
          {ownRequest("me", 100, 2000 * kMs), "x", false},
          {own(2500 * kMs), "x", false}}},
        {"joining: nothing of its own holds within the join time",
         {2500 * kMs, 1000 * kMs, 30'000 * kMs},
         {{ownRequest("me", 100, 0), "me", false},
          {own(999 * kMs), "me", false},
          {own(1000 * kMs), "me", true}}},
        {"joining: an initialiser's requests come in; once joined, none do",
         {2500 * kMs, 1000 * kMs, 30'000 * kMs},
         {{own(0), "", false},
          {[](LockTable& t) { t.Merge(req("x", 50), 0); }, "x", false},
          {release("x"), "", false},
          {own(1000 * kMs), "", false},
          {[](LockTable& t) { t.Merge(req("y", 60), 0); }, "", false},
          {ownRequest("me", 100, 1100 * kMs), "me", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case, so no released key or peer carries over.
        LockTable t("self", c.settings);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            c.steps[i].apply(t);
            const LockTable::Entry* e = t.Earliest();
            // Both answers are checked after every step, so a holder that changes one step too
            // early fails at that step. An empty table has no earliest request, which reads as "".
            EXPECT_EQ(e ? e->key : std::string(), c.steps[i].earliest);
            // Asked also before "me" has been requested, where the answer must be no.
            EXPECT_EQ(t.MayHold("me"), c.steps[i].mine);
        }
    }
}

// Walks over the edge of the remember time, here 1000 ms from a release at 0. Forget drops a key
// only when its age exceeds that time, so at exactly 1000 ms the key is still refused, and one
// nanosecond later the same request is accepted.
TEST(LockTableTest, ReleasedKeysAreForgottenAfterTheirTime) {
    LockTable t("self", {2500 * kMs, 0, 1000 * kMs});
    t.Release({"k"}, 0);
    t.Forget(1000 * kMs);
    // False means that Add left the requests as they were, which shows that the key is still
    // remembered.
    EXPECT_FALSE(t.Add("B", req("k", 5), 0));
    t.Forget(1000 * kMs + 1);
    EXPECT_TRUE(t.Add("B", req("k", 5), 0));
    EXPECT_EQ(t.Requests(), req("k", 5));
}

// An origin is given whole or not at all: when either part is missing or the ID does not parse,
// publisher and stamp are both empty, even if the other part was good.
TEST(LockTableTest, OriginFromTheQueueMessage) {
    struct Case {
        std::string appID, messageID;
        Origin want;
    };
    // A negative stamp is valid. "5x" fails for what follows the number, and the row of twenty
    // nines because it does not fit into an int64.
    const std::vector<Case> cases = {
        {"p", "1700000000000000000", {"p", 1700000000000000000}},
        {"p", "-3", {"p", -3}},
        {"", "5", {}},
        {"p", "", {}},
        {"p", "5x", {}},
        {"p", "99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appID + "/" + c.messageID);
        Origin o = OriginFrom(c.appID, c.messageID);
        EXPECT_EQ(o.Publisher, c.want.Publisher);
        EXPECT_EQ(o.Stamp, c.want.Stamp);
    }
}

}  // namespace
}  // namespace tarnvale::state
