#include "internal/state/state.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/mq/mq.h"
#include "internal/platform/json.h"
#include "internal/platform/uuid.h"
#include "internal/request/request.h"
#include "internal/state/redact.h"
#include "internal/state/state_files.h"

namespace tarnvale::state {

namespace json = platform::json;
using logger::Fields;
using logger::LvlError;

namespace {

class clientPublisher final : public MQClient {
public:
    explicit clientPublisher(std::shared_ptr<mq::Client> c) : c_(std::move(c)) {}
    Err Pub(const Context& ctx, const mq::Message& msg) override { return c_->Pub(ctx, msg); }

private:
    std::shared_ptr<mq::Client> c_;
};

class sqlHandle final : public DB {
public:
    explicit sqlHandle(std::shared_ptr<sqldb::SQLDB> db) : db_(std::move(db)) {}
    Result<sqldb::SQLResult> ExecContext(const Context& ctx, std::string_view q,
                                         const sqldb::Args& a) override {
        return db_->ExecContext(ctx, q, a);
    }
    Result<std::unique_ptr<sqldb::SQLRows>> QueryContext(const Context& ctx, std::string_view q,
                                                         const sqldb::Args& a) override {
        return db_->QueryContext(ctx, q, a);
    }
    std::unique_ptr<sqldb::SQLRow> QueryRowContext(const Context& ctx, std::string_view q,
                                                   const sqldb::Args& a) override {
        return db_->QueryRowContext(ctx, q, a);
    }

private:
    std::shared_ptr<sqldb::SQLDB> db_;
};

int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               platform::Clock::now().time_since_epoch())
        .count();
}

// One index key: its item directory, id width and failure texts.
struct indexKey {
    std::string_view key;
    std::string_view dir;
    int bits;
    std::string_view write, decode, list, warning, remove;
};

constexpr indexKey kIndexKeys[] = {
    {"acks", "ack", 32, "unable to write shared state acks", "unable to decode shared state acks",
     "unable to list shared state ack directories", "invalid state ack directory removed",
     "unable to delete state ack directory"},
    {"contact_groups", "contact_group", 32, "unable to write shared state contact_groups",
     "unable to decode shared state contact_groups",
     "unable to list shared state contact_group directories",
     "invalid state contact_group directory removed",
     "unable to delete state contact_group directory"},
    {"rulesets", "rule_set", 32, "unable to write shared state rulesets",
     "unable to decode shared state rulesets", "unable to list shared state ruleset directories",
     "invalid state ruleset directory removed", "unable to delete state ruleset directory"},
    {"maintenances", "maintenance", 32, "unable to write shared state maintenance",
     "unable to decode shared state maintenance",
     "unable to list shared state maintenance directories",
     "invalid state maintenance directory removed", "unable to delete state maintenance directory"},
    {"timers", "timer", 64, "unable to write shared state timers",
     "unable to decode shared state timers", "unable to list shared state timer directories",
     "invalid state timer directory removed", "unable to delete state timer directory"},
};

const indexKey* findIndex(std::string_view key) {
    for (const auto& k : kIndexKeys) {
        if (k.key == key) return &k;
    }
    return nullptr;
}

// A signed decimal integer of the given width; a sign and leading zeros are
// accepted.
std::optional<int64_t> parseID(std::string_view s, int bits) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    uint64_t limit = bits == 32 ? (uint64_t{1} << 31) : (uint64_t{1} << 63);
    if (neg ? v > limit : v >= limit) return std::nullopt;
    if (neg) return v == limit ? std::numeric_limits<int64_t>::min() >> (64 - bits)
                               : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The ids of a set: an object whose member names are the ids and whose
// values are objects (or null); empty text and null are the empty set.
Result<std::set<int64_t>> decodeIDs(std::string_view raw, int bits) {
    std::set<int64_t> ids;
    if (isBlank(raw)) return ids;
    auto v = json::Parse(raw);
    if (!v) return platform::Fail(v.error());
    if (v->is_null()) return ids;
    if (!v->is_object()) {
        return platform::Fail(Err::Text("json: cannot decode " + std::string(v->type_name()) +
                                        " as a set of ids"));
    }
    for (const auto& [name, member] : v->items()) {
        auto id = parseID(name, bits);
        if (!id) return platform::Fail(Err::Text("json: invalid id " + platform::QuoteText(name)));
        if (!member.is_object() && !member.is_null()) {
            return platform::Fail(Err::Text("json: cannot decode " +
                                            std::string(member.type_name()) +
                                            " as an empty object"));
        }
        ids.insert(*id);
    }
    return ids;
}

}  // namespace

void detail::Failures::Fail(errors::ErrorPtr e, Fields fields) {
    log.Write(ctx, LvlError, e, std::move(fields), e->Msg);
    list.push_back(std::move(e));
}

Err detail::Failures::Result(std::string_view msg) const {
    if (list.empty()) return {};
    auto g = errors::New(errors::ErrState, std::string(msg));
    for (const auto& f : list) g->Errors.push_back(f);
    return g;
}

namespace {

void applyDelete(const std::string& dir, const std::string& lockPath, files::Known& known,
                 const std::string& value, detail::Failures& g) {
    Result<std::vector<std::string>> keys = [&]() -> Result<std::vector<std::string>> {
        auto v = json::Parse(value);
        if (!v) return platform::Fail(v.error());
        std::vector<std::string> out;
        if (v->is_null()) return out;
        if (!v->is_array()) {
            return platform::Fail(Err::Text("json: cannot decode " + std::string(v->type_name()) +
                                            " as a list of texts"));
        }
        for (const auto& e : *v) {
            if (e.is_string()) {
                out.push_back(e.get<std::string>());
            } else if (e.is_null()) {
                out.emplace_back();
            } else {
                return platform::Fail(Err::Text("json: cannot decode " +
                                                std::string(e.type_name()) + " as a text"));
            }
        }
        return out;
    }();
    if (!keys) {
        g.Fail(errors::Wrap(keys.error(), errors::ErrState, "unable to decode shared state delete"),
               Fields{{"delete", value}});
        return;
    }
    for (const auto& k : *keys) {
        auto path = files::Resolve(dir, k);
        if (!path || *path == lockPath) {
            g.Fail(errors::New(errors::ErrState, "unable to delete shared state"),
                   Fields{{"name", k}});
            continue;
        }
        known.Forget(*path);
        if (Err e = files::RemoveAll(dir, *path)) {
            g.Fail(errors::Wrap(e, errors::ErrState, "unable to delete shared state"),
                   Fields{{"name", k}});
        }
    }
}

void applyIndex(const std::string& dir, files::Known& known, const indexKey& ik,
                const std::string& path, const std::string& value, detail::Failures& g) {
    if (Err e = known.Write(dir, path, value)) {
        g.Fail(errors::Wrap(e, errors::ErrState, std::string(ik.write)),
               Fields{{"name", std::string(ik.key)}});
    }
    auto ids = decodeIDs(value, ik.bits);
    if (!ids) {
        g.Fail(errors::Wrap(ids.error(), errors::ErrState, std::string(ik.decode)),
               Fields{{std::string(ik.key), value}});
        return;
    }
    std::string items = files::Clean(dir + "/" + std::string(ik.dir));
    auto names = files::List(dir, items);
    if (!names) {
        g.Fail(errors::Wrap(names.error(), errors::ErrState, std::string(ik.list)),
               Fields{{"name", std::string(ik.key)}});
        return;
    }
    if (!*names) return;
    for (const auto& n : **names) {
        std::string p = items + "/" + n;
        auto id = parseID(n, ik.bits);
        if (id && ids->contains(*id)) continue;
        known.Forget(p);
        if (Err e = files::RemoveAll(dir, p)) {
            g.Fail(errors::Wrap(e, errors::ErrState, std::string(ik.remove)),
                   Fields{{"path", p}});
            continue;
        }
        if (!id) {
            g.log.Write(g.ctx, logger::LvlWarn, {}, Fields{{"path", p}, {"dir_entry", n}},
                        std::string(ik.warning));
        }
    }
}

}  // namespace

// ---- Construction, registry, tasks ----

std::shared_ptr<MQClient> MQClientFrom(std::shared_ptr<mq::Client> client) {
    if (!client) return nullptr;
    return std::make_shared<clientPublisher>(std::move(client));
}

std::shared_ptr<DB> DBFrom(std::shared_ptr<sqldb::SQLDB> db) {
    if (!db) return nullptr;
    return std::make_shared<sqlHandle>(std::move(db));
}

Result<std::shared_ptr<State>> NewState(std::string path, std::shared_ptr<DB> db,
                                        std::shared_ptr<logger::Logger> log, Options opts) {
    if (!db) return platform::Fail(errors::New(errors::ErrState, "no database connection"));
    auto self = platform::NewUUID();
    if (!self) {
        return platform::Fail(errors::Wrap(self.error(), errors::ErrState,
                                           "unable to generate shared state lock key"));
    }
    std::shared_ptr<State> s(new State());
    s->log_ = logger::OrNull(std::move(log));
    s->db_ = std::move(db);
    s->path_ = std::move(path);
    s->lockPath_ = files::Clean(s->path_ + "/lock");
    s->now_ = opts.Now ? std::move(opts.Now) : systemNow;
    s->mono_ = opts.Monotonic ? std::move(opts.Monotonic) : steadyNow;
    s->newKey_ = opts.NewKey ? std::move(opts.NewKey) : [] { return platform::NewUUID(); };
    s->keepAlive_ = std::max(opts.KeepAlive, Duration(0));
    s->self_ = std::move(*self);
    // Without a keep-alive nobody would hear this instance: it has no peers
    // to wait for at its start.
    const Duration join = s->keepAlive_.count() == 0 ? Duration(0) : opts.JoinTime;
    s->table_ =
        LockTable(s->self_, {opts.PeerSilence.count(), join.count(), s->LockTimeout().count()});
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    s->workerCtx_ = ctx;
    s->cancel_ = cancel;
    if (s->keepAlive_.count() > 0) s->keeper_ = std::thread([st = s.get()] { st->keeper(); });
    if (opts.FlushWorker) s->startFlushWorker();
    return s;
}

State::~State() {
    Close();
    {
        std::lock_guard lk(keepMu_);
        keepStop_ = true;
    }
    keepCv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard lk(tasksMu_);
    for (auto& t : tasks_) {
        if (t.thread.joinable()) t.thread.join();
    }
}

void State::Close() {
    {
        std::unique_lock lk(lock_);
        if (cancel_) cancel_();
    }
    std::list<task> running;
    {
        std::lock_guard lk(tasksMu_);
        running.splice(running.end(), tasks_);
    }
    for (auto& t : running) {
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();  // never joins itself; the thread is ending anyway
            continue;
        }
        if (t.thread.joinable()) t.thread.join();
    }
    {
        std::unique_lock lk(lock_);
        closed_ = true;
        // Tasks that joined the running lease already are served by it.
        takeJoinersLocked(true);
        joined_.notify_all();
    }
    // No request of this instance is left once the flush worker has gone
    // (unless a task still holds or waits): the others need not wait for
    // it any more. Otherwise the keeper, or Farewell, says it once they are
    // done.
    (void)farewellIfDone();
}

void State::Farewell() { (void)farewellIfDone(); }

void State::Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                      }),
                      done});
}

std::shared_ptr<MQClient> State::Queue(std::string_view name) const {
    std::shared_lock lk(qLock_);
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : it->second;
}

void State::AddQueue(const std::string& name, std::shared_ptr<MQClient> client) {
    if (name.empty()) return;
    std::unique_lock lk(qLock_);
    if (!client) {
        queues_.erase(name);
        return;
    }
    queues_[name] = std::move(client);
}

Duration State::LockTimeout() const { return config::StateMQTimeout(); }
Duration State::LockRetryDelay() const { return config::StateLockRetryDelay(); }

// ---- Messages ----

Result<StateData> DecodeMessage(std::string_view body) {
    auto members = json::SplitObject(body);
    if (!members) return platform::Fail(members.error());
    StateData d;
    for (auto& [k, v] : *members) d.insert_or_assign(std::move(k), std::move(v));
    return d;
}

Result<std::string> EncodeMessage(const StateData& data, const KeySet* compact) {
    // Each value is compacted straight into the message, which is sized
    // once: a window of many groups is the bulk of a filing's message.
    size_t size = 3;
    for (const auto& [k, v] : data) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    for (const auto& [k, v] : data) {
        if (out.size() > 1) out.push_back(',');
        json::AppendString(out, k, false);
        out.push_back(':');
        if (compact && compact->contains(k)) {
            std::string_view text = v;
            while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            out.append(text);
        } else if (Err e = json::AppendCompact(out, v)) {
            return platform::Fail(e);
        }
    }
    out += "}\n";
    return out;
}

Result<mq::Message> NewStateMessage(const StateData& data, const KeySet* compact) {
    auto body = EncodeMessage(data, compact);
    if (!body) return platform::Fail(body.error());
    mq::Message m;
    m.Mandatory = true;
    m.Immediate = false;
    m.ContentType = "application/json";
    m.Body = std::move(*body);
    return m;
}

namespace {

// The keys of a message that are commands to the lock table.
bool isLockCommand(std::string_view key) {
    return key == "lock" || key == "unlock" || key == "lock_init";
}

// Whether a message of data carries keys alone: no lock command, and no
// initialization, which its echo would apply here too.
bool keysAlone(const StateData& data) {
    return std::none_of(data.begin(), data.end(), [](const auto& kv) {
        return isLockCommand(kv.first) || kv.first == "initialize";
    });
}

}  // namespace

// ---- Get, Set ----

Result<StateData> State::Get(const Context& ctx, const std::string& key) {
    auto noLock = [&](const Err& e) {
        log_->Write(ctx, LvlError, e, Fields{{"name", key}}, "unable to get shared state without lock");
        return platform::Fail(e);
    };
    // The lock is checked and the file read under one hold of the write lock:
    // each hold may wait for a state message being applied.
    std::unique_lock<std::shared_mutex> lk;
    if (Err e = holdFor(ctx, lk)) return noLock(e);
    StateData d;
    auto path = files::Resolve(path_, key);
    Result<std::optional<std::string>> r =
        !path ? Result<std::optional<std::string>>(platform::Fail(
                    Err::Text("invalid shared state key " + platform::QuoteText(key))))
              : readLocked(*path);
    if (!r) {
        lk.unlock();
        auto e = errors::Wrap(r.error(), errors::ErrState, "unable to read shared state");
        log_->Write(ctx, LvlError, e, Fields{{"name", key}}, e->Msg);
        return platform::Fail(e);
    }
    if (*r && !(*r)->empty()) d.emplace(key, std::move(**r));
    return d;
}

Err State::holdFor(const Context& ctx, std::unique_lock<std::shared_mutex>& lk) {
    auto token = request::ContextLock(ctx);
    if (!token || token->empty()) return IsLock(ctx);
    lk = std::unique_lock(lock_);
    if (Err e = isLockLocked(ctx, *token)) {
        lk.unlock();
        return e;
    }
    return {};
}

Result<std::optional<std::string>> State::readLocked(const std::string& path) {
    // What the lease has set and not yet published is what the key holds.
    if (auto pending = pendingLocked(path)) return pending;
    // The lock file holds what the lock table holds.
    if (path == lockPath_) return std::optional<std::string>(EncodeLocks(table_.Requests()) + "\n");
    return known_.Read(path_, path);
}

// ---- One entry of a window ----

Result<std::optional<std::string>> State::holdWindowLocked(const std::string& key,
                                                           int64_t second) {
    auto resolved = files::Resolve(path_, key);
    if (!resolved) return platform::Fail(Err::Text("invalid shared state key"));
    const std::string& path = *resolved;
    // A window whose second an index of a pending group leaves out holds
    // nothing any more, whatever was held of it.
    bool pruned = group_ && prunedIn(path_, *group_, path);
    for (auto it = committing_.rbegin(); !pruned && it != committing_.rend(); ++it) {
        pruned = prunedIn(path_, **it, path);
    }
    if (pruned) dropWindowsLocked(&key);
    if (!windows_.Holds(key)) {
        auto text = readLocked(path);
        if (!text) return platform::Fail(text.error());
        if (!windows_.Load(key, second, text->value_or(std::string()))) {
            return std::optional<std::string>();
        }
    }
    return std::optional<std::string>(path);
}

Result<std::optional<WindowEntry>> State::GetWindowEntry(const Context& ctx, int64_t second,
                                                         int32_t group) {
    const std::string key = AggregatorKey(second);
    auto noLock = [&](const Err& e) {
        log_->Write(ctx, LvlError, e, Fields{{"name", key}}, "unable to get shared state without lock");
        return platform::Fail(e);
    };
    std::unique_lock<std::shared_mutex> lk;
    if (Err e = holdFor(ctx, lk)) return noLock(e);
    auto held = holdWindowLocked(key, second);
    if (!held) {
        lk.unlock();
        auto e = errors::Wrap(held.error(), errors::ErrState, "unable to read shared state");
        log_->Write(ctx, LvlError, e, Fields{{"name", key}}, e->Msg);
        return platform::Fail(e);
    }
    if (!*held) return std::optional<WindowEntry>();
    // Every entry decoded when the window was taken in.
    auto found = windows_.Find(key, group);
    if (!found) return std::optional<WindowEntry>();
    return std::optional<WindowEntry>(std::move(*found));
}

Err State::SetWindowEntry(const Context& ctx, int64_t second, int32_t group,
                          const AggregateMessage* m) {
    const std::string key = AggregatorKey(second);
    auto logFail = [&](const Err& e, std::string_view msg) {
        log_->Write(ctx, LvlError, e, Fields{{"name", key}}, msg);
        return e;
    };
    if (m && (m->TS != second || m->ContactGroupID != group)) {
        return logFail(errors::New(errors::ErrState, "unable to set shared state data"),
                       "unable to set shared state data");
    }
    std::unique_lock<std::shared_mutex> lk;
    if (Err e = holdFor(ctx, lk)) return logFail(e, "unable to set shared state without lock");
    const std::string token = request::ContextLock(ctx).value_or(std::string());
    auto path = holdWindowLocked(key, second);
    if (!path || !*path) {
        lk.unlock();
        auto e = errors::Wrap(path ? Err::Text("window not held") : path.error(), errors::ErrState,
                              "unable to read shared state");
        return logFail(e, e->Msg);
    }
    if (Err e = windows_.Put(key, group, m)) {
        // Nothing changed: the entry did not encode.
        lk.unlock();
        return logFail(errors::Wrap(e, errors::ErrState, "unable to encode shared state data"),
                       "unable to encode shared state data");
    }
    // The holder of a lease leaves the text for the group to write. So does
    // one whose group would not prune the window (its index, when it
    // changed it, holds the second); otherwise the window goes out whole,
    // as a Set of it would.
    if (reqHeld_ && token == holder_ && !(group_ && prunedIn(path_, *group_, **path))) {
        if (!group_) group_ = std::make_shared<pendingGroup>();
        if (auto it = group_->keyOf.find(**path); it != group_->keyOf.end() && it->second != key) {
            group_->erase(it->second);
        }
        group_->keyOf[**path] = key;
        group_->put(key, std::string());
        contributed_[token] = group_;
        return {};
    }
    // Read afresh next time: the Set may not go out.
    std::string text = windows_.TakeText(key);
    windows_.Drop(key);
    text.push_back('\n');
    lk.unlock();
    return Set(ctx, StateData{{key, std::move(text)}});
}

void State::windowTextLocked(const std::string& key) {
    if (!windows_.IsChanged(key)) return;
    std::string text = windows_.TakeText(key);
    text.push_back('\n');
    group_->put(key, std::move(text), true);
}

void State::dropWindowsLocked(const std::string* key) {
    if (key) {
        windowTextLocked(*key);
        windows_.Drop(*key);
        return;
    }
    for (const auto& k : windows_.Changed()) windowTextLocked(k);
    windows_.DropAll();
}

Err State::Set(const Context& ctx, const StateData& data, std::source_location caller) {
    if (data.empty()) return {};
    auto logFail = [&](const Err& e, std::string_view msg) {
        log_->Write(ctx, LvlError, e, Fields{{"data", RedactedData(data)}}, msg);
    };
    if (Err e = IsLock(ctx)) {
        logFail(e, "unable to set shared state without lock");
        return e;
    }
    auto all = Queue("all");
    if (!all) {
        auto e = errors::New(errors::ErrUnimplemented, "unable to set shared state");
        logFail(e, e->Msg);
        return e;
    }
    // The holder of a lease keeps its changes for the lease's group; what
    // cannot join the group goes out on its own, after the group.
    if (auto token = request::ContextLock(ctx); token && !token->empty()) {
        std::unique_lock lk(lock_);
        if (reqHeld_ && *token == holder_) {
            bool flushFirst = false;
            if (mergeLocked(*token, data, flushFirst)) {
                forgetWindowsLocked(data, true);
                return {};
            }
            if (auto g = takeGroupLocked()) {
                lk.unlock();
                commitGroup(ctx, all.get(), g);
                lk.lock();
                if (flushFirst && reqHeld_ && *token == holder_ && mergeLocked(*token, data, flushFirst)) {
                    forgetWindowsLocked(data, true);
                    return {};
                }
            }
        }
    }
    {
        std::unique_lock lk(lock_);
        forgetWindowsLocked(data, false);
    }
    auto m = NewStateMessage(data);
    if (!m) {
        auto e = errors::Wrap(m.error(), errors::ErrState, "unable to encode shared state");
        logFail(e, e->Msg);
        return e;
    }
    auto p = publish(ctx, *all, [&](int64_t) { return std::move(*m); }, keysAlone(data));
    if (p.err) {
        auto e = errors::Wrap(p.err, errors::ErrState, "unable to publish shared state");
        logFail(e, e->Msg);
        return e;
    }
    std::vector<std::string> callers{"state.State.Set", errors::ProcName(caller)};
    Err result = writeLocked(ctx, data, nullptr);
    if (config::StateLogWrites()) writeDebug(ctx, data, result, std::move(callers));
    return result;
}

// ---- The changes of a lease ----

namespace {

bool isCommand(std::string_view key) {
    return isLockCommand(key) || key == "delete" || key == "initialize";
}

// The index whose item directory holds path (below dir), if any.
const indexKey* indexOfItem(const std::string& dir, std::string_view path) {
    for (const auto& ik : kIndexKeys) {
        const size_t n = dir.size() + 1 + ik.dir.size();
        if (path.size() > n + 1 && path.starts_with(dir) && path[dir.size()] == '/' &&
            path.substr(dir.size() + 1, ik.dir.size()) == ik.dir && path[n] == '/') {
            return &ik;
        }
    }
    return nullptr;
}

}  // namespace

bool State::mergeLocked(const std::string& token, const StateData& data, bool& flushFirst) {
    flushFirst = false;
    // Commands and deletions keep their place among the changes around
    // them, and a key that is refused is refused on its own: they go out as
    // a message of their own.
    std::vector<std::string> paths;
    for (const auto& [k, v] : data) {
        if (isCommand(k)) return false;
        auto path = files::Resolve(path_, k);
        if (!path || *path == lockPath_) return false;
        // One message applies an index after its items: an item set without
        // its index after the group changed that index would be pruned by
        // the group's index, where on its own it would stay.
        if (group_) {
            if (const indexKey* ik = indexOfItem(path_, *path);
                ik && group_->data.Raw(ik->key) && !data.Raw(ik->key)) {
                flushFirst = true;
                return false;
            }
        }
        paths.push_back(std::move(*path));
    }
    // A value that is no JSON fails the Set that gives it, not the group.
    std::string scratch;
    for (const auto& [k, v] : data) {
        scratch.clear();
        if (json::AppendCompact(scratch, v)) return false;
    }
    if (!group_) group_ = std::make_shared<pendingGroup>();
    size_t i = 0;
    for (const auto& [k, v] : data) {
        const std::string& path = paths[i++];
        if (auto it = group_->keyOf.find(path); it != group_->keyOf.end() && it->second != k) {
            group_->erase(it->second);
        }
        group_->keyOf[path] = k;
        group_->put(k, v);
        group_->index.erase(k);
    }
    contributed_[token] = group_;
    return true;
}

void State::forgetWindowsLocked(const StateData& data, bool merged) {
    for (const auto& [k, v] : data) {
        if (isCommand(k) || findIndex(k)) {
            // An index in a group prunes what it leaves out as it is read;
            // one written at once, or a deletion, removes files.
            if (!merged && !k.starts_with("lock") && k != "unlock") dropWindowsLocked(nullptr);
        } else if (windows_.Holds(k)) {
            // The whole value that replaces the window in the group.
            if (merged) {
                windows_.Drop(k);
            } else {
                dropWindowsLocked(&k);
            }
        }
    }
}

std::optional<std::string> State::pendingLocked(const std::string& path) {
    std::optional<std::string> v;
    if (group_) {
        // A window held as its entries has its text written when it is read.
        if (auto it = group_->keyOf.find(path); it != group_->keyOf.end()) {
            windowTextLocked(it->second);
        }
        v = pendingIn(path_, *group_, path);
    }
    for (auto it = committing_.rbegin(); !v && it != committing_.rend(); ++it) {
        v = pendingIn(path_, **it, path);
    }
    return v;
}

std::optional<std::string> State::pendingIn(const std::string& dir, pendingGroup& g,
                                            const std::string& path) {
    // The group's index is applied after its items: an item it lacks is gone,
    // whether the group set it or not.
    if (prunedIn(dir, g, path)) return std::string();
    if (auto it = g.keyOf.find(path); it != g.keyOf.end()) return g.data.at(it->second);
    return std::nullopt;
}

bool State::prunedIn(const std::string& dir, pendingGroup& g, const std::string& path) {
    const indexKey* ik = indexOfItem(dir, path);
    if (!ik) return false;
    const std::string* raw = g.data.Raw(ik->key);
    if (!raw) return false;
    auto cached = g.index.find(std::string(ik->key));
    if (cached == g.index.end()) {
        auto ids = decodeIDs(*raw, ik->bits);
        // An index that does not decode prunes nothing.
        if (!ids) return false;
        cached = g.index.emplace(std::string(ik->key), std::move(*ids)).first;
    }
    const size_t from = dir.size() + 1 + ik->dir.size() + 1;
    const size_t end = path.find('/', from);
    auto id = parseID(std::string_view(path).substr(from, end == std::string::npos ? end : end - from),
                      ik->bits);
    return !(id && cached->second.contains(*id));
}

std::shared_ptr<State::pendingGroup> State::takeGroupLocked() {
    for (const auto& key : windows_.Changed()) windowTextLocked(key);
    std::shared_ptr<pendingGroup> g = std::move(group_);
    if (g) committing_.push_back(g);
    return g;
}

void State::commitGroup(const Context& ctx, MQClient* all, const std::shared_ptr<pendingGroup>& g) {
    {
        // Groups go out in the order they were taken: a later one may carry
        // a later value of the same key.
        std::unique_lock lk(lock_);
        committed_.wait(lk, [&] { return committing_.front() == g; });
    }
    Err result;
    if (!g->data.empty()) {
        auto logFail = [&](const errors::ErrorPtr& e) {
            log_->Write(ctx, LvlError, e, Fields{{"data", RedactedData(g->data)}}, e->Msg);
        };
        if (!all) {
            auto e = errors::New(errors::ErrUnimplemented, "unable to set shared state");
            logFail(e);
            result = e;
        } else if (auto m = NewStateMessage(g->data, &g->compact); !m) {
            auto e = errors::Wrap(m.error(), errors::ErrState, "unable to encode shared state");
            logFail(e);
            result = e;
        } else if (auto p = publish(ctx, *all, [&](int64_t) { return std::move(*m); },
                                    keysAlone(g->data));
                   p.err) {
            auto e = errors::Wrap(p.err, errors::ErrState, "unable to publish shared state");
            logFail(e);
            // Nothing of the group was applied anywhere: the tasks that made
            // its changes can make them again.
            result = errors::Requeued(e);
        } else {
            result = writeLocked(ctx, g->data, nullptr);
            if (config::StateLogWrites()) {
                writeDebug(ctx, g->data, result, {"state.State.Set", "state.State.Unlock"});
            }
        }
    }
    std::unique_lock lk(lock_);
    // What is held of the windows may hold changes that went nowhere.
    if (result) dropWindowsLocked(nullptr);
    committing_.pop_front();
    committed_.notify_all();
    g->finish(result);
}

// ---- Write ----

Err State::Write(const Context& ctx, const StateData& data, std::source_location caller) {
    const Origin from = OriginOf(ctx);
    Err result = writeLocked(ctx, data, &from);
    if (config::StateLogWrites()) writeDebug(ctx, data, result, {errors::ProcName(caller)});
    return result;
}

bool State::OwnDataMessage(const Origin& from) {
    if (!from.Known() || from.Publisher != self_) return false;
    std::lock_guard pl(pendingMu_);
    for (const auto& p : pending_) {
        if (p.stamp == from.Stamp) return p.dataOnly;
        if (p.stamp > from.Stamp) break;
    }
    return false;
}

Err State::WriteOwnEcho(const Context& ctx) {
    const Origin from = OriginOf(ctx);
    return writeLocked(ctx, StateData{}, &from);
}

void State::writeDebug(const Context& ctx, const StateData& data, const Err& result,
                       std::vector<std::string> callers) {
    if (data.size() == 1 && (data.begin()->first == "lock" || data.begin()->first == "unlock")) {
        return;
    }
    if (!callers.empty() && callers.back().starts_with("state.")) callers.push_back("unknown");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& c : callers) list.push_back(std::move(c));
    log_->Write(ctx, logger::LvlDebug, result,
                Fields{{"callers", std::move(list)}, {"data", RedactedData(data)}}, "state write");
}

Err State::writeLocked(const Context& ctx, const StateData& data, const Origin* from) {
    // Nothing to apply, unless it is the echo of a message of this instance
    // (WriteOwnEcho), whose origin counts.
    if (data.empty() && (!from || from->Publisher != self_)) return {};
    detail::Failures g{ctx, *log_, {}};
    int64_t latest = -1;  // of the requests of another instance
    {
        std::unique_lock lk(lock_);
        loadLockFile(ctx);
        noted origin{self_, false};
        const bool joining = !table_.Joined();
        if (from) origin = noteOrigin(data, *from);
        if (joining && table_.Joined()) joined_.notify_all();
        // A message of this instance that comes back carries what Set
        // applied here already: applied again, it would undo a later Set of
        // the same key. Only its lock commands are applied now.
        const bool echo = from && origin.publisher == self_;
        bool changed = origin.changed;
        // Another instance's timer records replace what is held of them here.
        if (from && !echo) {
            for (const auto& [key, value] : data) {
                if (key == "delete" || key == "initialize" || key == "timers" ||
                    key.starts_with("timer/")) {
                    dropWindowsLocked(nullptr);
                    break;
                }
            }
        }
        for (const auto& [key, value] : data) {
            if (key == "initialize") continue;
            if (isLockCommand(key)) {
                int64_t l = -1;
                changed = applyLockCommand(key, value, origin.publisher, g, l) || changed;
                if (!echo) latest = std::max(latest, l);
                continue;
            }
            if (echo) continue;
            auto path = files::Resolve(path_, key);
            // The lock file is the lock table's alone.
            if (!path || *path == lockPath_) {
                g.Fail(errors::New(errors::ErrState, "unable to write shared state"),
                       Fields{{"name", key}});
                continue;
            }
            if (Err e = files::MkdirAll(path_, files::Dir(*path))) {
                // A link on the way fails like a key outside the directory.
                const char* msg = files::ThroughLink(e) ? "unable to write shared state"
                                                        : "unable to create shared state directory";
                g.Fail(errors::Wrap(e, errors::ErrState, msg), Fields{{"name", key}});
                continue;
            }
            if (key == "delete") {
                applyDelete(path_, lockPath_, known_, value, g);
                continue;
            }
            if (const indexKey* ik = findIndex(key)) {
                applyIndex(path_, known_, *ik, *path, value, g);
                continue;
            }
            if (Err e = known_.Write(path_, *path, value)) {
                g.Fail(errors::Wrap(e, errors::ErrState,
                                    key == "clears" ? "unable to write shared state clears"
                                                    : "unable to write shared state"),
                       Fields{{"name", key}});
            }
        }
        if (changed) {
            if (auto e = mirrorLockFile()) g.Fail(std::move(e), {});
        }
        grantLocked();
    }
    // Another instance's request waits for a message stamped later than it.
    if (latest >= 0 && lastStamp_.load() <= latest) answer(latest);
    return g.Result("unable to write shared state");
}

}  // namespace tarnvale::state
