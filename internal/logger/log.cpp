#include "internal/logger/log.h"
#include "internal/platform/text.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <system_error>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/logger/log_file.h"
#include "internal/platform/hand_off.h"
#include "internal/platform/uuid.h"
#include "internal/request/request.h"

namespace tarnvale::logger {

using platform::Context;

namespace detail {
class Core;
}

namespace {

// How long Close lets the writers finish the entries already queued, and
// then how long it waits for writers told to stop at once.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kStopGrace(1000);

// The most entries a writer takes from the queue at once (a busy log wakes a
// lingering writer once per batch), and the most bytes it writes in one
// piece (well below the smallest file limit, 1 MiB).
constexpr size_t kBatch = 256;
constexpr size_t kBatchBytes = 64 * 1024;
// How long a writer woken for fewer than a batch waits for more.
constexpr auto kLinger = std::chrono::microseconds(500);
// How long writers busy with their batches (a slow output or publisher) are
// trusted to come back for new entries before an idle writer is woken.
constexpr auto kBusyLimit = std::chrono::milliseconds(5);

// The core of the log whose writer thread this is, if any.
thread_local const detail::Core* tlsWriterOf = nullptr;

bool isStderrName(const std::string& file) {
    return file.empty() || file == "stderr";
}

// One LogFile per path in the process, so that two logs given the same path
// (a log/file without ".") append to one file and rotate it together
// instead of moving each other's open file aside.
std::shared_ptr<LogFile> sharedLogFile(const std::string& path, int64_t sizeMiB,
                                       const std::shared_ptr<Clock>& clock) {
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<LogFile>> files;
    std::lock_guard lk(mu);
    std::erase_if(files, [](const auto& kv) { return kv.second.expired(); });
    if (auto it = files.find(path); it != files.end()) {
        if (auto f = it->second.lock()) return f;
    }
    auto f = NewLogFile(path, sizeMiB, clock);
    files[path] = f;
    return f;
}

}  // namespace

namespace detail {

// The bounded queue between log calls and writer threads. A log call hands
// its entry over without a lock (platform::HandOff) and takes the writers'
// lock only to wake one. Writers take entries in batches, and a writer woken
// for a lone entry lingers briefly for more, so that a steady stream of log
// calls costs a wake-up per batch rather than one per entry.
class EntryQueue {
public:
    EntryQueue(size_t capacity, size_t batch, std::chrono::microseconds linger,
               std::shared_ptr<Clock> clock)
        : in_(capacity),
          batch_(std::max<size_t>(1, std::min(batch, in_.Capacity()))),
          linger_(linger),
          clock_(std::move(clock)),
          lastTake_(ticks(clock_->Now())) {}

    // Adds e, waiting while the queue is full; false when the queue is
    // closed (e is dropped). A log's own writer thread neither waits nor is
    // turned away before the queue is abandoned: it must not wait for room
    // that only the writers make, and what it logs while the queue drains
    // is still written.
    bool Push(Entry&& e, bool fromWriter) {
        if (fromWriter && abandoned_.load(std::memory_order_seq_cst)) return false;
        auto p = in_.Push(std::move(e), fromWriter);
        if (!p.ok) return false;
        if (wantWriter(p)) {
            // Under the lock a writer is either waiting already or has not
            // yet checked the queue, which then holds this entry.
            { std::lock_guard lk(mu_); }
            notEmpty_.notify_one();
        }
        return true;
    }

    // Moves up to a batch of entries into batch (which it clears first);
    // false once the queue is closed and empty, or abandoned. The caller
    // reports with Done when it has written them.
    bool Pop(std::vector<Entry>& batch) {
        batch.clear();
        std::unique_lock lk(mu_);
        for (;;) {
            if (abandoned_) return false;
            in_.Collect(q_);
            if (queued() == 0) {
                if (in_.Closed()) {
                    if (in_.Counted() == 0) return false;
                    // A log call counted its entry before the close and is
                    // adding it now.
                    notEmpty_.wait_for(lk, std::chrono::milliseconds(1));
                    continue;
                }
                // Said before the last look, so that a log call that adds an
                // entry after it sees this writer waiting (see HandOff).
                waiting_.fetch_add(1, std::memory_order_seq_cst);
                idle_.fetch_add(1, std::memory_order_seq_cst);
                if (in_.Empty() && !in_.Closed()) notEmpty_.wait(lk);
                idle_.fetch_sub(1, std::memory_order_seq_cst);
                waiting_.fetch_sub(1, std::memory_order_seq_cst);
                continue;
            }
            if (in_.Counted() >= batch_ || in_.Closed() || in_.Blocked() > 0) break;
            waiting_.fetch_add(1, std::memory_order_seq_cst);
            notEmpty_.wait_for(lk, linger_, [&] {
                return in_.Counted() >= batch_ || in_.Closed() || abandoned_;
            });
            waiting_.fetch_sub(1, std::memory_order_seq_cst);
            if (abandoned_) return false;
            in_.Collect(q_);
            if (queued() > 0) break;
            // Another writer took them meanwhile.
        }
        size_t n = std::min(batch_, queued());
        if (head_ == 0 && n == q_.size()) {
            // All that waits: the lists change places, nothing is moved.
            batch.swap(q_);
            if (q_.capacity() > kKeptCapacity) std::vector<Entry>().swap(q_);
        } else {
            for (size_t i = 0; i < n; ++i) batch.push_back(std::move(q_[head_ + i]));
            head_ += n;
            if (head_ == q_.size()) {
                q_.clear();
                head_ = 0;
            } else if (head_ >= kKeptCapacity && head_ * 2 >= q_.size()) {
                // Taken entries are dropped once they are half the list.
                q_.erase(q_.begin(), q_.begin() + std::ptrdiff_t(head_));
                head_ = 0;
            }
        }
        inHand_.fetch_add(n, std::memory_order_relaxed);
        in_.Release(n);
        lastTake_.store(ticks(clock_->Now()), std::memory_order_relaxed);
        // Another full batch waits: let an idle writer take it.
        bool wakeWriter = in_.Counted() >= batch_ && waiting_.load() > 0;
        lk.unlock();
        if (wakeWriter) notEmpty_.notify_one();
        return true;
    }

    void Done(size_t n) { inHand_.fetch_sub(n, std::memory_order_relaxed); }

    // No more entries are taken; waiting callers return at once.
    void Close() {
        in_.Close();
        std::lock_guard lk(mu_);
        notEmpty_.notify_all();
    }

    // Writers stop even though entries remain.
    void Abandon() {
        std::lock_guard lk(mu_);
        abandoned_ = true;
        notEmpty_.notify_all();
    }

    // Entries not yet written: queued, or taken by a writer.
    size_t Backlog() const {
        return in_.Counted() + inHand_.load(std::memory_order_relaxed);
    }

    void WorkerStarted() {
        std::lock_guard lk(mu_);
        running_.fetch_add(1, std::memory_order_seq_cst);
    }
    void WorkerDone() {
        std::lock_guard lk(mu_);
        running_.fetch_sub(1, std::memory_order_seq_cst);
        done_.notify_all();
    }
    // Waits until every writer has ended; false when the limit passed first.
    bool WaitWorkers(std::chrono::steady_clock::duration limit) {
        std::unique_lock lk(mu_);
        return done_.wait_for(lk, limit, [&] { return running_.load() == 0; });
    }

private:
    static int64_t ticks(WallTime t) { return t.time_since_epoch().count(); }

    // Whether a log call that added an entry wakes a waiting writer: for the
    // first entry after an empty spell when every writer waits for one;
    // while writers are busy with batches, only when none has taken one for
    // kBusyLimit (a writer lingering for a batch, or one that is writing
    // quickly, comes back for it by itself); and for every full batch.
    bool wantWriter(const platform::HandOff<Entry>::Pushed& p) {
        size_t waiting = waiting_.load(std::memory_order_seq_cst);
        if (waiting == 0) return false;  // every writer comes back by itself
        if (p.queued % batch_ == 0) return true;
        size_t idle = idle_.load(std::memory_order_seq_cst);
        if (idle == 0) return false;
        if (idle == running_.load(std::memory_order_seq_cst)) return p.first;
        if (waiting != idle) return false;
        int64_t last = lastTake_.load(std::memory_order_relaxed);
        int64_t now = ticks(clock_->Now());
        if (now >= last &&
            now - last < std::chrono::duration_cast<WallTime::duration>(kBusyLimit).count()) {
            return false;
        }
        // The woken writer is as good as a take; of the calls that see the
        // same last take, one wakes a writer.
        return lastTake_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    }

    size_t queued() const { return q_.size() - head_; }

    // The most entries an empty list keeps room for.
    static constexpr size_t kKeptCapacity = 1024;

    platform::HandOff<Entry> in_;
    const size_t batch_;
    const std::chrono::microseconds linger_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex mu_;  // the writers' lock; q_ and head_
    std::condition_variable notEmpty_;
    std::condition_variable done_;
    // Entries taken from in_ in arrival order from head_ on: a list with a
    // moving head, so that a writer takes all that waits by a swap.
    std::vector<Entry> q_;
    size_t head_ = 0;

    // Read by log calls without the lock, changed under it.
    std::atomic<bool> abandoned_{false};
    std::atomic<size_t> waiting_{0};  // writers idle or lingering for a batch
    std::atomic<size_t> idle_{0};     // writers waiting for a first entry
    std::atomic<size_t> running_{0};
    std::atomic<int64_t> lastTake_;   // when a writer last took entries (clock ticks)
    std::atomic<size_t> inHand_{0};   // taken by a writer, not yet written
};

// The part of a log that its writer threads use.
class Core {
public:
    Core(std::shared_ptr<Clock> clock, std::shared_ptr<Output> stderrOut, size_t capacity)
        : clock_(std::move(clock)),
          stderr_(std::move(stderrOut)),
          queue_(capacity, kBatch, kLinger, clock_) {}

    EntryQueue& Queue() { return queue_; }
    const std::shared_ptr<Clock>& ClockPtr() const { return clock_; }
    const std::shared_ptr<Output>& StderrOut() const { return stderr_; }

    std::shared_ptr<Output> Out() const {
        std::shared_lock lk(mu_);
        return out_;
    }
    void SetOut(std::shared_ptr<Output> out) {
        std::unique_lock lk(mu_);
        out_ = out ? std::move(out) : stderr_;
    }
    void SetVQ(std::shared_ptr<VQPublisher> vq) {
        std::unique_lock lk(mu_);
        hasVQ_.store(vq != nullptr, std::memory_order_relaxed);
        vq_ = std::move(vq);
    }
    // Whether entries are published now.
    bool MayPublish() const { return hasVQ_.load(std::memory_order_relaxed); }

    // Sets the output to standard error and gives the one it had.
    std::shared_ptr<Output> TakeOut() {
        std::unique_lock lk(mu_);
        return std::exchange(out_, stderr_);
    }

    void Worker(const Context& ctx) {
        pthread_setname_np(pthread_self(), "log-writer");
        tlsWriterOf = this;
        // Not reserved: a batch takes the room of the queue's list it swaps
        // with, and a quiet log's writers keep little.
        std::vector<Entry> batch;
        while (queue_.Pop(batch)) {
            for (Entry& e : batch) e.MakeTime();
            writeBatch(ctx, batch);
            queue_.Done(batch.size());
        }
        queue_.WorkerDone();
    }

private:
    void writeBatch(const Context& ctx, const std::vector<Entry>& batch);
    std::shared_ptr<Output> revertToStderr(const Entry& failed, const Err& why);
    void publish(const Context& ctx, const Entry& e, Output& out, VQPublisher& vq);
    void writeFailure(Output& out, const Entry& about, std::string msg, const Err& why,
                      bool withEntry);

    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<Output> stderr_;
    EntryQueue queue_;
    mutable std::shared_mutex mu_;  // guards out_ and vq_
    std::shared_ptr<Output> out_;
    std::shared_ptr<VQPublisher> vq_;
    std::atomic<bool> hasVQ_{false};
};

// Writes the lines of a batch, several at a time, and publishes each entry
// after its line is written.
void Core::writeBatch(const Context& ctx, const std::vector<Entry>& batch) {
    std::shared_ptr<Output> out;
    std::shared_ptr<VQPublisher> vq;
    {
        std::shared_lock lk(mu_);
        out = out_;
        vq = vq_;
    }
    std::string buf;
    std::vector<size_t> ends;  // where each line in buf ends
    size_t first = 0;          // the first entry whose line is in buf
    auto flush = [&](size_t end) {
        if (end == first) return;
        if (WriteResult r = out->WriteLines(buf, ends); r.err) {
            // Lines that reached the output whole are not written again.
            size_t done = 0;
            while (done + 1 < ends.size() && ends[done] <= r.n) ++done;
            bool wasStderr = out == stderr_;
            out = revertToStderr(batch[first + done], r.err);
            size_t from = done == 0 ? 0 : ends[done - 1];
            if (!wasStderr && ends[done] > r.n) {
                (void)out->Write(std::string_view(buf).substr(from));
            }
        }
        if (vq) {
            for (size_t i = first; i < end; ++i) {
                if (batch[i].Publish) publish(ctx, batch[i], *out, *vq);
            }
        }
        buf.clear();
        ends.clear();
        first = end;
    };
    buf.reserve(kBatchBytes);
    std::string line;
    for (size_t i = 0; i < batch.size(); ++i) {
        // Lines go together only while they stay far below any file's limit,
        // so an entry too large for the file still fails on its own.
        size_t start = buf.size();
        batch[i].AppendTo(buf);
        buf += '\n';
        if (start > 0 && buf.size() > kBatchBytes) {
            line.assign(buf, start, std::string::npos);
            buf.resize(start);
            flush(i);
            buf += line;
        }
        ends.push_back(buf.size());
    }
    flush(batch.size());
}

std::shared_ptr<Output> Core::revertToStderr(const Entry& failed, const Err& why) {
    bool announce = false;
    {
        std::unique_lock lk(mu_);
        if (out_ != stderr_) {
            out_ = stderr_;
            announce = true;
        }
    }
    // Only the writer that made the switch says so.
    if (announce) {
        writeFailure(*stderr_, failed, "unable to write to log, reverting to stderr", why, false);
    }
    return stderr_;
}

void Core::publish(const Context& ctx, const Entry& e, Output& out, VQPublisher& vq) {
    std::string trace;
    if (auto t = e.TraceField()) {
        trace = std::move(*t);
    } else if (auto id = platform::NewUUID()) {
        trace = std::move(*id);
    }
    auto payload = e.JSON();
    if (!payload) {
        writeFailure(out, e, "unable to encode log entry", payload.error(), true);
        return;
    }
    if (Err err = vq.Pub(ctx, "logging", "logs.tarnvale." + trace, std::move(*payload))) {
        writeFailure(out, e, "unable to publish log entry to vq", err, true);
    }
}

// Writes, never queues, the line of a level-2 entry about a failure; with
// withEntry the entry concerned goes along as the field "entry".
void Core::writeFailure(Output& out, const Entry& about, std::string msg, const Err& why,
                        bool withEntry) {
    Fields fields;
    if (withEntry) fields["entry"] = about.Value();
    Err rec = errors::Wrap(why, errors::ErrLog, msg);
    Entry f = NewEntry(LvlError, about.Type, about.Service, std::move(msg), rec, std::move(fields),
                       false, clock_->Now());
    std::string line = f.String();
    line += '\n';
    (void)out.Write(line);
}

}  // namespace detail

Level ParseLevel(std::string_view name) {
    std::string s(name);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::string_view names[] = {"none", "fatal", "error", "warn", "info", "debug"};
    for (Level l = 0; l < std::size(names); ++l) {
        if (s == names[l]) return l;
    }
    return LvlInfo;
}

std::string InsertBeforeExt(const std::string& path, std::string_view suffix) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path;
    std::string out = path.substr(0, dot);
    out += suffix;
    out += path.substr(dot);
    return out;
}

Log::Log(const Settings& s, Options opts)
    : lvl_(ParseLevel(s.Level)),
      svc_([&] {
          std::string n = platform::TrimSpace(s.Name);
          return n.empty() ? std::string("tarnvale") : n;
      }()),
      file_(s.File),
      size_(s.Size),
      closeLimit_(opts.closeLimit.count() > 0
                      ? opts.closeLimit
                      : std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit)) {
    // A queue without room would never take an entry; a log without a
    // writer would never empty it.
    uint64_t capacity = std::max<uint64_t>(s.Channel, 1);
    core_ = std::make_shared<detail::Core>(
        opts.clock ? std::move(opts.clock) : SystemClock(),
        opts.stderrOut ? std::move(opts.stderrOut) : Stderr(),
        static_cast<size_t>(std::min<uint64_t>(capacity, std::numeric_limits<size_t>::max())));
    core_->SetOut(fileFor(LogError));
    uint64_t workers =
        std::max<uint64_t>(BoundedCount(*this, "log/workers", s.Workers, kMaxWorkers), 1);
    for (uint64_t i = 0; i < workers; ++i) {
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        core_->Queue().WorkerStarted();
        try {
            workers_.emplace_back([core = core_, ctx = ctx] { core->Worker(ctx); });
        } catch (const std::system_error&) {
            core_->Queue().WorkerDone();
            break;
        }
        cancels_.push_back(std::move(cancel));
    }
    if (workers_.empty()) {
        // Nothing could write; drop entries rather than block callers.
        closed_ = true;
        core_->Queue().Close();
    }
}

Log::~Log() {
    (void)Close();
}

std::shared_ptr<Output> Log::fileFor(unsigned typ) const {
    if (isStderrName(file_)) return nullptr;
    std::string_view suffix = typ == LogError ? "_error" : typ == LogAccess ? "_access" : "_";
    return sharedLogFile(InsertBeforeExt(file_, suffix), size_, core_->ClockPtr());
}

bool Log::Enabled(Level level) const {
    return level <= lvl_ &&
           (!closed_.load(std::memory_order_acquire) || tlsWriterOf == core_.get());
}

void Log::Emit(const Context& ctx, Level level, const Err& err, Fields fields, std::string msg,
               bool publish) {
    const bool fromWriter = tlsWriterOf == core_.get();
    if (!fromWriter && closed_.load(std::memory_order_acquire)) return;
    if (EntryLevel(level, err) > lvl_) return;
    if (const std::string* t = TraceIDOf(ctx)) fields["trace_id"] = *t;
    Entry e = NewUntimedEntry(level, Type(), serviceOf(ctx), std::move(msg), err,
                              std::move(fields), publish, core_->ClockPtr()->Now());
    // A writer thread may log to its own log (a publisher reporting a
    // failure); see Push.
    core_->Queue().Push(std::move(e), fromWriter);
}

void Log::EmitRendered(const Context& ctx, Level level, std::string fieldsJSON, std::string msg,
                       bool publish) {
    const bool fromWriter = tlsWriterOf == core_.get();
    if (!fromWriter && closed_.load(std::memory_order_acquire)) return;
    if (level > lvl_) return;
    Entry e = NewUntimedEntry(level, Type(), serviceOf(ctx), std::move(msg), {}, {}, publish,
                              core_->ClockPtr()->Now());
    e.DataText = std::move(fieldsJSON);
    // The text holds the context's trace identifier as its "trace_id": kept
    // apart for an entry that is likely to be published (a log without a
    // publisher, the access log, publishes nothing; one set meanwhile reads
    // the identifier from the text).
    if (publish && core_->MayPublish()) {
        const std::string* t = TraceIDOf(ctx);
        e.DataTextTraceID = t ? *t : std::string();
    }
    core_->Queue().Push(std::move(e), fromWriter);
}

std::string Log::serviceOf(const Context& ctx) const {
    const auto* s = ctx.ValueAs<std::string>(request::CtxKeyService);
    return s && !s->empty() ? *s : svc_;
}

void Log::SetType(unsigned typ) {
    typ_.store(typ, std::memory_order_relaxed);
    if (auto f = fileFor(typ)) core_->SetOut(std::move(f));
}

void Log::SetVQ(std::shared_ptr<VQPublisher> vq) {
    core_->SetVQ(std::move(vq));
}

void Log::SetOut(std::shared_ptr<Output> out) {
    core_->SetOut(std::move(out));
}

uint64_t Log::Backlog() const {
    return core_->Queue().Backlog();
}

Err Log::Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    detail::EntryQueue& q = core_->Queue();
    q.Close();
    bool stopped = q.WaitWorkers(closeLimit_);
    if (!stopped) q.Abandon();
    // A writer waiting in a publish sees its context end.
    for (auto& cancel : cancels_) cancel();
    if (!stopped) stopped = q.WaitWorkers(std::min(kStopGrace, closeLimit_));
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        if (stopped) {
            t.join();
        } else {
            // Stuck in a write that does not return; it holds the core and
            // ends on its own when the write does (or with the process).
            t.detach();
        }
    }
    if (!stopped) {
        // A stuck writer may hold the output's lock: leave the output open.
        (void)core_->TakeOut();
        return errors::New(errors::ErrLog, "unable to stop log writers within the close limit");
    }
    std::shared_ptr<Output> out = core_->TakeOut();
    if (out != core_->StderrOut()) return out->Close();
    return {};
}

std::shared_ptr<Log> NewFromSettings(const Settings& s, Options opts) {
    return std::make_shared<Log>(s, std::move(opts));
}

std::shared_ptr<Log> New() {
    Settings s;
    s.Level = config::LogLevel();
    s.File = config::LogFile();
    s.Size = config::LogSize();
    s.Name = config::LogName();
    s.Workers = config::LogWorkers();
    s.Channel = config::LogChannel();
    return NewFromSettings(s);
}

}  // namespace tarnvale::logger
