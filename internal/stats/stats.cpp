#include "internal/stats/stats.h"

#include <array>
#include <atomic>
#include <mutex>

#include "internal/platform/json.h"

namespace tarnvale::stats {

namespace {

constexpr std::string_view kCounter = "L";
constexpr std::string_view kText = "s";
constexpr std::string_view kHistogram = "H";

// Counters and stamps change under the read lock through atomic access, so
// that updates of existing entries from many threads do not queue for the
// write lock; every reader under the read lock reads them the same way.
uint64_t loadWord(const uint64_t& w) {
    return std::atomic_ref<const uint64_t>(w).load(std::memory_order_relaxed);
}
void storeWord(uint64_t& w, uint64_t v) {
    std::atomic_ref<uint64_t>(w).store(v, std::memory_order_relaxed);
}

// A histogram is recorded into under the read lock and one of these locks,
// chosen by its address; readers of its bins take the same one.
std::mutex& histogramLock(const Histogram* h) {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<uintptr_t>(h) / 64) % locks.size()];
}

// The value of an entry read under the read lock.
MetricValue readValue(const MetricValue& v) {
    if (const uint64_t* c = std::get_if<uint64_t>(&v)) return loadWord(*c);
    return v;
}

}  // namespace

Stats::Stats(std::function<uint64_t()> now) : now_(std::move(now)) {}

uint64_t Stats::now() const {
    if (now_) return now_();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::optional<MetricValue> Stats::Get(std::string_view name) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return std::nullopt;
    return readValue(it->second.Value);
}

void Stats::Remove(std::string_view name) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it != m_.end()) m_.erase(it);
}

namespace {

// Makes the entry a counter holding v at time ts, in place: under the write
// lock an existing counter costs no new record.
void storeCounter(Metric& m, uint64_t ts, uint64_t v) {
    if (m.Type != kCounter) m.Type = std::string(kCounter);
    m.Timestamp = ts;
    if (uint64_t* c = std::get_if<uint64_t>(&m.Value)) {
        *c = v;
    } else {
        m.Value = v;
    }
}

}  // namespace

void Stats::Add(std::string_view name, uint64_t v) {
    uint64_t ts = now();
    {
        std::shared_lock<std::shared_mutex> lock(mu_);
        auto it = m_.find(name);
        if (it != m_.end() && it->second.Type == kCounter) {
            if (uint64_t* c = std::get_if<uint64_t>(&it->second.Value)) {
                std::atomic_ref<uint64_t>(*c).fetch_add(v, std::memory_order_relaxed);
                storeWord(it->second.Timestamp, ts);
                return;
            }
        }
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) {
        m_.emplace(std::string(name), Metric{std::string(kCounter), ts, v});
        return;
    }
    Metric& m = it->second;
    if (const uint64_t* old = std::get_if<uint64_t>(&m.Value)) v += *old;
    storeCounter(m, ts, v);
}

void Stats::Set(std::string_view name, uint64_t v) {
    uint64_t ts = now();
    {
        std::shared_lock<std::shared_mutex> lock(mu_);
        auto it = m_.find(name);
        if (it != m_.end() && it->second.Type == kCounter) {
            if (uint64_t* c = std::get_if<uint64_t>(&it->second.Value)) {
                storeWord(*c, v);
                storeWord(it->second.Timestamp, ts);
                return;
            }
        }
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it != m_.end()) {
        storeCounter(it->second, ts, v);
        return;
    }
    m_.emplace(std::string(name), Metric{std::string(kCounter), ts, v});
}

void Stats::SetText(std::string_view name, std::string text) {
    uint64_t ts = now();
    std::unique_lock<std::shared_mutex> lock(mu_);
    m_.insert_or_assign(std::string(name), Metric{std::string(kText), ts, std::move(text)});
}

void Stats::NewHistogram(std::string_view name) {
    uint64_t ts = now();
    auto h = brevantollhist::New();
    std::unique_lock<std::shared_mutex> lock(mu_);
    m_.insert_or_assign(std::string(name), Metric{std::string(kHistogram), ts, std::move(h)});
}

template <class F>
void Stats::recordInto(std::string_view name, F&& record) {
    uint64_t ts = now();
    std::shared_lock<std::shared_mutex> shared(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) {
        shared.unlock();
        std::unique_lock<std::shared_mutex> lock(mu_);
        // Another thread may have made it meanwhile.
        it = m_.find(name);
        if (it == m_.end()) {
            m_.emplace(std::string(name),
                       Metric{std::string(kHistogram), 0, brevantollhist::New()});
        }
        lock.unlock();
        shared.lock();
        it = m_.find(name);
        if (it == m_.end()) return;  // removed meanwhile
    }
    Metric& m = it->second;
    auto* h = std::get_if<std::shared_ptr<Histogram>>(&m.Value);
    if (!h || !*h) return;
    storeWord(m.Timestamp, ts);
    std::lock_guard<std::mutex> hl(histogramLock(h->get()));
    // A histogram that rejects a value is ignored.
    (void)record(**h);
}

void Stats::RecordDuration(std::string_view name, int64_t nanoseconds) {
    recordInto(name, [&](Histogram& h) { return h.RecordIntScales(nanoseconds, -9, 1); });
}

void Stats::RecordValue(std::string_view name, double v) {
    recordInto(name, [&](Histogram& h) { return h.RecordValues(v, 1); });
}

platform::Result<std::string> Stats::JSONMetrics() const {
    std::string out;
    platform::json::Writer w(out, true);
    std::shared_lock<std::shared_mutex> lock(mu_);
    w.BeginObject();
    for (const auto& [name, m] : m_) {
        w.Key(name).BeginObject();
        w.Key("_type").String(m.Type);
        if (uint64_t ts = loadWord(m.Timestamp); ts != 0) w.Key("_ts").Uint(ts);
        w.Key("_value");
        if (const uint64_t* c = std::get_if<uint64_t>(&m.Value)) {
            w.Uint(loadWord(*c));
        } else if (const std::string* s = std::get_if<std::string>(&m.Value)) {
            w.String(*s);
        } else if (const auto* h = std::get_if<std::shared_ptr<Histogram>>(&m.Value); h && *h) {
            platform::Result<std::string> j = [&] {
                std::lock_guard<std::mutex> hl(histogramLock(h->get()));
                return (*h)->MarshalJSON();
            }();
            if (!j) return platform::Fail(j.error());
            w.Raw(*j);
        } else {
            w.Null();
        }
        w.EndObject();
    }
    w.EndObject();
    if (w.Failed()) return platform::Fail(w.Error());
    return out;
}

void Stats::RemoveUnchanged(const std::vector<std::string>& counters,
                            const std::vector<std::string>& histograms,
                            const std::vector<std::string>& texts) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto removeIf = [&](const std::vector<std::string>& names, auto unchanged) {
        for (const std::string& name : names) {
            auto it = m_.find(name);
            if (it != m_.end() && unchanged(it->second.Value)) m_.erase(it);
        }
    };
    removeIf(counters, [](const MetricValue& v) {
        const uint64_t* c = std::get_if<uint64_t>(&v);
        return c && *c == 0;
    });
    removeIf(histograms, [](const MetricValue& v) {
        const auto* h = std::get_if<std::shared_ptr<Histogram>>(&v);
        return h && *h && (*h)->BinCount() == 0;
    });
    removeIf(texts, [](const MetricValue& v) {
        const std::string* s = std::get_if<std::string>(&v);
        return s && s->empty();
    });
}

}  // namespace tarnvale::stats
