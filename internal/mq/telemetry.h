// The client span and the metrics of publishing and consumption.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"

namespace tarnvale::stats {
class Telemetry;
}

namespace tarnvale::mq::detail {

// Starts the client span of one publish or delivery as a child of the span
// in ctx; returns the context that carries it and the step that finishes it
// and records its "latency". Without telemetry: ctx and a step that does
// nothing.
std::pair<platform::Context, std::function<void()>> startMQSpan(const platform::Context& ctx,
                                                                const stats::Telemetry* tel,
                                                                std::string_view name,
                                                                const std::string& host);

// Counts the metric of kind "amqp" for the operation ("pub" or "sub").
void countMetric(const platform::Context& ctx, const stats::Telemetry* tel,
                 std::string_view metric, std::string_view operation);

}  // namespace tarnvale::mq::detail
