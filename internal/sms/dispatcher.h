// The SMS dispatcher: tries the providers of its list in order of their
// ordering numbers, each within an equal share of the delivery's limit,
// until one accepts the message; records a sent message as an SMS log and a
// message no provider took as service errors and a notification error, in
// the background. The list comes from the shared state's "sms_providers",
// read one second after start and a minute after each read; until the first
// good read it is Twilio, BulkSMS and SMSMatrix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/delivery/failure_tasks.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/sms/message.h"
#include "internal/sms/provider.h"
#include "internal/state/records.h"
#include "internal/state/state_data.h"
#include "internal/state/with_lock.h"

namespace tarnvale::state {
class State;
}

namespace tarnvale::sms {

// The shared state as the SMS dispatcher uses it.
class StateAccessor {
public:
    virtual ~StateAccessor() = default;
    virtual Result<state::StateData> Get(const Context& ctx, const std::string& key) = 0;
    virtual Result<state::Error> InsertError(const Context& ctx, state::Error rec) = 0;
    virtual Result<state::NotificationError> InsertNotificationError(
        const Context& ctx, state::NotificationError rec) = 0;
    virtual Result<state::SMSLog> InsertSMSLog(const Context& ctx, state::SMSLog rec) = 0;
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

// The shared state as a StateAccessor (nullptr for no state).
std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s);

// One entry of the provider list.
struct ProviderEntry {
    std::string Provider;                    // "sms_provider"
    std::optional<std::string> Description;  // "description"
    bool Active = false;                     // "active"
    int32_t Ordering = 0;                    // "ordering"
    state::ControlMessage Info;              // "info", left out when empty
    std::shared_ptr<SMSProvider> SMS;        // never encoded

    static ProviderEntry From(const state::SMSProvider& p);
    Result<std::string> JSON() const;
    // Whether both encode to the same JSON.
    bool Equals(const ProviderEntry& other) const;
};
using ProviderList = std::vector<ProviderEntry>;

struct DispatcherOptions {
    std::function<int64_t()> Now;  // Unix seconds; none: the system clock
    std::chrono::milliseconds FirstRefresh{1000};
    std::chrono::milliseconds RefreshInterval{60000};
    // The pool of the failure tasks, which outlives the dispatcher; none:
    // the one the deliveries share.
    platform::TaskPool* Pool = nullptr;
};

// The time each of n providers gets of the delivery's limit.
platform::Duration ProviderShare(platform::Duration limit, size_t n);

class Dispatcher {
public:
    ~Dispatcher();  // Close()
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Delivers one message (nullptr: none). On success the message's
    // Provider (and for Twilio its Rate "0.00") is set.
    Err Send(const Context& ctx, Message* msg);
    // Records a service error.
    Err RecordError(const Context& ctx, const Err& err);
    // Ends the refresh task and waits for it and for the failure tasks
    // started so far. Send and RecordError keep working with the last list.
    Err Close();

    // A snapshot of the provider list.
    std::shared_ptr<const ProviderList> Providers() const;
    // Reads the provider list from the shared state (one refresh run).
    Err updateProviders(const Context& ctx);

private:
    friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor>,
                                                             std::shared_ptr<logger::Logger>,
                                                             DispatcherOptions);
    explicit Dispatcher(platform::TaskPool* pool) : tasks_(pool) {}

    void providerRefreshLoop(const Context& ctx);
    void reportSendFailure(const Context& ctx, Message msg, std::shared_ptr<const errors::Error> err);
    Err recordSMSSendLog(const Context& ctx, const Message& msg);
    Err recordNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                std::string contact);

    mutable std::shared_mutex mu_;
    std::shared_ptr<StateAccessor> state_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<const ProviderList> providers_;
    std::function<int64_t()> now_;
    DispatcherOptions opts_;

    platform::CancelFunc cancel_;  // ends the refresh task
    std::thread refresh_;
    delivery::FailureTasks tasks_;
};

Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  DispatcherOptions opts = {});

}  // namespace tarnvale::sms
