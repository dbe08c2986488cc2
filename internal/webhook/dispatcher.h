// The webhook dispatcher: delivers each message of the webhook queue with
// one HTTP request (tried again a configured number of times) to the
// customer URL it names, bounds the requests in flight per account and URL,
// and records a failed delivery in the shared state in the background.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/delivery/failure_tasks.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/http.h"
#include "internal/platform/spin_mutex.h"
#include "internal/state/records.h"
#include "internal/state/with_lock.h"
#include "internal/webhook/message.h"

namespace tarnvale::state {
class State;
}

namespace tarnvale::webhook {

using platform::Context;

// The shared state as the webhook dispatcher uses it.
class StateAccessor {
public:
    virtual ~StateAccessor() = default;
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
    virtual std::pair<Context, Err> Unlock(const Context& ctx) = 0;
};

// The shared state as a StateAccessor (nullptr for no state).
std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s);

// Sends one request under its context.
class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    virtual Result<platform::http::Response> Do(const Context& ctx,
                                                const platform::http::Request& req) = 0;
};

struct DispatcherOptions {
    // The wall clock in Unix seconds (of the service errors' "occurred_on");
    // none: the system clock.
    std::function<int64_t()> Now;
    // The pool of the failure tasks, which outlives the dispatcher; none:
    // the one the deliveries share.
    platform::TaskPool* Pool = nullptr;
};

class Dispatcher {
public:
    ~Dispatcher();  // Close()
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    std::shared_ptr<StateAccessor> State() const;
    std::shared_ptr<HTTPClient> Client() const;
    std::shared_ptr<logger::Logger> Log() const;

    // Delivers one message (nullptr: no message). It takes "url", "method"
    // and "format" out of the message and puts "brevanto_ref" into every
    // alert. ctx bounds every attempt and the waits between them. A failure
    // after the body was made is also recorded for the message's attempt in
    // the background.
    Err Send(const Context& ctx, Message* msg);
    // Records a service error (a webhook message that cannot be decoded).
    Err RecordError(const Context& ctx, const Err& err);

    // Admission of one request to the account's URL without waiting: false
    // when webhook/client/max_requests are in flight there already, or
    // requests wait for their turn.
    bool StartRequest(int32_t accountID, const std::string& url);
    // Ends one admitted request; the longest waiting request of the same
    // account and URL takes its place.
    void EndRequest(int32_t accountID, const std::string& url);
    // The requests of the account's URL that wait for their turn.
    size_t Waiting(int32_t accountID, const std::string& url) const;

    // Waits for the failure tasks started so far. A task without a time
    // limit of its own (webhook/client/timeout 0) is cancelled first, so
    // that Close never waits on an unbounded one.
    void Close();

private:
    friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor>,
                                                             std::shared_ptr<logger::Logger>,
                                                             DispatcherOptions);
    explicit Dispatcher(platform::TaskPool* pool) : tasks_(pool) {}

    struct Delivery;
    struct Waiter;
    // The requests of one account and URL: in flight, and waiting in
    // their order of arrival.
    struct Slot {
        uint64_t inFlight = 0;
        std::deque<Waiter*> waiting;
    };
    // Admits a request at once while fewer than limit are in flight and
    // none waits, else in its turn when one ends; false when ctx ends
    // first, and at once for a limit of 0.
    bool admit(const Context& ctx, int32_t accountID, const std::string& url, uint64_t limit);
    Slot& slot(int32_t accountID, const std::string& url);
    Err attempts(const Context& ctx, HTTPClient& cli, Delivery& d);
    void reportSendFailure(const Context& ctx, std::shared_ptr<const Delivery> d);
    Err recordNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                std::string contactInfo, std::string responseCode);

    // The in-flight table's, which every request takes twice, for a moment.
    mutable platform::SpinThenSleepMutex mu_;
    // Set by NewDispatcher before the dispatcher is shared, and never again.
    std::shared_ptr<StateAccessor> state_;
    std::shared_ptr<HTTPClient> cli_;
    std::shared_ptr<logger::Logger> log_;
    std::map<int32_t, std::map<std::string, Slot>> requests_;
    std::function<int64_t()> now_;

    delivery::FailureTasks tasks_;
};

// Makes the dispatcher and its HTTP client from the webhook/client settings;
// fails with code Webhook when the client certificate, its key or the CA
// file cannot be loaded, and when there is no state accessor.
Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  DispatcherOptions opts = {});

// The URL as log entries show it: its user information and its query as
// "[redacted]".
using platform::http::LogURL;

}  // namespace tarnvale::webhook
