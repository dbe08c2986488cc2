// tarnvale: routes and delivers alert notifications. Runs in the foreground
// and takes no arguments; stops on SIGINT or SIGTERM with exit status 0, and
// with exit status 1 when the start fails.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <memory>
#include <string>

#include "cmd/tarnvale/build_info.h"
#include "internal/config/config.h"
#include "internal/logger/log.h"
#include "internal/platform/context.h"
#include "internal/platform/thread.h"
#include "internal/server/server.h"


namespace {

using namespace tarnvale;

// Blocks SIGINT and SIGTERM in this thread and every thread it starts, so
// that only the main thread's sigwait takes them.
sigset_t blockStopSignals() {
    // A parent may have left them ignored (a background job of a script).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The two logs: the error log and the access log.
struct Logs {
    std::shared_ptr<logger::Log> log;
    std::shared_ptr<logger::Log> alog;

    static Logs Make() {
        Logs l{logger::New(), logger::New()};
        l.alog->SetType(logger::LogAccess);
        return l;
    }
    void Close() {
        alog->Close();
        log->Close();
    }
};

// Sets the build values, reads the maker's files and the local file, and
// makes both logs again from the loaded settings.
Logs loadConfiguration(Logs logs) {
    platform::Context ctx;
    config::Set("brevanto/service/tarnvale/version", build::Version);
    config::Set("brevanto/service/tarnvale/commit_id", build::CommitID);
    config::Set("brevanto/service/tarnvale/build_time", build::BuildTime);
    if (platform::Err e = config::LoadBrevConfig()) {
        logs.log->Write(ctx, logger::LvlWarn, e, {}, "unable to load brevanto configuration files");
    }
    if (platform::Err e = config::LoadConfigFiles()) {
        logs.log->Write(ctx, logger::LvlWarn, e, {}, "unable to load local configuration files");
    }
    logs.Close();
    return Logs::Make();
}

void logResolvedSettings(logger::Logger& log) {
    if (!log.Enabled(logger::LvlDebug)) return;
    logger::Fields fields;
    for (auto& [key, value] : config::Resolved()) fields[key] = value;
    log.Write(platform::Context(), logger::LvlDebug, {}, std::move(fields), "configuration resolved");
}

// The one result of the start-up task: none, or the error it met.
class StartResult {
public:
    StartResult() : fd_(eventfd(0, EFD_CLOEXEC)) {}
    int FD() const { return fd_; }
    void Put(platform::Err e) {
        {
            std::lock_guard lk(mu_);
            err_ = std::move(e);
        }
        uint64_t one = 1;
        // Only a full counter fails, and one write never fills it.
        (void)!write(fd_, &one, sizeof one);
    }
    platform::Err Take() {
        std::lock_guard lk(mu_);
        return err_;
    }

private:
    int fd_;
    std::mutex mu_;
    platform::Err err_;
};

// Waits for a stop signal or the start-up task's end; true for a signal.
bool waitStopOrStartEnd(const sigset_t& stopSignals, const StartResult& start) {
    int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    pollfd fds[2] = {{sfd, POLLIN, 0}, {start.FD(), POLLIN, 0}};
    for (;;) {
        int n = poll(fds, sfd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (sfd < 0) {
            // Without a signal descriptor the start-up result is not
            // watched: the signal alone stops the service.
            int sig = 0;
            sigwait(&stopSignals, &sig);
            return true;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) return true;
        if (n > 0 && (fds[1].revents & POLLIN)) return false;
    }
}

}  // namespace

int main() {
    // A write to a pipe whose reader has gone (standard error of a stopped
    // log collector) fails like any other write instead of ending the
    // process; the logger has its own rules for failed writes.
    signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread of the service has the
    // small stack (a burst runs thousands); refused, the system's stays.
    (void)platform::SetThreadStackSize(platform::kThreadStackSize);
    (void)platform::SetFutexTableSlots(0);
    // Before any thread starts, the logs' writers included.
    sigset_t stopSignals = blockStopSignals();
    Logs logs = loadConfiguration(Logs::Make());
    logResolvedSettings(*logs.log);
    platform::Context ctx;

    auto srv = server::NewServer(logs.log, logs.alog);
    if (!srv) {
        logs.log->Write(ctx, logger::LvlError, srv.error(), {}, "unable to create server");
        logs.Close();
        std::_Exit(1);
    }
    std::shared_ptr<server::Server> s = *srv;
    StartResult start;
    // The start-up task is never joined: the process ends without waiting
    // for it (it may still retry a broker connection).
    std::thread startup([s, &start] {
        platform::Err e = s->ConnectSQL();
        if (!e) e = s->ConnectMQ();
        if (!e) e = s->Serve();
        start.Put(std::move(e));
    });

    int status = 0;
    if (waitStopOrStartEnd(stopSignals, start)) {
        s->Shutdown(platform::Context());
    } else if (platform::Err e = start.Take()) {
        logs.log->Write(ctx, logger::LvlError, e, {}, "server error");
        s->Close();
        status = 1;
    }
    logs.Close();
    // Destructors would run under the threads that still work (a connect
    // task, the start-up task): the process ends here.
    std::_Exit(status);
}
