// The client span and metrics of one database operation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::stats {
class Telemetry;
}

namespace tarnvale::sqldb {

// The finishing step of an operation: takes its failure, or none.
using FinishFunc = std::function<void(const platform::Err&)>;

// Starts the span "operation" as a child of the span that ctx carries, tagged
// as a client span of an SQL database with instance, user and (when not
// empty) the statement, and returns the context that carries it with the
// finishing step. The finishing step tags "error" on a failure and finishes
// the span, counts "errors" on a failure and always records "latency".
// Without telemetry the context is returned unchanged and the step does
// nothing.
std::pair<platform::Context, FinishFunc> startDBSpan(const platform::Context& ctx,
                                                     const std::shared_ptr<stats::Telemetry>& tel,
                                                     std::string_view operation,
                                                     const std::string& inst,
                                                     const std::string& user,
                                                     std::string_view statement);

}  // namespace tarnvale::sqldb
