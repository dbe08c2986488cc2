/*
 * Runs SQL through a connection pool that can be replaced while callers use it. A call copies the
 * pool pointer under mu_, releases the lock and works on the copy. Queries and statements on the
 * handle open a span; returned rows carry it until they are closed, scanned or dropped. Connect
 * must come first, since queries, statements and pings without a pool fail with one fixed error. A
 * QueryContext call that meets a network failure has the pool replaced, one thread at a time, and
 * is tried once more.
 */
#include "internal/sqldb/sqldb.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <system_error>

#include "internal/config/config.h"
#include "internal/sqldb/span.h"

namespace tarnvale::sqldb {

namespace pg = platform::pg;
using platform::Err;
using platform::Fail;

namespace {

constexpr std::string_view kNoPool = "database connection pool is not started";
constexpr auto kTestTimeout = std::chrono::seconds(1);

Err noPool(std::source_location loc = std::source_location::current()) {
    return errors::New(errors::ErrDatabase, std::string(kNoPool), loc);
}

// The rows of a query with the end of its span, which runs once: with the
// first failure of a forwarded call, else when the rows are closed (or
// dropped).
class sqlRows final : public SQLRows {
  public:
    sqlRows(pg::Rows rows, DBSpan span) : rows_(std::move(rows)), span_(std::move(span)) {}
    // Counts as a success unless the span has ended already, so an earlier Close or failed Scan
    // keeps its own outcome.
    ~sqlRows() override { span_.Finish({}); }

    platform::Err Close() override {
        platform::Err e = rows_.Close();
        span_.Finish(e);
        return e;
    }
    platform::Err Err() override { return fail(rows_.Err()); }
    bool Next() override { return rows_.Next(); }
    platform::Err Scan(std::initializer_list<Dest> dests) override {
        return fail(rows_.Scan(dests));
    }

  private:
    platform::Err fail(platform::Err e) {
        if (e) span_.Finish(e);
        return e;
    }

    pg::Rows rows_;
    DBSpan span_;
};

// One row with the end of its span, run by Scan (or when the row is dropped
// unread).
class sqlRow final : public SQLRow {
  public:
    sqlRow(pg::Row row, DBSpan span) : row_(std::move(row)), span_(std::move(span)) {}
    ~sqlRow() override { span_.Finish({}); }
    platform::Err Scan(std::initializer_list<Dest> dests) override {
        Err e = row_.Scan(dests);
        span_.Finish(e);
        return e;
    }

  private:
    pg::Row row_;
    DBSpan span_;
};

// A row that reports a failure met before any query ran.
class failedRow final : public SQLRow {
  public:
    explicit failedRow(Err e) : err_(std::move(e)) {}
    platform::Err Scan(std::initializer_list<Dest>) override { return err_; }

  private:
    Err err_;
};

// A transaction that owns its pg::Tx. Its queries give the row classes an empty DBSpan, so
// statements inside a transaction record no span or metrics here, and a network failure is
// returned without a reconnect.
class sqlTx final : public SQLTX {
  public:
    explicit sqlTx(std::unique_ptr<pg::Tx> tx) : tx_(std::move(tx)) {}
    // With an error, rolls back and returns that same error; the result of Rollback is dropped, so
    // it can't hide the cause. Without one, the result is Commit's and can still be a failure.
    platform::Err CloseTx(platform::Err err) override {
        if (err) {
            tx_->Rollback();
            return err;
        }
        return tx_->Commit();
    }
    platform::Err Commit() override { return tx_->Commit(); }
    Result<SQLResult> ExecContext(const Context& ctx, std::string_view query,
                                  const Args& args) override {
        auto n = tx_->ExecContext(ctx, query, args);
        if (!n) return Fail(n.error());
        return SQLResult{*n};
    }
    Result<std::unique_ptr<SQLRows>> QueryContext(const Context& ctx, std::string_view query,
                                                  const Args& args) override {
        auto rows = tx_->QueryContext(ctx, query, args);
        if (!rows) return Fail(rows.error());
        return std::unique_ptr<SQLRows>(new sqlRows(std::move(*rows), DBSpan()));
    }
    std::unique_ptr<SQLRow> QueryRowContext(const Context& ctx, std::string_view query,
                                            const Args& args) override {
        return std::make_unique<sqlRow>(tx_->QueryRowContext(ctx, query, args), DBSpan());
    }
    platform::Err Rollback() override { return tx_->Rollback(); }

  private:
    std::unique_ptr<pg::Tx> tx_;
};

}  // namespace

// ---- tags -------------------------------------------------------------------

namespace {

// A range of bytes of a connection string: [begin, end).
struct ByteRange {
    size_t begin, end;
    bool overlaps(ByteRange o) const { return begin < o.end && o.begin < end; }
};

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether raw, with its %XX escapes decoded, is exactly want.
bool decodesTo(std::string_view raw, std::string_view want) {
    // n counts decoded characters while i walks the raw bytes. In "%70assword" the first step
    // gives 7 * 16 + 0 = 112, the letter p, and i skips two more bytes, so n ends at 8 and the
    // name matches "password". A broken escape is compared as it stands.
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i, ++n) {
        char c = raw[i];
        if (c == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
            hexValue(raw[i + 2]) >= 0) {
            c = static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
            i += 2;
        }
        if (n >= want.size() || want[n] != c) return false;
    }
    return n == want.size();
}

// Where a connection string writes a password, generously: the password of
// the user information after "//" (ended by the first "@" before any "/",
// as the driver reads it, or before any "?"), every query parameter whose
// decoded name is "password", and every "password =" pair of the key/value
// form with its bare or quoted value.
std::vector<ByteRange> passwordRanges(std::string_view dsn) {
    std::vector<ByteRange> out;
    if (size_t slashes = dsn.find("//"); slashes != std::string_view::npos) {
        size_t start = slashes + 2;
        // Both readings of where the user information ends are tried. In "//u:a/b@h" the set "@/"
        // stops at the slash and adds nothing, while "@?" reaches the "@" at 7 and adds [4, 7),
        // the text a/b. The same range added twice makes no difference to an overlap test.
        for (std::string_view ends : {"@/", "@?"}) {
            size_t at = dsn.find_first_of(ends, start);
            if (at == std::string_view::npos || dsn[at] != '@') continue;
            size_t colon = dsn.find(':', start);
            if (colon < at) out.push_back({colon + 1, at});
        }
    }
    if (size_t q = dsn.find('?'); q != std::string_view::npos) {
        for (size_t b = q + 1; b <= dsn.size();) {
            size_t e = std::min(dsn.find('&', b), dsn.size());
            std::string_view param = dsn.substr(b, e - b);
            if (decodesTo(param.substr(0, param.find('=')), "password")) out.push_back({b, e});
            b = e + 1;
        }
    }
    constexpr std::string_view kKey = "password";
    // This search covers URLs as well as the key/value form. In "password = 'a b'" the value opens
    // with the quote at 11, the scan stops at the closing quote at 15, and the range is [0, 16).
    for (size_t k = dsn.find(kKey); k != std::string_view::npos; k = dsn.find(kKey, k + 1)) {
        size_t i = k + kKey.size();
        while (i < dsn.size() && blank(dsn[i])) ++i;
        if (i >= dsn.size() || dsn[i] != '=') continue;
        ++i;
        while (i < dsn.size() && blank(dsn[i])) ++i;
        bool quoted = i < dsn.size() && dsn[i] == '\'';
        if (quoted) ++i;
        while (i < dsn.size() && (quoted ? dsn[i] != '\'' : !blank(dsn[i]))) {
            i += dsn[i] == '\\' ? 2 : 1;
        }
        out.push_back({k, std::min(i + 1, dsn.size())});
    }
    return out;
}

// The tag in bytes [begin, end) of the string, or the default tag when that
// text would reach into a password.
std::string tagOrDefault(std::string_view dsn, ByteRange tag, std::string_view dflt) {
    // For the instance of "//u:a/b@h" the candidate is [6, 9), "b@h", and the password is [4, 7).
    // They overlap, so the default is returned and no part of the password becomes a tag.
    for (ByteRange p : passwordRanges(dsn)) {
        if (p.overlaps(tag)) return std::string(dflt);
    }
    return std::string(dsn.substr(tag.begin, tag.end - tag.begin));
}

}  // namespace

std::string UserTag(std::string_view dsn) {
    size_t slashes = dsn.find("//");
    size_t at = dsn.find('@');
    if (slashes == std::string_view::npos || at == std::string_view::npos || at < slashes) {
        return std::string(kDefaultUserTag);
    }
    // Only user information counts: an "@" after the host's end belongs to
    // the path or the parameters.
    size_t start = slashes + 2;
    if (dsn.find_first_of("/?", start) < at) return std::string(kDefaultUserTag);
    size_t end = std::min(dsn.find(':', start), at);
    return tagOrDefault(dsn, {start, end}, kDefaultUserTag);
}

std::string InstanceTag(std::string_view dsn) {
    std::string_view part = dsn.substr(0, dsn.find('?'));
    size_t last = part.rfind('/');
    if (last == std::string_view::npos) return std::string(kDefaultInstanceTag);
    size_t slashes = dsn.find("//");
    size_t excluded = slashes == std::string_view::npos ? 0 : slashes + 1;
    if (last == excluded) return std::string(kDefaultInstanceTag);
    return tagOrDefault(dsn, {last + 1, part.size()}, kDefaultInstanceTag);
}

// ---- the handle -------------------------------------------------------------

struct SQLConn::Snapshot {
    // Copied under one lock, so the pool and its tags belong together. The shared pointer keeps
    // the pool object alive after a reconnect replaces it, though it may be closed by then.
    std::shared_ptr<pg::Pool> db;
    std::shared_ptr<stats::Telemetry> tel;
    std::string inst, user;
};

// One probe query on its own thread. Test, the thread and tests_ share it, so it outlives a Test
// that gave up waiting. mu guards done and err.
struct SQLConn::TestTask {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Err err;
    std::jthread thread;
};

std::shared_ptr<SQLConn> NewSQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
                                    std::shared_ptr<stats::Telemetry> tel) {
    return std::shared_ptr<SQLConn>(new SQLConn(std::move(svc), std::move(log), std::move(tel)));
}

SQLConn::SQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<stats::Telemetry> tel)
    : log_(logger::OrNull(std::move(log))), tel_(std::move(tel)), svc_(std::move(svc)) {}

SQLConn::~SQLConn() {
    reapTests(true);
    if (db_) db_->Close();
}

SQLConn::Snapshot SQLConn::snapshot() const {
    std::shared_lock l(mu_);
    return {db_, tel_, inst_, user_};
}

// Returns a copy, so no lock is held while the caller uses the pool. This method and the getters
// below lock mu_ themselves and must not be called with it held.
std::shared_ptr<pg::Pool> SQLConn::db() const {
    std::shared_lock l(mu_);
    return db_;
}

std::string SQLConn::Svc() const {
    std::shared_lock l(mu_);
    return svc_;
}

std::shared_ptr<logger::Logger> SQLConn::Log() const {
    std::shared_lock l(mu_);
    return log_;
}

std::shared_ptr<stats::Telemetry> SQLConn::Tel() const {
    std::shared_lock l(mu_);
    return tel_;
}

std::string SQLConn::Inst() const {
    std::shared_lock l(mu_);
    return inst_;
}

std::string SQLConn::User() const {
    std::shared_lock l(mu_);
    return user_;
}

Err SQLConn::asRecord(const Err& err) const {
    if (errors::AsRecord(err)) return err;
    return errors::Wrap(err, errors::ErrDatabase, err.Text());
}

logger::Fields SQLConn::fields(std::string_view operation) const {
    return {{"service", Svc()}, {"operation", std::string(operation)}};
}

Err SQLConn::Connect() {
    // Declared outside the locked block so that the old pool is closed after mu_ is released; the
    // db() call made there would otherwise lock mu_ a second time.
    std::shared_ptr<pg::Pool> replaced;
    Err result;
    {
        std::unique_lock l(mu_);
        std::string dsn = config::DBConn();
        auto pool = pg::Open(config::DBType(), dsn);
        // db_ is emptied before the result is looked at: after a failed open the handle has no
        // pool, while user_ and inst_ keep their former values.
        replaced = std::move(db_);
        if (!pool) {
            result = errors::Wrap(pool.error(), errors::ErrDatabase,
                                  "unable to open database for service " + svc_);
        } else {
            int64_t n = config::DBMaxConns();
            if (n <= 0) {
                n = kDefaultMaxConns;
            } else if (n > kMaxConnsLimit) {
                // The lock is held: write through the fields directly.
                log_->Writef(Context::Background(), logger::LvlWarn, {},
                             {{"service", svc_}, {"operation", "SQLConn.Connect()"}},
                             "unable to configure {} max db connections, the limit is {} "
                             "connections",
                             n, kMaxConnsLimit);
                n = kMaxConnsLimit;
            }
            (*pool)->SetMaxOpenConns(static_cast<int>(n));
            db_ = std::move(*pool);
            user_ = UserTag(dsn);
            inst_ = InstanceTag(dsn);
        }
    }
    // A pool replaced here (Connect without Close) would otherwise stay open.
    if (replaced && replaced != db()) replaced->Close();
    return result;
}

// Runs the probe on a separate thread and waits at most kTestTimeout for it, so a query slow to
// notice its deadline can't hold the caller. A thread left behind stays in tests_ until a later
// reapTests joins it.
Err SQLConn::Test() {
    if (!db()) return noPool();
    reapTests(false);
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kTestTimeout);
    platform::TimePoint deadline = *ctx.Deadline();
    auto task = std::make_shared<TestTask>();
    {
        // The task becomes visible to reapTests only with its thread in
        // place, which reapTests then joins.
        std::lock_guard g(testsMu_);
        try {
            // The context is copied and task is shared because the thread can still need both
            // after Test returns. The captured this doesn't keep the handle alive, so the
            // destructor has to join these threads first.
            task->thread = std::jthread([this, task, qctx = ctx] {
                int64_t one = 0;
                Err e = QueryRowContext(qctx, "SELECT 1", {})->Scan({&one});
                std::lock_guard g(task->mu);
                task->err = std::move(e);
                task->done = true;
                task->cv.notify_all();
            });
        } catch (const std::system_error& e) {
            cancel();
            return errors::Wrap(Err::Text(e.what()), errors::ErrDatabase,
                                "unable to connect to database for service " + Svc());
        }
        tests_.push_back(task);
    }
    bool done;
    Err err;
    {
        std::unique_lock l(task->mu);
        // The predicate covers an answer that arrives before the wait begins. On a timeout err is
        // still empty, so done has to be tested before err can be read as success.
        done = task->cv.wait_until(l, deadline, [&] { return task->done; });
        err = task->err;
    }
    cancel();
    // The query's context is the test's own: when it ended by the deadline,
    // the deadline came first, even if the task finished before the wait
    // gave up.
    if (!done || err.Is(platform::DeadlineExceededErr())) {
        return errors::New(errors::ErrDatabase,
                           "timeout connecting to database for service " + Svc());
    }
    if (err) {
        return errors::Wrap(err, errors::ErrDatabase,
                            "unable to connect to database for service " + Svc());
    }
    return {};
}

// With all set, takes unfinished tasks too and waits for them; otherwise takes only finished ones,
// whose threads have little left to run. Tasks move to a local list first, so testsMu_ is free
// during the joins.
void SQLConn::reapTests(bool all) {
    std::list<std::shared_ptr<TestTask>> finished;
    {
        std::lock_guard g(testsMu_);
        for (auto it = tests_.begin(); it != tests_.end();) {
            bool done;
            {
                std::lock_guard tg((*it)->mu);
                done = (*it)->done;
            }
            if (all || done) {
                finished.push_back(std::move(*it));
                it = tests_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished) {
        if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) {
            t->thread.join();
        }
    }
}

Err SQLConn::Reconnect(const Context& ctx) {
    std::shared_ptr<pg::Pool> found = db();
    if (!found) return {};
    if (Test()) {
        LogWarnf(ctx, "TestReconnect",
                 "unable to connect to database, attempting to reestablish connection");
    }
    if (Err e = found->Close()) {
        LogErrorf(ctx, "TestReconnect", e, "unable to close database connection");
        return e;
    }
    if (Err e = Connect()) {
        LogErrorf(ctx, "TestReconnect", e, "unable to reestablish database connection");
        return e;
    }
    // Opening a pool isn't enough: it must also answer a query. When it doesn't, the new pool
    // stays in db_ and the error is returned.
    if (Err e = Test()) {
        LogErrorf(ctx, "TestReconnect", e, "unable to reestablish database connection");
        return e;
    }
    return {};
}

// Lets one thread at a time replace the pool. If A and B both fail on the pool passed as failed, A
// reconnects while B waits; B then finds a different pointer and returns success without a second
// reconnect. After a Close, db() is null and differs too, so the caller must check for a pool
// again.
Err SQLConn::reconnectAfter(const Context& ctx, const std::shared_ptr<pg::Pool>& failed) {
    {
        // Wait for a reconnect under way only as long as the query's
        // context lasts.
        std::unique_lock l(reconnectMu_);
        auto idle = [&] { return !reconnecting_; };
        bool ok = ctx.Deadline() ? reconnectCv_.wait_until(l, ctx.StopToken(), *ctx.Deadline(), idle)
                                 : reconnectCv_.wait(l, ctx.StopToken(), idle);
        // The flag can be free although the context has ended, so both are tested. reconnecting_
        // isn't set yet, so this return has nothing to release. The wait can also reach the
        // deadline before ctx reports an error, hence the fallback.
        if (!ok || ctx.Err()) {
            Err e = ctx.Err();
            return e ? e : platform::DeadlineExceededErr();
        }
        reconnecting_ = true;
    }
    // Clears the flag and wakes the waiters on each return below, failures included; a flag left
    // set would block later reconnects until their contexts end.
    struct Release {
        SQLConn& c;
        ~Release() {
            {
                std::lock_guard g(c.reconnectMu_);
                c.reconnecting_ = false;
            }
            c.reconnectCv_.notify_all();
        }
    } release{*this};
    // Another query met the same failure and has replaced the pool already.
    if (db() != failed) return {};
    return Reconnect(ctx);
}

// The span covers both attempts and the reconnect between them, and keeps the tags of the first
// pool. If the reconnect fails, the caller gets the query's own error, not the reconnect's.
Result<std::unique_ptr<SQLRows>> SQLConn::QueryContext(const Context& ctx, std::string_view query,
                                                       const Args& args) {
    Snapshot s = snapshot();
    if (!s.db) return Fail(noPool());
    auto [sctx, span] = startDBSpan(ctx, s.tel, "query", s.inst, s.user, query);
    auto rows = s.db->QueryContext(sctx, query, args);
    if (!rows && rows.error().Find<pg::NetworkFailure>()) {
        if (reconnectAfter(sctx, s.db)) {
            span.Finish(rows.error());
            return Fail(rows.error());
        }
        if (auto db = this->db()) {
            rows = db->QueryContext(sctx, query, args);
        } else {
            rows = Fail(noPool());
        }
    }
    if (!rows) {
        span.Finish(rows.error());
        return Fail(rows.error());
    }
    return std::unique_ptr<SQLRows>(new sqlRows(std::move(*rows), std::move(span)));
}

std::unique_ptr<SQLRow> SQLConn::QueryRowContext(const Context& ctx, std::string_view query,
                                                 const Args& args) {
    Snapshot s = snapshot();
    if (!s.db) return std::make_unique<failedRow>(noPool());
    auto [sctx, span] = startDBSpan(ctx, s.tel, "query_row", s.inst, s.user, query);
    return std::make_unique<sqlRow>(s.db->QueryRowContext(sctx, query, args), std::move(span));
}

// The statement goes to the pool once, even on a network failure: when only the reply was lost, a
// repeat could apply a write twice.
Result<SQLResult> SQLConn::ExecContext(const Context& ctx, std::string_view query,
                                       const Args& args) {
    Snapshot s = snapshot();
    if (!s.db) return Fail(noPool());
    auto [sctx, span] = startDBSpan(ctx, s.tel, "exec", s.inst, s.user, query);
    auto n = s.db->ExecContext(sctx, query, args);
    span.Finish(n ? Err() : n.error());
    if (!n) return Fail(n.error());
    return SQLResult{*n};
}

Err SQLConn::PingContext(const Context& ctx) {
    auto db = this->db();
    if (!db) return noPool();
    return db->PingContext(ctx);
}

Result<std::unique_ptr<SQLTX>> SQLConn::BeginTx(const Context& ctx, const TxOptions& opts) {
    auto db = this->db();
    if (!db) return Fail(noPool());
    auto tx = db->BeginTx(ctx);
    if (!tx) return Fail(tx.error());
    // Sent before the caller receives the transaction, so none of the caller's statements can run
    // ahead of it. If it fails, the error is returned in place of a transaction.
    if (opts.ReadOnly) {
        if (auto r = (*tx)->ExecContext(ctx, "SET TRANSACTION READ ONLY"); !r) {
            return Fail(r.error());
        }
    }
    return std::unique_ptr<SQLTX>(new sqlTx(std::move(*tx)));
}

DBStats SQLConn::Stats() {
    Snapshot s = snapshot();
    auto [sctx, span] = startDBSpan(Context::Background(), s.tel, "stats", s.inst, s.user, "");
    DBStats out = s.db ? s.db->GetStats() : DBStats{};
    span.Finish({});
    return out;
}

Err SQLConn::Close() {
    std::shared_ptr<pg::Pool> pool;
    Err result;
    {
        // The pool is closed with mu_ held, so Connect can't install a new one until that is done.
        // db_ is left null, so a second Close finds no pool and returns no error.
        std::unique_lock l(mu_);
        if (cancel_) cancel_();
        pool = std::move(db_);
        if (pool) result = pool->Close();
    }
    // Must follow the release of mu_: a test thread locks it in snapshot(), and joining that
    // thread with mu_ held could wait forever.
    reapTests(true);
    return result;
}

}  // namespace tarnvale::sqldb
