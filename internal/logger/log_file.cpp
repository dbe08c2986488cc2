/*
 * Appends log bytes to one named file, opening it at the first write and moving it aside to a
 * timestamped backup for size or time. Write, WriteLines and Close take mu_ and hand over to the
 * private lower-case methods, which expect it held and must not call the public ones, as the mutex
 * is not recursive. A rotation closes the file, renames it, trims old backups and creates a new
 * one. fd_ is -1 while nothing is open, so after a failed rotation the next write opens the file
 * again.
 */
#include "internal/logger/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <source_location>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/text.h"

namespace tarnvale::logger {

using platform::Err;

namespace {

// A record of code Log with msg around inner.
Err logAsError(const Err& inner, std::string msg,
               std::source_location loc = std::source_location::current()) {
    return errors::Wrap(inner, errors::ErrLog, std::move(msg), loc);
}

Err sysErr(std::string_view op, std::string_view path, int errnum) {
    return Err::Text(platform::PathErrorText(op, path, errnum));
}

// The bounds are checked by division before multiplying, since signed overflow would be undefined;
// values past them stick at the int64_t ends. 0 becomes 100 MiB, 104857600 bytes. A negative size
// stays negative, which makes write refuse even empty data.
int64_t bytesLimit(int64_t sizeMiB) {
    if (sizeMiB == 0) sizeMiB = 100;
    if (sizeMiB > std::numeric_limits<int64_t>::max() / MB) {
        return std::numeric_limits<int64_t>::max();
    }
    if (sizeMiB < std::numeric_limits<int64_t>::min() / MB) {
        return std::numeric_limits<int64_t>::min();
    }
    return sizeMiB * MB;
}

int64_t unixSeconds(WallTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The directory part of path with its trailing "/", or "" for a bare name.
std::string dirPrefix(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether entry is base followed by "." and one or more digits: the name of
// a backup made by rotation (Unix seconds, or nanoseconds when that was
// taken).
bool isBackupName(std::string_view entry, std::string_view base) {
    // The two extra characters are the dot and one digit; without this test all_of would accept
    // "x.log.", being true for an empty range.
    if (entry.size() < base.size() + 2 || entry.substr(0, base.size()) != base) return false;
    if (entry[base.size()] != '.') return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, entry.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool notLater(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

}  // namespace

LogFile::LogFile(std::string name, int64_t sizeMiB, std::shared_ptr<Clock> clock)
    : name_(std::move(name)),
      size_(bytesLimit(sizeMiB)),
      clock_(clock ? std::move(clock) : SystemClock()) {
    int64_t now = nowSeconds();
    // Division truncates toward zero, so a negative remainder needs one hour less: -1 gives hour
    // -1 and next_ 0. A clock at 22:20 gives 23:00.
    int64_t hour = now / 3600 - (now % 3600 < 0 ? 1 : 0);
    next_ = hour * 3600 + 3600;
}

LogFile::~LogFile() {
    std::lock_guard lk(mu_);
    (void)close();
}

std::shared_ptr<LogFile> NewLogFile(std::string path, int64_t sizeMiB,
                                    std::shared_ptr<Clock> clock) {
    return std::make_shared<LogFile>(std::move(path), sizeMiB, std::move(clock));
}

int64_t LogFile::nowSeconds() const {
    return unixSeconds(clock_->Now());
}

WriteResult LogFile::Write(std::string_view data) {
    std::lock_guard lk(mu_);
    return write(data);
}

WriteResult LogFile::WriteLines(std::string_view data, std::span<const size_t> ends) {
    std::lock_guard lk(mu_);
    WriteResult total;
    size_t pos = 0;
    for (size_t i = 0; i < ends.size();) {
        // The run of lines that still fits the open file; a first line that
        // does not fit goes alone, and write rotates before it.
        size_t j = i;
        // With no file open, length_ may be left from an earlier file, so the first line goes
        // alone and lets write open the file and set it. ends holds rising end offsets into data:
        // with 147 bytes free and 53-byte lines, a run takes two lines, 106 bytes.
        if (fd_ >= 0) {
            while (j + 1 < ends.size() &&
                   static_cast<int64_t>(ends[j + 1] - pos) <= size_ - length_) {
                ++j;
            }
        }
        WriteResult r = write(data.substr(pos, ends[j] - pos));
        total.n += r.n;
        if (r.err) {
            total.err = std::move(r.err);
            return total;
        }
        pos = ends[j];
        i = j + 1;
    }
    return total;
}

WriteResult LogFile::write(std::string_view data) {
    const auto n = static_cast<int64_t>(data.size());
    // Tested before opening, so oversized data creates no file. It also keeps size_ - n at zero or
    // more in the steps below.
    if (n > size_) {
        return {0, errors::New(errors::ErrInvalidValue,
                               "unable to write, value exceeds maximum log file size")};
    }
    if (fd_ < 0) {
        if (Err e = openFile(n)) return {0, logAsError(e, "unable to open log file")};
    }
    if (length_ > size_ - n) {
        if (Err e = rotate()) return {0, logAsError(e, "unable to rotate log file")};
    }
    // This follows the size check, so one write can rotate twice. next_ counts from this write,
    // not from the full hour: 23:07 leads to 00:07. It moves only after a successful rotation, so
    // a failed one is tried again at the next write.
    if (int64_t now = nowSeconds(); now >= next_) {
        if (Err e = rotate()) return {0, logAsError(e, "unable to rotate log file")};
        next_ = now + 3600;
    }
    WriteResult r;
    // ::write may take only part of the data, so the loop goes on from r.n; length_ then grows by
    // what was written even when an error ends it.
    while (r.n < data.size()) {
        ssize_t k = ::write(fd_, data.data() + r.n, data.size() - r.n);
        if (k < 0) {
            if (errno == EINTR) continue;
            r.err = logAsError(sysErr("write", name_, errno), "unable to write to log file");
            break;
        }
        r.n += static_cast<size_t>(k);
    }
    length_ += static_cast<int64_t>(r.n);
    return r;
}

Err LogFile::Close() {
    std::lock_guard lk(mu_);
    return close();
}

Err LogFile::openFile(int64_t pending) {
    struct stat st {};
    if (::stat(name_.c_str(), &st) != 0) {
        if (errno == ENOENT) return newFile();
        return logAsError(sysErr("stat", name_, errno), "unable to retrieve log file information");
    }
    // pending is the size of the write about to come. Reaching the limit exactly is enough here:
    // with 5 bytes free, 5 pending bytes rotate and 4 are appended.
    if (st.st_size >= size_ - pending) return rotate();
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A file that exists but cannot be opened is moved aside by newFile, which then creates a
    // fresh one.
    if (fd < 0) return newFile();
    fd_ = fd;
    length_ = st.st_size;
    return {};
}

Err LogFile::newFile() {
    if (std::string dir = dirPrefix(name_); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return logAsError(sysErr("mkdir", dir, ec.value()), "unable to create log directory");
        }
    }
    struct stat st {};
    if (::stat(name_.c_str(), &st) == 0) {
        if (Err e = cycleFiles()) return Err::Text("can't rename log file: " + e.Text());
    }
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return logAsError(sysErr("open", name_, errno), "unable to create new log file");
    fd_ = fd;
    length_ = 0;
    return {};
}

Err LogFile::rotate() {
    if (Err e = close()) return e;
    return newFile();
}

Err LogFile::close() {
    if (fd_ < 0) return {};
    int syncErr = ::fsync(fd_) != 0 ? errno : 0;
    // EINTR is not taken as a failure: Linux has released the descriptor by then, and closing it
    // again could hit one reused by another thread. Each errno is saved at once, and a close
    // failure is reported in preference to a sync failure.
    int closeErr = ::close(fd_) != 0 && errno != EINTR ? errno : 0;
    fd_ = -1;
    if (closeErr) return logAsError(sysErr("close", name_, closeErr), "unable to close log file");
    if (syncErr) return logAsError(sysErr("sync", name_, syncErr), "unable to flush log file");
    return {};
}

Err LogFile::cycleFiles() {
    WallTime t = clock_->Now();
    std::string backup = name_ + "." + std::to_string(unixSeconds(t));
    struct stat st {};
    // The seconds name is taken when an earlier rotation fell in the same second. That older
    // backup moves to the nanosecond name: at 1700002800.5, x.log.1700002800 becomes
    // x.log.1700002800500000000, which frees the seconds name for the current file.
    if (::stat(backup.c_str(), &st) == 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
        std::string moved = name_ + "." + std::to_string(ns.count());
        if (::rename(backup.c_str(), moved.c_str()) != 0) {
            return logAsError(sysErr("rename", backup + " " + moved, errno),
                              "unable to rename existing backup log file");
        }
    } else if (errno != ENOENT) {
        return logAsError(sysErr("stat", backup, errno), "unable to stat existing backup log file");
    }
    if (::rename(name_.c_str(), backup.c_str()) != 0) {
        return logAsError(sysErr("rename", name_ + " " + backup, errno),
                          "unable to backup log file");
    }
    // The rename is done by now, so if trimming fails newFile stops before creating the file, and
    // the next write finds none and creates it.
    return trimBackups();
}

// Removes the oldest of this log's own backups while together they pass the
// limit. Only names made by rotation take part, so other files that merely
// begin with the log's name are never counted or removed.
Err LogFile::trimBackups() {
    const std::string prefix = dirPrefix(name_);
    const std::string base = name_.substr(prefix.size());
    const std::string dir = prefix.empty() ? std::string(".") : prefix;
    for (;;) {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return logAsError(sysErr("open", dir, errno), "unable to list backup log file");
        while (dirent* ent = ::readdir(d)) {
            if (isBackupName(ent->d_name, base)) names.emplace_back(prefix + ent->d_name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());

        int64_t total = 0;
        // Starting from the present means a backup dated in the future counts toward total but
        // cannot be chosen. On equal times the later name wins, as notLater accepts ties.
        timespec oldest{};
        ::clock_gettime(CLOCK_REALTIME, &oldest);  // file times are real times
        const std::string* candidate = nullptr;
        for (const std::string& path : names) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                return logAsError(sysErr("stat", path, errno),
                                  "unable to get info about backup log file");
            }
            // unlink does not remove directories, so one with a backup's name is neither counted
            // nor chosen.
            if (S_ISDIR(st.st_mode)) continue;
            total += st.st_size;
            if (notLater(st.st_mtim, oldest)) {
                candidate = &path;
                oldest = st.st_mtim;
            }
        }
        if (total <= size_ || !candidate) return {};
        if (::unlink(candidate->c_str()) != 0) {
            return logAsError(sysErr("remove", *candidate, errno),
                              "unable to remove backup log file");
        }
    }
}

}  // namespace tarnvale::logger
