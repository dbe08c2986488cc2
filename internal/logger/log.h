// Log: the logger of the error log and the access log. A log call builds its
// entry and puts it in a bounded queue (waiting while the queue is full);
// writer threads write each entry's line to the output and, on the error
// log, publish it to the vq broker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/logger/entry.h"
#include "internal/logger/logger.h"
#include "internal/logger/output.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::logger {

// Where entries are published; served by the vq client.
class VQPublisher {
public:
    virtual ~VQPublisher() = default;
    virtual platform::Err Pub(const platform::Context& ctx, std::string_view exchange,
                              std::string_view route, std::string payload) = 0;
};

// The log settings (the log/... keys), from their built-in defaults but for
// the file: standard error unless a file is given.
struct Settings {
    std::string Level = config::DefaultLogLevel();  // any case; anything else is info
    std::string File;                               // empty or "stderr": standard error
    int64_t Size = config::DefaultLogSize();        // MiB per file; 0 is 100
    std::string Name = config::DefaultLogName();
    // Writer threads; 0 is taken as 1, more than kMaxWorkers as that.
    uint64_t Workers = config::DefaultLogWorkers();
    uint64_t Channel = config::DefaultLogChannel();  // queue capacity; 0 is taken as 1
};

// The most writer threads a log starts, whatever log/workers says.
inline constexpr uint64_t kMaxWorkers = 64;

// Seams for tests.
struct Options {
    std::shared_ptr<Clock> clock;       // dates entries and drives rotation
    std::shared_ptr<Output> stderrOut;  // stands for standard error
    // How long Close lets the writers finish the queued entries; zero is
    // the default of ten seconds.
    std::chrono::milliseconds closeLimit{0};
};

namespace detail {
class Core;
}

class Log final : public Logger {
public:
    Log(const Settings& s, Options opts);
    // Closes the log when that was not done.
    ~Log() override;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool Enabled(Level level) const override;
    void Emit(const Context& ctx, Level level, const Err& err, Fields fields, std::string msg,
              bool publish) override;
    void EmitRendered(const Context& ctx, Level level, std::string fieldsJSON, std::string msg,
                      bool publish) override;

    // Sets the log type; when the log writes to a file, the output becomes
    // the file of that type ("_error" or "_access" before the last "."). The
    // previous output is not closed. Meant for a log that wrote nothing yet.
    void SetType(unsigned typ);
    // Sets the publisher; nullptr means none.
    void SetVQ(std::shared_ptr<VQPublisher> vq);
    // Replaces the output; nullptr means standard error.
    void SetOut(std::shared_ptr<Output> out);
    // The number of entries waiting in the queue.
    uint64_t Backlog() const;
    // Stops taking entries, lets the writers finish what is queued (for up
    // to a drain limit), joins them and closes the output unless it is
    // standard error; returns that close failure. It returns within its
    // bound whatever the output does: writers still stuck in a write after
    // it are left to end on their own (they hold what they use), the output
    // is then not closed, and Close fails. Later log calls return at once
    // and are dropped; a second Close does nothing.
    Err Close();

    Level LogLevel() const { return lvl_; }
    const std::string& Service() const { return svc_; }
    unsigned Type() const { return typ_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<Output> fileFor(unsigned typ) const;
    // The entry's service: the context's, else the log's.
    std::string serviceOf(const Context& ctx) const;

    const Level lvl_;
    const std::string svc_;
    const std::string file_;
    const int64_t size_;
    const std::chrono::milliseconds closeLimit_;
    std::atomic<unsigned> typ_{LogError};
    std::atomic<bool> closed_{false};

    // What the writer threads use: the queue, the output and the publisher.
    // Each writer holds it too, so one that outlives Close touches nothing
    // freed.
    std::shared_ptr<detail::Core> core_;
    std::vector<platform::CancelFunc> cancels_;
    std::vector<std::thread> workers_;
};

// A log made from the settings of the log/... keys at this moment: level,
// service name, output (standard error, or the error log's file), a queue
// of log/channel entries and log/workers writer threads; type LogError, no
// publisher.
std::shared_ptr<Log> New();
// The same from explicit settings.
std::shared_ptr<Log> NewFromSettings(const Settings& s, Options opts = {});

// The log level that a level name gives (info for anything unknown).
Level ParseLevel(std::string_view name);

// path with suffix put before its last "." (unchanged without one).
std::string InsertBeforeExt(const std::string& path, std::string_view suffix);

}  // namespace tarnvale::logger
