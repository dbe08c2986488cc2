#include "internal/logger/logger.h"

namespace tarnvale::logger {

std::shared_ptr<Logger> OrNull(std::shared_ptr<Logger> log) {
    if (log) return log;
    static const std::shared_ptr<Logger> null = std::make_shared<NullLog>();
    return null;
}

}  // namespace tarnvale::logger
