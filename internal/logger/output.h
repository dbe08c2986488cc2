// Where log lines go (standard error or a rotating log file) and the clock
// that dates entries and drives rotation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::logger {

using WallTime = std::chrono::system_clock::time_point;

// The wall clock; tests hand a fake one in to move time without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime Now() const = 0;
};

// The system's real-time clock.
const std::shared_ptr<Clock>& SystemClock();

struct WriteResult {
    size_t n = 0;  // bytes written, also on failure
    platform::Err err;
};

// A writer with a close operation. Implementations are safe for concurrent
// use.
class Output {
public:
    virtual ~Output() = default;
    // Writes all of data as one piece, or fails.
    virtual WriteResult Write(std::string_view data) = 0;
    // Writes data made of whole lines, ends[i] the end of line i: as one
    // piece, unless the output must start anew (a file's rotation) between
    // two lines.
    virtual WriteResult WriteLines(std::string_view data, std::span<const size_t> ends) {
        (void)ends;
        return Write(data);
    }
    virtual platform::Err Close() = 0;
};

// The process's standard error; its Close does nothing.
const std::shared_ptr<Output>& Stderr();

}  // namespace tarnvale::logger
