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
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// How long a lock request must have existed, by this instance's clock,
// before it can become holder: it covers the time from a request's stamp to
// its application on every instance, so that every instance decides from the
// same set of requests. A loaded machine stretches that time far beyond the
// broker's own delivery (tails of 15 to 130 ms were seen), and a request
// that arrives after its settle time can split the cluster. It delays a
// handover to a waiter younger than it, so an instance passes at most as
// many holders per settle time as it has waiters.
inline constexpr Duration kSettleTime = std::chrono::milliseconds(50);

// The settle time while this instance has applied no lock request of another
// instance for state/mq/timeout: it then knows of no one whose request could
// be on its way, and a short settle still catches the first request of an
// instance that starts meanwhile unless the broker takes longer to bring it.
inline constexpr Duration kAloneSettleTime = std::chrono::milliseconds(10);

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
    // The wall clock in Unix nanoseconds (request times and their expiry).
    std::function<int64_t()> Now;
    // Makes a lock request key (a random version-4 UUID).
    std::function<Result<std::string>()> NewKey;
    // Overrides kSettleTime (and kAloneSettleTime when shorter).
    std::optional<Duration> SettleTime;
    // How often a waiting Lock publishes its request again.
    Duration Republish = std::chrono::seconds(1);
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

    // Stops the database flush worker and waits for the state's tasks; the
    // other operations keep working afterwards. Calling it again changes
    // nothing.
    void Close();
    // The publisher registered under name, or nullptr.
    std::shared_ptr<MQClient> Queue(std::string_view name) const;
    // Registers client under name (replacing an earlier one); a null client
    // removes the name; an empty name is ignored.
    void AddQueue(const std::string& name, std::shared_ptr<MQClient> client);
    // Reads one key's file; a missing or empty file gives an empty StateData.
    // Needs the cluster lock (IsLock).
    Result<StateData> Get(const Context& ctx, const std::string& key);
    // Publishes data through "all" and then applies it here with Write.
    // Needs the cluster lock; empty data succeeds at once.
    Err Set(const Context& ctx, const StateData& data,
            std::source_location caller = std::source_location::current());
    // Applies one state message to the local directory, commands included.
    // Never checks the cluster lock. Failures of single keys are gathered
    // into State "unable to write shared state".
    Err Write(const Context& ctx, const StateData& data,
              std::source_location caller = std::source_location::current());

    // ---- Cluster lock (lock.cpp) ----

    // Waits until a new request of this task holds the cluster lock; gives
    // a child of ctx that carries the request key as lock token. On failure
    // gives ctx itself with the failure.
    std::pair<Context, Err> Lock(const Context& ctx);
    // Releases the lock that ctx's token holds and waits until this
    // instance no longer names it holder; gives a child of ctx whose token
    // is empty. On failure gives ctx itself with the failure.
    std::pair<Context, Err> Unlock(const Context& ctx);
    // None when ctx carries a non-empty token and that token holds the lock
    // or nobody holds it.
    Err IsLock(const Context& ctx);
    // The holder as this instance decides it now; empty when nobody holds it.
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
    // state/mq/timeout: the age at which a lock request expires.
    Duration LockTimeout() const;
    // state/lock_retry_delay: the longest pause between two holder checks.
    Duration LockRetryDelay() const;
    Duration SettleTime() const { return settle_; }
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

    // The holder decision at the given time.
    struct holderView {
        std::string holder;
    };
    // Failures are logged unless quiet. Wakes the waiting Lock of the
    // request it names holder.
    Result<holderView> decideHolder(const Context& ctx, bool quiet = false);
    // decideHolder and IsLock under the write lock, held by the caller.
    Result<holderView> decideLocked(const Context& ctx, bool quiet);
    Err isLockLocked(const Context& ctx, const std::string& token);
    // Under the write lock: the lock file's content (empty when missing).
    // Every change to it is made here (the lock commands, the expiry of old
    // requests), under the write lock, which keeps what it wrote with the
    // file's stamp: the file is read again only when its stamp changed.
    Result<const std::string*> lockFileContent();
    // Under the write lock: whether the content known is still the file's.
    bool lockFileCurrent();
    // Under the write lock: the requests of the known content, decoded once.
    Result<Locks*> lockFileLocks();
    // Under the write lock: content was written over the lock file; locks,
    // when given, are its requests; stamp is the file's after the write.
    void lockFileWritten(std::string content, std::optional<Locks> locks,
                         const files::Stamp& stamp);
    // Under the write lock: what the lock file holds is no longer known
    // (a failed write, or a key that reached the file some other way).
    void lockFileUnknown() { lockFileKnown_ = lockFileDecoded_ = false; }
    // The settle time that applies now (under the write lock).
    Duration settleLocked(int64_t now) const;
    // Applies "lock", "unlock" or "lock_init" under the write lock.
    void applyLockCommand(const std::string& key, const std::string& value,
                          detail::Failures& f);
    Err writeLocked(const Context& ctx, const StateData& data);
    // Waits until a lock command is applied here, until, or the end of ctx.
    void waitLockEvent(const Context& ctx, uint64_t seen, platform::TimePoint until);
    uint64_t lockEvents();
    // A waiting Lock, woken only when its own request is named holder, so
    // that a lock command wakes one waiter instead of every one.
    struct lockWaiter {
        std::condition_variable_any cv;
        bool named = false;  // under eventMu_
    };
    void wakeHolder(const std::string& key);
    // The bound on outstanding requests (kMaxLockRequests), lock.cpp.
    struct gateWaiter;
    Err enterGate(const Context& ctx, const std::string& key);
    void holdGate(const std::string& key, int64_t requested);
    void leaveGate(const std::string& key);
    void admitLocked(std::vector<std::shared_ptr<gateWaiter>>& wake);
    static void wakeGate(std::vector<std::shared_ptr<gateWaiter>>& wake);
    void writeDebug(const Context& ctx, const StateData& data, const Err& result,
                    std::vector<std::string> callers);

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

    mutable std::shared_mutex lock_;  // the directory and the remembered holder
    mutable std::shared_mutex qLock_;
    std::shared_ptr<logger::Logger> log_;
    std::shared_ptr<DB> db_;
    MessageQueues queues_;
    CancelFunc cancel_;
    Context workerCtx_;
    std::string curLock_;
    int64_t curTime_ = 0;
    // When a lock request of another instance was last applied here, by the
    // injected clock; 0: never.
    int64_t foreignSeen_ = 0;
    // The lock file's content as this instance last read or wrote it, under
    // lock_, and its requests once decoded.
    std::string lockFileText_;
    Locks lockFileCache_;
    bool lockFileKnown_ = false;
    bool lockFileDecoded_ = false;
    files::Stamp lockStamp_;
    // The other state files as this instance last read or wrote them, under
    // lock_: Get of an unchanged file reads nothing, and the echo of a Set
    // only cuts the newline off what Set wrote.
    files::Known known_{kKnownFileBytes};
    std::string path_;
    std::string lockPath_;  // the lock file

    std::function<int64_t()> now_;
    std::function<Result<std::string>()> newKey_;
    Duration settle_ = kSettleTime;
    Duration republish_ = std::chrono::seconds(1);

    // Wakes the waiters of Unlock when a lock command is applied, and the
    // waiting Lock whose request is named holder.
    std::mutex eventMu_;
    std::condition_variable_any eventCv_;
    uint64_t events_ = 0;
    std::map<std::string, lockWaiter*, std::less<>> lockWaiters_;

    // Requests that hold a place within kMaxLockRequests, by key: their
    // latest request time, and whether Lock has returned them as tokens
    // (only those are taken back once their request has expired).
    struct gateSlot {
        int64_t requested = 0;
        bool held = false;
    };
    std::mutex gateMu_;
    std::map<std::string, gateSlot> gateSlots_;
    std::list<std::shared_ptr<gateWaiter>> gateWaiters_;
    gateWaiter* gateWatcher_ = nullptr;  // the waiter that watches for expiries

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
