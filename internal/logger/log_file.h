// The rotating log file: an append-only file that is moved aside before a
// write would take it past its size limit and once an hour, and whose
// moved-aside copies are trimmed to stay within the same limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logger/output.h"
#include "internal/platform/error.h"

namespace tarnvale::logger {

inline constexpr int64_t MB = 1048576;

class LogFile final : public Output {
public:
    // Use NewLogFile.
    LogFile(std::string name, int64_t sizeMiB, std::shared_ptr<Clock> clock);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends data, rotating first when the file would pass its limit or
    // the next rotation time has come.
    WriteResult Write(std::string_view data) override;
    // As Write, but a rotation for size comes between the lines, before the
    // first line that would take the file past its limit.
    WriteResult WriteLines(std::string_view data, std::span<const size_t> ends) override;
    // Flushes and closes the current file; a later Write opens it again.
    platform::Err Close() override;

    const std::string& Name() const { return name_; }
    // The limit in bytes.
    int64_t Size() const { return size_; }

private:
    WriteResult write(std::string_view data);
    platform::Err openFile(int64_t pending);
    platform::Err newFile();
    platform::Err rotate();
    platform::Err close();
    platform::Err cycleFiles();
    platform::Err trimBackups();
    int64_t nowSeconds() const;

    std::mutex mu_;  // held across each whole write, rotation included
    const std::string name_;
    const int64_t size_;
    const std::shared_ptr<Clock> clock_;
    int fd_ = -1;
    int64_t length_ = 0;  // bytes in the current file
    int64_t next_ = 0;    // Unix second at or after which the next write rotates
};

// A log file at path with a limit of sizeMiB MiB (100 when 0); no file is
// opened before the first write. The first timed rotation comes at the
// first write after the next full hour.
std::shared_ptr<LogFile> NewLogFile(std::string path, int64_t sizeMiB,
                                    std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tarnvale::logger
