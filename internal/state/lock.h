// The cluster lock's records (one lock request and the set of requests that
// the lock file and the "lock", "unlock" and "lock_init" keys hold), the
// origin of a state message, and the lock table: what one instance knows of
// the requests and of the other instances, with the one decision of whether
// a request of its own holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::state {

// One lock request.
struct Lock {
    std::string Key;   // "lock_key": a random version-4 UUID
    int64_t Time = 0;  // "lock_time": the request's stamp, Unix nanoseconds; 0 in unlocks
    bool operator==(const Lock&) const = default;
};

// Request key -> request. Its JSON form is an object whose member names are
// the request keys; in "unlock" only the member names count.
using Locks = std::map<std::string, Lock>;

// The JSON text of a set of requests (no closing newline).
std::string EncodeLocks(const Locks& locks);
// Decodes a set of requests; empty text and null give no requests.
platform::Result<Locks> DecodeLocks(std::string_view text);

// Who published a state message: the publisher (one identity per running
// state) and the message's stamp, the publisher's clock in Unix nanoseconds
// when it published, moved past every stamp it had applied and strictly
// increasing over its messages. They travel beside the body as the queue
// message's app id and message id; a message without them has no known
// origin.
struct Origin {
    std::string Publisher;
    int64_t Stamp = 0;
    bool Known() const { return !Publisher.empty(); }
};
// The origin named by a queue message's app id and message id; none unless
// the app id is given and the message id is a decimal stamp.
Origin OriginFrom(std::string_view appID, std::string_view messageID);
// A child of ctx under which State::Write applies a message of that origin.
platform::Context WithOrigin(const platform::Context& ctx, Origin origin);
// The origin ctx carries (none without WithOrigin).
Origin OriginOf(const platform::Context& ctx);

// One instance's view of the cluster lock. Not safe for concurrent use: the
// State keeps it under its write lock, and applies the state messages to it
// in their order of arrival.
//
// The decision (Lamport's timestamp mutual exclusion): a request R of this
// instance holds the lock once
//   1. R is the earliest live request, by time and then key;
//   2. from every other instance heard from lately, a message stamped later
//      than R has been applied here;
//   3. this instance has finished joining: the join time has passed since
//      its first own message came back.
// Why one holder at most: each instance stamps its messages in increasing
// order, and its messages reach every queue in the order published. Once
// (2) holds for R, every request that another instance stamped before R has
// been applied here: it is live, and earlier than R so that (1) fails, or
// it is released. Of two requests held at once, each instance would have
// applied the other's before deciding; only one of the two is the earlier.
// (2) cannot cover an instance that has not heard of this one yet, which
// may hold a request without regard for it, nor requests published before
// this instance's queue existed. So a joining instance makes no request of
// its own until it has joined (the State waits for Joined): by then the
// others have heard of it, it has learned their live requests from their
// renewals, and its own requests are stamped after all of them.
//
// What is live: the requests of this instance and of the others heard from
// lately, until their release, and requests of no known owner (from the
// lock file at start, a "lock_init", a message of no origin) until they
// have gone unrenewed for the silence time. Another instance is silent
// once a message of this instance, published the silence time after the
// other's last message was applied here, has come back with nothing of the
// other's before it: the other had nothing reach this queue for that long,
// however late this queue runs or however long this instance took to
// publish. A silent instance is dropped with its requests; a released or
// withdrawn key is remembered and never returns.
//
// Times are this instance's monotonic clock in nanoseconds.
class LockTable {
  public:
    struct Settings {
        int64_t silence = 0;   // unheard this long: dropped
        int64_t join = 0;      // after the first own message applied; 0: joined from the start
        int64_t remember = 0;  // how long a released key is remembered
    };
    struct Entry {
        std::string key;
        Lock lock;
        std::string publisher;  // empty: no known owner
        int64_t learned = 0;    // when applied (a request of no known owner)
    };

    LockTable() = default;
    LockTable(std::string self, Settings settings);

    const std::string& Self() const { return self_; }

    // ---- What was applied ----

    // A message of this instance came back; publishedAt is when it was
    // published. Drops what has gone silent since. True when requests went.
    bool HeardOwn(int64_t publishedAt);
    // A message of another instance, with its stamp, applied now.
    void HeardPeer(const std::string& publisher, int64_t stamp, int64_t now);
    // Requests of publisher (empty: no known owner), applied now. Released
    // keys are ignored; a request of no known owner is taken by the
    // publisher that renews it. True when the requests changed.
    bool Add(const std::string& publisher, const Locks& given, int64_t now);
    // Releases or withdrawals, remembered from now on.
    bool Release(const std::vector<std::string>& keys, int64_t now);
    // The requests of an initialiser's lock file: while this instance is
    // joining, those it has never seen come in without an owner; after
    // that, none are new that still live.
    bool Merge(const Locks& given, int64_t now);
    // The instance left the cluster (its farewell): dropped with its requests.
    bool Leave(const std::string& publisher);
    // Forgets the released keys remembered longer than their time.
    void Forget(int64_t now);

    // ---- The decision ----

    // The earliest live request: the holder every instance names.
    const Entry* Earliest() const;
    // Whether the request key of this instance holds the lock (above).
    bool MayHold(const std::string& key) const;
    bool Joined() const { return joined_; }
    // When the longest-waiting request of another instance heard from was
    // applied here; the largest time when there is none.
    int64_t OthersWaitingSince() const;

    // ---- Views ----

    // Every live request (what the lock file holds).
    Locks Requests() const;
    // The keys of the live requests of publisher.
    std::vector<std::string> KeysOf(const std::string& publisher) const;
    bool Contains(const std::string& key) const { return requests_.contains(key); }
    // The other instances heard from lately.
    std::vector<std::string> Peers() const;

  private:
    struct peer {
        int64_t stamp = 0;  // the latest stamp applied
        int64_t heard = 0;  // when its last message was applied
    };
    using order = std::pair<int64_t, std::string>;  // time, key

    void erase(std::map<std::string, Entry>::iterator it);
    bool dropSilent();

    std::string self_;
    Settings s_;
    std::map<std::string, Entry> requests_;
    std::set<order> order_;
    std::map<std::string, peer> peers_;
    std::map<std::string, int64_t> released_;  // key -> when
    bool heardOwn_ = false;
    int64_t horizon_ = 0;  // when the last own message applied was published
    int64_t first_ = 0;    // the same of the first
    bool joined_ = false;
};

}  // namespace tarnvale::state
