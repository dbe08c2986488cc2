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
#include "internal/platform/spin_mutex.h"
#include "internal/sqldb/sqldb.h"
#include "internal/state/lock.h"
#include "internal/state/state_data.h"
#include "internal/state/state_files.h"
#include "internal/state/timers.h"
#include "internal/state/with_lock.h"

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

// The lease: while this instance holds the cluster lock, the lock passes
// from one of its tasks to the next that waits here, without a release and a
// new request, until nobody here waits, another instance's request has
// waited this long (it is served at the next handover), or the lease has
// lasted kLeaseLimit. Each task still holds the lock alone, under a token of
// its own. The changes of a lease's tasks are published together before the
// release (one state message with the last value of every key changed).
inline constexpr Duration kLeasePeerWait = std::chrono::milliseconds(4);
inline constexpr Duration kLeaseLimit = std::chrono::milliseconds(25);
// Handing the lock over costs the lease's end (its group of changes
// published and applied, then its release: long for a large window, which
// every other instance applies too) and the time until the release is back
// from the broker, which the other instances hear about as late (a slow
// network, a broker at work). So that it stays a small share of the time the
// lock is held, both bounds grow to kLeaseCostShare times what the last
// handover cost, at most kLeaseLongest and an eighth of the lock's time limit.
// kLeaseLongest is a quarter of the second that the timer and flush workers
// give a pass: one that waits on another instance behind such a lease and a
// slow handover still has its turn within the pass.
inline constexpr int kLeaseCostShare = 4;
inline constexpr Duration kLeaseLongest = std::chrono::milliseconds(250);

// How many bytes of state files one instance keeps in memory beside the
// files, so that reading one that has not changed since reads nothing.
inline constexpr size_t kKnownFileBytes = size_t{64} << 20;

// A child of ctx whose first Lock waits ahead of every Lock of this instance
// that is waiting for the lock (not ahead of other instances' requests).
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
    // back. Calling it again does no more than Farewell.
    void Close();
    // After Close, once no task of this instance holds or waits for the
    // lock: says the farewell now unless it was said, and waits for one
    // the keeper is saying. Called once the parts that lock have stopped,
    // while "all" still takes messages.
    void Farewell();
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
    // Under a lease (Lock) the data of plain keys is only kept for the
    // lease's group: the lease's later readers see it at once, and it is
    // published and applied with the group before the release; the Unlock
    // of the task that set it reports how that went.
    Err Set(const Context& ctx, const StateData& data,
            std::source_location caller = std::source_location::current());
    // The contact group's entry of the aggregator of second, as Get of the
    // whole aggregator would give it, and whether another group's entry holds
    // a message there, without the whole window being read, copied or
    // decoded once it is held here; none when the window cannot be taken
    // apart (not laid out as written here, an entry that does not decode, or
    // one of another second): read it whole then. Needs the cluster lock.
    Result<std::optional<WindowEntry>> GetWindowEntry(const Context& ctx, int64_t second,
                                                      int32_t group);
    // Set of the aggregator of second with the group's entry replaced by m
    // (a message of that second), or taken out when m is null, at the cost
    // of that entry alone: under a lease the window's text is written once,
    // into the lease's group. The window must have been read with
    // GetWindowEntry. Needs the cluster lock.
    Err SetWindowEntry(const Context& ctx, int64_t second, int32_t group,
                       const AggregateMessage* m);
    // Applies one state message of the "all" queue to the local directory,
    // commands included, in the queue's order of arrival; the origin the
    // queue message names travels in ctx (WithOrigin; none: a message of no
    // known origin). Never checks the cluster lock. Failures of single keys
    // are gathered into State "unable to write shared state".
    Err Write(const Context& ctx, const StateData& data,
              std::source_location caller = std::source_location::current());
    // Whether a queue message of that origin is this instance's own,
    // published with keys alone and not yet come back: what it carries was
    // applied here when it went out, and its echo need not be decoded.
    bool OwnDataMessage(const Origin& from);
    // The echo of such a message (its origin in ctx, as for Write): notes
    // the origin, which is all it applies here.
    Err WriteOwnEcho(const Context& ctx);

    // ---- Cluster lock (lock.cpp) ----

    // Waits, in arrival order among the tasks of this instance, until the
    // lock is this task's; gives a child of ctx that carries a token of its
    // own. The first of them publishes a request; the lock then passes from
    // each to the next (the lease). On failure gives ctx itself with the
    // failure, having withdrawn a request that nobody waits for any more.
    std::pair<Context, Err> Lock(const Context& ctx);
    // Releases the lock that ctx's token holds, to the next task waiting
    // here or, when the lease ends, to the cluster (the lease's changes are
    // published first). Returns once the changes this token set under the
    // lease are published and applied: a group that could not be published
    // fails it with a failure that asks for its delivery to be offered again
    // (errors::WantsRequeue). Gives a child of ctx whose token is empty; on
    // failure gives ctx itself with the failure.
    std::pair<Context, Err> Unlock(const Context& ctx);
    // Lock, body and Unlock as one (RunLocked's work). The task of this
    // instance that holds the lock runs the bodies of the tasks waiting
    // behind it itself, one after another while the lease lasts, each alone
    // under the token of its own task: the lock passes between them without
    // a thread's wake-up. body may therefore run on another thread than the
    // caller's, which waits for it to end whatever ctx says once it began.
    Exclusively Exclusive(const Context& ctx, const LockedBody& body);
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
    // New attempts (identifier 0) written to the database in one statement,
    // each with its identifier; when that fails nothing is written or kept
    // and each is for InsertNotificationAttempt.
    Result<std::vector<NotificationAttempt>> InsertNotificationAttempts(
        const Context& ctx, std::vector<NotificationAttempt> recs);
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
    // Three parts, each on its own: the lock table (lock.h) decides whether
    // this instance's one request holds the cluster lock; the lock file only
    // mirrors the table; the lease passes the lock among this instance's
    // tasks, one at a time, each woken alone, and gathers their changes. The
    // keeper publishes the renewals and heartbeats, answers the requests of
    // others, and releases what no task of this instance holds any more.

    // The changes made under one lease, not yet published: the last value
    // of every key (as Set stores it), and what the tasks that made them
    // wait for in Unlock.
    struct pendingGroup {
        StateData data;
        // The keys of data whose value is a held window's text, compact
        // already (see EncodeMessage); put and erase keep it.
        KeySet compact;
        void put(const std::string& key, std::string value, bool isCompact = false) {
            data.insert_or_assign(key, std::move(value));
            if (isCompact) {
                compact.insert(key);
            } else {
                compact.erase(key);
            }
        }
        void erase(const std::string& key) {
            data.erase(key);
            compact.erase(key);
        }
        std::map<std::string, std::string> keyOf;        // resolved path -> key in data
        std::map<std::string, std::set<int64_t>> index;  // index key -> its decoded ids
        // Set once, after err: published and applied, or failed. Its tasks
        // wait for it on mu, not on lock_, so that hundreds of them woken at
        // once do not queue for the state's lock behind the next lease.
        std::atomic<bool> done = false;
        Err err;
        std::mutex mu;
        std::condition_variable cv;  // with mu
        void finish(Err e) {
            err = std::move(e);
            done = true;
            { std::lock_guard l(mu); }
            cv.notify_all();
        }
    };
    // A task of this instance waiting for the lock.
    struct localWaiter {
        explicit localWaiter(std::string t) : token(std::move(t)) {}
        std::string token;
        // What its task waits for, each set under lock_ and then woken: the
        // task waits on mu and takes lock_ only when it holds the lock or
        // gives up, so that a run's woken tasks do not queue for lock_.
        std::atomic<bool> granted = false;
        std::atomic<bool> refused = false;  // set after failed
        std::mutex mu;
        std::condition_variable_any cv;  // with mu
        bool keyed = false;  // its token was the key of a request (never again)
        Err failed;          // the request that was to serve it did not go out
        void wake() {
            { std::lock_guard l(mu); }
            cv.notify_one();
        }
        void refuse(Err e) {
            failed = std::move(e);
            refused = true;
            wake();
        }
        // Whether ready() held before stop was requested.
        template <class Ready>
        bool await(std::stop_token stop, Ready ready) {
            std::unique_lock l(mu);
            return cv.wait(l, std::move(stop), ready);
        }
        // An Exclusive's: the body and its task's context; taken once the
        // holder before it runs the body, ran once the body and the let-go
        // are done, with what they gave and the group of its changes.
        const LockedBody* body = nullptr;
        Context ctx;
        std::atomic<bool> taken = false;
        std::atomic<bool> ran = false;  // set after outcome, settled and group
        Exclusively outcome;
        std::shared_ptr<pendingGroup> group;
        bool settled = false;  // nothing of its let-go is left to wait for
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
    // Under the write lock: takes the lock for this instance's request when
    // the table lets it hold, and hands it to the first task waiting here
    // when no task holds it.
    void grantLocked();
    // Under the write lock: the task holding the lock let it go; whether the
    // lease goes on to the next waiter is decided here.
    void releaseHolderLocked();
    // With the write lock held by lk: does what the lease's state asks for
    // (publishes a request for the tasks waiting here, ends a lease, withdraws
    // a request nobody waits for) until nothing is left to do; publishes under
    // ctx. One task at a time drives; a call while another drives returns at
    // once, and that one does what the call would have done.
    // Gives the failure of a lease's release that it published, logged.
    Err drive(std::unique_lock<std::shared_mutex>& lk, const Context& ctx);
    // Under the write lock: the pending group, taken for commitGroup (null
    // when there is none). It stays readable until it is applied.
    std::shared_ptr<pendingGroup> takeGroupLocked();
    // Publishes (through all; none: fails) and applies a group taken by
    // takeGroupLocked, after every group taken before it; tells its tasks
    // the outcome.
    void commitGroup(const Context& ctx, MQClient* all, const std::shared_ptr<pendingGroup>& g);
    // Under the write lock: what the groups not yet applied hold for a key's
    // path, the latest first: nullopt when they say nothing of it, an empty
    // text when they leave the key without a file (an index one changes
    // prunes it).
    std::optional<std::string> pendingLocked(const std::string& path);
    static std::optional<std::string> pendingIn(const std::string& dir, pendingGroup& g,
                                                const std::string& path);
    // Whether an index that g changes leaves the item at path out.
    static bool prunedIn(const std::string& dir, pendingGroup& g, const std::string& path);
    // Under the write lock: what Get reads for a key's path.
    Result<std::optional<std::string>> readLocked(const std::string& path);
    // Takes the write lock into lk when ctx holds the cluster lock.
    Err holdFor(const Context& ctx, std::unique_lock<std::shared_mutex>& lk);
    // Under the write lock: the window of second, held as its entries, read
    // into windows_ when it is not held yet; its path, or none when it
    // cannot be held.
    Result<std::optional<std::string>> holdWindowLocked(const std::string& key, int64_t second);
    // Under the write lock: the text of a changed held window goes into the
    // open group, which names its key already.
    void windowTextLocked(const std::string& key);
    // Under the write lock: held windows are dropped, the text of a changed
    // one going into the open group first; all of them when key is null.
    void dropWindowsLocked(const std::string* key);
    // Under the write lock: what a Set of data replaces of the held windows
    // is dropped; merged when data joined the lease's group.
    void forgetWindowsLocked(const StateData& data, bool merged);
    // Under the write lock: merges data (Set by the holding task) into the
    // pending group; false when data cannot be merged and must be published
    // on its own, or (flushFirst set) may be merged only into a new group
    // once the pending one has been published.
    bool mergeLocked(const std::string& token, const StateData& data, bool& flushFirst);
    Err isLockLocked(const Context& ctx, const std::string& token);
    // A waiter with a fresh token, or the failure (logged).
    Result<std::shared_ptr<localWaiter>> newWaiter(const Context& ctx);
    // With lk held: w joins the tasks waiting here (after the join; the
    // first Lock under WithLockFirst goes ahead of them). Fails, logged, once
    // the state is closed.
    Err enqueueLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                      const std::shared_ptr<localWaiter>& w);
    // Without lock_: w joins the running lease's bodies when it takes
    // joiners; false when w must be enqueued under lock_.
    bool joinRunningLease(const Context& ctx, const std::shared_ptr<localWaiter>& w);
    // Under the write lock: the joiners go to the back of waiters_; with
    // close, the lease takes no more of them. Whether any came.
    bool takeJoinersLocked(bool close = false);
    // With lk held: w waits no more; the lock, if w was given it, goes on.
    void giveUpLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                      const std::shared_ptr<localWaiter>& w);
    // With lk held: the Unlock of token short of waiting for its changes; g
    // gets the group that holds them. When next is given and the lease goes
    // on to a waiting body, the lock passes to it and *next names it.
    // Gives the failure, logged; settled when it leaves nothing to wait for.
    Err letGoLocked(std::unique_lock<std::shared_mutex>& lk, const Context& ctx,
                    const std::string& token, MQClient& all, std::shared_ptr<pendingGroup>& g,
                    bool& settled, std::shared_ptr<localWaiter>* next);
    // Without lock_: waits for g to be published and applied; its failure.
    Err awaitGroup(const std::shared_ptr<pendingGroup>& g) const;
    // With lk held by the holder of the lock, first: runs first's body and
    // those of the waiters the lease passes to after it.
    void runBodiesLocked(std::unique_lock<std::shared_mutex>& lk,
                         const std::shared_ptr<localWaiter>& first, MQClient& all);

    // Publishes the message that make gives for its stamp through all, with
    // this instance as its origin; messages go out in the order of their
    // stamps. A failure of make is returned as an encoding failure.
    struct published {
        Err err;
        bool encodeFailed = false;
    };
    published publish(const Context& ctx, MQClient& all,
                      const std::function<Result<mq::Message>(int64_t stamp)>& make,
                      bool dataOnly = false);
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
    // Says the farewell once: after Close, with no request of this
    // instance left. Whether it is said (now or earlier).
    bool farewellIfDone();
    void publishFarewell();
    int64_t mono() const { return mono_(); }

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
    Err insertNotificationAttempts(const Context& ctx, std::vector<NotificationAttempt>& recs);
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
    // The requests this instance has published and not released: key ->
    // its stamp (0 while it goes out).
    std::map<std::string, int64_t, std::less<>> own_;
    // The lease: the request that serves the tasks waiting here (empty: none),
    // whether it holds the cluster lock, since when, the task that holds it
    // now, until when at least, and the tasks waiting, in order.
    std::string reqKey_;
    bool reqHeld_ = false;
    int64_t leaseStart_ = 0;
    int64_t leaseEndCost_ = 0;  // how long the last lease took to end
    int64_t releaseStamp_ = 0;  // of the last release published
    int64_t releaseHeard_ = 0;  // how long the last one heard took to come back
    std::string holder_;
    int64_t holderUntil_ = 0;
    bool driving_ = false;    // a task publishes for the lease (drive)
    bool endWanted_ = false;  // the lease ends instead of passing on
    std::deque<std::shared_ptr<localWaiter>> waiters_;
    // Bodies that join a lease while its holder runs bodies, without taking
    // lock_ (in a burst thousands of tasks arrive at once, and each turn at
    // lock_ would delay the holder's next). Under joinMu_, taken after
    // lock_; the holder moves them to the back of waiters_ before it looks
    // there, and once joinOpen_ is false none are left.
    platform::SpinThenSleepMutex joinMu_;
    bool joinOpen_ = false;
    std::vector<std::shared_ptr<localWaiter>> joining_;
    std::shared_ptr<pendingGroup> group_;  // the lease's changes, not yet published
    // The windows filed into, under lock_: as the latest group or the file
    // has them. A changed one's key is in group_, whose data has its text
    // only once the group is taken or the key read whole.
    HeldWindows windows_;
    // Groups taken for publishing and not yet applied, oldest first.
    std::deque<std::shared_ptr<pendingGroup>> committing_;
    std::condition_variable_any committed_;  // with lock_: the front of committing_ left
    // The tokens whose changes are in a group not yet published.
    std::map<std::string, std::shared_ptr<pendingGroup>> contributed_;
    std::condition_variable_any joined_;  // wakes the Locks that wait for the join
    bool closed_ = false;                 // Close was called: no new requests
    bool farewell_ = false;               // said
    std::mutex farewellMu_;               // before lock_: one farewell at a time

    // Publishing: one at a time, in stamp order (pubMu_), each remembered
    // until it comes back (pendingMu_, taken after lock_ and pubMu_).
    std::mutex pubMu_;
    std::mutex pendingMu_;
    struct sent {
        int64_t stamp;
        int64_t at;     // published at (monotonic)
        bool dataOnly;  // keys alone: its echo applies nothing but its origin
    };
    std::deque<sent> pending_;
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
// An invalid value fails the encoding. The values of the keys in compact
// are taken as valid compact JSON and embedded as they stand (without their
// trailing newline), unscanned.
Result<std::string> EncodeMessage(const StateData& data, const KeySet* compact = nullptr);
// The queue message of a state message: Mandatory, not Immediate,
// "application/json", the encoded text as body.
Result<mq::Message> NewStateMessage(const StateData& data, const KeySet* compact = nullptr);

}  // namespace tarnvale::state
