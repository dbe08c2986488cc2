// The format dispatcher: the entry of alert formatting. A message without a
// notification attempt goes to the aggregation timers; one with an attempt
// is written once for each contact of its group and published to the queue
// of the contact's method.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/format/message.h"
#include "internal/logger/logger.h"
#include "internal/mq/mq.h"
#include "internal/platform/context.h"
#include "internal/platform/task_group.h"
#include "internal/state/account.h"
#include "internal/state/contact_group.h"
#include "internal/state/records.h"
#include "internal/state/state.h"
#include "internal/state/with_lock.h"

namespace tarnvale::format {

using platform::Context;

// The shared state as formatting uses it.
class StateAccessor {
  public:
    virtual ~StateAccessor() = default;
    virtual void Close() = 0;
    virtual Result<state::StateData> Get(const Context& ctx, const std::string& key) = 0;
    virtual Result<state::Error> InsertError(const Context& ctx, state::Error rec) = 0;
    virtual Result<state::NotificationAlert> InsertNotificationAlert(
        const Context& ctx, state::NotificationAlert rec) = 0;
    virtual Result<state::NotificationAttempt> InsertNotificationAttempt(
        const Context& ctx, state::NotificationAttempt rec) = 0;
    // New attempts written together, each with its identifier; a failure
    // leaves each for InsertNotificationAttempt (always, unless the state
    // can do it).
    virtual Result<std::vector<state::NotificationAttempt>> InsertNotificationAttempts(
        const Context&, std::vector<state::NotificationAttempt>) {
        return platform::Fail(errors::New(errors::ErrUnimplemented, "unable to insert attempts"));
    }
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
    // The group's entry of the aggregator of second and whether other groups
    // hold messages there, without the whole window being read; none when
    // the window must be read whole (always, unless the state can do it).
    virtual Result<std::optional<state::WindowEntry>> GetWindowEntry(const Context&, int64_t,
                                                                     int32_t) {
        return std::optional<state::WindowEntry>();
    }
    // Set of that aggregator with the group's entry replaced by m (taken out
    // when m is null), once GetWindowEntry has given the entry.
    virtual Err SetWindowEntry(const Context&, int64_t, int32_t, const state::AggregateMessage*) {
        return errors::New(errors::ErrUnimplemented, "unable to set shared state");
    }
    virtual std::pair<Context, Err> Unlock(const Context& ctx) = 0;
    virtual Err Write(const Context& ctx, const state::StateData& data) = 0;
};

// The shared state as a StateAccessor.
std::shared_ptr<StateAccessor> StateAccessorFrom(std::shared_ptr<state::State> s);

// A publisher of one delivery queue; the shared state's publisher interface
// has exactly the one operation formatting needs.
using MQClient = state::MQClient;
using MessageQueues = std::map<std::string, std::shared_ptr<MQClient>, std::less<>>;

// The delivery queues whose publishers the contacts of a message may need.
inline const std::vector<std::string> kDeliveryQueues = {"webhook",   "email",     "slack",
                                                         "pagerduty", "victorops", "sms"};

class Dispatcher;

// The aggregation timers as the dispatcher drives them.
class AggregationTimers {
  public:
    virtual ~AggregationTimers() = default;
    // Files a message without an attempt into the group's next window.
    virtual Err Aggregate(const Context& ctx, Message& msg, const state::Account& account,
                          const state::ContactGroup& group) = 0;
    // Stops the timer worker and waits for it.
    virtual void Close() = 0;
};

// Makes the dispatcher's timers; they reach the state and the dispatcher
// through the dispatcher they are given.
using TimersFactory = std::function<Result<std::shared_ptr<AggregationTimers>>(
    std::shared_ptr<logger::Logger>, Dispatcher*)>;

class Dispatcher {
  public:
    ~Dispatcher();  // waits for the failure tasks
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    std::shared_ptr<logger::Logger> Log() const;
    std::shared_ptr<StateAccessor> State() const;
    std::shared_ptr<AggregationTimers> Timers() const;
    // The publisher registered under name, or nullptr.
    std::shared_ptr<MQClient> Queue(std::string_view name) const;
    // Registers client under name, replacing an earlier one; a null client
    // removes the name; an empty name is ignored.
    void AddQueue(const std::string& name, std::shared_ptr<MQClient> client);
    // Whether every queue the dispatcher was made to wait for has been
    // registered; the timers send nothing before.
    bool QueuesReady() const;
    // Stops the timers and waits for the failure tasks started so far. Send
    // keeps working afterwards, but no window falls due any more.
    void Close();

    // Formats and publishes one message (nullptr: an absent message). The
    // contacts' failures are recorded in the background and never fail it.
    Err Send(const Context& ctx, Message* msg);
    // Records a service error in the shared state.
    Err RecordError(const Context& ctx, const Err& err);

    // The builders of the outgoing messages, one per contact method.
    Err QueueEmail(const Context& ctx, Message* msg, const state::Account& account,
                   const state::Contact& contact, const state::ContactGroup& group);
    Err QueueSMS(const Context& ctx, Message* msg, const state::Account& account,
                 const state::Contact& contact, const state::ContactGroup& group);
    Err QueueWebhook(const Context& ctx, Message* msg, const state::Account& account,
                     const state::Contact& contact, const state::ContactGroup& group);
    Err QueuePagerDuty(const Context& ctx, Message* msg, const state::Account& account,
                       const state::Contact& contact, const state::ContactGroup& group);
    Err QueueGeneric(const Context& ctx, Message* msg, const state::Account& account,
                     const state::Contact& contact, const state::ContactGroup& group);

  private:
    friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor>,
                                                             std::shared_ptr<logger::Logger>,
                                                             TimersFactory,
                                                             std::vector<std::string>);
    Dispatcher() = default;

    Err sendLocked(const Context& ctx, Message& msg);
    // What one key of the state decodes to, decoded again only when its
    // text differs from the last one: the accounts and the index of every
    // group cost far more to decode than the rest of a send.
    template <class T>
    class decodedKey {
      public:
        Result<std::shared_ptr<const T>> Of(const state::StateData& data, std::string_view key,
                                            Result<T> (state::StateData::*decode)() const) {
            const std::string* raw = data.Raw(key);
            std::lock_guard lk(mu_);
            if (raw && value_ && *raw == text_) return value_;
            auto decoded = (data.*decode)();
            if (!decoded) return platform::Fail(decoded.error());
            text_ = raw ? *raw : std::string();
            value_ = std::make_shared<const T>(std::move(*decoded));
            return value_;
        }

      private:
        std::mutex mu_;
        std::string text_;
        std::shared_ptr<const T> value_;
    };
    // A child of ctx whose builders read each ruleset once for all the
    // contacts of one message.
    static Context shareRulesets(const Context& ctx);
    // The builders' shared tail: encode (failing with code) and publish,
    // or, under a Send's lock, keep the message for the Send to publish once
    // it has let the lock go (sendDeferred).
    Err publish(const Context& ctx, std::shared_ptr<MQClient> client, const char* proc,
                const Message& msg, const Result<std::string>& body,
                const errors::Code& encodeCode,
                const std::function<nlohmann::ordered_json()>& outgoing);
    // The messages a Send built under the lock, in order, and the contact
    // whose messages are being built.
    struct deferredPub {
        std::shared_ptr<MQClient> client;
        mq::Message out;
        const char* proc;
        Message msg;
        std::string contactInfo;
    };
    struct deferredPubs {
        std::vector<deferredPub> pubs;
        std::string contactInfo;
    };
    static std::shared_ptr<deferredPubs> deferredOf(const Context& ctx);
    // A child of ctx under which the builders keep their messages in d.
    static Context deferPublishes(const Context& ctx, std::shared_ptr<deferredPubs> d);
    // Publishes them; a failure is logged and recorded as the contact's, as
    // one under the lock is.
    void sendDeferred(const Context& ctx, deferredPubs& d);
    // The publisher of a builder, or the Unimplemented failure, logged.
    Result<std::shared_ptr<MQClient>> publisher(const Context& ctx, const char* proc,
                                                const std::string& queue, std::string_view missing,
                                                const Message& msg,
                                                const std::string* method = nullptr);
    Err insertNotificationError(const Context& ctx, int32_t attemptID, std::string text,
                                std::string contactInfo);
    void reportContactFailure(const Context& ctx, Message msg, std::string contactInfo, Err err);
    void logUnlock(const Context& ctx, const Err& err, logger::Fields fields);

    mutable std::shared_mutex mu_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<StateAccessor> state_;
    MessageQueues queues_;
    std::vector<std::string> awaited_;  // set before the timers start
    std::shared_ptr<AggregationTimers> timers_;
    // The failure tasks of contacts.
    platform::TaskGroup tasks_;
    decodedKey<state::Accounts> accounts_;
    decodedKey<state::ContactGroups> groups_;
};

// Makes a dispatcher and its timers (by default NewTimers, whose worker
// starts at once and sends nothing until every queue of awaited is
// registered: those that the instance connects). Fails with Formatter "no
// shared state accessor" without a state; a missing log becomes NullLog.
Result<std::shared_ptr<Dispatcher>> NewDispatcher(std::shared_ptr<StateAccessor> state,
                                                  std::shared_ptr<logger::Logger> log,
                                                  TimersFactory timers = {},
                                                  std::vector<std::string> awaited = kDeliveryQueues);

}  // namespace tarnvale::format
