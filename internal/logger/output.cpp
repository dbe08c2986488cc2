/*
 * Builds, on first use, one shared system clock and one shared standard error output, whose writes
 * run one at a time until all data is out or a call fails.
 */
#include "internal/logger/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "internal/platform/text.h"

namespace tarnvale::logger {

namespace {

class SystemClockImpl final : public Clock {
public:
    WallTime Now() const override { return std::chrono::system_clock::now(); }
};

class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}

    // One write at a time: a pipe takes a large write in pieces, and the
    // pieces of two writers must not interleave.
    WriteResult Write(std::string_view data) override {
        std::lock_guard lk(mu_);
        WriteResult r;
        // A call may take only part: if 4 of 10 bytes go out, n becomes 4 and the next call offers
        // the other 6. Empty data makes no call.
        while (r.n < data.size()) {
            ssize_t k = ::write(fd_, data.data() + r.n, data.size() - r.n);
            if (k < 0) {
                // A signal came before any byte was taken, so n still holds and the same remainder
                // is tried again.
                if (errno == EINTR) continue;
                r.err = platform::Err::Text(platform::PathErrorText("write", "/dev/stderr", errno));
                return r;
            }
            r.n += static_cast<size_t>(k);
        }
        return r;
    }
    platform::Err Close() override { return {}; }

private:
    std::mutex mu_;
    int fd_;
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
    return clock;
}

const std::shared_ptr<Output>& Stderr() {
    static const std::shared_ptr<Output> out = std::make_shared<FdOutput>(STDERR_FILENO);
    return out;
}

}  // namespace tarnvale::logger
