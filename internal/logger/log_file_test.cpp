/*
 * Checks the rotating log file by writing through it and then reading back the names and contents
 * left on disk. The fixture gives each test a fresh temporary directory and a fake clock set 20
 * minutes past a full hour, so timed rotation is due 40 minutes later and backup names can be
 * computed. The expected names rely on that clock standing still until a test sets it. Where table
 * cases would leave backups behind, each case has its own directory.
 */
#include "internal/logger/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/errors/errors.h"
#include "internal/logger/test_support.h"

namespace tarnvale::logger {
namespace {

using testing::FakeClock;
using testing::TempDir;

// A full hour (Unix seconds) as the day's base for clock times.
constexpr int64_t kHour = 1699999200;

// A missing file also reads as "", so a test that expects an empty file has to check separately
// that it exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Sets access and modification time alike; trimming goes by the latter. A failed ASSERT leaves
// only this helper, not the test that called it.
void setMtime(const std::string& path, int64_t unix) {
    timespec times[2] = {{unix, 0}, {unix, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// directory_iterator gives no fixed order, so the names are sorted to compare with a literal list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string sec(int64_t unix) {
    return std::to_string(unix);
}

// The log file shares clock_ with the test, so a Set reaches a LogFile already made. dir_ must
// stay declared before path_, whose initializer uses it.
class LogFileTest : public ::testing::Test {
protected:
    std::shared_ptr<LogFile> newFile(int64_t sizeMiB = 1) {
        return NewLogFile(path_, sizeMiB, clock_);
    }
    void write(LogFile& f, const std::string& data) {
        WriteResult r = f.Write(data);
        ASSERT_FALSE(r.err) << r.err.Text();
        ASSERT_EQ(r.n, data.size());
    }

    TempDir dir_;
    std::string path_ = dir_ / "x.log";
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FakeClock::At(kHour + 1200));
};

TEST_F(LogFileTest, LimitInBytes) {
    EXPECT_EQ(newFile(1)->Size(), MB);
    EXPECT_EQ(newFile(0)->Size(), 100 * MB);
    EXPECT_EQ(newFile(500)->Size(), 500 * MB);
}

// The size check comes before the open, so MB + 1 bytes leave no file behind. The same object then
// takes exactly MB bytes: the new file holds 0 and MB - MB is 0, so nothing rotates.
TEST_F(LogFileTest, EntryLargerThanLimitFails) {
    auto f = newFile(1);
    WriteResult r = f->Write(std::string(MB + 1, 'a'));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    const errors::Error* rec = errors::AsRecord(r.err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Status, 400);
    EXPECT_EQ(rec->Name, "InvalidValue");
    EXPECT_EQ(rec->Msg, "unable to write, value exceeds maximum log file size");
    EXPECT_FALSE(std::filesystem::exists(path_));

    write(*f, std::string(MB, 'b'));
    EXPECT_EQ(std::filesystem::file_size(path_), static_cast<uintmax_t>(MB));
    EXPECT_EQ(listDir(dir_.Path()), std::vector<std::string>{"x.log"});
}

// -1 becomes -1048576 bytes, and even the 0 bytes of an empty write are more than that.
TEST_F(LogFileTest, NegativeLimitFailsEveryWrite) {
    auto f = newFile(-1);
    for (const std::string data : {"", "a"}) {
        WriteResult r = f->Write(data);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(errors::ErrorHas(r.err, "value exceeds maximum log file size"));
    }
}

TEST_F(LogFileTest, RotatesBeforeWriteThatWouldPassLimit) {
    auto f = newFile(1);
    write(*f, std::string(MB - 10, 'a'));
    write(*f, std::string(10, 'b'));  // exactly the limit: no rotation
    EXPECT_EQ(listDir(dir_.Path()), std::vector<std::string>{"x.log"});

    // The file holds MB bytes, and at most MB - 1 would leave room for this one, so it is moved
    // aside first. The backup carries the clock's time, which has not moved since the start.
    write(*f, "c");
    std::string backup = "x.log." + sec(kHour + 1200);
    EXPECT_EQ(listDir(dir_.Path()), (std::vector<std::string>{"x.log", backup}));
    EXPECT_EQ(readFile(dir_ / backup), std::string(MB - 10, 'a') + std::string(10, 'b'));
    EXPECT_EQ(readFile(path_), "c");
}

// Lines written together are split at the first line that would not fit:
// the lines before it end the old file, the rest start the new one.
TEST_F(LogFileTest, LinesWrittenTogetherRotateAtTheLineThatDoesNotFit) {
    struct Case {
        const char* name;
        int64_t free;      // bytes left in the file before the write
        size_t toOldFile;  // lines of 53 bytes that still go to the old file
    } cases[] = {
        {"room for three", 200, 3},
        {"room for exactly four", 212, 4},
        {"room for none", 52, 0},
    };
    // With 200 bytes free, the first line goes alone through openFile and leaves 147; a run of two
    // leaves 41, and the fourth line rotates, so three lines end the old file. With 212, the first
    // line leaves 159, room for exactly three more. With 52, openFile already rotates before the
    // first line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "x.log";
        const std::string filler(MB - c.free, 'f');
        writeFile(path, filler);
        auto f = NewLogFile(path, 1, clock_);
        std::string data;
        std::vector<size_t> ends;
        for (int i = 0; i < 20; ++i) {
            std::string line = "line " + std::to_string(100 + i) + " " + std::string(43, 'x') + "\n";
            // 5 + 3 + 1 + 43 + 1 characters; numbering from 100 keeps each number at three digits,
            // and the split offsets rest on equal lines.
            ASSERT_EQ(line.size(), 53u);
            data += line;
            ends.push_back(data.size());
        }
        WriteResult r = f->WriteLines(data, ends);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.n, data.size());
        const size_t split = c.toOldFile * 53;
        EXPECT_EQ(readFile(path + "." + sec(kHour + 1200)), filler + data.substr(0, split));
        EXPECT_EQ(readFile(path), data.substr(split));
    }
}

TEST_F(LogFileTest, ExistingFileIsAppendedOrRotatedAtFirstWrite) {
    struct Case {
        int64_t existing;
        int64_t first;
        bool rotated;
    } cases[] = {
        {MB - 5, 4, false},
        {MB - 5, 5, true},  // reaching the limit is enough
        {0, 1, false},
    };
    // openFile compares the existing size with the limit less the pending bytes: MB - 5 is below
    // MB - 4, so 4 bytes are appended, but it equals MB - 5, so 5 bytes rotate. A file that is
    // already open may be filled exactly to the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.existing << "+" << c.first);
        TempDir dir;
        std::string path = dir / "x.log";
        writeFile(path, std::string(c.existing, 'o'));
        auto f = NewLogFile(path, 1, clock_);
        write(*f, std::string(c.first, 'n'));
        if (c.rotated) {
            std::string backup = "x.log." + sec(kHour + 1200);
            EXPECT_EQ(listDir(dir.Path()), (std::vector<std::string>{"x.log", backup}));
            EXPECT_EQ(readFile(dir / backup), std::string(c.existing, 'o'));
            EXPECT_EQ(readFile(path), std::string(c.first, 'n'));
        } else {
            EXPECT_EQ(listDir(dir.Path()), std::vector<std::string>{"x.log"});
            EXPECT_EQ(readFile(path), std::string(c.existing, 'o') + std::string(c.first, 'n'));
        }
    }
}

TEST_F(LogFileTest, RotatesAtFirstWriteAfterTheHourThenHourly) {
    auto f = newFile(1);  // made at 22:20
    write(*f, "1");
    // One second before next_, which the constructor set to kHour + 3600.
    clock_->Set(FakeClock::At(kHour + 3599));
    write(*f, "2");
    EXPECT_EQ(listDir(dir_.Path()), std::vector<std::string>{"x.log"});

    // Nothing rotates at 23:00 itself; the first write after it does, and the next rotation is
    // counted from there, so it falls due at 00:07 rather than 00:00.
    const int64_t first = kHour + 3600 + 420;  // 23:07
    clock_->Set(FakeClock::At(first));
    write(*f, "3");
    EXPECT_EQ(readFile(dir_ / ("x.log." + sec(first))), "12");
    EXPECT_EQ(readFile(path_), "3");

    clock_->Set(FakeClock::At(first + 3599));  // 00:06:59: not yet
    write(*f, "4");
    EXPECT_EQ(listDir(dir_.Path()).size(), 2u);

    clock_->Set(FakeClock::At(first + 3600));  // 00:07
    write(*f, "5");
    EXPECT_EQ(listDir(dir_.Path()), (std::vector<std::string>{"x.log", "x.log." + sec(first),
                                                              "x.log." + sec(first + 3600)}));
    EXPECT_EQ(readFile(dir_ / ("x.log." + sec(first + 3600))), "34");
    EXPECT_EQ(readFile(path_), "5");
}

TEST_F(LogFileTest, TwoRotationsInOneSecondKeepBothBackups) {
    auto f = newFile(1);
    // One byte under the limit, so that the two backups, of MB - 1 and 0 bytes, fit together and
    // trimming removes neither.
    write(*f, std::string(MB - 1, 'a'));
    // Past the hour and past the limit: rotated for size, then for time, in
    // the same second.
    clock_->Set(FakeClock::At(kHour + 3600, 500000));
    // The size rotation moves the first data to the seconds name and opens an empty file. The time
    // rotation then finds that name taken, moves the first backup on to the nanosecond name and
    // gives the seconds name to the empty file.
    write(*f, "bc");
    const std::string bySecond = "x.log." + sec(kHour + 3600);
    const std::string byNanos = "x.log." + sec(kHour + 3600) + "500000000";
    EXPECT_EQ(listDir(dir_.Path()), (std::vector<std::string>{"x.log", bySecond, byNanos}));
    EXPECT_EQ(readFile(dir_ / byNanos), std::string(MB - 1, 'a'));
    EXPECT_EQ(readFile(dir_ / bySecond), "");
    EXPECT_EQ(readFile(path_), "bc");
}

TEST_F(LogFileTest, TrimsOldestOwnBackupsAndLeavesOtherFilesAlone) {
    constexpr int64_t unit = 100 * 1024;
    // Own backups, oldest first by time (not by name): .300, .100, .200.
    writeFile(dir_ / "x.log.300", std::string(4 * unit, '3'));
    writeFile(dir_ / "x.log.100", std::string(4 * unit, '1'));
    writeFile(dir_ / "x.log.200", std::string(4 * unit, '2'));
    setMtime(dir_ / "x.log.300", 1000000000);
    setMtime(dir_ / "x.log.100", 1000000100);
    setMtime(dir_ / "x.log.200", 1000000200);
    // Files that merely share the prefix, older and larger than the limit.
    for (const char* other : {"x.log.old", "x.log_stats.json", "x.log.12ab", "x.log."}) {
        writeFile(dir_ / other, std::string(2 * MB, 'z'));
        setMtime(dir_ / other, 900000000);
    }
    // Named like a backup and older than the real ones, but a directory, so trimming has to pass
    // over it.
    std::filesystem::create_directory(dir_ / "x.log.999");
    setMtime(dir_ / "x.log.999", 900000000);

    auto f = newFile(1);
    write(*f, std::string(5 * unit, 'l'));
    // 5 + 6 units pass the limit of 10.24, so the first 5 become a backup. Removing .300 leaves 13
    // units and removing .100 leaves 9, which fits, so .200 and the new backup stay. The new one
    // keeps its real modification time, far later than the times set above.
    write(*f, std::string(6 * unit, 'n'));  // rotates: backups total 17 units > 10.24

    std::string fresh = "x.log." + sec(kHour + 1200);
    std::vector<std::string> want = {"x.log",     "x.log.",    fresh,       "x.log.12ab",
                                     "x.log.200", "x.log.999", "x.log.old", "x.log_stats.json"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(dir_.Path()), want);
    EXPECT_EQ(readFile(dir_ / fresh), std::string(5 * unit, 'l'));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "x.log_stats.json"),
              static_cast<uintmax_t>(2 * MB));
}

TEST_F(LogFileTest, UnusablePathFails) {
    writeFile(dir_ / "file", "not a directory");
    std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling");
    // A plain file as a path component makes stat fail with ENOTDIR, which is reported at once,
    // while the dangling link gives ENOENT, so newFile goes on and fails at making the directory.
    struct Case {
        std::string path, want, platform;
    } cases[] = {
        {dir_ / "file/sub/x.log", "unable to retrieve log file information", "stat "},
        // Nothing at the path, but its directory cannot be made.
        {dir_ / "dangling/x.log", "unable to create log directory", "mkdir "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto f = NewLogFile(c.path, 1, clock_);
        WriteResult r = f->Write("a\n");
        ASSERT_TRUE(r.err);
        const errors::Error* rec = errors::AsRecord(r.err);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "Log");
        EXPECT_EQ(rec->Msg, "unable to open log file");
        // The chain runs from what write was doing, to the step that failed, to the text of the
        // system call's error.
        ASSERT_NE(rec->Inner, nullptr);
        EXPECT_EQ(rec->Inner->Msg, c.want);
        ASSERT_NE(rec->Inner->Inner, nullptr);
        EXPECT_EQ(rec->Inner->Inner->Msg.rfind(c.platform, 0), 0u) << rec->Inner->Inner->Msg;
        // A later write tries again and fails again.
        EXPECT_TRUE(f->Write("b\n").err);
    }
}

TEST_F(LogFileTest, FailedBackupRenameIsAPlainError) {
    // The backup name of this second is taken by a directory, and its
    // nanosecond name by a directory that is not empty, so the old backup
    // cannot be moved on.
    const std::string bySecond = dir_ / ("x.log." + sec(kHour + 1200));
    std::filesystem::create_directories(bySecond);
    std::filesystem::create_directories(dir_ / ("x.log." + sec(kHour + 1200) + "000000000/sub"));
    // A full file makes the first write rotate as it opens the log.
    writeFile(path_, std::string(MB, 'o'));

    auto f = newFile(1);
    WriteResult r = f->Write("n");
    ASSERT_TRUE(r.err);
    const errors::Error* rec = errors::AsRecord(r.err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Msg, "unable to open log file");
    ASSERT_NE(rec->Inner, nullptr);
    // The rename failure reached Wrap as a plain text, not as a record.
    EXPECT_EQ(rec->Inner->Msg.rfind("can't rename log file: {", 0), 0u) << rec->Inner->Msg;
    EXPECT_NE(rec->Inner->Msg.find("unable to rename existing backup log file"), std::string::npos);
    // The log's own rename comes after the old backup's, so this failure leaves the file
    // untouched.
    EXPECT_EQ(readFile(path_), std::string(MB, 'o'));
}

TEST_F(LogFileTest, FailedRotationLeavesNoFileAndNextWriteOpensAgain) {
    struct Case {
        const char* name;
        bool byTime;
    } cases[] = {{"by size", false}, {"by the hour", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string sub = dir / "sub";
        const std::string path = sub + "/x.log";
        auto clock = std::make_shared<FakeClock>(FakeClock::At(kHour + 1200));
        auto f = NewLogFile(path, 1, clock);
        write(*f, "a");
        // The directory goes and a file takes its name: no new file can be
        // made there.
        std::filesystem::remove_all(sub);
        writeFile(sub, "blocker");
        std::string data = "b";
        if (c.byTime) {
            clock->Set(FakeClock::At(kHour + 3600));
        } else {
            // MB bytes pass the check on a single write but do not fit beside the 1 byte already
            // there, so the size rotation runs.
            data = std::string(MB, 'b');
        }
        WriteResult r = f->Write(data);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.n, 0u);
        const errors::Error* rec = errors::AsRecord(r.err);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->Name, "Log");
        EXPECT_EQ(rec->Msg, "unable to rotate log file");
        ASSERT_NE(rec->Inner, nullptr);
        EXPECT_EQ(rec->Inner->Msg, "unable to create log directory");

        std::filesystem::remove(sub);
        // The failed rotation left no descriptor, so this write makes the directory and file anew.
        // In the hourly case next_ did not advance: the new empty file is rotated at once, and "c"
        // still ends up at path.
        write(*f, "c");
        EXPECT_EQ(readFile(path), "c");
    }
}

TEST_F(LogFileTest, WriteAfterCloseReopensAndAppends) {
    auto f = newFile(1);
    write(*f, "a");
    EXPECT_FALSE(f->Close());
    // A second Close finds no descriptor and gives no error.
    EXPECT_FALSE(f->Close());
    // The file on disk has 1 byte, far from the limit, so it is appended to instead of being moved
    // aside.
    write(*f, "b");
    EXPECT_EQ(readFile(path_), "ab");
}

}  // namespace
}  // namespace tarnvale::logger
