// The metric registry: full metric names mapped to counters, texts and
// log-linear histograms, served as JSON.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevantollhist/histogram.h"
#include "internal/platform/error.h"

namespace tarnvale::stats {

using Histogram = brevantollhist::Histogram;

// A counter or gauge, a text, or a histogram.
using MetricValue = std::variant<uint64_t, std::string, std::shared_ptr<Histogram>>;

// The registry. Every operation is safe from any thread. Updates of an
// existing counter or histogram hold only the read lock (counters change
// atomically; a histogram is recorded into under a lock of its own, or into
// a part kept for the recording thread while another thread holds that
// lock, which every read folds back in first); making, replacing or
// removing an entry holds the write lock.
class Stats {
    struct Cell;

public:
    // now gives the current Unix time in seconds (the system clock when
    // empty).
    explicit Stats(std::function<uint64_t()> now = {});
    ~Stats();
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // The entry of one name remembered by a caller that updates it often:
    // while the registry has replaced or removed no entry since, an update
    // through it neither looks the name up nor takes the registry's lock. A
    // slot serves one name, one thread at a time; an empty one is filled on
    // first use, and one filled by another registry is never used.
    class Slot {
    public:
        Slot();
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        friend class Stats;
        uint64_t generation_ = 0;
        std::shared_ptr<Cell> cell_;
    };

    // The entry's value; nothing when the name is absent. A histogram is
    // the registry's own, with every sample recorded so far.
    std::optional<MetricValue> Get(std::string_view name) const;
    void Remove(std::string_view name);
    // A counter holding v plus the old value when the entry is a counter
    // (wrapping at 2^64), else v.
    void Add(std::string_view name, uint64_t v);
    // The same through a slot kept for that name.
    void Add(Slot& slot, std::string_view name, uint64_t v);
    void Increment(std::string_view name) { Add(name, 1); }
    void Set(std::string_view name, uint64_t v);
    void SetText(std::string_view name, std::string text);
    // Replaces the entry with a new empty histogram.
    void NewHistogram(std::string_view name);
    // Records a duration in seconds into the histogram of that name, which
    // is created when the name is absent; an entry of another type is left
    // untouched.
    void RecordDuration(std::string_view name, int64_t nanoseconds);
    void RecordDuration(std::string_view name, std::chrono::nanoseconds d) {
        RecordDuration(name, static_cast<int64_t>(d.count()));
    }
    // The same through a slot kept for that name.
    void RecordDuration(Slot& slot, std::string_view name, std::chrono::nanoseconds d);
    // As RecordDuration, for a plain value.
    void RecordValue(std::string_view name, double v);

    // The registry as one JSON object with its names in byte order.
    platform::Result<std::string> JSONMetrics() const;

    // Removes the names whose entries are still what restoring made them:
    // counters at 0, histograms without bins, empty texts.
    void RemoveUnchanged(const std::vector<std::string>& counters,
                         const std::vector<std::string>& histograms,
                         const std::vector<std::string>& texts);

private:
    // Adds v to the counter, or stores it there; a counter holding v
    // replaces an entry of another type.
    void counter(std::string_view name, uint64_t v, bool add);
    template <class F>
    void recordInto(std::string_view name, F&& record);
    template <class F>
    void recordInto(Slot& slot, std::string_view name, F&& record);
    // The cell of the name under the read lock, or null.
    std::shared_ptr<Cell> find(std::string_view name) const;
    // Marks that a cell left the registry: slots filled before it are stale.
    // Called under the write lock.
    void retired();
    uint64_t now() const;

    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Cell>, std::less<>> m_;
    // Drawn from one process-wide sequence, so that no two registries ever
    // share a value and a slot of a registry gone matches no other one.
    std::atomic<uint64_t> generation_;
    std::function<uint64_t()> now_;
};

}  // namespace tarnvale::stats
