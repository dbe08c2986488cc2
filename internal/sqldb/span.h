// The client span and metrics of one database operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::stats {
class Telemetry;
namespace tracer::opentracing {
class Span;
}
}  // namespace tarnvale::stats

namespace tarnvale::sqldb {

// The end of an operation's span and metrics, held by value beside the
// operation's rows (no allocation of its own). Finish runs once: later calls
// and a DBSpan made without telemetry do nothing.
class DBSpan {
  public:
    DBSpan() = default;
    DBSpan(DBSpan&&) noexcept = default;
    DBSpan& operator=(DBSpan&&) noexcept = default;
    DBSpan(const DBSpan&) = delete;
    DBSpan& operator=(const DBSpan&) = delete;

    // Tags "error" on a failure and finishes the span, counts "errors" on a
    // failure and always records "latency".
    void Finish(const platform::Err& err);

  private:
    friend std::pair<platform::Context, DBSpan> startDBSpan(
        const platform::Context&, const std::shared_ptr<stats::Telemetry>&, std::string_view,
        const std::string&, const std::string&, std::string_view);

    std::shared_ptr<stats::Telemetry> tel_;  // null once finished
    std::shared_ptr<stats::tracer::opentracing::Span> span_;
    platform::Context ctx_;
    platform::TimePoint start_{};
    std::string_view operation_;
};

// Starts the span "operation" (a name that lives as long as the program) as
// a child of the span that ctx carries, tagged as a client span of an SQL
// database with instance, user and (when not empty) the statement, and
// returns the context that carries it with the span's end. Without telemetry
// the context is returned unchanged and the end does nothing.
std::pair<platform::Context, DBSpan> startDBSpan(const platform::Context& ctx,
                                                 const std::shared_ptr<stats::Telemetry>& tel,
                                                 std::string_view operation,
                                                 const std::string& inst, const std::string& user,
                                                 std::string_view statement);

}  // namespace tarnvale::sqldb
