#include <algorithm>
#include <limits>
#include <system_error>

#include "internal/config/config.h"
#include "internal/mq/mq.h"
#include "internal/mq/telemetry.h"
#include "internal/platform/thread.h"
#include "internal/platform/uuid.h"
#include "internal/request/request.h"

namespace tarnvale::mq {

using namespace std::chrono_literals;
using errors::ErrMQ;
using platform::amqp::Recv;

namespace {

// The polling interval of the waits for a free slot and for running
// deliveries (state/lock_retry_delay); never below a millisecond, so that a
// setting of 0 cannot make the waits spin.
Duration retryDelay() { return std::max<Duration>(config::StateLockRetryDelay(), 1ms); }

// How long Close waits for the broker to confirm that the consumer stopped.
constexpr Duration kCancelTimeout = 5s;

// The prefetch count of a consumer with the worker limit: as many deliveries
// ahead as can be handled at once (0 counts as 1), up to the largest count
// the protocol carries.
uint16_t prefetchCount(uint64_t maxWorkers) {
    return static_cast<uint16_t>(
        std::clamp<uint64_t>(maxWorkers, 1, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

// ---- detail::RWLock ----

namespace detail {

bool RWLock::Lock(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!writer_ && readers_ == 0) {
        writer_ = true;
        return true;
    }
    ++writersWaiting_;
    bool ok = cv_.wait_until(lk, ctx.StopToken(), ctx.Deadline().value_or(platform::TimePoint::max()),
                             [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    if (!ok) {
        // Readers held back by this writer may go on.
        if (readersWaiting_ > 0) cv_.notify_all();
        return false;
    }
    writer_ = true;
    return true;
}

void RWLock::Unlock() {
    bool wake;
    {
        std::lock_guard lk(mu_);
        writer_ = false;
        wake = writersWaiting_ > 0 || readersWaiting_ > 0;
    }
    if (wake) cv_.notify_all();
}

bool RWLock::RLock(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!writer_ && writersWaiting_ == 0) {
        ++readers_;
        return true;
    }
    ++readersWaiting_;
    bool ok = cv_.wait_until(lk, ctx.StopToken(), ctx.Deadline().value_or(platform::TimePoint::max()),
                             [&] { return !writer_ && writersWaiting_ == 0; });
    --readersWaiting_;
    if (ok) ++readers_;
    return ok;
}

void RWLock::RUnlock() {
    bool wake;
    {
        std::lock_guard lk(mu_);
        wake = --readers_ == 0 && writersWaiting_ > 0;
    }
    if (wake) cv_.notify_all();
}

// ---- detail::TaskPool ----

namespace {
constexpr auto kIdleThread = 10s;
// Workers alive up to which a worker keeps its memory while it waits, and
// which the pool keeps for kIdleThread after a burst.
constexpr size_t kKeepMemoryUpTo = 64;
// How long a worker beyond those waits for a task before it ends: after a
// burst, thousands of idle threads would otherwise hold their stacks for
// kIdleThread.
constexpr auto kSurplusIdle = 1s;
// How long a worker of a crowded pool waits for its next task before it
// gives back the memory of the last one: one that is taken again at once
// (the back of the idle list, in a burst) would only fetch it again.
constexpr auto kLinger = 20ms;
// The least time between two hand-backs of the allocator's free memory
// when a crowded pool has gone idle.
constexpr auto kReleaseEvery = 1s;
}  // namespace

struct TaskPool::idler {
    std::condition_variable cv;
    std::function<void()> task;  // under mu_; handed over by Run
    std::list<std::shared_ptr<idler>>::iterator at;  // its place in idle_, while there
    std::list<std::thread>::iterator thread;        // its thread in threads_; under mu_
};

void TaskPool::Run(std::function<void()> fn) {
    std::list<std::thread> done;
    std::unique_lock lk(mu_);
    if (stop_) {
        lk.unlock();
        fn();
        return;
    }
    // The worker that went idle last takes the task; without one the task
    // gets a thread of its own. So no task ever waits for another to end.
    if (!idle_.empty()) {
        std::shared_ptr<idler> w = std::move(idle_.back());
        idle_.pop_back();
        w->task = std::move(fn);
        lk.unlock();
        // Outside the lock, so that the worker does not wake only to wait
        // for it; w keeps the worker's record alive meanwhile.
        w->cv.notify_one();
        return;
    }
    takeFinished(done);
    // Held apart from the thread, so that the task survives a thread that
    // cannot be started.
    auto me = std::make_shared<idler>();
    me->task = std::move(fn);
    bool started = true;
    try {
        threads_.emplace_back([this, me] { worker(me); });
        me->thread = std::prev(threads_.end());
    } catch (const std::system_error&) {
        started = false;
    }
    lk.unlock();
    for (auto& t : done) t.join();
    // At the system's limit of threads (other processes count too) the task
    // runs here, and the caller waits for it, instead of the process ending.
    if (!started) me->task();
}

void TaskPool::takeFinished(std::list<std::thread>& out) {
    for (auto it : finished_) out.splice(out.end(), threads_, it);
    finished_.clear();
}

void TaskPool::RunSerial(std::function<void()> fn) {
    std::unique_lock lk(serialMu_);
    if (serialStop_) {
        lk.unlock();
        fn();
        return;
    }
    serialTasks_.push_back(std::move(fn));
    if (!serialThread_.joinable()) {
        try {
            serialThread_ = std::thread([this] { serial(); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller runs what waits, in order.
            std::vector<std::function<void()>> batch;
            batch.swap(serialTasks_);
            lk.unlock();
            for (auto& task : batch) task();
        }
        return;
    }
    bool wake = serialSleeping_;
    serialSleeping_ = false;
    lk.unlock();
    if (wake) serialCv_.notify_one();
}

void TaskPool::serial() {
    std::vector<std::function<void()>> batch;
    std::unique_lock lk(serialMu_);
    for (;;) {
        if (!serialTasks_.empty()) {
            batch.swap(serialTasks_);
            lk.unlock();
            for (auto& fn : batch) {
                fn();
                fn = nullptr;
            }
            batch.clear();
            lk.lock();
            continue;
        }
        if (serialStop_) break;
        serialSleeping_ = true;
        serialCv_.wait(lk, [&] { return !serialSleeping_ || serialStop_; });
        serialSleeping_ = false;
    }
}

// A worker of a crowded pool that waits longer than kLinger for its next
// task gives back the memory its last task left with it (allocator cache,
// deep stack pages): during a burst thousands of workers wait at once, and
// each would otherwise keep what its last task used. A pool of a few
// workers keeps it: handing it back costs each task tens of microseconds.
void TaskPool::worker(const std::shared_ptr<idler>& me) {
    std::function<void()> fn = std::move(me->task);
    me->task = nullptr;
    std::unique_lock lk(mu_, std::defer_lock);
    for (;;) {
        fn();
        fn = nullptr;
        lk.lock();
        if (stop_) break;
        const bool crowded = threads_.size() - finished_.size() > kKeepMemoryUpTo;
        me->at = idle_.insert(idle_.end(), me);
        auto handed = [&] { return me->task || stop_; };
        if (!me->cv.wait_for(lk, crowded ? kLinger : kIdleThread, handed) && crowded) {
            // The last of a crowded pool to wait that long: the burst is
            // over, and what the allocator keeps free goes back too (at most
            // once in kReleaseEvery, should tasks come just that far apart).
            const auto now = std::chrono::steady_clock::now();
            const bool over = idle_.size() == threads_.size() - finished_.size() &&
                              now - releasedAt_ >= kReleaseEvery;
            if (over) releasedAt_ = now;
            lk.unlock();
            platform::ReleaseIdleThreadMemory();
            if (over) platform::ReleaseFreeMemory();
            lk.lock();
            // Checked again when the wait is over: the workers that end
            // before it leave the pool back to the few it keeps.
            if (!me->cv.wait_for(lk, kSurplusIdle - kLinger, handed) &&
                threads_.size() - finished_.size() <= kKeepMemoryUpTo) {
                me->cv.wait_for(lk, kIdleThread - kSurplusIdle, handed);
            }
        }
        if (!me->task) {
            // Idle for long, or stopping: nobody has claimed it.
            idle_.erase(me->at);
            break;
        }
        fn = std::move(me->task);
        me->task = nullptr;
        lk.unlock();
    }
    // The last worker to end has seen the pool idle for kIdleThread: the
    // burst is over, and what the allocator keeps free goes back. Before the
    // thread counts as finished, so that joining it never waits.
    if (!stop_ && finished_.size() + 1 == threads_.size()) {
        lk.unlock();
        platform::ReleaseFreeMemory();
        lk.lock();
    }
    // The workers that ended before this one are joined here, so that their
    // stacks and thread blocks go back now rather than at the next burst.
    // Stop joins them all itself.
    std::list<std::thread> done;
    if (!stop_) {
        takeFinished(done);
        finished_.push_back(me->thread);
    }
    lk.unlock();
    for (auto& t : done) t.join();
}

void TakeFinished(std::list<std::thread>& threads, std::vector<std::thread::id>& finished,
                  std::list<std::thread>& out) {
    for (auto id : finished) {
        auto it = std::find_if(threads.begin(), threads.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it != threads.end()) out.splice(out.end(), threads, it);
    }
    finished.clear();
}

void TaskPool::Stop() {
    std::list<std::thread> all;
    std::vector<std::shared_ptr<idler>> waiting;
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        waiting.assign(idle_.begin(), idle_.end());
    }
    for (auto& w : waiting) w->cv.notify_one();
    {
        std::lock_guard lk(mu_);
        all.swap(threads_);
        finished_.clear();
    }
    for (auto& t : all) t.join();
    // Last, since the tasks just joined may still have handed it work.
    {
        std::lock_guard lk(serialMu_);
        serialStop_ = true;
    }
    serialCv_.notify_all();
    if (serialThread_.joinable()) serialThread_.join();
}

}  // namespace detail

// ---- slots ----

uint64_t Client::Workers() {
    std::lock_guard lk(workerLock_);
    return workers_;
}

bool Client::AddWorker(uint64_t max) {
    std::lock_guard lk(workerLock_);
    if (workers_ >= max) return false;
    ++workers_;
    return true;
}

void Client::EndWorker() {
    std::unique_lock lk(workerLock_);
    if (workers_ > 0) --workers_;
    bool wake = slotWaiters_ > 0;
    lk.unlock();
    if (wake) slotFreed_.notify_all();
}

uint64_t Client::waitIdle(const Context& ctx, platform::TimePoint limit) {
    std::unique_lock lk(workerLock_);
    for (;;) {
        if (workers_ == 0 || ctx.Done()) return workers_;
        auto now = platform::Clock::now();
        if (now >= limit) return workers_;
        ++slotWaiters_;
        slotFreed_.wait_for(lk, ctx.StopToken(), std::min<Duration>(retryDelay(), limit - now),
                            [&] { return workers_ == 0; });
        --slotWaiters_;
    }
}

// A slot that frees wakes the wait at once; the retry delay only bounds each
// wait, as a guard.
bool Client::takeSlot(const Context& ctx, uint64_t max) {
    std::unique_lock lk(workerLock_);
    for (;;) {
        if (workers_ < max) {
            ++workers_;
            return true;
        }
        if (ctx.Done()) return false;
        ++slotWaiters_;
        slotFreed_.wait_for(lk, ctx.StopToken(), retryDelay(), [&] { return workers_ < max; });
        --slotWaiters_;
    }
}

// ---- Sub and the delivery loop ----

Err Client::Sub(const Context& ctx, const SubOptions* opts) {
    // Without a handler the consumer would hold every delivery unsettled
    // until the channel closes.
    if (!opts || !opts->Handler) return errors::New(ErrMQ, "invalid subscribe options");
    auto [sctx, cancel] = platform::WithCancel(ctx);
    if (!lock_.Lock(ctx)) {
        cancel();
        return errors::Wrap(ctx.Err(), ErrMQ, "unable to consume queue");
    }
    opts_ = std::make_shared<SubOptions>(*opts);
    subCancel_ = cancel;
    uint64_t id;
    {
        std::lock_guard lk(threadsMu_);
        id = ++lastSub_;
        subs_[id].cancel = cancel;
    }
    lock_.Unlock();

    bool lost = false;  // the connection is gone
    auto start = [&]() -> Err {
        if (!lock_.RLock(sctx)) return errors::Wrap(sctx.Err(), ErrMQ, "unable to consume queue");
        detail::ReadHeld held(lock_);
        if (!chn_) return errors::New(ErrMQ, "message queue client has not been initialized");
        if (rec_) return errors::New(ErrMQ, "unable to subscribe: client close in progress");
        Err e = sub(sctx, id);
        lost = e && chn_->IsClosed();
        return e;
    };
    Err e = start();
    if (!e) return e;
    // No loop runs under this subscription: nothing needs its context. The
    // host repeats a failed Sub during an outage, so keeping it would grow
    // without bound.
    endSubscription(id);
    if (lost) redialIdle();
    return e;
}

size_t Client::Subscriptions() {
    std::lock_guard lk(threadsMu_);
    return subs_.size();
}

void Client::endSubscription(uint64_t subID) {
    platform::CancelFunc cancel;
    {
        std::lock_guard lk(threadsMu_);
        auto it = subs_.find(subID);
        if (it == subs_.end()) return;
        cancel = std::move(it->second.cancel);
        subs_.erase(it);
    }
    if (cancel) cancel();
}

Err Client::sub(const Context& ctx, uint64_t subID) {
    std::shared_ptr<SubOptions> o = opts_;
    // Set on every channel before its consumer starts, the first and each
    // one a redial opens: a consumer without it gets the whole queue pushed
    // into the process, to wait in the stream for a slot.
    if (Err e = chn_->Qos(ctx, prefetchCount(cfg_->MaxWorkers))) {
        detail::countMetric(ctx, tel_.get(), "mq_errors", "sub");
        return errors::Wrap(e, ErrMQ, "unable to consume queue");
    }
    // The consumer start always waits for the broker's answer, whatever
    // NoWait says: a refusal sent only as a later channel close would look
    // like a started consumer, so a missing queue would never be reported
    // and a redial would follow the next at once, without pause.
    auto c = chn_->Consume(ctx, queue_, o->ConsumerTag, o->NoAck, cfg_->Exclusive, o->NoLocal,
                           false);
    if (!c) {
        detail::countMetric(ctx, tel_.get(), "mq_errors", "sub");
        return errors::Wrap(c.error(), ErrMQ, "unable to consume queue");
    }
    detail::countMetric(ctx, tel_.get(), "mq_subs", "sub");
    {
        std::lock_guard lk(threadsMu_);
        consumerTag_ = c->Tag;
    }
    startLoop(subID, [this, ctx, subID, stream = c->Deliveries, o] { handler(ctx, subID, stream, o); });
    return nullptr;
}

void Client::startLoop(uint64_t subID, std::function<void()> fn) {
    std::list<std::thread> done;
    {
        std::lock_guard lk(threadsMu_);
        detail::TakeFinished(loops_, loopsDone_, done);
        if (auto it = subs_.find(subID); it != subs_.end()) ++it->second.loops;
        loops_.emplace_back([this, subID, fn = std::move(fn)] {
            fn();
            // The last loop of a subscription ends it; one that handed over
            // to the loop of a redial does not. The thread counts as finished
            // only once it needs nothing more, so that joining it never waits.
            platform::CancelFunc cancel;
            {
                std::lock_guard l(threadsMu_);
                auto it = subs_.find(subID);
                if (it != subs_.end() && --it->second.loops == 0) {
                    cancel = std::move(it->second.cancel);
                    subs_.erase(it);
                }
            }
            if (cancel) cancel();
            std::lock_guard l(threadsMu_);
            loopsDone_.push_back(std::this_thread::get_id());
        });
    }
    for (auto& t : done) t.join();
}

void Client::handler(Context ctx, uint64_t subID, std::shared_ptr<DeliveryStream> stream,
                     std::shared_ptr<const SubOptions> o) {
    if (!stream || !o->Handler) return;
    const bool noAck = o->NoAck, requeue = o->Requeue;
    const HandlerFunc& h = o->Handler;
    const ErrorHandlerFunc& eh = o->ErrorHandler;
    // The delivery tasks of this loop, which it waits for whenever it ends.
    struct group {
        std::mutex mu;
        std::condition_variable cv;
        uint64_t running = 0;
    };
    auto g = std::make_shared<group>();

    for (;;) {
        Delivery d;
        Recv got = stream->Next(ctx, d);
        if (got == Recv::Done) break;
        if (!lock_.RLock(ctx)) break;
        uint64_t max = cfg_->MaxWorkers;
        bool closing = rec_;
        lock_.RUnlock();
        if (got == Recv::Closed) {
            if (!closing) reconnect(ctx, subID);
            break;
        }
        detail::countMetric(ctx, tel_.get(), "mq_dels", "sub");
        // Without a slot the delivery in hand returns to the broker with the
        // channel.
        if (!takeSlot(ctx, max)) break;
        {
            std::lock_guard lk(g->mu);
            ++g->running;
        }
        auto ended = [g] {
            {
                std::lock_guard lk(g->mu);
                --g->running;
            }
            g->cv.notify_all();
        };
        if (o->InOrder) {
            // The loop itself runs the handler, so the next delivery waits
            // for it.
            deliver(ctx, std::move(d), noAck, requeue, h, eh, std::move(ended));
            continue;
        }
        pool_.Run([this, ctx, d = std::move(d), noAck, requeue, h, eh, ended]() mutable {
            deliver(ctx, std::move(d), noAck, requeue, h, eh, std::move(ended));
        });
    }
    std::unique_lock lk(g->mu);
    g->cv.wait(lk, [&] { return g->running == 0; });
}

void Client::deliver(const Context& loopCtx, Delivery d, bool noAck, bool requeue,
                     const HandlerFunc& h, const ErrorHandlerFunc& eh,
                     std::function<void()> ended) {
    // What is left once the delivery is settled.
    struct task {
        Delivery d;
        Context ctx;
        platform::CancelFunc cancel;
        std::function<void()> finish;
        ErrorHandlerFunc eh;
        std::function<void()> ended;
    };
    auto t = std::make_shared<task>();
    auto [tctx, cancel] = platform::WithTimeout(loopCtx, cfg_->Timeout);
    Context ctx = tctx;
    // Without a random source the delivery is still handled, only untraced.
    if (auto id = platform::NewUUID()) ctx = request::WithValue(ctx, request::CtxKeyTraceID, *id);
    auto [sctx, finish] = detail::startMQSpan(ctx, tel_.get(), "sub", cfg_->Host);
    t->ctx = sctx;
    t->cancel = cancel;
    t->finish = std::move(finish);
    t->eh = eh;
    t->ended = std::move(ended);
    t->d = std::move(d);

    Err err = h(t->ctx, t->d);
    auto end = [this, t](const Err& settle) {
        if (settle && t->eh) t->eh(t->ctx, &t->d, settle);
        t->finish();
        t->cancel();
        EndWorker();
        t->ended();
    };
    // A handler that fails once the subscription has ended (Close, or the
    // owner's cancel at shutdown) mostly fails for that end alone: its
    // delivery stays unsettled and returns to the broker with the channel,
    // to be offered again, instead of being rejected and lost.
    if (noAck || (err && loopCtx.Done())) {
        end(nullptr);
        return;
    }
    // The acknowledgement mostly goes out from this thread, and the task
    // ends here. When the connection's I/O thread writes it instead, the
    // rest of the task follows there, handed back to the pool, so that no
    // thread sits waiting for the write: a failed settlement calls the error
    // handler, which may take its time, on the pool; the rest is short work
    // for the serial lane.
    auto self = std::this_thread::get_id();
    auto settled = [this, end, self](Err e) {
        if (std::this_thread::get_id() == self) {
            end(e);
        } else if (e) {
            pool_.Run([end, e] { end(e); });
        } else {
            pool_.RunSerial([end] { end(nullptr); });
        }
    };
    if (err) {
        // A handler that did none of its work, for want of time alone, asks
        // for its delivery to be offered again rather than dropped.
        t->d.RejectAsync(requeue || errors::WantsRequeue(err), settled);
    } else {
        t->d.AckAsync(false, settled);
    }
}

// ---- Reconnect ----

void Client::Reconnect(const Context& ctx) { reconnect(ctx, 0); }

void Client::reconnect(const Context& ctx, uint64_t subID) {
    if (!lock_.RLock(ctx)) return;
    bool skip = rec_ || cURL_.empty();
    lock_.RUnlock();
    if (skip) return;

    waitIdle(ctx, platform::Clock::now() + cfg_->Timeout);
    if (ctx.Done()) return;

    if (!lock_.Lock(ctx)) return;
    detail::WriteHeld held(lock_);
    {
        std::lock_guard lk(workerLock_);
        workers_ = 0;
    }
    slotFreed_.notify_all();
    if (rec_) return;
    closeDialed();
    {
        std::lock_guard lk(threadsMu_);
        consumerTag_.clear();
    }

    // The pause between attempts ends early when the context ends: then the
    // loop gives up at once and the write lock goes to a waiting Close.
    auto report = [&](const Err& e) {
        if (opts_ && opts_->ErrorHandler) opts_->ErrorHandler(ctx, nullptr, e);
        ctx.WaitFor(cfg_->ReconnectDelay);
    };
    while (!ctx.Done()) {
        auto dialed = cfg_->getChannel(ctx, cURL_);
        if (!dialed) {
            report(dialed.error());
            continue;
        }
        dialed->chn->NotifyReturn(chReturn_);
        conn_ = dialed->conn;
        chn_ = dialed->chn;
        if (!opts_) return;
        Err e = sub(ctx, subID);
        if (!e) return;
        closeDialed();
        report(e);
    }
}

// ---- redial without a delivery loop ----

void Client::redialIdle() {
    std::thread done;
    {
        std::lock_guard lk(threadsMu_);
        if (redialing_ || !subs_.empty() || life_.Done()) return;
        redialing_ = true;
        done = std::move(redialer_);
        redialer_ = std::thread([this] { redialLoop(); });
    }
    // The earlier redialer has cleared redialing_, its last step.
    if (done.joinable()) done.join();
}

void Client::joinRedialer() {
    std::thread t;
    {
        std::lock_guard lk(threadsMu_);
        t = std::move(redialer_);
    }
    if (t.joinable()) t.join();
}

void Client::redialLoop() {
    const Context& ctx = life_;
    for (;;) {
        if (ctx.WaitUntil(nextRedial_)) break;
        nextRedial_ = platform::Clock::now() + cfg_->ReconnectDelay;
        auto dialed = cfg_->getChannel(ctx, cURL_);
        if (!dialed) continue;
        if (!lock_.Lock(ctx)) {
            dialed->chn->Close();
            dialed->conn->Close();
            break;
        }
        // A delivery loop's redial may have come first; Close may be under way.
        if (rec_ || (chn_ && !chn_->IsClosed())) {
            dialed->chn->Close();
            dialed->conn->Close();
        } else {
            closeDialed();
            dialed->chn->NotifyReturn(chReturn_);
            conn_ = dialed->conn;
            chn_ = dialed->chn;
        }
        lock_.Unlock();
        break;
    }
    std::lock_guard lk(threadsMu_);
    redialing_ = false;
}

// ---- Close ----

Err Client::Close() {
    lock_.Lock(Context::Background());
    if (rec_) {
        lock_.Unlock();
        return errors::New(ErrMQ, "unable to close client: close or reconnect in progress");
    }
    rec_ = true;

    // Deliveries stop with the consumer (basic.cancel): channel.flow(false)
    // would make RabbitMQ close the whole connection, and running deliveries
    // could then no longer be acknowledged.
    errors::ErrorPtr flowErr;
    std::string tag;
    {
        std::lock_guard lk(threadsMu_);
        tag = consumerTag_;
    }
    if (chn_ && !chn_->IsClosed() && !tag.empty()) {
        auto [cctx, ccancel] = platform::WithTimeout(Context::Background(), kCancelTimeout);
        if (Err e = chn_->Cancel(cctx, tag, false)) {
            flowErr = errors::Wrap(e, ErrMQ, "unable to close channel flow");
        }
        ccancel();
    }
    if (subCancel_) subCancel_();
    if (pubCancel_) pubCancel_();
    lock_.Unlock();

    errors::ErrorPtr waitErr;
    if (uint64_t n = waitIdle(Context::Background(), platform::Clock::now() + cfg_->Timeout + 1s)) {
        waitErr = errors::New(ErrMQ, "timeout waiting for " + std::to_string(n) +
                                         " workers to complete");
    }

    lock_.Lock(Context::Background());
    errors::ErrorPtr closeErr;
    {
        errors::ErrorPtr chErr, connErr;
        if (chn_ && !chn_->IsClosed()) {
            if (Err e = chn_->Close()) chErr = errors::Wrap(e, ErrMQ, "unable to close channel");
        }
        if (conn_ && !conn_->IsClosed()) {
            if (Err e = conn_->Close()) {
                connErr = errors::Wrap(e, ErrMQ, "unable to close connection");
            }
        }
        if (chErr || connErr) {
            closeErr = errors::New(ErrMQ, "errors while closing client");
            if (chErr) closeErr->Errors.push_back(chErr);
            if (connErr) closeErr->Errors.push_back(connErr);
        }
    }
    lock_.Unlock();

    if (listener_.joinable()) listener_.join();
    joinRedialer();

    if (!flowErr && !waitErr && !closeErr) return nullptr;
    auto all = errors::New(ErrMQ, "errors while closing client");
    for (const auto& e : {flowErr, waitErr, closeErr}) {
        if (e) all->Errors.push_back(e);
    }
    return all;
}

Client::~Client() {
    std::vector<platform::CancelFunc> cancels;
    {
        std::lock_guard lk(threadsMu_);
        for (const auto& [id, s] : subs_) cancels.push_back(s.cancel);
    }
    for (auto& cancel : cancels) cancel();
    if (pubCancel_) pubCancel_();
    if (listener_.joinable()) listener_.join();
    joinRedialer();
    for (;;) {
        std::list<std::thread> loops;
        {
            std::lock_guard lk(threadsMu_);
            loops.swap(loops_);
            loopsDone_.clear();
        }
        if (loops.empty()) break;
        for (auto& t : loops) t.join();
    }
    pool_.Stop();
    closeDialed();
}

}  // namespace tarnvale::mq
