// The metric registry: full metric names mapped to counters, texts and
// log-linear histograms, served as JSON.
#pragma once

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

// One registry entry.
struct Metric {
    std::string Type;        // "_type": "L" counter, "s" text, "H" histogram
    uint64_t Timestamp = 0;  // "_ts": Unix seconds of the last change; left out when 0
    MetricValue Value;       // "_value"
};

// The registry. Every operation is safe from any thread. Updates of an
// existing counter or histogram hold only the read lock (counters change
// atomically, a histogram under a lock of its own); making, replacing or
// removing an entry holds the write lock.
class Stats {
public:
    // now gives the current Unix time in seconds (the system clock when
    // empty).
    explicit Stats(std::function<uint64_t()> now = {});
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // The entry's value; nothing when the name is absent.
    std::optional<MetricValue> Get(std::string_view name) const;
    void Remove(std::string_view name);
    // A counter holding v plus the old value when the entry is a counter
    // (wrapping at 2^64), else v.
    void Add(std::string_view name, uint64_t v);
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
    template <class F>
    void recordInto(std::string_view name, F&& record);
    uint64_t now() const;

    mutable std::shared_mutex mu_;
    std::map<std::string, Metric, std::less<>> m_;
    std::function<uint64_t()> now_;
};

}  // namespace tarnvale::stats
