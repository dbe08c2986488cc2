// The e-mail dispatcher: one message per email-queue delivery, sent through
// the mail API with the SMTP relay as fallback, tried again on the relay's
// temporary failures; every failed attempt is logged and recorded through
// the shared state by a background task that Close joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/delivery/failure_tasks.h"
#include "internal/email/message.h"
#include "internal/email/transport.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/state/records.h"
#include "internal/state/state_data.h"
#include "internal/state/with_lock.h"

namespace tarnvale::state {
class State;
}

namespace tarnvale::email {

using platform::Context;

// What the dispatcher uses of the shared state.
class StateAccessor {
  public:
    virtual ~StateAccessor() = default;
    virtual Result<state::StateData> Get(const Context& ctx, const std::string& key) = 0;
    virtual Result<state::Error> InsertError(const Context& ctx, state::Error rec) = 0;
    virtual Result<state::NotificationError> InsertNotificationError(
        const Context& ctx, state::NotificationError rec) = 0;
    virtual Err IsLock(const Context& ctx) = 0;
    virtual std::pair<Context, Err> Lock(const Context& ctx) = 0;
    // Lock, body and Unlock as one; the shared state runs the bodies of
    // the tasks that wait for the lock one after another where the lock is.
    virtual state::Exclusively Exclusive(const Context& ctx, const state::LockedBody& body) {
        return state::LockBodyUnlock(*this, ctx, body);
    }
    virtual Err Set(const Context& ctx, const state::StateData& data) = 0;
    virtual std::pair<Context, Err> Unlock(const Context& ctx) = 0;
};

// The shared state as the dispatcher's accessor.
std::shared_ptr<StateAccessor> StateAccessorOf(std::shared_ptr<state::State> st);

// Clock and pause of the dispatcher; tests replace them.
struct Options {
    // The current Unix second.
    std::function<int64_t()> Now;
    // Waits d or until ctx ends; true when ctx ended first.
    std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> Sleep;
    // The pool of the failure tasks, which outlives the dispatcher; none:
    // the one the deliveries share.
    platform::TaskPool* Pool = nullptr;
};

class Dispatcher {
  public:
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Delivers one message (null: InvalidValue "invalid message: null"). It
    // sets the sender and the "Return-Path" header, renders a legacy file
    // template into the message and makes up to email/max_attempts attempts.
    Err Send(const Context& ctx, Message* m);
    // Writes one state Error for err (which must be present).
    Err RecordError(const Context& ctx, const Err& err);
    // Renders the legacy file template that m->Template names into the
    // "text/plain" and "text/html" parts.
    Err FromTemplate(Message* m);
    // Waits for the failure tasks that are still running; a task without a
    // time limit of its own (email/client/timeout 0) is cancelled first.
    void Close();

    std::shared_ptr<logger::Logger> Log() const;
    std::shared_ptr<StateAccessor> State() const;

  private:
    friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor>,
                                                             std::shared_ptr<logger::Logger>,
                                                             Options);
    Dispatcher(std::shared_ptr<StateAccessor> st, std::shared_ptr<logger::Logger> log,
               Options opts);

    Err recordNotificationError(const Context& ctx, int32_t attemptID, std::string errorText,
                                std::string contact);
    void reportSendFailure(const Context& ctx, std::shared_ptr<const Message> m,
                           std::shared_ptr<const errors::Error> f, int attempt);

    mutable std::shared_mutex mu_;
    std::shared_ptr<StateAccessor> state_;
    std::shared_ptr<logger::Logger> log_;
    Options opts_;

    delivery::FailureTasks tasks_;
};

// The relay of one attempt from the settings; for the provider's own relay
// (a host holding "sparkpost") its login and the "X-MSYS-API" header that
// carries the campaign and tracking options, set in m.
SMTP RelaySettings(const Context& ctx, Message* m, logger::Logger& log);

// Fails with Email "no shared state accessor" without st; a missing log is
// a NullLog; missing options take the system clock and a context wait.
Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> st,
                                                  std::shared_ptr<logger::Logger> log,
                                                  Options opts = {});

}  // namespace tarnvale::email
