/*
 * Keeps named counters, texts and histograms in one map and writes them out as JSON. Updating an
 * existing counter or histogram by name needs only a shared hold on mu_, because the cell guards
 * its own contents; adding, replacing or removing a cell needs an exclusive one. A Slot remembers
 * a cell with the registry's generation, so later calls can skip the map and mu_ until a removal
 * or replacement moves the generation on. Histogram samples that meet a busy lock wait in side
 * parts, which readers fold in before they look at the histogram.
 */
#include "internal/stats/stats.h"

#include <time.h>

#include <array>
#include <mutex>

#include "internal/platform/json.h"

namespace tarnvale::stats {

namespace {

enum class Kind : uint8_t { Counter, Text, Histogram };

constexpr std::string_view typeName(Kind k) {
    switch (k) {
        case Kind::Counter:
            return "L";
        case Kind::Text:
            return "s";
        case Kind::Histogram:
            return "H";
    }
    return "";
}

// The registries' generations, one sequence for all of them.
std::atomic<uint64_t> generations{0};
// Numbers start at 1 and are shared by all registries, so a slot filled from one registry does not
// match the generation of another.
uint64_t nextGeneration() { return generations.fetch_add(1, std::memory_order_relaxed) + 1; }

// A histogram's samples recorded while another thread held its lock, in
// parts chosen by the recording thread, each under a lock of its own.
constexpr size_t kParts = 16;
// The alignment gives each part its own 64-byte block, so threads locking neighbouring parts do
// not contend for one cache line. An empty h means that no samples are waiting.
struct alignas(64) histogramPart {
    std::mutex mu;
    std::unique_ptr<Histogram> h;
};

// Threads get parts in turn on first use and keep them for every histogram: the first sixteen get
// 0 to 15, and the seventeenth shares part 0 with the first. Sharing is why a part still needs its
// mutex.
size_t threadPart() {
    static std::atomic<size_t> next{0};
    thread_local size_t part = next.fetch_add(1, std::memory_order_relaxed) % kParts;
    return part;
}

}  // namespace

// One entry. A cell's kind never changes: a change of type, a new histogram
// or a new text puts a new cell in its place.
struct Stats::Cell {
    explicit Cell(Kind k, uint64_t t = 0) : kind(k), ts(t) {}

    const Kind kind;
    // Unix seconds of the last change; 0 leaves "_ts" out. Counter and stamp
    // change atomically, apart, so that a stamp left as it is stays shared
    // between the cores updating the counter.
    alignas(64) std::atomic<uint64_t> ts;
    alignas(64) std::atomic<uint64_t> count{0};
    // Filled before the cell enters the map and not changed afterwards, so readers need no lock
    // beyond mu_.
    std::string text;
    // A histogram: the registry's own, recorded into while histMu is held,
    // and the parts for samples recorded while another thread held it.
    std::shared_ptr<Histogram> hist;
    // Lock order is histMu, then a part's mu, as in fold. record lets go of the part before it
    // tries histMu, so the two cannot deadlock.
    std::mutex histMu;
    std::unique_ptr<std::array<histogramPart, kParts>> parts;

    void touch(uint64_t t) {
        if (ts.load(std::memory_order_relaxed) != t) ts.store(t, std::memory_order_relaxed);
    }

    // Only cells made here have hist and parts; record and fold dereference both and must not be
    // called on another kind.
    static std::shared_ptr<Cell> NewHistogram(uint64_t t) {
        auto c = std::make_shared<Cell>(Kind::Histogram, t);
        c->hist = brevantollhist::New();
        c->parts = std::make_unique<std::array<histogramPart, kParts>>();
        return c;
    }

    // A histogram that rejects a value is ignored.
    template <class F>
    void record(F&& f) {
        histogramPart& p = (*parts)[threadPart()];
        {
            // A part holding samples means that its thread met another at
            // the histogram's lock since the last read: it keeps to its part
            // until the next read folds it in.
            std::lock_guard<std::mutex> pl(p.mu);
            if (p.h) {
                (void)f(*p.h);
                return;
            }
        }
        // Trying instead of waiting keeps a recording thread from stalling behind another recorder
        // or a fold that is merging bins.
        std::unique_lock<std::mutex> lock(histMu, std::try_to_lock);
        if (lock.owns_lock()) {
            (void)f(*hist);
            return;
        }
        std::lock_guard<std::mutex> pl(p.mu);
        // The part was unlocked in between, so another thread with the same part may have made h
        // already. The part's histogram can do without locks of its own because mu covers each
        // recording into it.
        if (!p.h) p.h = std::make_unique<Histogram>(brevantollhist::Options{.UseLocks = false});
        (void)f(*p.h);
    }

    // Moves the parts' samples into the registry's own histogram, which
    // then holds every sample recorded before the call.
    void fold() {
        std::lock_guard<std::mutex> lock(histMu);
        for (histogramPart& p : *parts) {
            std::unique_ptr<Histogram> h;
            {
                std::lock_guard<std::mutex> pl(p.mu);
                // Taking the pointer empties the part, so its samples are merged once and its
                // threads go back to trying histMu. The bins are copied after mu is released,
                // which keeps recorders waiting only for the move.
                h = std::move(p.h);
            }
            if (!h) continue;
            for (const brevantollhist::Bin& b : h->Bins()) hist->RecordBin(b);
        }
    }
};

Stats::Slot::Slot() = default;
Stats::Slot::~Slot() = default;

Stats::Stats(std::function<uint64_t()> now)
    : generation_(nextGeneration()), now_(std::move(now)) {}

Stats::~Stats() = default;

uint64_t Stats::now() const {
    // A supplied clock must give Unix seconds too, as its result is stored as the cell's stamp.
    if (now_) return now_();
    // Whole seconds: the coarse clock is exact enough and costs less.
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return static_cast<uint64_t>(t.tv_sec);
}

// Call with mu_ held exclusively, after changing the map. It outdates all slots of this registry,
// even those for other names; each looks its cell up again on next use.
void Stats::retired() { generation_.store(nextGeneration(), std::memory_order_release); }

// The caller must hold mu_, shared or exclusive.
std::shared_ptr<Stats::Cell> Stats::find(std::string_view name) const {
    auto it = m_.find(name);
    return it == m_.end() ? nullptr : it->second;
}

std::optional<MetricValue> Stats::Get(std::string_view name) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return std::nullopt;
    Cell& c = *it->second;
    switch (c.kind) {
        case Kind::Counter:
            return c.count.load(std::memory_order_relaxed);
        case Kind::Text:
            return c.text;
        case Kind::Histogram:
            // Without this, samples still waiting in the parts would be absent from the result.
            c.fold();
            return c.hist;
    }
    return std::nullopt;
}

void Stats::Remove(std::string_view name) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return;
    m_.erase(it);
    retired();
}

// Tries under the shared lock first, since atomics let many threads update one counter together. A
// cell of another kind is replaced, even for an add: adding 5 to a text entry leaves a counter of
// 5.
void Stats::counter(std::string_view name, uint64_t v, bool add) {
    uint64_t ts = now();
    auto update = [&](Cell& c) {
        if (add) {
            c.count.fetch_add(v, std::memory_order_relaxed);
        } else {
            c.count.store(v, std::memory_order_relaxed);
        }
        c.touch(ts);
    };
    {
        std::shared_lock<std::shared_mutex> lock(mu_);
        auto it = m_.find(name);
        if (it != m_.end() && it->second->kind == Kind::Counter) {
            update(*it->second);
            return;
        }
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = m_.find(name);
    if (it != m_.end() && it->second->kind == Kind::Counter) {
        update(*it->second);  // made by another thread meanwhile
        return;
    }
    auto c = std::make_shared<Cell>(Kind::Counter, ts);
    c->count.store(v, std::memory_order_relaxed);
    // A new name retires nothing, as a slot without a cell takes the slow path anyway.
    if (it == m_.end()) {
        m_.emplace(std::string(name), std::move(c));
        return;
    }
    it->second = std::move(c);
    retired();
}

void Stats::Add(std::string_view name, uint64_t v) { counter(name, v, true); }

// The fast path does not look at name, so a slot must be kept to one name. Its fields are written
// under no exclusive lock, so threads must not use one slot at the same time. The slot's shared
// ownership keeps the cell's memory valid after the map drops it.
void Stats::Add(Slot& slot, std::string_view name, uint64_t v) {
    if (slot.cell_ && slot.cell_->kind == Kind::Counter &&
        slot.generation_ == generation_.load(std::memory_order_acquire)) {
        slot.cell_->count.fetch_add(v, std::memory_order_relaxed);
        slot.cell_->touch(now());
        return;
    }
    Add(name, v);
    std::shared_lock<std::shared_mutex> lock(mu_);
    // Cells are retired under the exclusive lock, so under the shared one the generation and the
    // cell found next belong together. If the name has gone meanwhile, the cell is null and the
    // next call goes by name again.
    slot.generation_ = generation_.load(std::memory_order_relaxed);
    slot.cell_ = find(name);
}

void Stats::Set(std::string_view name, uint64_t v) { counter(name, v, false); }

void Stats::SetText(std::string_view name, std::string text) {
    auto c = std::make_shared<Cell>(Kind::Text, now());
    c->text = std::move(text);
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Passing c by copy leaves it usable below when the name already exists.
    auto [it, added] = m_.try_emplace(std::string(name), c);
    if (added) return;
    it->second = std::move(c);
    retired();
}

// Starts afresh even when the name has a histogram, whose samples are then dropped from the
// registry; recordInto makes one only for an absent name.
void Stats::NewHistogram(std::string_view name) {
    auto c = Cell::NewHistogram(now());
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto [it, added] = m_.try_emplace(std::string(name), c);
    if (added) return;
    it->second = std::move(c);
    retired();
}

template <class F>
void Stats::recordInto(std::string_view name, F&& record) {
    uint64_t ts = now();
    std::shared_lock<std::shared_mutex> shared(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) {
        // A shared_mutex cannot be upgraded, and asking for the exclusive lock while holding the
        // shared one would deadlock. The gaps this opens are why the name is looked up again after
        // each lock.
        shared.unlock();
        {
            std::unique_lock<std::shared_mutex> lock(mu_);
            // Another thread may have made it meanwhile.
            if (!m_.contains(name)) m_.emplace(std::string(name), Cell::NewHistogram(0));
        }
        shared.lock();
        it = m_.find(name);
        if (it == m_.end()) return;  // removed meanwhile
    }
    Cell& c = *it->second;
    // A sample for a counter or text is dropped, whereas counter() replaces a cell of the wrong
    // kind.
    if (c.kind != Kind::Histogram) return;
    c.touch(ts);
    c.record(record);
}

// Follows the same slot rules as Add. If the name belongs to another kind, the slot never hits,
// and each call goes by name and drops its sample.
template <class F>
void Stats::recordInto(Slot& slot, std::string_view name, F&& record) {
    if (slot.cell_ && slot.cell_->kind == Kind::Histogram &&
        slot.generation_ == generation_.load(std::memory_order_acquire)) {
        slot.cell_->touch(now());
        slot.cell_->record(record);
        return;
    }
    recordInto(name, record);
    std::shared_lock<std::shared_mutex> lock(mu_);
    slot.generation_ = generation_.load(std::memory_order_relaxed);
    slot.cell_ = find(name);
}

void Stats::RecordDuration(std::string_view name, int64_t nanoseconds) {
    recordInto(name, [&](Histogram& h) { return h.RecordIntScales(nanoseconds, -9, 1); });
}

void Stats::RecordDuration(Slot& slot, std::string_view name, std::chrono::nanoseconds d) {
    int64_t ns = static_cast<int64_t>(d.count());
    recordInto(slot, name, [&](Histogram& h) { return h.RecordIntScales(ns, -9, 1); });
}

void Stats::RecordValue(std::string_view name, double v) {
    recordInto(name, [&](Histogram& h) { return h.RecordValues(v, 1); });
}

// A counter of 5 named "a" with stamp 0 gives {"a":{"_type":"L","_value":5}}. The shared lock
// keeps the set of entries fixed during the walk, though counters may still move.
platform::Result<std::string> Stats::JSONMetrics() const {
    std::string out;
    platform::json::Writer w(out, true);
    std::shared_lock<std::shared_mutex> lock(mu_);
    w.BeginObject();
    for (const auto& [name, cell] : m_) {
        Cell& c = *cell;
        w.Key(name).BeginObject();
        w.Key("_type").String(typeName(c.kind));
        if (uint64_t ts = c.ts.load(std::memory_order_relaxed); ts != 0) w.Key("_ts").Uint(ts);
        w.Key("_value");
        switch (c.kind) {
            case Kind::Counter:
                w.Uint(c.count.load(std::memory_order_relaxed));
                break;
            case Kind::Text:
                w.String(c.text);
                break;
            case Kind::Histogram: {
                c.fold();
                platform::Result<std::string> j = c.hist->MarshalJSON();
                // One histogram that cannot be written fails the whole call, and the text built so
                // far is discarded.
                if (!j) return platform::Fail(j.error());
                w.Raw(*j);
                break;
            }
        }
        w.EndObject();
    }
    w.EndObject();
    if (w.Failed()) return platform::Fail(w.Error());
    return out;
}

// Unchanged means a count of zero, no bins or an empty text. A name that is absent, or listed
// under the wrong kind, is left alone.
void Stats::RemoveUnchanged(const std::vector<std::string>& counters,
                            const std::vector<std::string>& histograms,
                            const std::vector<std::string>& texts) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    bool removed = false;
    auto removeIf = [&](const std::vector<std::string>& names, auto unchanged) {
        for (const std::string& name : names) {
            auto it = m_.find(name);
            if (it != m_.end() && unchanged(*it->second)) {
                m_.erase(it);
                removed = true;
            }
        }
    };
    removeIf(counters, [](Cell& c) {
        return c.kind == Kind::Counter && c.count.load(std::memory_order_relaxed) == 0;
    });
    removeIf(histograms, [](Cell& c) {
        if (c.kind != Kind::Histogram) return false;
        // Samples may exist only in the parts, and BinCount would then be 0 for a histogram that
        // is in use.
        c.fold();
        return c.hist->BinCount() == 0;
    });
    removeIf(texts, [](Cell& c) { return c.kind == Kind::Text && c.text.empty(); });
    // One new generation covers the whole batch, and none is spent when nothing went, so slots
    // stay valid.
    if (removed) retired();
}

}  // namespace tarnvale::stats
