#include "internal/logger/logger.h"

namespace tarnvale::logger {

uint64_t BoundedCount(Logger& log, std::string_view key, uint64_t n, uint64_t max) {
    if (n <= max) return n;
    log.Writef(Context::Background(), LvlWarn, {}, {{"key", std::string(key)}, {"value", n}},
               "{} {} is more than the limit {}; using {}", key, n, max, max);
    return max;
}

std::shared_ptr<Logger> OrNull(std::shared_ptr<Logger> log) {
    if (log) return log;
    static const std::shared_ptr<Logger> null = std::make_shared<NullLog>();
    return null;
}

}  // namespace tarnvale::logger
