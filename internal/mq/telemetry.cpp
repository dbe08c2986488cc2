#include "internal/mq/telemetry.h"

namespace tarnvale::mq::detail {

std::pair<platform::Context, std::function<void()>> startMQSpan(const platform::Context& ctx,
                                                                const stats::Telemetry*,
                                                                std::string_view,
                                                                const std::string&) {
    return {ctx, [] {}};
}

void countMetric(const platform::Context&, const stats::Telemetry*, std::string_view,
                 std::string_view) {}

}  // namespace tarnvale::mq::detail
