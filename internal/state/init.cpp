// Bringing an instance into the cluster: its identifier, the initialise
// request it publishes when it starts, and the initialisation that reloads
// the entities and re-publishes this instance's lock file, timers and
// waiting records to every instance.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/mq/mq.h"
#include "internal/platform/uuid.h"
#include "internal/state/account.h"
#include "internal/state/ack.h"
#include "internal/state/contact_group.h"
#include "internal/state/maintenance.h"
#include "internal/state/redact.h"
#include "internal/state/ruleset.h"
#include "internal/state/state.h"
#include "internal/state/state_files.h"
#include "internal/state/with_lock.h"

namespace tarnvale::state {

using logger::Fields;
using logger::LvlError;

namespace {

// Writes the log entry under the error's own message and hands the same error back, so that a
// failure path can log and return in one expression.
Err logged(logger::Logger& log, const Context& ctx, errors::ErrorPtr e, Fields fields = {}) {
    log.Write(ctx, LvlError, e, std::move(fields), e->Msg);
    return e;
}

}  // namespace

// The identifier is the file's content byte for byte: a file holding "host-7" and a newline gives
// both back. A UUID is generated just when the file is missing or empty, so later calls and
// restarts find the same identifier.
Result<std::string> State::InstanceID(const Context& ctx) {
    // Made before the read, so that on a first start the write below finds its directory.
    if (Err e = files::MkdirAll(path_)) {
        return platform::Fail(
            logged(*log_, ctx,
                   errors::Wrap(e, errors::ErrState, "unable to create shared state directory")));
    }
    const std::string file = files::Clean(path_ + "/instance_id");
    auto content = files::Read(file);
    if (!content) {
        return platform::Fail(logged(*log_, ctx,
                                     errors::Wrap(content.error(), errors::ErrState,
                                                  "unable to read shared state instance_id")));
    }
    // A missing file gives an empty optional, which is not a failure. A failed read has already
    // returned above, so an identifier that exists but cannot be read is not replaced by a new
    // one.
    if (*content && !(*content)->empty()) return **content;
    auto id = platform::NewUUID();
    if (!id) {
        return platform::Fail(
            logged(*log_, ctx,
                   errors::New(errors::ErrState, "unable to generate shared state instance_id")));
    }
    // An identifier that could not be stored is not returned, since the next call would generate a
    // different one.
    if (Err e = files::Write(file, *id)) {
        return platform::Fail(
            logged(*log_, ctx,
                   errors::Wrap(e, errors::ErrState, "unable to write shared state instance_id")));
    }
    return *id;
}

// Success means that the request was published, not that an instance has acted on it. Nothing is
// applied here and no lock is taken.
Err State::ReqInit(const Context& ctx) {
    auto first = Queue("first");
    if (!first) {
        return logged(
            *log_, ctx,
            errors::New(errors::ErrUnimplemented, "unable to request shared state initialization"));
    }
    StateData request;
    // Values are encoded JSON, so this goes out as the boolean in {"initialize":true}, not as a
    // text.
    request["initialize"] = "true";
    Fields fields{{"data", RedactedData(request)}};
    auto msg = NewStateMessage(request);
    if (!msg) {
        return logged(*log_, ctx,
                      errors::Wrap(msg.error(), errors::ErrState,
                                   "unable to encode shared state initialization request"),
                      std::move(fields));
    }
    if (Err e = first->Pub(ctx, *msg)) {
        return logged(*log_, ctx,
                      errors::Wrap(e, errors::ErrState,
                                   "unable to publish shared state initialization request"),
                      std::move(fields));
    }
    return {};
}

// A caller that already holds the lock still holds it afterwards. When the lock cannot be had, no
// step runs and the lock's error is returned.
Err State::Init(const Context& ctx) {
    // Without a token that may act, Init takes the lock and releases it.
    return RunLocked(
        *this, ctx, [this](const Context& lctx) { return initSteps(lctx); },
        [this](const Context& lctx, const Err& e) {
            log_->Write(lctx, LvlError, e, {}, "unable to unlock shared state after initialization");
        },
        [this](const Context& c, const Err& e) {
            log_->Write(c, LvlError, e, {}, "unable to lock shared state for initialization");
        });
}

// Runs the steps at the same time, one thread each, all under the lock token in lctx. A failed
// step does not stop the others: with two failures the result is one error holding two sub-errors,
// in the order in which they were recorded.
Err State::initSteps(const Context& lctx) {
    // Every step logs its own failures and publishes its own message.
    const std::vector<std::function<Err(const Context&)>> steps = {
        [this](const Context& c) { return initLock(c); },
        [this](const Context& c) { return initAccounts(*this, c); },
        [this](const Context& c) { return initContactGroups(*this, c); },
        [this](const Context& c) { return initRulesets(*this, c); },
        [this](const Context& c) { return initMaintenance(*this, c); },
        [this](const Context& c) { return initAcks(*this, c); },
        [this](const Context& c) { return initSMSProviders(c); },
        [this](const Context& c) { return initTimers(c); },
        [this](const Context& c) { return initNotificationAttempts(c); },
        [this](const Context& c) { return initNotificationAlerts(c); },
        [this](const Context& c) { return initNotificationErrors(c); },
        [this](const Context& c) { return initErrors(c); },
        [this](const Context& c) { return initSMSLogs(c); },
    };
    std::mutex mu;
    // Stays null while no step has failed. Like mu, it is declared outside the block below because
    // the threads use it until they are joined.
    errors::ErrorPtr gathered;
    {
        // Leaving this block joins every thread, which keeps the references they capture valid.
        std::vector<std::jthread> tasks;
        tasks.reserve(steps.size());
        for (const auto& step : steps) {
            tasks.emplace_back([&, step] {
                Err e = step(lctx);
                if (!e) return;
                // A structured error is kept whole, with its own sub-errors; another kind is
                // reduced to its text in a new record.
                auto rec = std::dynamic_pointer_cast<const errors::Error>(e.Ptr());
                if (!rec) rec = errors::New(errors::ErrState, e.Text());
                std::lock_guard lk(mu);
                if (!gathered) {
                    gathered = errors::New(errors::ErrState, "unable to initialize shared state");
                }
                gathered->Errors.push_back(std::move(rec));
            });
        }
    }

    // Read without mu, as no thread is left to write it.
    if (gathered) return gathered;
    return {};
}

}  // namespace tarnvale::state
