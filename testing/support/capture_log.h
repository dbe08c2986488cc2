// A logger for tests that keeps every entry it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"

namespace tarnvale::testsupport {

class CaptureLog final : public logger::Logger {
public:
    struct Entry {
        logger::Level level;
        platform::Err err;
        logger::Fields fields;
        std::string msg;
        bool publish;
    };

    bool Enabled(logger::Level) const override { return true; }
    void Emit(const platform::Context& ctx, logger::Level level, const platform::Err& err,
              logger::Fields fields, std::string msg, bool publish) override;

    std::vector<Entry> Entries() const;
    // Waits up to the timeout for at least n entries and returns them all.
    std::vector<Entry> WaitFor(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const;
    std::vector<Entry> WithMsg(std::string_view msg) const;
    // Every message, error text and field of every entry, one entry a line,
    // for checks that something never appears.
    std::string AllText() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Entry> entries_;
};

}  // namespace tarnvale::testsupport
