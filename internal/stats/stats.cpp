#include "internal/stats/stats.h"

#include <mutex>

#include "internal/platform/json.h"

namespace tarnvale::stats {

namespace {

constexpr std::string_view kCounter = "L";
constexpr std::string_view kText = "s";
constexpr std::string_view kHistogram = "H";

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
    return it->second.Value;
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
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) {
        it = m_.emplace(std::string(name), Metric{std::string(kHistogram), 0, brevantollhist::New()})
                 .first;
    }
    Metric& m = it->second;
    auto* h = std::get_if<std::shared_ptr<Histogram>>(&m.Value);
    if (!h || !*h) return;
    m.Timestamp = ts;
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
        if (m.Timestamp != 0) w.Key("_ts").Uint(m.Timestamp);
        w.Key("_value");
        if (const uint64_t* c = std::get_if<uint64_t>(&m.Value)) {
            w.Uint(*c);
        } else if (const std::string* s = std::get_if<std::string>(&m.Value)) {
            w.String(*s);
        } else if (const auto* h = std::get_if<std::shared_ptr<Histogram>>(&m.Value); h && *h) {
            platform::Result<std::string> j = (*h)->MarshalJSON();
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
