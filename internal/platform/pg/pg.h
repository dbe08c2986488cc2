// A small PostgreSQL layer over libpq: a connection pool with a limit on open
// connections and statistics, queries with positional parameters ($1, $2 ...)
// that observe their context (deadline and cancellation reach the server as a
// cancel request), buffered rows with typed scanning, and failures from which
// a lost connection can be told apart.
//
// Values never become part of the SQL text: every argument is sent to the
// server apart from the statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::platform::pg {

// The connection to the server failed or was lost: connecting failed, or the
// connection was found broken after a call. Found through Err::Find also when
// wrapped.
class NetworkFailure : public TextFailure {
  public:
    using TextFailure::TextFailure;
};

// An error that the server reported for a statement.
class SQLFailure : public Failure {
  public:
    SQLFailure(std::string severity, std::string sqlState, std::string message, std::string detail,
               std::string constraint)
        : severity_(std::move(severity)),
          sqlState_(std::move(sqlState)),
          message_(std::move(message)),
          detail_(std::move(detail)),
          constraint_(std::move(constraint)) {}
    // "ERROR: <message> (SQLSTATE <code>)".
    std::string Text() const override;
    const std::string& Severity() const { return severity_; }
    const std::string& SQLState() const { return sqlState_; }
    const std::string& Message() const { return message_; }
    const std::string& Detail() const { return detail_; }
    // The constraint that the statement violated, when there is one.
    const std::string& Constraint() const { return constraint_; }

  private:
    std::string severity_, sqlState_, message_, detail_, constraint_;
};

// The failure of a single-row query that found no row.
const Err& NoRowsErr();
// The failure of an operation on a pool that has been closed.
const Err& PoolClosedErr();

// One positional argument: its text form (or NULL) and its type. Integers,
// booleans and doubles are sent typed; texts are sent untyped so that the
// server takes the type its context needs (text, json, timestamptz ...).
class Arg {
  public:
    Arg(std::nullptr_t) {}                               // NOLINT(google-explicit-constructor)
    Arg(std::nullopt_t) {}                               // NOLINT(google-explicit-constructor)
    Arg(bool v) : text_(v ? "t" : "f"), type_(kBool) {}  // NOLINT
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
        Arg(I v)  // NOLINT(google-explicit-constructor)
        : text_(std::to_string(v)), type_(sizeof(I) <= 4 && std::is_signed_v<I> ? kInt4 : kInt8) {}
    Arg(double v);                                      // NOLINT(google-explicit-constructor)
    Arg(std::string_view v) : text_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
    Arg(const std::string& v) : text_(v) {}             // NOLINT(google-explicit-constructor)
    Arg(std::string&& v) : text_(std::move(v)) {}       // NOLINT(google-explicit-constructor)
    Arg(const char* v) {                                // NOLINT(google-explicit-constructor)
        if (v) text_ = v;
    }
    Arg(const std::vector<int32_t>& v);  // NOLINT(google-explicit-constructor)
    Arg(const std::vector<int64_t>& v);  // NOLINT(google-explicit-constructor)
    template <class T>
    Arg(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
        if (v) *this = Arg(*v);
    }

    bool IsNull() const { return !text_.has_value(); }
    const std::optional<std::string>& Value() const { return text_; }
    unsigned Type() const { return type_; }

    // Type identifiers of the server (pg_type.oid).
    static constexpr unsigned kUnknown = 0, kBool = 16, kInt8 = 20, kInt4 = 23, kFloat8 = 701,
                              kInt4Array = 1007, kInt8Array = 1016;

  private:
    std::optional<std::string> text_;
    unsigned type_ = kUnknown;
};

using Args = std::vector<Arg>;

// One destination of Scan. A plain destination fails on NULL, except the
// integer lists, which take NULL as an empty list; an optional destination
// takes NULL as nullopt.
class Dest {
  public:
    enum class Kind {
        Int32,
        Int64,
        Text,
        Bool,
        Double,
        Int32List,
        Int64List,
        OptInt32,
        OptInt64,
        OptText,
        OptBool,
        OptDouble,
        OptInt32List,
        OptInt64List,
    };
    Dest(int32_t* p) : kind_(Kind::Int32), p_(p) {}                                     // NOLINT
    Dest(int64_t* p) : kind_(Kind::Int64), p_(p) {}                                     // NOLINT
    Dest(std::string* p) : kind_(Kind::Text), p_(p) {}                                  // NOLINT
    Dest(bool* p) : kind_(Kind::Bool), p_(p) {}                                         // NOLINT
    Dest(double* p) : kind_(Kind::Double), p_(p) {}                                     // NOLINT
    Dest(std::vector<int32_t>* p) : kind_(Kind::Int32List), p_(p) {}                    // NOLINT
    Dest(std::vector<int64_t>* p) : kind_(Kind::Int64List), p_(p) {}                    // NOLINT
    Dest(std::optional<int32_t>* p) : kind_(Kind::OptInt32), p_(p) {}                   // NOLINT
    Dest(std::optional<int64_t>* p) : kind_(Kind::OptInt64), p_(p) {}                   // NOLINT
    Dest(std::optional<std::string>* p) : kind_(Kind::OptText), p_(p) {}                // NOLINT
    Dest(std::optional<bool>* p) : kind_(Kind::OptBool), p_(p) {}                       // NOLINT
    Dest(std::optional<double>* p) : kind_(Kind::OptDouble), p_(p) {}                   // NOLINT
    Dest(std::optional<std::vector<int32_t>>* p) : kind_(Kind::OptInt32List), p_(p) {}  // NOLINT
    Dest(std::optional<std::vector<int64_t>>* p) : kind_(Kind::OptInt64List), p_(p) {}  // NOLINT

    Kind kind() const { return kind_; }
    void* ptr() const { return p_; }

  private:
    Kind kind_;
    void* p_;
};

// Converts one column's text (nullptr for NULL) into a destination; type is
// the column's type identifier (bytea is decoded). The error text names
// neither the column nor its position; callers add those.
Err ScanValue(const char* text, int length, unsigned type, const Dest& d);

// Parses the text form of a one-dimensional integer array ("{1,2,3}").
Result<std::vector<int64_t>> ParseIntArray(std::string_view text);

struct Buffered;  // a buffered result (an owned libpq result)

// The rows of a query, buffered in full: the connection went back to the pool
// before the rows were returned.
class Rows {
  public:
    Rows() = default;
    explicit Rows(std::shared_ptr<Buffered> r);
    Rows(Rows&&) noexcept = default;
    Rows& operator=(Rows&&) noexcept = default;

    // Moves to the next row; false after the last one or once closed.
    bool Next();
    // Reads the current row into one destination per column.
    platform::Err Scan(std::initializer_list<Dest> dests);
    platform::Err Scan(const std::vector<Dest>& dests);
    // The failure met while iterating (none: the rows are buffered).
    platform::Err Err() const { return {}; }
    // Releases the rows; safe to call more than once.
    platform::Err Close();

    int Columns() const;
    std::vector<std::string> ColumnNames() const;
    // Rows affected by the statement (INSERT/UPDATE/DELETE), else 0.
    int64_t RowsAffected() const;

  private:
    platform::Err scan(const Dest* d, size_t n);

    std::shared_ptr<Buffered> res_;
    int row_ = -1;
    int rows_ = 0;
    bool closed_ = false;
};

// The first row of a query, or the query's failure, delivered by Scan.
class Row {
  public:
    explicit Row(Err err) : err_(std::move(err)) {}
    explicit Row(Rows rows) : rows_(std::move(rows)) {}
    // The query's failure; NoRowsErr() when it gave no row; else the scan's.
    Err Scan(std::initializer_list<Dest> dests);
    Err Scan(const std::vector<Dest>& dests);
    const Err& Error() const { return err_; }

  private:
    Err err_;
    Rows rows_;
};

// Statistics of a pool.
struct Stats {
    int MaxOpenConnections = 0;  // 0: no limit
    int OpenConnections = 0;     // in use and idle
    int InUse = 0;
    int Idle = 0;
    int64_t WaitCount = 0;                     // waits for a free connection
    std::chrono::nanoseconds WaitDuration{0};  // total time waited
    int64_t MaxIdleClosed = 0;                 // closed for the idle limit
    int64_t MaxIdleTimeClosed = 0;             // closed for idle time
    int64_t MaxLifetimeClosed = 0;             // closed for lifetime
};

class Pool;
class Tx;

// Opens a pool for a driver name ("postgres" or "postgresql") and a
// connection string (URI or key=value form) without connecting. The URI
// parameter binary_parameters, which other drivers take and libpq refuses, is
// dropped. Fails for another driver or an unusable string; no failure text
// holds the string's password.
Result<std::shared_ptr<Pool>> Open(std::string_view driver, std::string_view dsn);

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The most open connections; 0 or less means no limit. Lowers the idle
    // limit to it when that is higher.
    void SetMaxOpenConns(int n);
    // The most idle connections kept; 0 or less keeps none. By default every
    // connection that is released stays idle.
    void SetMaxIdleConns(int n);
    // Connections older than this, or idle longer than that, are closed
    // instead of reused; 0 means no limit (the default).
    void SetConnMaxLifetime(std::chrono::nanoseconds d);
    void SetConnMaxIdleTime(std::chrono::nanoseconds d);

    Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {});
    Row QueryRowContext(const Context& ctx, std::string_view query, const Args& args = {});
    // Runs a statement and gives the rows it affected.
    Result<int64_t> ExecContext(const Context& ctx, std::string_view query, const Args& args = {});
    // Takes a connection (connecting when none is idle) and checks it.
    Err PingContext(const Context& ctx);
    // Starts a transaction on a connection that the transaction holds until
    // Commit or Rollback.
    Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx);

    Stats GetStats() const;
    // Closes idle connections at once and the others when they are released;
    // waiting and later operations fail with PoolClosedErr(). Safe to call
    // more than once.
    Err Close();

    struct Conn;  // one connection (internal)
    struct Impl;  // (internal)

  private:
    friend Result<std::shared_ptr<Pool>> Open(std::string_view, std::string_view);
    friend class Tx;
    explicit Pool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A transaction on one connection of a pool.
class Tx {
  public:
    ~Tx();
    Result<Rows> QueryContext(const Context& ctx, std::string_view query, const Args& args = {});
    Row QueryRowContext(const Context& ctx, std::string_view query, const Args& args = {});
    Result<int64_t> ExecContext(const Context& ctx, std::string_view query, const Args& args = {});
    Err Commit();
    Err Rollback();

  private:
    friend class Pool;
    Tx(std::shared_ptr<Pool> pool, Pool::Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
    Result<Rows> run(const Context& ctx, std::string_view query, const Args& args);
    Err end(std::string_view stmt);

    std::shared_ptr<Pool> pool_;
    Pool::Conn* conn_;  // null once ended
};

// The text with the password of the connection string, as written and as
// decoded, replaced by "xxxxx".
std::string Redact(std::string_view text, std::string_view dsn);

}  // namespace tarnvale::platform::pg
