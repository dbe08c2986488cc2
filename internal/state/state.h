// The shared state of one instance: a directory of state files that every
// instance keeps identical by publishing state messages over the broker and
// applying every message of its own "all" queue, with changes made one at a
// time across the cluster under the cluster lock.
//
// Callers' pattern for the lock: call IsLock on the context at hand; when it
// passes, use that context and do not release; otherwise call Lock, use the
// context it returns for everything nested and Unlock it on every way out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/lock.h"
#include "internal/state/state_data.h"
#include "internal/state/state_files.h"

namespace tarnvale::mq {
struct Message;
class Client;
}  // namespace tarnvale::mq

namespace tarnvale::state {

using platform::CancelFunc;
using platform::Context;
using platform::Duration;
using platform::Err;
using platform::Result;

// Defined in records.h and control_message.h.
struct Error;
struct NotificationAlert;
struct NotificationAttempt;
struct NotificationError;
struct SMSLog;
class ControlMessage;

// The publishing side of a queue client.
class MQClient {
public:
    virtual ~MQClient() = default;
    virtual Err Pub(const Context& ctx, const mq::Message& msg) = 0;
};

// The publishers by queue name: "all", "control", "first", "format".
using MessageQueues = std::map<std::string, std::shared_ptr<MQClient>, std::less<>>;

// A queue client as an MQClient (it publishes through the client's Pub).
std::shared_ptr<MQClient> MQClientFrom(std::shared_ptr<mq::Client> client);

// The database handle of the loads and inserts.
class DB {
public:
    virtual ~DB() = default;
    virtual Result<sqldb::SQLResult> ExecContext(const Context& ctx, std::string_view query,
                                                 const sqldb::Args& args) = 0;
    virtual Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context& ctx,
                                                                 std::string_view query,
                                                                 const sqldb::Args& args) = 0;
    virtual std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context& ctx,
                                                           std::string_view query,
                                                           const sqldb::Args& args) = 0;
};

// The handle of the SQL access layer as a DB.
std::shared_ptr<DB> DBFrom(std::shared_ptr<sqldb::SQLDB> db);

// The longest an instance goes without publishing on "all": when nothing
// else went out for this long it publishes its lock requests again (its
// renewal, which is also its heartbeat), as it does every time when it has
// requests. Every other instance waits for a message of it stamped later
// than a request before granting that request.
inline constexpr Duration kKeepAlive = std::chrono::milliseconds(500);

// An instance not heard from for this long (measured along the hearer's own
// messages) is taken for gone: its requests are dropped and nobody waits for
// its messages any more. Several keep-alives long, so that a late message
// is not taken for silence; far below state/mq/timeout, so that a dead
// instance stalls the others for seconds only.
inline constexpr Duration kPeerSilence = std::chrono::milliseconds(2500);

// How long a starting instance grants none of its own requests after its
// first message came back: time for the others to hear of it and for it to
// learn their requests from their renewals.
inline constexpr Duration kJoinTime = std::chrono::milliseconds(1500);

// How many cluster-lock requests one instance has outstanding at once. A
// Lock beyond it waits here, in arrival order, before it publishes: every
// request costs every waiter of every instance a share of each holder
// decision, and thousands of them made requests expire before their turn.
inline constexpr size_t kMaxLockRequests = 16;

// How many bytes of state files one instance keeps in memory beside the
// files, so that reading one that has not changed since reads nothing.
inline constexpr size_t kKnownFileBytes = size_t{64} << 20;

// A child of ctx whose first Lock waits for its place ahead of every Lock of
// this instance that is waiting for one (not ahead of published requests).
// For a caller with little time and work that others wait on: the timer
// worker's tick has one second, which a burst of deliveries queued here
// would use up at every tick, so that nothing fell due until the burst ended.
Context WithLockFirst(const Context& ctx);

// Injected behaviour; every member has a working default.
struct Options {
    // The wall clock in Unix nanoseconds (the stamps of messages).
    std::function<int64_t()> Now;
    // A monotonic clock in nanoseconds (silence, join and hold times).
    std::function<int64_t()> Monotonic;
    // Makes a lock request key (a random version-4 UUID).
    std::function<Result<std::string>()> NewKey;
    // kKeepAlive; 0 for a state that never has peers (tests and benchmarks
    // that apply its messages themselves): no keep-alive and no join time.
    Duration KeepAlive = kKeepAlive;
    Duration PeerSilence = kPeerSilence;
    Duration JoinTime = kJoinTime;
    // Whether NewState starts the database flush worker.
    bool FlushWorker = true;
};

namespace detail {

// The failures of one Write, each logged at level 2 where it happens and
// gathered under State "unable to write shared state".
struct Failures {
    const Context& ctx;
    logger::Logger& log;
    std::vector<errors::ErrorPtr> list;

    void Fail(errors::ErrorPtr e, logger::Fields fields);
    Err Result(std::string_view msg) const;
};

}  // namespace detail

class State {
public:
    ~State();  // closes and joins every task of the state
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // ---- Directory and messages (state.cpp) ----

    // Stops the database flush worker and waits for it. From then on Lock
    // fails; once no request of this instance is left, the instance says
    // farewell on "all", so that the others stop waiting for it at once.
    // The other operations keep working. Waits for no message to come
    // back. Calling it again changes nothing.
    void Close();
    // The publisher registered under name, or nullptr.
    std::shared_ptr<MQClient> Queue(std::string_view name) const;
    // Registers client under name (replacing an earlier one); a null client
    // removes the name; an empty name is ignored.
    void AddQueue(const std::string& name, std::shared_ptr<MQClient> client);
    // Reads one key's file; a missing or empty file gives an empty StateData.
    // Needs the cluster lock (IsLock).
    Result<StateData> Get(const Context& ctx, const std::string& key);
    // Publishes data through "all" and then applies it here. Needs the
    // cluster lock; empty data succeeds at once. Its own message, when it
    // comes back, changes nothing here but the lock commands it holds.
    Err Set(const Context& ctx, const StateData& data,
            std::source_location caller = std::source_location::current());
    // Applies one state message of the "all" queue to the local directory,
    // commands included, in the queue's order of arrival; the origin the
    // queue message names travels in ctx (WithOrigin; none: a message of no
    // known origin). Never checks the cluster lock. Failures of single keys
    // are gathered into State "unable to write shared state".
    Err Write(const Context& ctx, const StateData& data,
              std::source_location caller = std::source_location::current());

    // ---- Cluster lock (lock.cpp) ----

    // Waits until a new request of this task holds the cluster lock; gives
    // a child of ctx that carries the request key as lock token. On failure
    // gives ctx itself with the failure, having withdrawn the request
    // wherever it was published.
    std::pair<Context, Err> Lock(const Context& ctx);
    // Releases the lock that ctx's token holds; gives a child of ctx whose
    // token is empty. On failure gives ctx itself with the failure.
    std::pair<Context, Err> Unlock(const Context& ctx);
    // None when ctx carries a non-empty token and that token holds the lock
    // or nobody holds it. A holder of this instance that passes here keeps
    // the lock at least until the deadline of ctx.
    Err IsLock(const Context& ctx);
    // The holder as this instance names it now (the earliest live request);
    // empty when nobody holds the lock.
    Result<std::string> GetLock(const Context& ctx);

    // ---- Initialisation (init.cpp) ----
    Result<std::string> InstanceID(const Context& ctx);
    Err ReqInit(const Context& ctx);
    Err Init(const Context& ctx);

    // ---- Control messages (control.cpp) ----
    Err Update(const Context& ctx, const ControlMessage& msg);

    // ---- Records (records.cpp) ----
    Result<Error> InsertError(const Context& ctx, Error rec);
    Result<NotificationAlert> InsertNotificationAlert(const Context& ctx, NotificationAlert rec);
    Result<NotificationAttempt> InsertNotificationAttempt(const Context& ctx,
                                                          NotificationAttempt rec);
    Result<NotificationError> InsertNotificationError(const Context& ctx, NotificationError rec);
    Result<SMSLog> InsertSMSLog(const Context& ctx, SMSLog rec);

    // ---- For the other files of the package ----

    const std::string& Path() const { return path_; }
    std::shared_ptr<logger::Logger> Log() const { return log_; }
    std::shared_ptr<DB> Database() const { return db_; }
    // The injected wall clock, Unix nanoseconds.
    int64_t Now() const { return now_(); }
    // state/mq/timeout: how long a holder keeps the lock at least, counted
    // from when it became holder, and the limit of a withdrawal's publish.
    Duration LockTimeout() const;
    // state/lock_retry_delay.
    Duration LockRetryDelay() const;
    // The context of the flush worker: ended by Close.
    Context WorkerContext() const { return workerCtx_; }
    // Runs fn in a task of its own, which Close and the destructor wait for.
    void Go(std::function<void()> fn);

private:
    friend Result<std::shared_ptr<State>> NewState(std::string path, std::shared_ptr<DB> db,
                                                   std::shared_ptr<logger::Logger> log,
                                                   Options opts);
    friend class StatePeer;  // tests
    State() = default;
    // Reaches the private steps in the package's tests.
    friend struct StateTestPeer;

    // ---- Applying state messages (state.cpp, lock.cpp) ----

    // Applies a message: a delivery of the "all" queue with its origin, or
    // Set's own local application (from null).
    Err writeLocked(const Context& ctx, const StateData& data, const Origin* from);
    void writeDebug(const Context& ctx, const StateData& data, const Err& result,
                    std::vector<std::string> callers);

    // ---- The cluster lock (lock.cpp) ----
    //
    // Four parts, each on its own: the lock table (lock.h) decides; the
    // lock file only mirrors the table; each waiting Lock is woken alone,
    // once the table lets its request hold; and the gate bounds how many
    // requests this instance has out. The keeper publishes the renewals and
    // heartbeats, answers the requests of others, and releases what no task
    // of this instance holds any more.

    // A request of this instance, from Lock until its release.
    struct ownRequest {
        int64_t time = 0;                // its stamp, once published
        bool held = false;               // it holds the lock; its token has been handed out
        int64_t until = 0;               // held: kept at least until then (monotonic)
        std::condition_variable_any cv;  // wakes its Lock
    };
    // Under the write lock: the table loaded from the lock file (once).
    void loadLockFile(const Context& ctx);
    // Under the write lock: the lock file written from the table; the
    // failure, if any.
    errors::ErrorPtr mirrorLockFile();
    // Under the write lock: applies a lock command of a delivered message
    // (or of Set's local application, from null) from publisher.
    // True when the requests changed; latest gets the latest time among
    // the requests of a "lock".
    bool applyLockCommand(const std::string& key, const std::string& value,
                          const std::string& publisher, detail::Failures& f, int64_t& latest);
    // Under the write lock: takes in the origin of a delivery; gives its
    // publisher (empty when unknown) and whether requests were dropped.
    struct noted {
        std::string publisher;
        bool changed = false;
    };
    noted noteOrigin(const StateData& data, const Origin& from);
    // Under the write lock: hands the lock to the request of this instance
    // that may hold it now, if any, and wakes its Lock.
    void grantLocked();
    Err isLockLocked(const Context& ctx, const std::string& token);

    // Publishes the message that make gives for its stamp through all, with
    // this instance as its origin; messages go out in the order of their
    // stamps. A failure of make is returned as an encoding failure.
    struct published {
        Err err;
        bool encodeFailed = false;
    };
    published publish(const Context& ctx, MQClient& all,
                      const std::function<Result<mq::Message>(int64_t stamp)>& make);
    // Publishes the release of keys and, once it went out, takes them out of
    // the table here at once; either way they are no longer requests of a
    // task of this instance.
    published publishRelease(const Context& ctx, MQClient& all,
                             const std::vector<std::string>& keys);
    // The message of requests ("lock"), and of the release of keys ("unlock").
    static StateData requestMessage(const Locks& requests);
    static StateData releaseMessage(const std::vector<std::string>& keys);
    // Withdraws key (Lock gave up) under a fresh limit; logs failures.
    void withdraw(const Context& ctx, MQClient& all, const std::string& key);

    // The keeper: one task until the destructor.
    void keeper();
    void keepOnce();  // one round of the keeper
    // The keeper publishes soon unless a message stamped after time went out.
    void answer(int64_t time);
    void farewell();
    int64_t mono() const { return mono_(); }

    // The bound on outstanding requests (kMaxLockRequests).
    struct gateWaiter;
    Err enterGate(const Context& ctx, const std::string& key);
    void leaveGate(const std::string& key);
    void admitLocked(std::vector<std::shared_ptr<gateWaiter>>& wake);
    static void wakeGate(std::vector<std::shared_ptr<gateWaiter>>& wake);

    // Steps of Init and control-message handlers, defined in their files.
    Err initSteps(const Context& lctx);  // every step, with the lock held
    Err initLock(const Context& ctx);
    Err initTimers(const Context& ctx);
    Err initNotificationAttempts(const Context& ctx);
    Err initNotificationAlerts(const Context& ctx);
    Err initNotificationErrors(const Context& ctx);
    Err initErrors(const Context& ctx);
    Err initSMSLogs(const Context& ctx);
    Err initSMSProviders(const Context& ctx);
    // Database statements of the records (records.cpp): each writes one row
    // and reads the returned columns back into the record.
    Err insertNotificationAttempt(const Context& ctx, NotificationAttempt& rec);
    Err insertNotificationQ8Alert(const Context& ctx, NotificationAlert& rec);
    Err insertNotificationError(const Context& ctx, NotificationError& rec);
    Err insertError(const Context& ctx, Error& rec);
    Err insertSMSLog(const Context& ctx, SMSLog& rec);
    Result<SMSProviders> loadSMSProviders(const Context& ctx);
    // The notification inserts, writing the database under wctx and reading
    // and publishing the shared state under sctx (the flush worker's fresh
    // context outlives its pass's deadline; every other caller passes one
    // context as both).
    Result<NotificationAttempt> insertNotificationAttemptIn(const Context& wctx,
                                                            const Context& sctx,
                                                            NotificationAttempt rec);
    Result<NotificationAlert> insertNotificationAlertIn(const Context& wctx, const Context& sctx,
                                                        NotificationAlert rec);
    Result<NotificationError> insertNotificationErrorIn(const Context& wctx, const Context& sctx,
                                                        NotificationError rec);
    // The database flush worker and the tasks of one pass (flush.cpp).
    void worker(const Context& ctx);
    // wctx is the worker's (for logging), lctx the pass's lock context with
    // its deadline (for the database), sctx a fresh context with the lock
    // token (for reading and publishing the shared state).
    void flushNotifications(const Context& wctx, const Context& lctx, const Context& sctx);
    void flushErrors(const Context& wctx, const Context& lctx, const Context& sctx);
    void flushSMSLogs(const Context& wctx, const Context& lctx, const Context& sctx);
    void startFlushWorker();

    mutable std::shared_mutex lock_;  // the directory and the lock table
    mutable std::shared_mutex qLock_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<DB> db_;
    MessageQueues queues_;
    CancelFunc cancel_;
    Context workerCtx_;
    // The other state files as this instance last read or wrote them, under
    // lock_: Get of an unchanged file reads nothing.
    files::Known known_{kKnownFileBytes};
    std::string path_;
    std::string lockPath_;  // the lock file

    std::function<int64_t()> now_;
    std::function<int64_t()> mono_;
    std::function<Result<std::string>()> newKey_;
    Duration keepAlive_ = kKeepAlive;

    // The lock, under lock_.
    std::string self_;  // this instance's publisher identity
    LockTable table_;
    bool lockLoaded_ = false;
    std::map<std::string, ownRequest, std::less<>> own_;
    std::condition_variable_any joined_;  // wakes the Locks that wait for the join
    bool closed_ = false;                 // Close was called: no new requests
    bool farewell_ = false;               // said

    // Publishing: one at a time, in stamp order (pubMu_), each remembered
    // until it comes back (pendingMu_, taken after lock_ and pubMu_).
    std::mutex pubMu_;
    std::mutex pendingMu_;
    std::deque<std::pair<int64_t, int64_t>> pending_;  // stamp, published at (monotonic)
    std::atomic<int64_t> clock_{0};                    // the latest stamp made or applied
    std::atomic<int64_t> lastStamp_{0};                // of the last message that went out
    std::atomic<int64_t> lastSentAt_{0};               // when it went (monotonic)
    int64_t lastRenewal_ = 0;                          // keeper's: when it last renewed

    // The keeper.
    std::mutex keepMu_;
    std::condition_variable keepCv_;
    bool keepStop_ = false;     // under keepMu_
    int64_t answerAfter_ = -1;  // under keepMu_: a request of another instance of
                                // this time wants a later stamp from here
    std::thread keeper_;

    // The gate: the keys that hold a place, and the Locks waiting for one.
    std::mutex gateMu_;
    std::set<std::string> gateSlots_;
    std::list<std::shared_ptr<gateWaiter>> gateWaiters_;

    struct task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasksMu_;
    std::list<task> tasks_;
};

// Makes the state of the directory path (not created here). Fails with
// State "no database connection" without a database handle; a missing log
// becomes NullLog. Starts the database flush worker unless opts say not to.
Result<std::shared_ptr<State>> NewState(std::string path, std::shared_ptr<DB> db,
                                        std::shared_ptr<logger::Logger> log, Options opts = {});

// Decodes a state message body (one JSON object, or null for none) into its
// members, each value kept as its raw text without insignificant white space.
Result<StateData> DecodeMessage(std::string_view body);
// The wire text of a state message: the members in ascending key order,
// values embedded as they are, "<", ">" and "&" unescaped, and a newline.
// An invalid value fails the encoding.
Result<std::string> EncodeMessage(const StateData& data);
// The queue message of a state message: Mandatory, not Immediate,
// "application/json", the encoded text as body.
Result<mq::Message> NewStateMessage(const StateData& data);

}  // namespace tarnvale::state
