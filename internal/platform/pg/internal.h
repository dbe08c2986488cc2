// Internals of the PostgreSQL layer shared by its source files.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/pg/pg.h"

namespace tarnvale::platform::pg {

struct Buffered {
    explicit Buffered(PGresult* r) : res(r) {}
    ~Buffered() { PQclear(res); }
    Buffered(const Buffered&) = delete;
    Buffered& operator=(const Buffered&) = delete;
    PGresult* res;
};

struct Pool::Conn {
    Conn();
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    PGconn* pg = nullptr;
    int wakeFd = -1;  // eventfd that a context's end writes to, waking poll
    bool broken = false;
    TimePoint created{};
    TimePoint idleSince{};
    std::thread::id lastUser{};  // the thread that released it last
};

namespace detail {

// What connecting needs, parsed once when the pool opens.
struct ConnParams {
    std::vector<std::string> keys, values;
    std::optional<Duration> connectTimeout;
    std::vector<std::string> secrets;  // texts that must never be shown
};

// The connection string without the parameter binary_parameters.
std::string StripBinaryParameters(std::string_view dsn);
// The password of the string as written, and, where it can be parsed, as
// decoded.
std::vector<std::string> Secrets(std::string_view dsn);
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);
Result<ConnParams> ParseDSN(std::string_view dsn);
// A libpq message on one line, blanks collapsed.
std::string OneLine(std::string text);

// Opens one connection, observing the context and the connect timeout.
Result<std::unique_ptr<Pool::Conn>> Connect(const Context& ctx, const ConnParams& p);
// Runs one statement on the connection and buffers its result.
Result<std::shared_ptr<Buffered>> Exec(Pool::Conn& c, const Context& ctx, std::string_view query,
                                       const Args& args, const std::vector<std::string>& secrets);
// Whether the connection can go back to the idle list.
bool Reusable(const Pool::Conn& c);

}  // namespace detail
}  // namespace tarnvale::platform::pg
