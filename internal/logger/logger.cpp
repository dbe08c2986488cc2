/*
 * Handles the edges of logging: counts over a limit, empty trace identifiers, fields that arrive
 * as JSON text, and absent loggers.
 */
#include "internal/logger/logger.h"

#include "internal/request/request.h"

namespace tarnvale::logger {

// With max 8, n 8 comes back silently, while n 12 logs a warning and gives 8.
uint64_t BoundedCount(Logger& log, std::string_view key, uint64_t n, uint64_t max) {
    if (n <= max) return n;
    log.Writef(Context::Background(), LvlWarn, {}, {{"key", std::string(key)}, {"value", n}},
               "{} {} is more than the limit {}; using {}", key, n, max, max);
    return max;
}

const std::string* TraceIDOf(const Context& ctx) {
    const auto* t = ctx.ValueAs<std::string>(request::CtxKeyTraceID);
    return t && !t->empty() ? t : nullptr;
}

void Logger::EmitRendered(const Context& ctx, Level level, std::string fieldsJSON,
                          std::string msg, bool publish) {
    Fields fields;
    // With exceptions off, malformed text yields a discarded value, which is no object, so the
    // message still goes out without fields.
    auto v = nlohmann::ordered_json::parse(fieldsJSON, nullptr, false);
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) fields.emplace(it.key(), std::move(*it));
    }
    Emit(ctx, level, {}, std::move(fields), std::move(msg), publish);
}

std::shared_ptr<Logger> OrNull(std::shared_ptr<Logger> log) {
    if (log) return log;
    static const std::shared_ptr<Logger> null = std::make_shared<NullLog>();
    return null;
}

}  // namespace tarnvale::logger
