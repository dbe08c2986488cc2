// tarnvale: routes and delivers alert notifications. Runs in the foreground
// and takes no arguments; stops on SIGINT or SIGTERM with exit status 0.
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/logger/log.h"
#include "internal/platform/context.h"
#include "internal/stats/telemetry.h"
#include "internal/vq/vq.h"

#ifndef TARNVALE_VERSION
#define TARNVALE_VERSION "dev"
#endif
#ifndef TARNVALE_COMMIT_ID
#define TARNVALE_COMMIT_ID "unknown"
#endif
#ifndef TARNVALE_BUILD_TIME
#define TARNVALE_BUILD_TIME "unknown"
#endif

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
    config::Set("brevanto/service/tarnvale/version", TARNVALE_VERSION);
    config::Set("brevanto/service/tarnvale/commit_id", TARNVALE_COMMIT_ID);
    config::Set("brevanto/service/tarnvale/build_time", TARNVALE_BUILD_TIME);
    if (platform::Err e = config::LoadBrevConfig()) {
        logs.log->Write(ctx, logger::LvlWarn, e, {}, "unable to load brevanto configuration");
    }
    if (platform::Err e = config::LoadConfigFiles()) {
        logs.log->Write(ctx, logger::LvlWarn, e, {}, "unable to load local configuration file");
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

}  // namespace

int main() {
    sigset_t stopSignals = blockStopSignals();
    Logs logs = loadConfiguration(Logs::Make());
    logResolvedSettings(*logs.log);
    platform::Context ctx;

    // The vq client dials in its own threads, so an unreachable vq broker
    // neither delays nor stops the start; there is none without a vq host.
    std::shared_ptr<vq::Client> vqClient = vq::NewClient(std::nullopt, logs.log);
    logs.log->SetVQ(vqClient);
    auto tel = stats::NewTelemetry(logs.log, vqClient);
    if (!tel) {
        platform::Err e = errors::Wrap(tel.error(), errors::ErrServer,
                                       "unable to setup server telemetry");
        logs.log->Write(ctx, logger::LvlError, e, {}, "unable to create server");
    } else {
        logs.log->Write(ctx, logger::LvlInfo, {}, {}, "server starting");
        int sig = 0;
        sigwait(&stopSignals, &sig);
        logs.log->Write(ctx, logger::LvlInfo, {}, {}, "server shutting down");
        (*tel)->Close();
    }
    if (vqClient) vqClient->Close();
    logs.Close();
    // The error log and the vq client hold each other.
    logs.log->SetVQ(nullptr);
    if (vqClient) {
        // Let the unbind and queued entries get out, briefly.
        auto [drain, cancel] = platform::WithTimeout(ctx, std::chrono::seconds(1));
        vqClient->Stop(drain);
        cancel();
    }
    return 0;
}
