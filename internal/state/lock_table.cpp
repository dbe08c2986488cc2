/*
 * Keeps one instance's view of the cluster's lock requests and decides from it whether a request
 * of its own may hold the lock. Requests sit in requests_ by key and again in order_ by time and
 * key; both must change together, because the front of order_ names the holder. Silence and
 * joining run on horizon_, the latest publishing time among the instance's own messages that came
 * back, so a backlog in the queue does not age a peer. Released keys are remembered apart, so that
 * a late copy of a request cannot revive it. Nothing here locks, so callers have to guard the
 * table.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/state/lock.h"

namespace tarnvale::state {

// The whole message ID must be a decimal int64. from_chars also accepts a leading part, as in
// "5x", hence the check that it stopped at the end.
Origin OriginFrom(std::string_view appID, std::string_view messageID) {
    int64_t stamp = 0;
    auto [p, ec] = std::from_chars(messageID.data(), messageID.data() + messageID.size(), stamp);
    if (appID.empty() || messageID.empty() || ec != std::errc() ||
        p != messageID.data() + messageID.size()) {
        return {};
    }
    return {std::string(appID), stamp};
}

namespace {
struct originKey {
    bool operator==(const originKey&) const = default;
};
}  // namespace

platform::Context WithOrigin(const platform::Context& ctx, Origin origin) {
    return platform::WithValue(ctx, originKey{}, std::move(origin));
}

Origin OriginOf(const platform::Context& ctx) {
    const auto* o = ctx.ValueAs<Origin>(originKey{});
    return o ? *o : Origin{};
}

LockTable::LockTable(std::string self, Settings settings)
    : self_(std::move(self)), s_(settings), joined_(settings.join <= 0) {}

// The order_ entry goes first, since its time and key are read from the request that the second
// erase destroys.
void LockTable::erase(std::map<std::string, Entry>::iterator it) {
    order_.erase({it->second.lock.Time, it->first});
    requests_.erase(it);
}

// The join time counts from the first own message: with first_ at 0 and a join of 1000 ms, 999 ms
// is too early and 1000 ms joins. The result tells of dropped requests only, not of joining.
bool LockTable::HeardOwn(int64_t publishedAt) {
    if (!heardOwn_) {
        heardOwn_ = true;
        first_ = publishedAt;
    }
    horizon_ = std::max(horizon_, publishedAt);
    bool changed = dropSilent();
    if (!joined_ && horizon_ - first_ >= s_.join) joined_ = true;
    return changed;
}

bool LockTable::dropSilent() {
    if (!heardOwn_) return false;
    bool changed = false;
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (horizon_ - it->second.heard >= s_.silence) {
            // The increment steps off the peer before Leave erases it, and the copied name
            // outlives that erasure, as Leave still compares with it afterwards.
            changed = Leave(std::string(it++->first)) || changed;
        } else {
            ++it;
        }
    }
    for (auto it = requests_.begin(); it != requests_.end();) {
        auto next = std::next(it);
        // Only ownerless requests are timed one by one; a peer's requests go with the peer.
        if (it->second.publisher.empty() && horizon_ - it->second.learned >= s_.silence) {
            erase(it);
            changed = true;
        }
        it = next;
    }
    return changed;
}

void LockTable::HeardPeer(const std::string& publisher, int64_t stamp, int64_t now) {
    peer& p = peers_[publisher];
    p.stamp = std::max(p.stamp, stamp);
    p.heard = now;
}

bool LockTable::Add(const std::string& publisher, const Locks& given, int64_t now) {
    bool changed = false;
    for (const auto& [k, l] : given) {
        if (released_.contains(k)) continue;
        auto it = requests_.find(k);
        if (it == requests_.end()) {
            requests_.emplace(k, Entry{k, l, publisher, now});
            order_.insert({l.Time, k});
            changed = true;
            continue;
        }
        Entry& e = it->second;
        if (e.publisher.empty()) {
            e.publisher = publisher;
            e.learned = now;
        }
        // order_ is sorted by time, so the old pair has to come out while e.lock still holds the
        // old time.
        if (e.lock.Time != l.Time || e.lock.Key != l.Key) {
            order_.erase({e.lock.Time, k});
            e.lock = l;
            order_.insert({l.Time, k});
            changed = true;
        }
    }
    return changed;
}

bool LockTable::Release(const std::vector<std::string>& keys, int64_t now) {
    bool changed = false;
    for (const auto& k : keys) {
        // Noted even when the request is unknown, so a release that arrives before its request
        // still wins.
        released_[k] = now;
        if (auto it = requests_.find(k); it != requests_.end()) {
            erase(it);
            changed = true;
        }
    }
    return changed;
}

// Takes in requests only while joining, and skips known keys so that their time and publisher
// stay. The rest are ownerless until a publisher renews them.
bool LockTable::Merge(const Locks& given, int64_t now) {
    if (joined_) return false;
    Locks fresh;
    for (const auto& [k, l] : given) {
        if (!requests_.contains(k)) fresh.emplace(k, l);
    }
    return Add(std::string(), fresh, now);
}

bool LockTable::Leave(const std::string& publisher) {
    peers_.erase(publisher);
    bool changed = false;
    for (auto it = requests_.begin(); it != requests_.end();) {
        auto next = std::next(it);
        if (it->second.publisher == publisher) {
            erase(it);
            changed = true;
        }
        it = next;
    }
    return changed;
}

void LockTable::Forget(int64_t now) {
    std::erase_if(released_, [&](const auto& r) { return now - r.second > s_.remember; });
}

const LockTable::Entry* LockTable::Earliest() const {
    if (order_.empty()) return nullptr;
    return &requests_.at(order_.begin()->second);
}

// A peer's stamps are taken to grow, so one past the request's time means nothing earlier can
// still come from it. For a request at 100, a stamp of 100 still blocks, since an equal time with
// a lower key would go first; 101 does not.
bool LockTable::MayHold(const std::string& key) const {
    if (!joined_) return false;
    const Entry* e = Earliest();
    if (!e || e->key != key || e->publisher != self_) return false;
    for (const auto& [p, peer] : peers_) {
        if (peer.stamp <= e->lock.Time) return false;
    }
    return true;
}

// Gives the largest int64 when no other instance waits; ownerless requests do not count.
int64_t LockTable::OthersWaitingSince() const {
    int64_t since = std::numeric_limits<int64_t>::max();
    for (const auto& [k, e] : requests_) {
        if (!e.publisher.empty() && e.publisher != self_) since = std::min(since, e.learned);
    }
    return since;
}

Locks LockTable::Requests() const {
    Locks out;
    for (const auto& [k, e] : requests_) out.emplace(k, e.lock);
    return out;
}

std::vector<std::string> LockTable::KeysOf(const std::string& publisher) const {
    std::vector<std::string> out;
    for (const auto& [k, e] : requests_) {
        if (e.publisher == publisher) out.push_back(k);
    }
    return out;
}

std::vector<std::string> LockTable::Peers() const {
    std::vector<std::string> out;
    for (const auto& [p, peer] : peers_) out.push_back(p);
    return out;
}

}  // namespace tarnvale::state
