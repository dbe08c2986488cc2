/*
 * Tests a log that queues entries from many threads and lets its own writer threads carry them to
 * an output and, once a publisher is set, to a broker. The LogTest fixture builds the logs on a
 * clock that moves only when a test moves it, so expected lines can be compared byte for byte. The
 * usual path is to log, call Close to drain the queue, and then read what was captured; tests that
 * look earlier poll with a time limit. Gated outputs and held publishers stop a writer at a known
 * point, which makes queueing, batching, blocking and shutdown checkable.
 */
#include "internal/logger/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/logger/log_file.h"
#include "internal/logger/test_support.h"
#include "internal/request/request.h"

namespace tarnvale::logger {
namespace {

using platform::Context;
using platform::Err;
using testing::CaptureOutput;
using testing::FakeClock;
using testing::TempDir;

// The time clock_ starts at, 1699999200 seconds and 6 microseconds after the epoch in UTC, as the
// log prints it. The two must change together. Its 26 characters also count in the tests that work
// with lines of 53 bytes.
constexpr const char* kTime = "2023-11-14T22:00:00.000006";

// A file that cannot be opened reads as empty text, so a missing log file shows up as a failed
// comparison and not as an error of its own.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no empty element, while text after the last newline counts as a line:
// "a\nb" and "a\nb\n" both give two. Tests that must see the last newline compare the whole text
// instead.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// "logs.tarnvale." and a version-4 UUID in lower case.
bool isRouteWithUUID(const std::string& route) {
    const std::string prefix = "logs.tarnvale.";
    if (route.rfind(prefix, 0) != 0) return false;
    std::string id = route.substr(prefix.size());
    // The length is tested first so that id[14] exists. The 36 characters are 32 hex digits and
    // four dashes, and index 14 is the first character of the third group, which holds the
    // version.
    if (id.size() != 36 || id[14] != '4') return false;
    for (size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Digits pass both tests, so the second one turns away only capital letters. The casts
        // matter because the ctype functions are undefined for negative char values.
        if (dash ? id[i] != '-'
                 : !std::isxdigit(static_cast<unsigned char>(id[i])) ||
                       std::isupper(static_cast<unsigned char>(id[i]))) {
            return false;
        }
    }
    return true;
}

// Polls pred for up to ten seconds.
bool eventually(const std::function<bool()>& pred) {
    // Real time, not the fixture's clock: that one stands still unless a test advances it, and the
    // wait would then have no end.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline, so one that already holds returns without
    // sleeping. The long limit therefore costs time only when a test is about to fail.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An output whose writes wait until the gate is opened.
class GateOutput final : public Output {
public:
    WriteResult Write(std::string_view data) override {
        std::unique_lock lk(mu_);
        // Counted before the wait, so Entered() tells a test that a writer is inside Write with
        // its data in hand.
        ++entered_;
        // The wait gives up mu_, which lets Open, Entered and Writes run while a writer is held.
        // The data is recorded after the wait, so Writes() stays empty until the gate opens.
        // Nothing sets open_ back, so later writes pass straight through.
        cv_.wait(lk, [&] { return open_; });
        text_ += data;
        writes_.emplace_back(data);
        return {data.size(), {}};
    }
    Err Close() override { return {}; }
    void Open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int Entered() const {
        std::lock_guard lk(mu_);
        return entered_;
    }
    std::vector<std::string> Writes() const {
        std::lock_guard lk(mu_);
        return writes_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
    std::string text_;
    std::vector<std::string> writes_;
};

struct Published {
    std::string exchange, route, payload;
};

class FakePublisher final : public VQPublisher {
public:
    // An empty Err makes publishes succeed; any other is returned from each Pub.
    explicit FakePublisher(Err fail = {}) : fail_(std::move(fail)) {}
    Err Pub(const Context&, std::string_view exchange, std::string_view route,
            std::string payload) override {
        std::lock_guard lk(mu_);
        // Recorded before fail_ is returned, so Got() counts failed publishes too. The views are
        // copied because the text they point to need not outlive the call.
        got_.push_back({std::string(exchange), std::string(route), std::move(payload)});
        return fail_;
    }
    std::vector<Published> Got() const {
        std::lock_guard lk(mu_);
        return got_;
    }

private:
    Err fail_;
    mutable std::mutex mu_;
    std::vector<Published> got_;
};

// Shared setup: a fake clock, a captured output and a captured standard error. The test framework
// builds a new fixture object for each test, so nothing captured by one test is seen by the next.
class LogTest : public ::testing::Test {
protected:
    // A log writing to out_ (its stderr is stderr_), dated by the fake clock.
    std::shared_ptr<Log> newLog(Settings s, bool captureOut = true) {
        auto log = NewFromSettings(s, Options{clock_, stderr_});
        // Without this call the output is the one the settings choose, a file or stderr_. Tests of
        // file names and of the fallback to standard error pass false for that reason.
        if (captureOut) log->SetOut(out_);
        return log;
    }

    // A log of the given writers writing to out.
    std::shared_ptr<Log> logTo(std::shared_ptr<Output> out, uint64_t workers) {
        Settings s;
        s.Workers = workers;
        auto log = NewFromSettings(s, Options{clock_, stderr_});
        log->SetOut(std::move(out));
        return log;
    }

    // A one-writer log on out whose writer holds the line "first" in the
    // gated output, so that what is logged next waits in the queue.
    std::shared_ptr<Log> stalledLog(const std::shared_ptr<GateOutput>& out) {
        Settings s;
        s.Workers = 1;
        auto log = newLog(s, false);
        log->SetOut(out);
        log->Print("first");
        // Without this wait the writer could take "first" together with the entries that follow
        // it, and the number of writes and the backlog expected by the callers would vary from run
        // to run.
        EXPECT_TRUE(eventually([&] { return out->Entered() == 1; }));
        return log;
    }

    // A one-writer log that publishes through vq.
    std::shared_ptr<Log> publishingLog(std::shared_ptr<VQPublisher> vq) {
        Settings s;
        // With a single writer, entries are published in the order they were logged, so tests can
        // index what the publisher got.
        s.Workers = 1;
        auto log = newLog(s);
        log->SetVQ(std::move(vq));
        return log;
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FakeClock::At(1699999200, 6));
    std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
    std::shared_ptr<CaptureOutput> stderr_ = std::make_shared<CaptureOutput>();
};

// An entry passes when its level number is not above the threshold's, and lower numbers are more
// severe. With "none" the threshold is 0, so an entry at level 0 is written while a fatal one is
// not. A server error lifts a warning to error, so it passes "error"; a not-found error lowers an
// error to warning, so it passes "warn" but not "error".
TEST_F(LogTest, LevelFilter) {
    Err notFound = errors::New(errors::ErrNotFound, "nf");
    Err server = errors::New(errors::ErrServer, "srv");
    struct Case {
        std::string setting;
        Level level;
        Err err;
        bool written;
    } cases[] = {
        {"WARN", LvlInfo, {}, false},
        {"WARN", LvlWarn, {}, true},
        {"bogus", LvlInfo, {}, true},
        {"bogus", LvlDebug, {}, false},
        {" warn", LvlInfo, {}, true},  // blanks around a name make it unknown: info
        {"", LvlInfo, {}, true},
        {"none", LvlNone, {}, true},  // level 0 passes every log
        {"none", LvlFatal, {}, false},
        {"Debug", LvlDebug, {}, true},
        // The filter sees the level after re-levelling by status.
        {"error", LvlWarn, server, true},
        {"error", LvlError, notFound, false},
        {"warn", LvlError, notFound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting + " " + std::to_string(c.level) + " " + c.err.Text());
        auto out = std::make_shared<CaptureOutput>();
        Settings s;
        s.Level = c.setting;
        // Settings name no file here, so the lines go to the standard error given in the options,
        // which is out.
        auto log = NewFromSettings(s, Options{clock_, out});
        log->Writef(Context::Background(), c.level, c.err, {}, "x");
        ASSERT_FALSE(log->Close());
        EXPECT_EQ(lines(out->Text()).size(), c.written ? 1u : 0u);
    }
}

TEST_F(LogTest, LinesCarryContextServiceAndTraceIdentifier) {
    Settings s;
    s.Name = "  named  ";
    s.Workers = 1;
    auto log = newLog(s);
    Context ctx = request::WithValue(Context::Background(), request::CtxKeyService, "svc-ctx");
    Context traced = request::WithValue(ctx, request::CtxKeyTraceID, "abc");
    // Values that are present but empty count as missing: the line falls back to the log's own
    // name and carries no trace_id field.
    Context emptyIDs =
        request::WithValue(request::WithValue(Context::Background(), request::CtxKeyService, ""),
                           request::CtxKeyTraceID, "");

    // The context's trace id wins over a field of the same name given by the caller, so "abc" is
    // written and "caller's" is lost. Fields come out sorted by key, hence trace_id before z.
    log->Writef(traced, LvlInfo, {}, {{"z", "<&>"}, {"trace_id", "caller's"}}, "n={} e={}", 42,
                Err::Text("e"));
    // The operands are joined as "a1 2b3.5": a space between the two numbers, none next to a
    // string. The error's text follows the message, and a plain text error leaves the level as
    // given.
    log->Write(ctx, LvlWarn, Err::Text("boom"), {}, "a", 1, 2, "b", 3.5);
    log->Writef(emptyIDs, LvlError, {}, {}, "plain");
    log->Errorf("at level {}", 2);
    log->Printf("printed");
    ASSERT_FALSE(log->Close());

    const std::string t = kTime;
    EXPECT_EQ(out_->Text(), t + R"( [INFO ] svc-ctx: n=42 e=e {"trace_id":"abc","z":"<&>"})" +
                                "\n" + t + " [WARN ] svc-ctx: a1 2b3.5 boom\n" + t +
                                " [ERROR] named: plain\n" + t + " [ERROR] named: at level 2\n" + t +
                                " [INFO ] named: printed\n");
}

// New takes its settings from the config keys, so this test covers the way from key to log. It
// runs on the real clock, which is why the line is searched for the part after the time and not
// compared whole.
TEST(LogConfigTest, NewReadsTheLogSettings) {
    TempDir dir;
    const std::string k = "brevanto/service/tarnvale/log/";
    config::Set(k + "level", "WARN");
    config::Set(k + "file", dir / "cfg.log");
    config::Set(k + "name", " from-config ");
    // Zero workers must still leave the log with a writer; the five entries below would otherwise
    // stay in the queue.
    config::Set(k + "workers", "0");
    config::Set(k + "channel", "2");
    auto log = New();
    EXPECT_EQ(log->LogLevel(), LvlWarn);
    EXPECT_EQ(log->Service(), "from-config");
    EXPECT_EQ(log->Type(), LogError);
    log->Printf("dropped at info");
    for (int i = 0; i < 5; ++i) log->Writef(Context::Background(), LvlWarn, {}, {}, "kept {}", i);
    ASSERT_FALSE(log->Close());
    // Config values are shared by the whole process. They are reset before the ASSERT below, which
    // returns from the test on failure and would otherwise leave these keys set for later tests.
    config::ResetForTest();
    // The file key says cfg.log, but a log of the error type, the type a new log has, writes to
    // cfg_error.log.
    auto got = lines(readFile(dir / "cfg_error.log"));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[4].find(" [WARN ] from-config: kept 4"), std::string::npos) << got[4];
}

TEST(LogConfigTest, SettingsStartFromTheKeyDefaults) {
    config::ResetForTest();
    Settings s;
    EXPECT_EQ(s.Level, config::LogLevel());
    EXPECT_EQ(s.Size, config::LogSize());
    EXPECT_EQ(s.Name, config::LogName());
    EXPECT_EQ(s.Workers, config::LogWorkers());
    EXPECT_EQ(s.Channel, config::LogChannel());
    EXPECT_EQ(s.File, "");  // standard error, unlike the key's default
}

// A name of blanks is trimmed to nothing, and an empty name is replaced by the default.
TEST_F(LogTest, EmptyNameIsTarnvale) {
    Settings s;
    s.Name = " \t";
    EXPECT_EQ(NewFromSettings(s, Options{clock_, stderr_})->Service(), "tarnvale");
}

// The suffix goes before the last dot of the whole path, wherever that dot is. In
// /var/log/a.d/tarnvale it belongs to the directory, so the directory's name changes and the
// file's does not. A path with no dot comes back unchanged, which means that both log types then
// share one file.
TEST(LogNamesTest, InsertBeforeExt) {
    struct Case {
        std::string path, suffix, want;
    } cases[] = {
        {"/var/log/brevanto/tarnvale.log", "_error", "/var/log/brevanto/tarnvale_error.log"},
        {"/var/log/brevanto/tarnvale.log", "_access", "/var/log/brevanto/tarnvale_access.log"},
        {"/var/log/a.d/tarnvale", "_error", "/var/log/a_error.d/tarnvale"},
        {"/var/log/tarnvale", "_error", "/var/log/tarnvale"},
        {"x.y.log", "_", "x.y_.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(InsertBeforeExt(c.path, c.suffix), c.want);
}

TEST_F(LogTest, ErrorAndAccessLogFiles) {
    TempDir dir;
    Settings s;
    s.File = dir / "t.log";
    auto errLog = newLog(s, false);
    auto accLog = newLog(s, false);
    // Set before anything is logged, so that the first entry already goes to the access file.
    accLog->SetType(LogAccess);
    EXPECT_EQ(accLog->Type(), LogAccess);
    errLog->Printf("to the error log");
    accLog->Printf("to the access log");
    ASSERT_FALSE(errLog->Close());
    ASSERT_FALSE(accLog->Close());
    EXPECT_EQ(readFile(dir / "t_error.log"),
              std::string(kTime) + " [INFO ] tarnvale: to the error log\n");
    EXPECT_EQ(readFile(dir / "t_access.log"),
              std::string(kTime) + " [INFO ] tarnvale: to the access log\n");
    // Two directory entries show that the plain t.log of the settings was not created next to the
    // suffixed files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
    EXPECT_TRUE(stderr_->Writes().empty());
}

TEST_F(LogTest, PathWithoutDotIsSharedByBothLogs) {
    TempDir dir;
    Settings s;
    // The last dot of the whole path counts, so this relies on the temporary directory's path
    // having no dot either.
    s.File = dir / "t";
    s.Workers = 1;
    auto errLog = newLog(s, false);
    auto accLog = newLog(s, false);
    accLog->SetType(LogAccess);
    for (int i = 0; i < 50; ++i) {
        errLog->Printf("e{}", i);
        accLog->Printf("a{}", i);
    }
    ASSERT_FALSE(errLog->Close());
    ASSERT_FALSE(accLog->Close());
    // Two logs, each with its own writer, add to the same file. A count of 100 shows that neither
    // overwrote the other's lines.
    EXPECT_EQ(lines(readFile(dir / "t")).size(), 100u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST_F(LogTest, StderrSettingMakesNoFile) {
    for (std::string file : {"stderr", ""}) {
        SCOPED_TRACE(file);
        Settings s;
        s.File = file;
        auto log = newLog(s, false);
        log->SetType(LogAccess);
        log->Printf("hello");
        ASSERT_FALSE(log->Close());
        EXPECT_EQ(stderr_->Text(), std::string(kTime) + " [INFO ] tarnvale: hello\n");
        // A new capture for the second pass; the old one still holds "hello", and the comparison
        // is with the whole text.
        stderr_ = std::make_shared<CaptureOutput>();
    }
}

TEST_F(LogTest, EntryLargerThanLimitRevertsToStderr) {
    TempDir dir;
    Settings s;
    s.File = dir / "t.log";
    s.Size = 1;
    s.Workers = 1;
    auto log = newLog(s, false);
    // The message alone is MB bytes and Size is 1, so with its time and name in front the entry
    // would not fit even an empty file. Rotating cannot help, and the log turns to standard error.
    const std::string big(MB, 'b');
    log->Printf("first");
    log->Printf("{}", big);
    log->Printf("after");
    ASSERT_FALSE(log->Close());

    EXPECT_EQ(readFile(dir / "t_error.log"), std::string(kTime) + " [INFO ] tarnvale: first\n");
    // The switch lasts: "after" would fit the file but follows the big entry to standard error.
    // The order is the report of the switch, the entry that caused it, then later ones.
    auto got = lines(stderr_->Text());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("] tarnvale: unable to write to log, reverting to stderr {"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find("unable to write, value exceeds maximum log file size"),
              std::string::npos);
    EXPECT_EQ(got[1], std::string(kTime) + " [INFO ] tarnvale: " + big);
    EXPECT_EQ(got[2], std::string(kTime) + " [INFO ] tarnvale: after");
}

TEST_F(LogTest, UnwritableDirectoryRevertsToStderrOnce) {
    TempDir dir;
    // A regular file where a directory is needed makes the open fail whatever rights the test runs
    // with; taking away permissions would not stop root.
    std::ofstream(dir / "file") << "x";
    Settings s;
    s.File = dir / "file/t.log";
    s.Workers = 4;
    auto log = newLog(s, false);
    constexpr int n = 200;
    for (int i = 0; i < n; ++i) log->Printf("entry {}", i);
    ASSERT_FALSE(log->Close());

    auto got = lines(stderr_->Text());
    // One line for each entry and one for the switch. Four writers can run into the failure at
    // about the same time, yet only one report is allowed.
    ASSERT_EQ(got.size(), static_cast<size_t>(n + 1));
    int reverts = 0;
    std::set<std::string> entries;
    for (const auto& l : got) {
        if (l.find("unable to write to log, reverting to stderr") != std::string::npos) {
            ++reverts;
            EXPECT_EQ(l.rfind(std::string(kTime) + " [ERROR] tarnvale: ", 0), 0u) << l;
            EXPECT_NE(l.find("unable to open log file"), std::string::npos) << l;
        } else {
            entries.insert(l);
        }
    }
    EXPECT_EQ(reverts, 1);
    // The set folds repeats together, so with the line count above it shows that no entry was lost
    // or written twice.
    EXPECT_EQ(entries.size(), static_cast<size_t>(n));
}

TEST_F(LogTest, ManyProducersThroughSmallQueueLoseNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        bool file;
    } cases[] = {{"slow writer", false}, {"log file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        // Sixteen producers share four places, so callers often have to wait for room. An entry
        // dropped on a full queue would show in the counts below.
        s.Channel = 4;
        s.Workers = 4;
        if (c.file) s.File = dir / "many.log";
        auto slow = std::make_shared<CaptureOutput>(std::chrono::microseconds(20));
        auto log = NewFromSettings(s, Options{clock_, stderr_});
        if (!c.file) log->SetOut(slow);
        constexpr int producers = 16, each = 300;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < each; ++i) {
                    log->Writef(Context::Background(), LvlInfo, {},
                                {{"pad", std::string(100, 'x')}}, "p{} i{}", p, i);
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_FALSE(log->Close());

        std::string text = c.file ? readFile(dir / "many_error.log") : slow->Text();
        auto got = lines(text);
        ASSERT_EQ(got.size(), static_cast<size_t>(producers * each));
        std::set<std::string> seen;
        const std::string head = std::string(kTime) + " [INFO ] tarnvale: p";
        // A fixed head and a long fixed tail make a cut or mixed line visible. What lies between
        // them, such as "3 i17" for producer 3, identifies the entry.
        const std::string tail = R"( {"pad":")" + std::string(100, 'x') + R"("})";
        for (const auto& l : got) {
            // Checked first because the sizes are unsigned: on a shorter line the subtractions
            // below would wrap around.
            ASSERT_GT(l.size(), head.size() + tail.size()) << l;
            ASSERT_EQ(l.substr(0, head.size()), head) << l;
            ASSERT_EQ(l.substr(l.size() - tail.size()), tail) << l;
            seen.insert(l.substr(head.size(), l.size() - head.size() - tail.size()));
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(producers * each));
        EXPECT_TRUE(stderr_->Writes().empty());
    }
}

// Callers on many threads that now and then leave the writers with nothing
// to do: every entry is written without a Close to push it out (a writer
// that went to sleep while an entry waited would leave the last ones
// unwritten), and with one writer each caller's entries keep its order.
TEST_F(LogTest, EntriesOfManyCallersAreWrittenWithoutWaitingForMore) {
    for (uint64_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        auto out = std::make_shared<CaptureOutput>();
        auto log = logTo(out, workers);
        constexpr int producers = 8, each = 400;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < each; ++i) {
                    log->Printf("p{} i{}", p, i);
                    // Each producer pauses at one index in every 16, a different one per thread
                    // since p is below 8. That makes 400 / 16 = 25 pauses each, spread so that the
                    // writers can run out of work between bursts.
                    if (i % 16 == p) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        for (auto& t : threads) t.join();
        const size_t want = size_t(producers) * each;
        EXPECT_TRUE(eventually([&] { return lines(out->Text()).size() == want; }))
            << lines(out->Text()).size();
        EXPECT_EQ(log->Backlog(), 0u);
        ASSERT_FALSE(log->Close());

        auto got = lines(out->Text());
        ASSERT_EQ(got.size(), want);
        std::vector<int> next(producers, 0);
        std::set<std::string> seen(got.begin(), got.end());
        EXPECT_EQ(seen.size(), want);
        // Several writers can put out what they took in either order, so with four of them only
        // the number and the distinctness of the lines are checked.
        if (workers != 1) continue;
        const std::string head = std::string(kTime) + " [INFO ] tarnvale: p";
        for (const auto& l : got) {
            ASSERT_EQ(l.substr(0, head.size()), head) << l;
            int p = 0, i = 0;
            ASSERT_EQ(std::sscanf(l.c_str() + head.size(), "%d i%d", &p, &i), 2) << l;
            ASSERT_TRUE(p >= 0 && p < producers) << l;
            // next[p] is the number due from caller p, so a gap, a repeat or a swap within one
            // caller fails here, while lines of different callers may mix freely.
            EXPECT_EQ(i, next[p]) << l;
            next[p] = i + 1;
        }
    }
}

// Callers taking turns, each logging one entry and waiting until it is
// written before the next: every entry comes just as the writers run dry and
// go to sleep, and a writer that missed it would leave it unwritten.
TEST_F(LogTest, EntryLoggedAsTheWritersGoIdleIsWritten) {
    for (uint64_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        auto out = std::make_shared<CaptureOutput>();
        auto log = logTo(out, workers);
        constexpr int callers = 2, rounds = 150;
        std::atomic<int> written{0};
        std::atomic<int> stuck{-1};
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < rounds; ++i) {
                    // The newline is part of the text searched for, so that "c0 r1" is not found
                    // inside "c0 r10". The log adds it itself, so it is cut off before the call.
                    std::string line = fmt::format("c{} r{}\n", c, i);
                    log->Print(line.substr(0, line.size() - 1));
                    if (!eventually([&] {
                            return out->Text().find(line) != std::string::npos;
                        })) {
                        // The caller stops at its first unwritten entry and leaves the round
                        // number for the main thread to report.
                        stuck.store(i);
                        return;
                    }
                    ++written;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(stuck.load(), -1) << "an entry waited unwritten from round " << stuck.load();
        EXPECT_EQ(written.load(), callers * rounds);
        ASSERT_FALSE(log->Close());
    }
}

// Entries handed over one after another from different threads are written
// in that order.
TEST_F(LogTest, EntriesFromThreadsInTurnKeepTheirOrder) {
    Settings s;
    s.Workers = 1;
    auto log = newLog(s);
    std::string want;
    for (int i = 0; i < 50; ++i) {
        // Joining each thread before the next starts fixes the order of the calls, although no two
        // entries come from the same thread.
        std::thread([&] { log->Printf("turn {}", i); }).join();
        want += std::string(kTime) + " [INFO ] tarnvale: turn " + std::to_string(i) + "\n";
    }
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(out_->Text(), want);
}

TEST_F(LogTest, CloseReleasesBlockedProducers) {
    Settings s;
    s.Channel = 1;
    s.Workers = 1;
    auto log = newLog(s, false);
    auto gate = std::make_shared<GateOutput>();
    log->SetOut(gate);
    log->Printf("held by the writer");
    ASSERT_TRUE(eventually([&] { return gate->Entered() == 1; }));
    // The writer already holds one entry and the queue has one place, so from here on callers must
    // wait.
    log->Printf("fills the queue");

    std::atomic<int> returned{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) {
        producers.emplace_back([&] {
            log->Printf("blocked");
            ++returned;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned.load(), 0);  // the queue is full

    // Close waits for the writer, which is still inside the gate, so it needs a thread of its own.
    // The four callers have to return before the gate opens: that shows that Close let them go and
    // not a place becoming free.
    std::thread closer([&] { EXPECT_FALSE(log->Close()); });
    EXPECT_TRUE(eventually([&] { return returned.load() == 4; }));
    gate->Open();
    closer.join();
    for (auto& t : producers) t.join();

    // After Close a call returns at once and writes nothing.
    log->Printf("late");
    EXPECT_FALSE(log->Enabled(LvlError));
    EXPECT_EQ(log->Backlog(), 0u);
    EXPECT_FALSE(log->Close());
}

TEST_F(LogTest, CloseDrainsQueuedEntriesAndClosesOutputOnce) {
    Settings s;
    s.Workers = 2;
    auto log = newLog(s, false);
    // The delay keeps entries in the queue when Close is called, so the 200 lines show that Close
    // writes what is waiting before it closes the output.
    auto slow = std::make_shared<CaptureOutput>(std::chrono::microseconds(500));
    log->SetOut(slow);
    for (int i = 0; i < 200; ++i) log->Printf("e{}", i);
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(lines(slow->Text()).size(), 200u);
    EXPECT_EQ(slow->Closes(), 1);
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(slow->Closes(), 1);
}

// A write that never returns (a stalled pipe reader, a hung file system)
// must not hold Close: it returns within its limit, and the stuck writer
// ends later without touching what the log freed.
TEST_F(LogTest, CloseReturnsWhileAWriteNeverEnds) {
    auto gate = std::make_shared<GateOutput>();
    std::weak_ptr<GateOutput> held = gate;
    {
        Settings s;
        s.Workers = 2;
        // The last option limits how long Close waits for the writers. It is short here because
        // the writer stays in the gate for the whole block and Close has to run into the limit.
        auto log = NewFromSettings(s, Options{clock_, stderr_, std::chrono::milliseconds(50)});
        log->SetOut(gate);
        log->Printf("stuck");
        ASSERT_TRUE(eventually([&] { return gate->Entered() == 1; }));
        for (int i = 0; i < 3; ++i) log->Printf("queued {}", i);
        Err err = log->Close();
        EXPECT_TRUE(errors::ErrorHas(err, "unable to stop log writers")) << err.Text();
        log->Printf("after close");
    }
    gate->Open();
    // The test gives up its own reference, so held can expire only when the log's side has let go
    // of the output as well.
    gate.reset();
    // The writer lets go of the output once its write returns.
    EXPECT_TRUE(eventually([&] { return held.expired(); }));
    // Neither the entries left in the queue nor the one logged after Close are sent to standard
    // error instead.
    EXPECT_TRUE(stderr_->Writes().empty());
}

// A write that fails part way: the lines that reached the output whole are
// not written again to standard error; the rest are, each once.
TEST_F(LogTest, PartlyFailedWriteRepeatsOnlyTheLinesNotWritten) {
    // Takes bytes until its budget is spent. The budget carries over from one write to the next,
    // so the cut falls at the same byte however the lines are divided among writes.
    class CutOutput final : public Output {
    public:
        explicit CutOutput(size_t budget) : budget_(budget) {}
        WriteResult Write(std::string_view data) override {
            std::lock_guard lk(mu_);
            size_t n = std::min(budget_, data.size());
            text_.append(data.substr(0, n));
            budget_ -= n;
            // The count of bytes taken is returned along with the error, since the log needs it to
            // tell which lines arrived whole.
            if (n < data.size()) return {n, Err::Text("write x.log: no space left on device")};
            return {n, {}};
        }
        Err Close() override { return {}; }
        std::string Text() const {
            std::lock_guard lk(mu_);
            return text_;
        }

    private:
        mutable std::mutex mu_;
        size_t budget_;
        std::string text_;
    };
    // Lines of 53 bytes; the output takes two and a part of the third.
    auto cut = std::make_shared<CutOutput>(2 * 53 + 10);
    Settings s;
    s.Workers = 1;
    auto log = newLog(s, false);
    log->SetOut(cut);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) {
        log->Printf("line-{:02}", i);
        want.push_back(std::string(kTime) + " [INFO ] tarnvale: line-" + (i < 10 ? "0" : "") +
                       std::to_string(i));
        // Guards the arithmetic of this test: 26 bytes of time, 9 of level, 10 of name, 7 of
        // message and the newline make 53.
        ASSERT_EQ(want.back().size() + 1, 53u);
    }
    ASSERT_FALSE(log->Close());

    std::string all;
    for (const auto& w : want) all += w + "\n";
    EXPECT_EQ(cut->Text(), all.substr(0, 2 * 53 + 10));
    auto got = lines(stderr_->Text());
    ASSERT_EQ(got.size(), 19u);
    EXPECT_NE(got[0].find("unable to write to log, reverting to stderr"), std::string::npos);
    EXPECT_NE(got[0].find("no space left on device"), std::string::npos);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(want.begin() + 2, want.end()));
}

// Entries taken together are written in pieces of at most 64 KiB, each of
// whole lines in their order.
TEST_F(LogTest, QueuedEntriesAreWrittenInPiecesOfWholeLines) {
    auto out = std::make_shared<GateOutput>();
    auto log = stalledLog(out);
    const std::string big(20000, 'x');
    std::string want;
    for (int i = 0; i < 10; ++i) {
        log->Printf("{} {}", i, big);
        want += std::string(kTime) + " [INFO ] tarnvale: " + std::to_string(i) + " " + big + "\n";
    }
    out->Open();
    ASSERT_FALSE(log->Close());

    auto writes = out->Writes();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0], std::string(kTime) + " [INFO ] tarnvale: first\n");
    std::string rest;
    std::vector<size_t> linesPerWrite;
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_LE(writes[i].size(), size_t(64 * 1024));
        linesPerWrite.push_back(lines(writes[i]).size());
        rest += writes[i];
    }
    // A line is 45 bytes of head, the digit and a blank, 20000 of text and a newline, 20048 in
    // all. Three make 60144 and fit into 65536; a fourth would bring 80192. Ten lines therefore go
    // out as 3, 3, 3 and 1.
    EXPECT_EQ(linesPerWrite, (std::vector<size_t>{3, 3, 3, 1}));
    EXPECT_EQ(rest, want);
}

// Holds every publish until released (or its context ends).
class HeldPublisher final : public VQPublisher {
public:
    Err Pub(const Context& ctx, std::string_view, std::string_view, std::string) override {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        // The wait also ends when the context is stopped. Waiting on a stop token is the reason
        // for condition_variable_any, as the plain condition_variable has no such wait.
        cv_.wait(lk, ctx.StopToken(), [&] { return released_; });
        return {};
    }
    int Entered() {
        std::lock_guard lk(mu_);
        return entered_;
    }
    void Release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    int entered_ = 0;
    bool released_ = false;
};

// A writer held in a publish does not hold back what is logged after it: once
// it has been busy for a while, an idle writer is woken for new entries.
TEST_F(LogTest, WriterHeldInPublishDoesNotHoldBackLaterEntries) {
    auto vq = std::make_shared<HeldPublisher>();
    Settings s;
    s.Workers = 2;
    auto log = newLog(s);
    log->SetVQ(vq);
    log->Print("first");
    ASSERT_TRUE(eventually([&] { return vq->Entered() == 1; }));
    log->Print("second");
    // Moving the fake clock makes the held writer count as busy for a second without the test
    // waiting for it. The next entry then has cause to wake the other writer.
    clock_->Advance(std::chrono::seconds(1));
    log->Print("third");
    bool written = eventually([&] {
        return out_->Text().find("tarnvale: third\n") != std::string::npos;
    });
    // The result is kept and checked later, so that the publisher is released first and Close can
    // finish the publishes in either case.
    vq->Release();
    ASSERT_FALSE(log->Close());
    EXPECT_TRUE(written) << out_->Text();
    EXPECT_EQ(vq->Entered(), 3);
}

// A backlog far larger than a batch behind a stalled output is written
// whole and in order once the output takes lines again.
TEST_F(LogTest, LongBacklogIsWrittenWholeInOrder) {
    auto out = std::make_shared<GateOutput>();
    auto log = stalledLog(out);
    std::string want = std::string(kTime) + " [INFO ] tarnvale: first\n";
    for (int i = 0; i < 5000; ++i) {
        // Nothing leaves the queue while the gate is shut, so the default Channel setting must
        // have room for 5000 entries; with less, this loop would block for good.
        log->Printf("entry {}", i);
        want += std::string(kTime) + " [INFO ] tarnvale: entry " + std::to_string(i) + "\n";
    }
    // The 5000 entries in the queue and "first", which the writer has taken but not finished
    // writing.
    EXPECT_EQ(log->Backlog(), 5001u);
    out->Open();
    ASSERT_FALSE(log->Close());
    std::string got;
    for (const auto& w : out->Writes()) got += w;
    EXPECT_EQ(got, want);
    EXPECT_EQ(log->Backlog(), 0u);
}

// A log writes up to its file's limit before it rotates, entry by entry,
// even when the entries reach the file together.
TEST_F(LogTest, FileRotatesBeforeTheFirstEntryThatDoesNotFit) {
    TempDir dir;
    const std::string path = dir / "t_error.log";
    const std::string filler(MB - 200, 'f');
    // Written before the log exists, so the size of a file found at the path has to count towards
    // its limit. The filler leaves 200 bytes of room.
    std::ofstream(path, std::ios::binary) << filler;
    Settings s;
    s.File = dir / "t.log";
    s.Size = 1;
    s.Workers = 1;
    auto log = newLog(s, false);
    std::string all;
    for (int i = 0; i < 20; ++i) {
        log->Printf("line-{:02}", i);
        all += std::string(kTime) + " [INFO ] tarnvale: line-" + (i < 10 ? "0" : "") +
               std::to_string(i) + "\n";
    }
    ASSERT_FALSE(log->Close());
    // Three lines of 53 bytes make 159 and fit into the 200 left; the fourth would make 212, so
    // the file is rotated before it. The old file is renamed with the fake clock's seconds at the
    // end.
    EXPECT_EQ(readFile(path + ".1699999200"), filler + all.substr(0, 3 * 53));
    EXPECT_EQ(readFile(path), all.substr(3 * 53));
}

TEST_F(LogTest, WorkerCountIsBounded) {
    auto threads = [] {
        // On Linux this directory has one entry for each thread of the process.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
    };
    const auto before = threads();
    Settings s;
    s.Workers = 100000;
    auto log = newLog(s, false);
    EXPECT_LE(threads(), before + static_cast<long>(kMaxWorkers));
    ASSERT_FALSE(log->Close());
    // Lowering the count is reported as a warning through the log itself, with the key and the
    // refused value as fields.
    auto got = lines(stderr_->Text());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(kTime) +
                          R"( [WARN ] tarnvale: log/workers 100000 is more than the limit 64; )"
                          R"(using 64 {"key":"log/workers","value":100000})");
}

TEST_F(LogTest, Backlog) {
    Settings s;
    s.Workers = 1;
    auto log = newLog(s, false);
    auto gate = std::make_shared<GateOutput>();
    log->SetOut(gate);
    EXPECT_EQ(log->Backlog(), 0u);
    for (int i = 0; i < 5; ++i) log->Printf("e{}", i);
    ASSERT_TRUE(eventually([&] { return gate->Entered() == 1; }));
    // Taken by the writer but not yet written still counts.
    EXPECT_EQ(log->Backlog(), 5u);
    gate->Open();
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(log->Backlog(), 0u);
    EXPECT_EQ(NullLog().Backlog(), 0u);
}

// Standard error is often a pipe (a service manager, a container runtime).
// A line larger than the pipe's buffer is written in pieces; the writer
// threads must not interleave their pieces.
TEST_F(LogTest, WritersDoNotInterleaveLinesOnStderrPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string got;
    // The pipe must be emptied while the log writes: with a small buffer and no reader the writers
    // would block and Close could not finish their entries.
    std::thread reader([&] {
        char buf[1024];
        for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, k);
    });
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);

    constexpr int producers = 8, each = 3;
    constexpr size_t size = 100 * 1024;
    {
        Settings s;
        s.File = "stderr";
        s.Workers = 8;
        auto log = NewFromSettings(s, Options{clock_, nullptr});  // the real standard error
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Each producer repeats one letter of its own, so a single foreign byte inside a
                // line shows that two writes were mixed.
                const std::string msg(size, static_cast<char>('a' + p));
                for (int i = 0; i < each; ++i) log->Printf("{}", msg);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_FALSE(log->Close());
    }
    ::dup2(savedStderr, STDERR_FILENO);  // the last write end goes
    ::close(savedStderr);
    // The reader ends when the last write end of the pipe is closed. fds[1] was closed after it
    // was duplicated, and putting the saved descriptor back closes the copy on standard error;
    // with either left open this join would not return.
    reader.join();
    ::close(fds[0]);

    auto all = lines(got);
    ASSERT_EQ(all.size(), static_cast<size_t>(producers * each));
    const std::string head = std::string(kTime) + " [INFO ] tarnvale: ";
    std::map<char, int> per;
    for (const auto& l : all) {
        ASSERT_EQ(l.size(), head.size() + size);
        ASSERT_EQ(l.substr(0, head.size()), head);
        const char c = l[head.size()];
        ASSERT_EQ(l.find_first_not_of(c, head.size()), std::string::npos) << "interleaved line";
        ++per[c];
    }
    EXPECT_EQ(per.size(), static_cast<size_t>(producers));
}

TEST_F(LogTest, NoWorkersOrNoRoomStillWrites) {
    Settings s;
    // Zero for both settings must still give a log that works, with a writer and a way to hand
    // entries to it.
    s.Workers = 0;
    s.Channel = 0;
    auto log = newLog(s);
    for (int i = 0; i < 10; ++i) log->Printf("e{}", i);
    ASSERT_FALSE(log->Close());
    EXPECT_EQ(lines(out_->Text()).size(), 10u);
}

TEST_F(LogTest, PublishesToVQ) {
    auto vq = std::make_shared<FakePublisher>();
    auto log = publishingLog(vq);
    Context traced = request::WithValue(Context::Background(), request::CtxKeyTraceID, "trace-1");
    log->Writef(traced, LvlWarn, errors::New(errors::ErrServer, "a<b"), {{"k", "<&>"}}, "hi {}", 1);
    log->Writef(Context::Background(), LvlInfo, {}, {}, "untraced");
    log->WriteNoVQf(traced, LvlError, {}, {}, "not published");
    ASSERT_FALSE(log->Close());

    auto got = vq->Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].exchange, "logging");
    EXPECT_EQ(got[0].route, "logs.tarnvale.trace-1");
    // Level 2 is error although the call says warning: the server error raises it, and the
    // published entry shows the level after that change. The info entry below has level 4.
    const std::string head =
        std::string(R"({"level":2,"time":")") + kTime +
        R"(","service":"tarnvale","message":"hi 1","error":{"code":"Server","status":500,"message":"a<b",)";
    // The start and the end of the payload are checked apart, which leaves the rest of the error
    // object open. The characters < and & stay as they are instead of being escaped.
    EXPECT_EQ(got[0].payload.rfind(head, 0), 0u) << got[0].payload;
    EXPECT_NE(got[0].payload.find(R"(},"data":{"k":"<&>","trace_id":"trace-1"}})"),
              std::string::npos)
        << got[0].payload;
    EXPECT_EQ(got[1].payload, std::string(R"({"level":4,"time":")") + kTime +
                                  R"(","service":"tarnvale","message":"untraced"})");
    // Without a trace id in the context the route gets a fresh id, so only its form can be
    // checked.
    EXPECT_TRUE(isRouteWithUUID(got[1].route)) << got[1].route;
    // The entry logged through WriteNoVQf is kept from the publisher but still reaches the output.
    EXPECT_EQ(lines(out_->Text()).size(), 3u);
}

TEST_F(LogTest, PublisherFailureIsLoggedAndDoesNotBlock) {
    auto vq = std::make_shared<FakePublisher>(errors::New(errors::ErrVQ, "vq queue full"));
    auto log = publishingLog(vq);
    Context traced = request::WithValue(Context::Background(), request::CtxKeyTraceID, "t");
    for (int i = 0; i < 3; ++i) log->Writef(traced, LvlInfo, {}, {}, "hi {}", i);
    ASSERT_FALSE(log->Close());

    // Three publishes for three entries: the reports of the failures are not published themselves,
    // or each would fail in turn and cause another.
    EXPECT_EQ(vq->Got().size(), 3u);
    // Each entry is written, then the failure to publish it, with the entry.
    auto got = lines(out_->Text());
    ASSERT_EQ(got.size(), 6u);
    const std::string t = kTime;
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string line =
            t + " [INFO ] tarnvale: hi " + std::to_string(i) + R"( {"trace_id":"t"})";
        // The report carries the whole entry as a field, so an entry the broker did not take can
        // be recovered from the log. The brace right after its message opens the error, and this
        // field closes the line.
        const std::string entryField = std::string(R"( {"entry":{"level":4,"time":")") + t +
                                       R"(","service":"tarnvale","message":"hi )" +
                                       std::to_string(i) + R"(","data":{"trace_id":"t"}}})";
        bool written = false;
        for (const auto& l : got) {
            if (l == line) written = true;
            if (l.rfind(t + " [ERROR] tarnvale: unable to publish log entry to vq {", 0) == 0 &&
                l.find("vq queue full") != std::string::npos && l.size() > entryField.size() &&
                l.substr(l.size() - entryField.size()) == entryField) {
                ++failures;
            }
        }
        EXPECT_TRUE(written) << line;
    }
    EXPECT_EQ(failures, 3);
}

TEST_F(LogTest, EntryThatCannotBeEncodedIsNotPublished) {
    auto vq = std::make_shared<FakePublisher>();
    auto log = publishingLog(vq);
    // JSON has no form for NaN, so these fields cannot be encoded. The line is still written, with
    // the encoder's complaint where the fields would be, and a second line reports the entry that
    // was not published.
    log->Writef(Context::Background(), LvlInfo, {}, {{"x", std::nan("")}}, "nan");
    ASSERT_FALSE(log->Close());
    EXPECT_TRUE(vq->Got().empty());
    auto got = lines(out_->Text());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              std::string(kTime) + " [INFO ] tarnvale: nan LOG ERROR json: unsupported value: NaN");
    EXPECT_EQ(
        got[1].rfind(std::string(kTime) + " [ERROR] tarnvale: unable to encode log entry {", 0), 0u)
        << got[1];
}

// A publisher that reports each publish through the log it publishes for,
// as the vq client does with its own failures.
class LoggingPublisher final : public VQPublisher {
public:
    std::shared_ptr<Log> log;
    std::atomic<int> pubs{0};
    Err Pub(const Context& ctx, std::string_view, std::string_view, std::string) override {
        ++pubs;
        // Runs on the writer's own thread. It must not be published itself, or every note would
        // lead to another publish without end.
        log->WriteNoVQf(ctx, LvlError, {}, {}, "publisher note");
        return {};
    }
};

TEST_F(LogTest, WriterLoggingToItsOwnFullLogDoesNotDeadlock) {
    Settings s;
    s.Workers = 1;
    // The one writer logs while it publishes, and the queue has a single place that four producers
    // keep filling. If the writer waited for room it would wait for itself, as no other thread
    // empties the queue.
    s.Channel = 1;
    auto log = newLog(s);
    auto vq = std::make_shared<LoggingPublisher>();
    vq->log = log;
    log->SetVQ(vq);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) log->Printf("e");
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_FALSE(log->Close());
    // The log was given the publisher and the publisher holds the log. Dropping this reference
    // keeps the two from owning each other beyond the test.
    vq->log.reset();
    // 4 producers with 50 entries each make 200 publishes; each entry and its note make the 400
    // lines.
    EXPECT_EQ(vq->pubs.load(), 200);
    EXPECT_EQ(lines(out_->Text()).size(), 400u);
}


// Fields given as JSON text make the same line and the same published entry
// as the same fields given as a map; levels filter them alike.
TEST_F(LogTest, RenderedFieldsAreWrittenAndPublishedAsAMapWouldBe) {
    auto vq = std::make_shared<FakePublisher>();
    auto log = publishingLog(vq);
    Context traced = request::WithValue(
        request::WithValue(Context::Background(), request::CtxKeyTraceID, "trace-2"),
        request::CtxKeyService, "svc");
    const Fields fields = {{"a", "<&>\n\"é"}, {"n", -3}, {"z", "last"}};
    log->Write(traced, LvlWarn, {}, fields, "same");
    // Rendered text is taken as it stands, so the caller has already put trace_id in its sorted
    // place, while Write adds it from the context. The last argument tells whether the entry may
    // be published.
    log->EmitRendered(traced, LvlWarn,
                      R"({"a":"<&>\n\"é","n":-3,"trace_id":"trace-2","z":"last"})", "same", true);
    log->EmitRendered(traced, LvlDebug, R"({"a":"dropped"})", "below the level", true);
    log->EmitRendered(traced, LvlInfo, R"({"a":"b"})", "kept off the broker", false);
    ASSERT_FALSE(log->Close());

    auto written = lines(out_->Text());
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], std::string(kTime) +
                              R"( [WARN ] svc: same {"a":"<&>\n\"é","n":-3,"trace_id":"trace-2","z":"last"})");
    EXPECT_EQ(written[1], written[0]);
    EXPECT_EQ(written[2], std::string(kTime) + R"( [INFO ] svc: kept off the broker {"a":"b"})");
    auto got = vq->Got();
    // The two warnings were published; the debug entry fell to the filter and the last one was
    // logged with publishing off.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].route, "logs.tarnvale.trace-2");
    // Whole payloads are compared, so the order of the fields and the escaping of the quote and
    // the newline must agree between both ways in.
    EXPECT_EQ(got[1].payload, got[0].payload);
}

// Entries that wait in the queue keep the time of their log call, and
// rendered ones logged before the log had a publisher go out under the
// trace id their text holds (a new one when it holds none) once it has one.
TEST_F(LogTest, QueuedEntriesKeepTheirTimeAndTheirTextsTraceID) {
    auto gate = std::make_shared<GateOutput>();
    auto log = stalledLog(gate);
    Context traced = request::WithValue(Context::Background(), request::CtxKeyTraceID, "trace-3");
    log->EmitRendered(traced, LvlWarn, R"({"a":1,"trace_id":"trace-3"})", "with id", true);
    log->EmitRendered(Context::Background(), LvlWarn, R"({"a":2})", "without", true);
    log->Write(traced, LvlWarn, {}, {{"a", 3}}, "as a map");
    // Moves the clock while the entries wait. A time taken when a line is written would show the
    // next day for them, as it does for "later", which is logged after the move.
    clock_->Advance(std::chrono::hours(25));
    log->Print("later");
    auto vq = std::make_shared<FakePublisher>();
    // Set after the entries were queued and before the writer is let go, so whether an entry is
    // published is settled when it is written and not when it is logged.
    log->SetVQ(vq);
    gate->Open();
    ASSERT_FALSE(log->Close());

    std::string text;
    for (const auto& w : gate->Writes()) text += w;
    auto written = lines(text);
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[1], std::string(kTime) +
                              R"( [WARN ] tarnvale: with id {"a":1,"trace_id":"trace-3"})");
    EXPECT_EQ(written[2], std::string(kTime) + R"( [WARN ] tarnvale: without {"a":2})");
    EXPECT_EQ(written[3],
              std::string(kTime) + R"( [WARN ] tarnvale: as a map {"a":3,"trace_id":"trace-3"})");
    EXPECT_EQ(written[4], "2023-11-15T23:00:00.000006 [INFO ] tarnvale: later");
    auto got = vq->Got();
    ASSERT_EQ(got.size(), 4u);  // "first" was written before the publisher came
    EXPECT_EQ(got[0].route, "logs.tarnvale.trace-3");
    // No trace id in the context or in the text, so the route ends in a new id of 36 characters.
    EXPECT_EQ(got[1].route.size(), std::string("logs.tarnvale.").size() + 36) << got[1].route;
    EXPECT_EQ(got[2].route, "logs.tarnvale.trace-3");
    EXPECT_NE(got[0].payload.find(R"("time":")" + std::string(kTime)), std::string::npos);
}

// A logger without a rendering path of its own gets the fields parsed.
TEST(LoggerTest, RenderedFieldsReachEmitAsAMap) {
    // Implements only Enabled and Emit, so EmitRendered comes from the base class, which has to
    // turn the JSON text into fields and pass them to Emit.
    struct Keep final : Logger {
        bool Enabled(Level) const override { return true; }
        void Emit(const Context&, Level l, const Err& e, Fields f, std::string m, bool p) override {
            level = l;
            err = e;
            fields = std::move(f);
            msg = std::move(m);
            publish = p;
        }
        // The starting values of level and publish differ from those the call passes, so a call
        // that never reached Emit would be noticed.
        Level level = 0;
        Err err;
        Fields fields;
        std::string msg;
        bool publish = true;
    } keep;
    keep.EmitRendered(Context::Background(), LvlWarn, R"({"b":{"x":[1,2]},"a":"t","s":404})",
                      "m", false);
    EXPECT_EQ(keep.level, LvlWarn);
    EXPECT_FALSE(keep.err);
    EXPECT_EQ(keep.msg, "m");
    EXPECT_FALSE(keep.publish);
    // Nested objects, arrays and numbers must arrive as values of their own kind and not as text.
    EXPECT_EQ(keep.fields, (Fields{{"a", "t"}, {"b", {{"x", {1, 2}}}}, {"s", 404}}));
}

}  // namespace
}  // namespace tarnvale::logger
