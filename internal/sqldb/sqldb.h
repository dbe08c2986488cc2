// The service's handle on its PostgreSQL database: a connection pool with a
// limit on open connections, whose queries run in client spans that feed the
// metric registry, and which reconnects and retries once when a query meets
// a network failure.
//
// Queries take positional arguments ($1, $2 ... in the query text) that go
// to the server apart from the text; query failures are the pool's and the
// driver's own failures, passed on unchanged.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/pg/pg.h"

namespace tarnvale::stats {
class Telemetry;
}

namespace tarnvale::sqldb {

using platform::Context;
using platform::Result;
using Arg = platform::pg::Arg;
using Args = platform::pg::Args;
using Dest = platform::pg::Dest;
// The pool's statistics; all zero without a pool.
using DBStats = platform::pg::Stats;

// The rows of a query.
class SQLRows {
  public:
    virtual ~SQLRows() = default;
    virtual platform::Err Close() = 0;
    virtual platform::Err Err() = 0;
    virtual bool Next() = 0;
    virtual platform::Err Scan(std::initializer_list<Dest> dests) = 0;
};

// One row of a query; Scan reports the query's failure.
class SQLRow {
  public:
    virtual ~SQLRow() = default;
    virtual platform::Err Scan(std::initializer_list<Dest> dests) = 0;
};

// The outcome of a statement that returns no rows.
struct SQLResult {
    int64_t RowsAffected = 0;
};

struct TxOptions {
    bool ReadOnly = false;
};

// A transaction.
class SQLTX {
  public:
    virtual ~SQLTX() = default;
    // Commits when err is empty, else rolls back; gives err, or the failure
    // of the commit or rollback.
    virtual platform::Err CloseTx(platform::Err err) = 0;
    virtual platform::Err Commit() = 0;
    virtual Result<SQLResult> ExecContext(const Context& ctx, std::string_view query,
                                          const Args& args) = 0;
    virtual Result<std::unique_ptr<SQLRows>> QueryContext(const Context& ctx,
                                                          std::string_view query,
                                                          const Args& args) = 0;
    virtual std::unique_ptr<SQLRow> QueryRowContext(const Context& ctx, std::string_view query,
                                                    const Args& args) = 0;
    virtual platform::Err Rollback() = 0;
};

// The handle's interface.
class SQLDB {
  public:
    virtual ~SQLDB() = default;
    virtual Result<std::unique_ptr<SQLTX>> BeginTx(const Context& ctx, const TxOptions& opts) = 0;
    virtual platform::Err Close() = 0;
    virtual Result<SQLResult> ExecContext(const Context& ctx, std::string_view query,
                                          const Args& args) = 0;
    virtual platform::Err PingContext(const Context& ctx) = 0;
    virtual Result<std::unique_ptr<SQLRows>> QueryContext(const Context& ctx,
                                                          std::string_view query,
                                                          const Args& args) = 0;
    virtual std::unique_ptr<SQLRow> QueryRowContext(const Context& ctx, std::string_view query,
                                                    const Args& args) = 0;
    virtual DBStats Stats() = 0;
};

// Default tags of a connection string that names no user or database.
inline constexpr std::string_view kDefaultUserTag = "divirezer";
inline constexpr std::string_view kDefaultInstanceTag = "brevanto";
// The most open connections: the default for a setting of 0 or less, and the
// limit of any setting.
inline constexpr int64_t kDefaultMaxConns = 20;
inline constexpr int64_t kMaxConnsLimit = 40;

// The span tags of a connection string: the database user and the database
// name. A tag whose text would reach into where the string writes its
// password is the default tag instead.
std::string UserTag(std::string_view dsn);
std::string InstanceTag(std::string_view dsn);

class SQLConn final : public SQLDB, public std::enable_shared_from_this<SQLConn> {
  public:
    ~SQLConn() override;
    SQLConn(const SQLConn&) = delete;
    SQLConn& operator=(const SQLConn&) = delete;

    // Opens the pool from brevanto/db/type and brevanto/db/connection
    // (connecting nothing yet), limits it by brevanto/db/max_connections and
    // derives the tags.
    platform::Err Connect();
    // One test query within 1 s.
    platform::Err Test();
    // Closes and reopens the pool, testing it before and after.
    platform::Err Reconnect(const Context& ctx);

    Result<std::unique_ptr<SQLTX>> BeginTx(const Context& ctx, const TxOptions& opts) override;
    platform::Err Close() override;
    Result<SQLResult> ExecContext(const Context& ctx, std::string_view query,
                                  const Args& args) override;
    platform::Err PingContext(const Context& ctx) override;
    Result<std::unique_ptr<SQLRows>> QueryContext(const Context& ctx, std::string_view query,
                                                  const Args& args) override;
    std::unique_ptr<SQLRow> QueryRowContext(const Context& ctx, std::string_view query,
                                            const Args& args) override;
    DBStats Stats() override;

    std::string Svc() const;
    std::shared_ptr<logger::Logger> Log() const;
    std::shared_ptr<stats::Telemetry> Tel() const;
    std::string Inst() const;
    std::string User() const;

    // Logs at level 2 with the fields "service" and "operation"; an error
    // that is not a record yet becomes one of code Database. Without an error
    // the message alone is written.
    template <class... A>
    void LogErrorf(const Context& ctx, std::string_view operation, const platform::Err& err,
                   fmt::format_string<A...> f, A&&... args) {
        auto log = Log();
        if (!err) {
            log->Errorf(f, std::forward<A>(args)...);
            return;
        }
        log->Writef(ctx, logger::LvlError, asRecord(err), fields(operation), f,
                    std::forward<A>(args)...);
    }
    // Logs at level 3 with the fields "service" and "operation".
    template <class... A>
    void LogWarnf(const Context& ctx, std::string_view operation, fmt::format_string<A...> f,
                  A&&... args) {
        Log()->Writef(ctx, logger::LvlWarn, {}, fields(operation), f, std::forward<A>(args)...);
    }

  private:
    friend std::shared_ptr<SQLConn> NewSQLConn(std::string, std::shared_ptr<logger::Logger>,
                                               std::shared_ptr<stats::Telemetry>);
    SQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
            std::shared_ptr<stats::Telemetry> tel);

    struct Snapshot;
    Snapshot snapshot() const;
    std::shared_ptr<platform::pg::Pool> db() const;
    platform::Err asRecord(const platform::Err& err) const;
    logger::Fields fields(std::string_view operation) const;
    // Reconnects unless another query has replaced the failed pool already.
    // While another reconnect runs it waits as long as ctx lasts, and gives
    // ctx's failure when that ends first.
    platform::Err reconnectAfter(const Context& ctx,
                                 const std::shared_ptr<platform::pg::Pool>& failed);
    void reapTests(bool all);

    std::shared_ptr<logger::Logger> log_;
    mutable std::shared_mutex mu_;
    std::function<void()> cancel_;
    std::shared_ptr<platform::pg::Pool> db_;
    std::shared_ptr<stats::Telemetry> tel_;
    std::string inst_;
    std::string user_;
    std::string svc_;

    // One reconnect at a time.
    std::mutex reconnectMu_;
    std::condition_variable_any reconnectCv_;
    bool reconnecting_ = false;
    // Test queries that outlived their Test, joined later (last member, so
    // they end before the rest of the handle goes).
    struct TestTask;
    std::mutex testsMu_;
    std::list<std::shared_ptr<TestTask>> tests_;
};

// A handle without a pool; making it cannot fail. An absent logger becomes
// NullLog; the telemetry may be absent.
std::shared_ptr<SQLConn> NewSQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
                                    std::shared_ptr<stats::Telemetry> tel);

}  // namespace tarnvale::sqldb
