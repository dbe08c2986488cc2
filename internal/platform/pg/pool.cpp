// The connection pool: idle connections are reused, new ones are opened up
// to the limit, and callers beyond it wait (observing their context) until a
// connection is released.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/platform/pg/internal.h"
#include "internal/platform/spin_mutex.h"

namespace tarnvale::platform::pg {

struct Pool::Impl {
    detail::ConnParams params;

    // Held a few hundred nanoseconds at a time, twice per statement.
    mutable SpinThenSleepMutex mu;
    std::condition_variable_any cv;
    std::deque<std::unique_ptr<Conn>> idle;  // most recently released last
    int numOpen = 0;                         // in use, idle and being opened
    int maxOpen = 0;
    int maxIdle = -1;  // below 0: no limit besides maxOpen
    Duration maxLifetime{0};
    Duration maxIdleTime{0};
    bool closed = false;
    int64_t waitCount = 0;
    Duration waitDuration{0};
    int64_t maxIdleClosed = 0, maxIdleTimeClosed = 0, maxLifetimeClosed = 0;

    int waiters = 0;  // callers waiting for a connection

    bool canOpen() const { return maxOpen <= 0 || numOpen < maxOpen; }
    // Wakes one waiting caller, if any (under the lock).
    void wakeOne() {
        if (waiters > 0) cv.notify_one();
    }

    // The idle connection this thread released last, else the one released
    // last by anyone. Keeping a thread on its own connection (and so its
    // server process) saves wake-ups across processors under load.
    std::unique_ptr<Conn> takeIdle() {
        auto self = std::this_thread::get_id();
        auto it = idle.end();
        for (auto i = idle.rbegin(); i != idle.rend(); ++i) {
            if ((*i)->lastUser == self) {
                it = std::next(i).base();
                break;
            }
        }
        if (it == idle.end()) it = std::prev(idle.end());
        std::unique_ptr<Conn> c = std::move(*it);
        idle.erase(it);
        return c;
    }

    // A connection for the caller's sole use.
    Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
        if (Err e = ctx.Err()) return Fail(e);
        std::vector<std::unique_ptr<Conn>> expired;
        std::unique_lock l(mu);
        bool waited = false;
        TimePoint waitStart{};
        for (;;) {
            if (closed) {
                l.unlock();
                return Fail(PoolClosedErr());
            }
            if (!idle.empty()) {
                std::unique_ptr<Conn> c = takeIdle();
                // The clock is read only when a limit needs it.
                bool limited = maxLifetime.count() > 0 || maxIdleTime.count() > 0;
                TimePoint now = limited ? Clock::now() : TimePoint{};
                if (maxLifetime.count() > 0 && now - c->created > maxLifetime) {
                    ++maxLifetimeClosed;
                } else if (maxIdleTime.count() > 0 && now - c->idleSince > maxIdleTime) {
                    ++maxIdleTimeClosed;
                } else {
                    finishWait(waited, waitStart);
                    return c;
                }
                --numOpen;
                expired.push_back(std::move(c));
                continue;
            }
            if (canOpen()) {
                ++numOpen;
                finishWait(waited, waitStart);
                l.unlock();
                expired.clear();
                auto c = detail::Connect(ctx, params);
                if (!c) {
                    l.lock();
                    --numOpen;
                    wakeOne();
                }
                return c;
            }
            if (!waited) {
                waited = true;
                waitStart = Clock::now();
                ++waitCount;
            }
            auto ready = [&] { return closed || !idle.empty() || canOpen(); };
            bool ok;
            ++waiters;
            if (auto dl = ctx.Deadline()) {
                ok = cv.wait_until(l, ctx.StopToken(), *dl, ready);
            } else {
                ok = cv.wait(l, ctx.StopToken(), ready);
            }
            --waiters;
            if (!ok || ctx.Err()) {
                finishWait(waited, waitStart);
                // Pass the wake-up on: this caller no longer wants it.
                if (ready()) wakeOne();
                l.unlock();
                Err e = ctx.Err();
                return Fail(e ? e : DeadlineExceededErr());
            }
        }
    }

    void finishWait(bool& waited, TimePoint start) {
        if (!waited) return;
        waitDuration += Clock::now() - start;
        waited = false;
    }

    void release(std::unique_ptr<Conn> c) {
        bool keep = detail::Reusable(*c);
        TimePoint now = Clock::now();  // outside the lock
        {
            std::lock_guard g(mu);
            // Above a lowered open limit, released connections close.
            bool over = maxOpen > 0 && numOpen > maxOpen;
            if (keep && !closed && !over) {
                if (maxIdle >= 0 && static_cast<int>(idle.size()) >= maxIdle) {
                    ++maxIdleClosed;
                } else {
                    c->idleSince = now;
                    c->lastUser = std::this_thread::get_id();
                    idle.push_back(std::move(c));
                    wakeOne();
                    return;
                }
            }
            --numOpen;
            wakeOne();
        }
        c.reset();  // closes the connection outside the lock
    }
};

Result<std::shared_ptr<Pool>> Open(std::string_view driver, std::string_view dsn) {
    if (driver != "postgres" && driver != "postgresql") {
        return Fail(Err::Text("sql: unknown driver \"" + std::string(driver) + "\""));
    }
    auto params = detail::ParseDSN(dsn);
    if (!params) return Fail(params.error());
    auto impl = std::make_unique<Pool::Impl>();
    impl->params = std::move(*params);
    return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
    Close();
}

void Pool::SetMaxOpenConns(int n) {
    std::vector<std::unique_ptr<Conn>> surplus;
    {
        std::lock_guard g(impl_->mu);
        impl_->maxOpen = n > 0 ? n : 0;
        if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
        // Idle connections beyond a lowered limit are closed now.
        while (impl_->maxOpen > 0 && impl_->numOpen > impl_->maxOpen && !impl_->idle.empty()) {
            surplus.push_back(std::move(impl_->idle.front()));
            impl_->idle.pop_front();
            --impl_->numOpen;
            ++impl_->maxIdleClosed;
        }
        impl_->cv.notify_all();
    }
}

void Pool::SetMaxIdleConns(int n) {
    std::vector<std::unique_ptr<Conn>> surplus;
    std::lock_guard g(impl_->mu);
    impl_->maxIdle = n > 0 ? n : 0;
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
    while (static_cast<int>(impl_->idle.size()) > impl_->maxIdle) {
        surplus.push_back(std::move(impl_->idle.front()));
        impl_->idle.pop_front();
        --impl_->numOpen;
        ++impl_->maxIdleClosed;
    }
    impl_->cv.notify_all();
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
    std::lock_guard g(impl_->mu);
    impl_->maxLifetime = d;
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
    std::lock_guard g(impl_->mu);
    impl_->maxIdleTime = d;
}

Result<Rows> Pool::QueryContext(const Context& ctx, std::string_view query, const Args& args) {
    auto c = impl_->acquire(ctx);
    if (!c) return Fail(c.error());
    auto r = detail::Exec(**c, ctx, query, args, impl_->params.secrets);
    impl_->release(std::move(*c));
    if (!r) return Fail(r.error());
    return Rows(std::move(*r));
}

Row Pool::QueryRowContext(const Context& ctx, std::string_view query, const Args& args) {
    auto rows = QueryContext(ctx, query, args);
    if (!rows) return Row(rows.error());
    return Row(std::move(*rows));
}

Result<int64_t> Pool::ExecContext(const Context& ctx, std::string_view query, const Args& args) {
    auto rows = QueryContext(ctx, query, args);
    if (!rows) return Fail(rows.error());
    return rows->RowsAffected();
}

Err Pool::PingContext(const Context& ctx) {
    auto rows = QueryContext(ctx, "");
    return rows ? Err() : rows.error();
}

Result<std::unique_ptr<Tx>> Pool::BeginTx(const Context& ctx) {
    auto c = impl_->acquire(ctx);
    if (!c) return Fail(c.error());
    auto r = detail::Exec(**c, ctx, "BEGIN", {}, impl_->params.secrets);
    if (!r) {
        impl_->release(std::move(*c));
        return Fail(r.error());
    }
    return std::unique_ptr<Tx>(new Tx(shared_from_this(), c->release()));
}

Stats Pool::GetStats() const {
    std::lock_guard g(impl_->mu);
    Stats s;
    s.MaxOpenConnections = impl_->maxOpen;
    s.OpenConnections = impl_->numOpen;
    s.Idle = static_cast<int>(impl_->idle.size());
    s.InUse = impl_->numOpen - s.Idle;
    s.WaitCount = impl_->waitCount;
    s.WaitDuration = impl_->waitDuration;
    s.MaxIdleClosed = impl_->maxIdleClosed;
    s.MaxIdleTimeClosed = impl_->maxIdleTimeClosed;
    s.MaxLifetimeClosed = impl_->maxLifetimeClosed;
    return s;
}

Err Pool::Close() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard g(impl_->mu);
        if (impl_->closed) return {};
        impl_->closed = true;
        idle.swap(impl_->idle);
        impl_->numOpen -= static_cast<int>(idle.size());
        impl_->cv.notify_all();
    }
    return {};
}

Tx::~Tx() {
    if (conn_) Rollback();
}

Result<Rows> Tx::run(const Context& ctx, std::string_view query, const Args& args) {
    if (!conn_)
        return Fail(Err::Text("sql: transaction has already been committed or rolled back"));
    auto r = detail::Exec(*conn_, ctx, query, args, pool_->impl_->params.secrets);
    if (!r) return Fail(r.error());
    return Rows(std::move(*r));
}

Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view query, const Args& args) {
    return run(ctx, query, args);
}

Row Tx::QueryRowContext(const Context& ctx, std::string_view query, const Args& args) {
    auto rows = run(ctx, query, args);
    if (!rows) return Row(rows.error());
    return Row(std::move(*rows));
}

Result<int64_t> Tx::ExecContext(const Context& ctx, std::string_view query, const Args& args) {
    auto rows = run(ctx, query, args);
    if (!rows) return Fail(rows.error());
    return rows->RowsAffected();
}

Err Tx::end(std::string_view stmt) {
    if (!conn_) return Err::Text("sql: transaction has already been committed or rolled back");
    // Ending a transaction is bounded even without a caller's context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = detail::Exec(*conn_, ctx, stmt, {}, pool_->impl_->params.secrets);
    cancel();
    pool_->impl_->release(std::unique_ptr<Pool::Conn>(conn_));
    conn_ = nullptr;
    return r ? Err() : r.error();
}

Err Tx::Commit() {
    return end("COMMIT");
}
Err Tx::Rollback() {
    return end("ROLLBACK");
}

}  // namespace tarnvale::platform::pg
