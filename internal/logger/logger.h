// The logging interface every component is given, and NullLog, which
// discards everything. Log (log.h) is the real implementation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace tarnvale::logger {

using platform::Context;
using platform::Err;

using Level = unsigned;
inline constexpr Level LvlNone = 0;
inline constexpr Level LvlFatal = 1;
inline constexpr Level LvlError = 2;
inline constexpr Level LvlWarn = 3;
inline constexpr Level LvlInfo = 4;
inline constexpr Level LvlDebug = 5;

// The fields of an entry, written as one JSON object with sorted keys. A
// value keeps its own member order (build Go-style maps from nlohmann::json,
// which sorts, and records with their fields in order).
using Fields = std::map<std::string, nlohmann::ordered_json>;

// The trace identifier a log adds to an entry made in this context as its
// field "trace_id"; null when there is none (or it is empty).
const std::string* TraceIDOf(const Context& ctx);

// The level an entry is written at: an error record logged at level 2 or 3
// goes to level 2 when its status is 500 or more and to level 3 otherwise;
// every other entry keeps its level. Logs filter on this level.
Level EntryLevel(Level level, const Err& err);

class Logger {
public:
    virtual ~Logger() = default;

    // Whether an entry of this level (after EntryLevel) would be written;
    // callers skip building messages that would be dropped.
    virtual bool Enabled(Level level) const = 0;
    // Makes an entry from a finished message and queues it; level is the
    // caller's (the log applies EntryLevel itself); publish false keeps it
    // off the vq broker. Never fails; may block while the queue is full.
    virtual void Emit(const Context& ctx, Level level, const Err& err, Fields fields,
                      std::string msg, bool publish) = 0;
    // As Emit without an error, the fields given as the text of one JSON
    // object written as an entry writes its fields: compact, keys in sorted
    // order, no HTML escaping, the context's trace identifier under
    // "trace_id" already among them (see TraceIDOf). For an entry made for
    // every request, whose fields are written at once instead of built as a
    // map. This one parses the text and calls Emit.
    virtual void EmitRendered(const Context& ctx, Level level, std::string fieldsJSON,
                              std::string msg, bool publish);

    // The message is the parts in their default text forms, run together,
    // with a blank between two neighbouring parts when neither is a text.
    template <class... P>
    void Write(const Context& ctx, Level level, const Err& err, Fields fields, const P&... parts) {
        if (!Enabled(EntryLevel(level, err))) return;
        Emit(ctx, level, err, std::move(fields), platform::Sprint(parts...), true);
    }
    template <class... A>
    void Writef(const Context& ctx, Level level, const Err& err, Fields fields,
                fmt::format_string<A...> f, A&&... args) {
        if (!Enabled(EntryLevel(level, err))) return;
        Emit(ctx, level, err, std::move(fields), fmt::format(f, std::forward<A>(args)...), true);
    }
    // As Writef, but the entry is never published to the vq broker.
    template <class... A>
    void WriteNoVQf(const Context& ctx, Level level, const Err& err, Fields fields,
                    fmt::format_string<A...> f, A&&... args) {
        if (!Enabled(EntryLevel(level, err))) return;
        Emit(ctx, level, err, std::move(fields), fmt::format(f, std::forward<A>(args)...), false);
    }

    // Calls at a fixed level with the background context, no error and no
    // fields.
    template <class... P>
    void Debug(const P&... parts) { Write(Context::Background(), LvlDebug, {}, {}, parts...); }
    template <class... A>
    void Debugf(fmt::format_string<A...> f, A&&... a) { fixed(LvlDebug, f, std::forward<A>(a)...); }
    void Error(const std::string& text) { Write(Context::Background(), LvlError, {}, {}, text); }
    template <class... A>
    void Errorf(fmt::format_string<A...> f, A&&... a) { fixed(LvlError, f, std::forward<A>(a)...); }
    template <class... P>
    void Info(const P&... parts) { Write(Context::Background(), LvlInfo, {}, {}, parts...); }
    template <class... A>
    void Infof(fmt::format_string<A...> f, A&&... a) { fixed(LvlInfo, f, std::forward<A>(a)...); }
    template <class... P>
    void Print(const P&... parts) { Write(Context::Background(), LvlInfo, {}, {}, parts...); }
    template <class... A>
    void Printf(fmt::format_string<A...> f, A&&... a) { fixed(LvlInfo, f, std::forward<A>(a)...); }
    template <class... P>
    void Warn(const P&... parts) { Write(Context::Background(), LvlWarn, {}, {}, parts...); }
    template <class... A>
    void Warnf(fmt::format_string<A...> f, A&&... a) { fixed(LvlWarn, f, std::forward<A>(a)...); }

private:
    template <class... A>
    void fixed(Level level, fmt::format_string<A...> f, A&&... a) {
        Writef(Context::Background(), level, {}, {}, f, std::forward<A>(a)...);
    }
};

// Discards every entry; it has no queue.
class NullLog final : public Logger {
public:
    bool Enabled(Level) const override { return false; }
    void Emit(const Context&, Level, const Err&, Fields, std::string, bool) override {}
    uint64_t Backlog() const { return 0; }
};

// n, or max with a warning on log when n is more: bounds a thread count
// taken from the setting key.
uint64_t BoundedCount(Logger& log, std::string_view key, uint64_t n, uint64_t max);

// The given logger, or a NullLog when there is none.
std::shared_ptr<Logger> OrNull(std::shared_ptr<Logger> log);

}  // namespace tarnvale::logger
