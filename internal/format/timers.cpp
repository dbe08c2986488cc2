#include "internal/format/timers.h"

#include <fmt/format.h>

#include <ctime>
#include <expected>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/request/request.h"
#include "internal/state/state.h"

namespace tarnvale::format {

namespace {

using logger::Fields;
using logger::LvlDebug;
using logger::LvlError;
using logger::LvlWarn;
using nlohmann::ordered_json;
using state::StateData;

constexpr std::string_view kKeyTimers = "timers";
constexpr std::string_view kKeyClears = "clears";

// A tick starts no further notification, and records no further alert row,
// once less than this is left of its second: what it has sent and recorded
// must still be written back while it holds the lock, or the next tick would
// send it again or record it anew.
constexpr platform::Duration kTickReserve = std::chrono::milliseconds(250);

// A failed read of one key: the read itself, or the decoding of its value.
struct ReadFail {
    Err err;
    bool decode = false;
};
template <class T>
using Read = std::expected<T, ReadFail>;

// The value of key as the caller's change set has it, else as the shared
// state has it; a value that is not there is the empty one.
template <class T, class G>
Read<T> readKey(StateAccessor& st, const Context& ctx, const StateData& changes,
                const std::string& key, G get) {
    StateData fetched;
    const StateData* src = &changes;
    if (!changes.Raw(key)) {
        auto d = st.Get(ctx, key);
        if (!d) return std::unexpected(ReadFail{d.error(), false});
        fetched = std::move(*d);
        src = &fetched;
    }
    auto v = get(*src);
    if (!v) {
        if (errors::Has(v.error(), errors::ErrNotFound)) return T{};
        return std::unexpected(ReadFail{v.error(), true});
    }
    return std::move(*v);
}

Read<state::Events> readEvents(StateAccessor& st, const Context& ctx, const StateData& cs,
                               int64_t ts) {
    return readKey<state::Events>(st, ctx, cs, state::EventsKey(ts),
                                  [ts](const StateData& d) { return d.GetEvents(ts); });
}

Read<state::Aggregator> readAggregator(StateAccessor& st, const Context& ctx, const StateData& cs,
                                       int64_t ts) {
    return readKey<state::Aggregator>(st, ctx, cs, state::AggregatorKey(ts),
                                      [ts](const StateData& d) { return d.GetAggregator(ts); });
}

ordered_json alertsJSON(const state::Alerts& alerts) {
    if (alerts.empty()) return nullptr;
    auto list = ordered_json::array();
    for (const auto& a : alerts) {
        list.push_back(a.IsNull() ? ordered_json() : ordered_json(a.Members()));
    }
    return list;
}

ordered_json aggregateJSON(const state::AggregateMessage& m) {
    ordered_json o;
    o["ts"] = m.TS;
    o["contact_group_id"] = m.ContactGroupID;
    o["account_id"] = m.AccountID;
    o["alerts"] = alertsJSON(m.Alerts);
    if (m.SendAggregated) o["send_aggregated"] = true;
    return o;
}

ordered_json eventJSON(const std::optional<state::EventMessage>& e) {
    if (!e) return nullptr;
    ordered_json o;
    o["ts"] = e->TS;
    o["type"] = e->Type;
    if (!e->Message.IsNull()) o["message"] = ordered_json(e->Message.Members());
    if (!e->Alerts.empty()) o["alerts"] = alertsJSON(e->Alerts);
    return o;
}

ordered_json eventsJSON(const state::Events& events) {
    auto list = ordered_json::array();
    for (const auto& e : events) list.push_back(eventJSON(e));
    return list;
}

std::string text(const state::Alert& a, std::string_view key) {
    return a.GetString(key).value_or("");
}

// The key by which held alerts are matched.
std::string mergeKey(const state::Alert& a) {
    std::string id = text(a, "alert_id");
    return id.empty() ? text(a, "case_id") : id;
}

bool isGroupsClear(const std::optional<state::EventMessage>& e, int32_t group, int32_t account) {
    return e && e->Type == "clear_alerts" && e->Message.GetInt32("contact_group_id") == group &&
           e->Message.GetInt32("account_id") == account;
}

void dropAlert(state::Alerts& alerts, const std::string& id) {
    std::erase_if(alerts, [&](const state::Alert& a) { return text(a, "alert_id") == id; });
}

bool noEvents(const state::Events& events) {
    return std::none_of(events.begin(), events.end(), [](const auto& e) { return e.has_value(); });
}

// "Mon, 2 Jan 2006 15:04:05" in the host's own time zone.
std::string localTimeText(std::chrono::system_clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02}", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The second of an alert's clear in decimal, the one form that every later
// step (texts, PagerDuty message, macros) reads as cleared: the "clear_at"
// that the clear was scheduled for, else the tick's second.
std::string clearSecondText(const state::Alert& a, int64_t tickSecond) {
    const int64_t at = a.GetInt64("clear_at").value_or(0);
    return std::to_string(at != 0 ? at : tickSecond);
}

bool timeLeft(const Context& ctx) {
    auto d = ctx.Deadline();
    return !ctx.Done() && (!d || *d - platform::Clock::now() >= kTickReserve);
}

}  // namespace

void MergeAlerts(state::Alerts& held, const state::Alerts& newer) {
    for (const auto& a : newer) {
        std::string key = mergeKey(a);
        auto it = std::find_if(held.begin(), held.end(),
                               [&](const state::Alert& h) { return mergeKey(h) == key; });
        if (it != held.end()) {
            *it = a;
        } else {
            held.push_back(a);
        }
    }
}

Result<std::shared_ptr<Timers>> NewTimers(std::shared_ptr<logger::Logger> log, Dispatcher* disp,
                                          TimersOptions opts) {
    if (!disp) return platform::Fail(errors::New(errors::ErrFormat, "no dispatcher"));
    std::shared_ptr<Timers> t(new Timers());
    t->log_ = logger::OrNull(std::move(log));
    t->disp_ = disp;
    if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
    if (!opts.Ready) opts.Ready = [disp] { return disp->QueuesReady(); };
    t->opts_ = std::move(opts);
    if (t->opts_.StartWorker) {
        auto [ctx, cancel] = platform::WithCancel(Context::Background());
        t->cancel_ = cancel;
        t->worker_ = std::thread([t = t.get(), ctx] { t->worker(ctx); });
    }
    return t;
}

Timers::~Timers() {
    Close();
}

std::shared_ptr<logger::Logger> Timers::Log() const {
    std::shared_lock lk(mu_);
    return log_;
}

Dispatcher* Timers::Disp() const {
    std::shared_lock lk(mu_);
    return disp_;
}

std::shared_ptr<StateAccessor> Timers::State() const {
    Dispatcher* d = Disp();
    return d ? d->State() : nullptr;
}

void Timers::Close() {
    {
        std::unique_lock lk(mu_);
        if (cancel_) cancel_();
    }
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

int64_t Timers::nowSecond() const {
    return std::chrono::duration_cast<std::chrono::seconds>(opts_.Now().time_since_epoch()).count();
}

Err Timers::Aggregate(const Context& ctx, Message& msg, const state::Account& account,
                      const state::ContactGroup& group) {
    auto log = Log();
    auto st = State();
    const int32_t groupID = group.ContactGroupID;
    const int32_t accountID = account.AccountID;
    state::AggregateMessage agg;

    auto fail = [&](const Err& cause, std::string_view msgText, ordered_json messageField,
                    Fields extra = {}) -> Err {
        Err e = errors::Wrap(cause, errors::ErrAggregator, std::string(msgText));
        extra["procedure"] = "Aggregate";
        extra["message"] = std::move(messageField);
        log->Write(ctx, LvlError, e, std::move(extra), msgText);
        return e;
    };
    auto readFail = [&](const ReadFail& f, std::string_view what) -> Err {
        std::string t = f.decode ? fmt::format("unable to get {} data from shared state", what)
                                 : fmt::format("unable to get {} shared state", what);
        return fail(f.err, t, msg.LogForm());
    };

    // Every change of this call goes into the one change set that the read
    // of "timers" starts.
    auto timersData = st->Get(ctx, std::string(kKeyTimers));
    if (!timersData)
        return fail(timersData.error(), "unable to get timers shared state", msg.LogForm());
    StateData cs = std::move(*timersData);
    state::Timers timers;
    if (auto t = cs.GetTimers()) {
        timers = std::move(*t);
    } else if (!errors::Has(t.error(), errors::ErrNotFound)) {
        return fail(t.error(), "unable to get timers data from shared state", msg.LogForm());
    }
    auto clearsRead = readKey<state::Clears>(*st, ctx, StateData{}, std::string(kKeyClears),
                                             [](const StateData& d) { return d.GetClears(); });
    if (!clearsRead) {
        return fail(clearsRead.error().err,
                    clearsRead.error().decode ? "unable to get alert clear data from shared state"
                                              : "unable to get clears shared state",
                    msg.LogForm());
    }
    state::Clears clears = std::move(*clearsRead);

    const int64_t now = nowSecond();
    const int64_t w = std::max<int64_t>(group.AggregationWindow, 1);
    int64_t second = now - (now % w) + w;
    if (group.SilenceUntil && *group.SilenceUntil > second) second = *group.SilenceUntil;

    agg.TS = second;
    agg.ContactGroupID = groupID;
    agg.AccountID = accountID;
    agg.SendAggregated = msg.SendAggregated;
    timers.insert(second);

    auto storeEvents = [&](const state::Events& events) -> Err {
        if (Err e = cs.SetEvents(events)) {
            return fail(e, "unable to set timer events shared state data", aggregateJSON(agg),
                        {{"events", eventsJSON(events)}});
        }
        return {};
    };

    for (const state::Alert& a : msg.Alerts) {
        const std::string id = text(a, "alert_id");
        if (text(a, "agent") != "opensearch" || id.empty()) {
            agg.Alerts.push_back(a);
            continue;
        }
        int64_t clearAt = a.GetInt64("clear_at").value_or(0);
        if (clearAt == 0) {
            clearAt = nowSecond() +
                      std::chrono::duration_cast<std::chrono::seconds>(config::FormatClearDelay())
                          .count();
        }
        if (auto pending = clears.find(id); pending != clears.end()) {
            const int64_t old = pending->second;
            clears.erase(pending);
            if (!timers.contains(old)) {
                log->Write(ctx, LvlWarn, {},
                           {{"procedure", "Aggregate"},
                            {"message", msg.LogForm()},
                            {"cleat_timer", old},
                            {"alert_id", id}},
                           "clear timer not found in timers state");
                continue;
            }
            auto events = readEvents(*st, ctx, cs, old);
            if (!events) return readFail(events.error(), "events");
            state::Events rebuilt;
            for (auto& e : *events) {
                if (isGroupsClear(e, groupID, accountID)) {
                    dropAlert(e->Alerts, id);
                    if (e->Alerts.empty()) continue;
                }
                rebuilt.push_back(std::move(e));
            }
            if (!rebuilt.empty()) {
                if (Err e = storeEvents(rebuilt)) return e;
            } else if (Err e = cs.DeleteEvents(old)) {
                return fail(e, "unable to delete timer events shared state data",
                            aggregateJSON(agg), {{"ts", old}});
            }
        } else {
            agg.Alerts.push_back(a);
        }
        timers.insert(clearAt);
        clears[id] = clearAt;
        auto events = readEvents(*st, ctx, cs, clearAt);
        if (!events) return readFail(events.error(), "events");
        if (std::none_of(events->begin(), events->end(),
                         [&](const auto& e) { return isGroupsClear(e, groupID, accountID); })) {
            state::EventMessage ev;
            ev.TS = clearAt;
            ev.Type = "clear_alerts";
            ev.Message.Set("contact_group_id", groupID);
            ev.Message.Set("account_id", accountID);
            events->push_back(std::move(ev));
        }
        for (auto& e : *events) {
            if (!isGroupsClear(e, groupID, accountID)) continue;
            dropAlert(e->Alerts, id);
            e->Alerts.push_back(a);
        }
        if (Err e = storeEvents(*events)) return e;
    }

    // Empties an aggregator second and, when no event remains there, the
    // second itself.
    std::vector<int64_t> emptied;
    auto emptySecond = [&](int64_t ts) -> Err {
        if (Err e = cs.DeleteAggregator(ts)) {
            return fail(e, "unable to delete aggregator shared state", msg.LogForm(), {{"ts", ts}});
        }
        auto events = readEvents(*st, ctx, cs, ts);
        if (!events) return readFail(events.error(), "events");
        if (noEvents(*events)) {
            emptied.push_back(ts);
            if (Err e = cs.DeleteTimer(ts)) {
                return fail(e, "unable to delete timer shared state", msg.LogForm(), {{"ts", ts}});
            }
        }
        return {};
    };

    // What the group holds at other seconds moves into this window.
    std::optional<state::Alerts> older;
    if (msg.SendAggregated) {
        auto stamps = ordered_json::array({second});
        for (int64_t ts : timers) {
            if (ts != second) stamps.push_back(ts);
        }
        log->Write(ctx, LvlError, {},
                   {{"procedure", "Aggregate"},
                    {"contact_group_id", groupID},
                    {"timestamps", stamps},
                    {"message", aggregateJSON(agg)}},
                   "sending all aggregated messages for contact group");
        for (int64_t ts : timers) {
            if (ts == second) continue;
            auto held = readAggregator(*st, ctx, cs, ts);
            if (!held) return readFail(held.error(), "aggregator");
            auto entry = held->find(groupID);
            if (entry == held->end()) continue;
            if (entry->second) {
                if (!older) {
                    older = entry->second->Alerts;
                } else {
                    MergeAlerts(*older, entry->second->Alerts);
                }
            }
            held->erase(entry);
            if (held->empty() || std::none_of(held->begin(), held->end(),
                                              [](const auto& e) { return e.second.has_value(); })) {
                if (Err e = emptySecond(ts)) return e;
            } else if (Err e = cs.SetAggregator(*held)) {
                return fail(e, "unable to set aggregator shared state data", aggregateJSON(agg));
            }
        }
    }

    // The window's aggregator, read and changed in this group's entry only:
    // a window that many groups share would otherwise be read, decoded and
    // encoded whole for every message. A window that cannot be taken apart
    // (or that this call has changed already) is read whole, which reports a
    // failure as it always did.
    const std::string windowKey = state::AggregatorKey(second);
    std::optional<state::WindowEntry> part;
    if (!cs.Raw(windowKey)) {
        auto p = st->GetWindowEntry(ctx, second, groupID);
        if (!p) return readFail({p.error(), false}, "aggregator");
        part = std::move(*p);
    }
    std::optional<state::Aggregator> aggregator;
    std::optional<state::AggregateMessage> entry;
    if (part) {
        entry = std::move(part->entry);
    } else {
        auto decoded = readAggregator(*st, ctx, cs, second);
        if (!decoded) return readFail(decoded.error(), "aggregator");
        aggregator = std::move(*decoded);
        if (auto it = aggregator->find(groupID); it != aggregator->end()) {
            entry = std::move(it->second);
            aggregator->erase(it);
        }
    }
    std::optional<state::Alerts> held = std::move(older);
    if (entry) {
        if (!held) {
            held = std::move(entry->Alerts);
        } else {
            MergeAlerts(*held, entry->Alerts);
        }
    }
    if (held) {
        MergeAlerts(*held, agg.Alerts);
        agg.Alerts = std::move(*held);
    }
    const bool empty = [&] {
        if (part) return agg.Alerts.empty() && !part->others;
        if (!agg.Alerts.empty()) (*aggregator)[groupID] = agg;
        return std::none_of(aggregator->begin(), aggregator->end(),
                            [](const auto& e) { return e.second.has_value(); });
    }();
    if (empty) {
        if (Err e = emptySecond(second)) return e;
    } else if (aggregator) {
        if (Err e = cs.SetAggregator(*aggregator)) {
            return fail(e, "unable to set aggregator shared state data", aggregateJSON(agg));
        }
    }
    aggregator.reset();
    for (int64_t ts : emptied) timers.erase(ts);

    if (Err e = cs.SetEncoded(std::string(kKeyTimers), state::EncodeTimers(timers))) {
        return fail(e, "unable to set timers shared state data", aggregateJSON(agg),
                    {{"timers", ordered_json(timers)}});
    }
    if (Err e = cs.SetEncoded(std::string(kKeyClears), state::EncodeClears(clears))) {
        return fail(e, "unable to set alert clears shared state data", aggregateJSON(agg),
                    {{"clears", ordered_json(clears)}});
    }
    if (Err e = st->Set(ctx, cs)) {
        return fail(e, "unable to set timers shared state", aggregateJSON(agg));
    }
    // After "timers", which holds the window's second from here on.
    if (part && !empty) {
        if (Err e = st->SetWindowEntry(ctx, second, groupID, agg.Alerts.empty() ? nullptr : &agg)) {
            return fail(e, "unable to set timers shared state", aggregateJSON(agg));
        }
    }
    log->Write(ctx, LvlDebug, {}, {{"procedure", "Aggregate"}, {"message", aggregateJSON(agg)}},
               "added to aggregate message");
    return {};
}

void Timers::worker(const Context& ctx) {
    // One second after the end of each tick; a cancel ends the wait at once.
    while (!ctx.WaitFor(std::chrono::seconds(1))) {
        if (!Tick(ctx)) return;
    }
}

namespace {

// Where a due item got to in an earlier tick: its attempt is recorded, with
// the rows of its first alerts; the other rows and the send remain. An item
// that keeps its progress is never recorded as a new attempt.
struct Progress {
    int32_t attemptID = 0;
    int64_t sentOn = 0;
    size_t rows = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
// By item ("clear/<group>/<account>", "window/<group>"), under the key
// "timer/<second>/progress", which leaves with the second's timer.
using ProgressMap = std::map<std::string, Progress>;

std::string progressKey(int64_t ts) {
    return state::TimerKey(ts) + "/progress";
}

ordered_json progressJSON(const ProgressMap& m) {
    ordered_json o = ordered_json::object();
    for (const auto& [name, p] : m) {
        o[name] = {{"notification_attempt_id", p.attemptID},
                   {"sent_on", p.sentOn},
                   {"alert_rows", p.rows}};
    }
    return o;
}

Result<ProgressMap> decodeProgress(const StateData& d, const std::string& key) {
    const std::string* raw = d.Raw(key);
    if (!raw) {
        return platform::Fail(
            errors::New(errors::ErrNotFound, "timer progress shared state data not found"));
    }
    auto bad = [] {
        return platform::Fail(errors::New(errors::ErrState, "unable to decode timer progress"));
    };
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (!j.is_object()) return bad();
    ProgressMap out;
    for (const auto& [name, v] : j.items()) {
        if (!v.is_object()) return bad();
        const auto id = v.find("notification_attempt_id");
        const auto sent = v.find("sent_on");
        const auto rows = v.find("alert_rows");
        if (id == v.end() || !id->is_number_integer() || sent == v.end() ||
            !sent->is_number_integer() || rows == v.end() || !rows->is_number_unsigned()) {
            return bad();
        }
        out[name] = {id->get<int32_t>(), sent->get<int64_t>(), rows->get<size_t>()};
    }
    return out;
}

std::string clearName(int32_t group, int32_t account) {
    return fmt::format("clear/{}/{}", group, account);
}
std::string windowName(int32_t group) {
    return fmt::format("window/{}", group);
}

// A copy of a cleared alert as its recovery goes out.
state::Alert recoveryCopy(const state::Alert& a, int64_t tickSecond,
                          std::chrono::system_clock::time_point tickTime) {
    state::Alert copy = a;
    const std::string clearedOn = clearSecondText(a, tickSecond);
    std::string cleared = text(a, "clear_time");
    if (cleared.empty()) cleared = localTimeText(tickTime);
    copy.Set("cleared_on", clearedOn);
    copy.Set("cleared", cleared);
    copy.Set("cleared_epoch", clearedOn);
    copy.Set("cleared_value", "");
    copy.Set("clear_value", "");
    copy.Set("status", "recovered");
    return copy;
}

// A clear for a group or account that is gone can never be sent.
bool gone(const Err& e) {
    return errors::Has(e, errors::ErrFormat) &&
           (errors::ErrorHas(e, "unknown contact group") || errors::ErrorHas(e, "unknown account"));
}

// One due notification: a clear event or the message held for one group.
struct DueItem {
    std::string name;  // in the second's progress
    int32_t group = 0, account = 0;
    const state::Alerts* alerts = nullptr;
    Fields fields;  // the event ("event") or the held message ("message"), for the log
};

// The work of one tick under the cluster lock. Every way a tick ends goes
// through Run, which logs the failure that ended it.
class TickRun {
  public:
    TickRun(StateAccessor& st, Dispatcher& disp, logger::Logger& log, const Context& lctx,
            std::chrono::system_clock::time_point tickTime)
        : st_(st),
          disp_(disp),
          log_(log),
          ctx_(lctx),
          tickTime_(tickTime),
          tickSecond_(std::chrono::duration_cast<std::chrono::seconds>(tickTime.time_since_epoch())
                          .count()) {}

    void Run();

  private:
    enum class End { Left, Kept };

    // The due second's clear events, then its held messages: in the first
    // pass those that no earlier tick left unfinished, in the second only
    // those named (the others of the first pass that had progress), so that
    // an item that takes long holds up none behind it. False when a failure
    // ended the tick.
    bool second(int64_t ts, const std::set<std::string>* only = nullptr);
    // Records the item's attempt and rows (or goes on from its progress) and
    // sends it; whether it leaves the timer records.
    End item(const DueItem& it, int64_t ts, const state::EventMessage* clear,
             ProgressMap& progress);
    // The attempts of the second's held messages that the pass starts
    // afresh, written together when there are several, into written_.
    void writeAttempts(const state::Aggregator& aggregator, const ProgressMap& progress,
                       const std::set<std::string>* only);
    // Whether the attempt of a temporary identifier still waits for the
    // database: one written there meanwhile has an identifier of the
    // database's, unknown here, and its temporary one may since have gone to
    // another attempt.
    bool stillWaiting(const Progress& p, int32_t group);
    // The event's alerts leave "clears" with this second's clear.
    void clearDone(const state::EventMessage& ev, int64_t ts);
    // Stores "timers" and "clears" in the change set and publishes it.
    void finish(state::Timers& timers, size_t count);

    void log(const Err& e, std::string_view text, Fields fields = {},
             logger::Level level = LvlError) {
        fields["procedure"] = "worker";
        log_.Write(ctx_, level, e, std::move(fields), text);
    }
    bool readFailed(const ReadFail& f, std::string_view what, int64_t ts) {
        log(f.err,
            f.decode ? fmt::format("unable to get {} data from shared state", what)
                     : fmt::format("unable to get {} shared state", what),
            {{"ts", ts}});
        return false;
    }
    // Starts an item only while the tick's second has room for it.
    bool room() {
        if (!outOfTime_ && !timeLeft(ctx_)) outOfTime_ = true;
        return !outOfTime_;
    }

    StateAccessor& st_;
    Dispatcher& disp_;
    logger::Logger& log_;
    const Context& ctx_;
    const std::chrono::system_clock::time_point tickTime_;
    const int64_t tickSecond_;

    StateData cs_;
    // By item name: attempts written for items of the second not reached yet.
    std::map<std::string, state::NotificationAttempt> written_;
    std::vector<int64_t> removals_;
    // Alert identifiers whose clears are done (sent or dropped), each with
    // the second of its clear.
    std::vector<std::pair<std::string, int64_t>> doneClears_;
    // By second: the items of the second pass.
    std::map<int64_t, std::set<std::string>> unfinished_;
    bool outOfTime_ = false;
};

void TickRun::Run() {
    auto timersData = st_.Get(ctx_, std::string(kKeyTimers));
    if (!timersData) return log(timersData.error(), "unable to get timers shared state");
    auto timers = timersData->GetTimers();
    if (!timers) {
        if (!errors::Has(timers.error(), errors::ErrNotFound)) {
            log(timers.error(), "unable to get timers data from shared state");
        }
        return;
    }
    for (int64_t ts : *timers) {
        if (ts > tickSecond_ || !room()) break;
        if (!second(ts)) return;
    }
    for (const auto& [ts, names] : unfinished_) {
        if (!room()) break;
        if (!second(ts, &names)) return;
    }
    finish(*timers, timers->size());
}

bool TickRun::second(int64_t ts, const std::set<std::string>* only) {
    auto events = readEvents(st_, ctx_, cs_, ts);
    if (!events) return readFailed(events.error(), "events", ts);
    ProgressMap progress;
    {
        const std::string key = progressKey(ts);
        auto read = readKey<ProgressMap>(
            st_, ctx_, cs_, key, [&](const StateData& d) { return decodeProgress(d, key); });
        // Without it, the second's items start again: a tick must not
        // stop for it.
        if (read) {
            progress = std::move(*read);
        } else {
            log(read.error().err, "unable to get timer progress shared state", {{"ts", ts}});
        }
    }
    const ProgressMap before = progress;
    std::set<std::string> present;
    // Stores the progress left; with whole, the second's items were all
    // seen, and the progress of those no longer there (an alert notified
    // again took the last alert of a clear, a group's held alerts moved to
    // its new window) goes.
    auto storeProgress = [&](bool whole) {
        if (whole)
            std::erase_if(progress, [&](const auto& p) { return !present.contains(p.first); });
        if (progress == before) return true;
        if (Err e = cs_.Set(progressKey(ts), progressJSON(progress))) {
            log(e, "unable to set timer progress shared state data",
                {{"progress", progressJSON(progress)}});
            return false;
        }
        return true;
    };
    auto takes = [&](const std::string& name) {
        present.insert(name);
        if (only) return only->contains(name);
        if (!progress.contains(name)) return true;
        unfinished_[ts].insert(name);
        return false;
    };

    state::Events kept;
    for (auto& ev : *events) {
        if (!ev || ev->Type != "clear_alerts") continue;
        const int32_t group = ev->Message.GetInt32("contact_group_id").value_or(0);
        const int32_t account = ev->Message.GetInt32("account_id").value_or(0);
        if (group == 0 || account == 0 || ev->Alerts.empty()) {
            clearDone(*ev, ts);
            continue;
        }
        DueItem it{clearName(group, account), group, account, &ev->Alerts, {}};
        if (!takes(it.name) || !room()) {
            kept.push_back(std::move(ev));
            continue;
        }
        it.fields = {{"event", eventJSON(ev)}};
        log({}, "dispatching alert clear notification", it.fields, LvlDebug);
        if (item(it, ts, &*ev, progress) == End::Kept) kept.push_back(std::move(ev));
    }
    if (kept.size() != events->size()) {
        if (!kept.empty()) {
            if (Err e = cs_.SetEvents(kept)) {
                log(e, "unable to set events shared state data", {{"events", eventsJSON(kept)}});
                return false;
            }
        } else if (Err e = cs_.DeleteEvents(ts)) {
            log(e, "unable to delete events shared state", {{"ts", ts}});
            return false;
        }
    }
    if (outOfTime_) return storeProgress(false);

    auto aggregator = readAggregator(st_, ctx_, cs_, ts);
    if (!aggregator) return readFailed(aggregator.error(), "aggregator", ts);
    writeAttempts(*aggregator, progress, only);
    std::vector<int32_t> left;
    for (const auto& [group, entry] : *aggregator) {
        if (!entry) {
            left.push_back(group);
            continue;
        }
        DueItem it{windowName(group), entry->ContactGroupID, entry->AccountID, &entry->Alerts, {}};
        if (!takes(it.name) || !room()) continue;
        it.fields = {{"message", aggregateJSON(*entry)}};
        log({}, "dispatching aggregate message", it.fields, LvlDebug);
        if (item(it, ts, nullptr, progress) == End::Left) left.push_back(group);
    }
    // An attempt written for an item the tick had no room for is the one
    // the item goes on with.
    for (auto& [name, a] : written_) progress[name] = {a.NotificationAttemptID, a.SentOn, 0};
    written_.clear();
    for (int32_t g : left) aggregator->erase(g);
    if (!left.empty()) {
        if (aggregator->empty()) {
            if (Err e = cs_.DeleteAggregator(ts)) {
                log(e, "unable to delete aggregator shared state", {{"ts", ts}});
                return false;
            }
        } else if (Err e = cs_.SetAggregator(*aggregator)) {
            ordered_json field = ordered_json::object();
            for (const auto& [g, entry] : *aggregator) {
                field[std::to_string(g)] = entry ? aggregateJSON(*entry) : ordered_json();
            }
            log(e, "unable to set aggregator shared state data", {{"aggregator", field}});
            return false;
        }
    }

    if (kept.empty() && aggregator->empty()) {
        removals_.push_back(ts);
        if (Err e = cs_.DeleteTimer(ts)) {
            log(e, "unable to delete timer shared state", {{"ts", ts}});
            return false;
        }
        return true;
    }
    return storeProgress(true);
}

TickRun::End TickRun::item(const DueItem& it, int64_t ts, const state::EventMessage* clear,
                           ProgressMap& progress) {
    std::optional<Progress> from;
    if (auto node = progress.extract(it.name)) from = node.mapped();
    if (from && from->attemptID < 0 && !stillWaiting(*from, it.group)) from.reset();

    state::NotificationAttempt attempt;
    attempt.ContactGroupID = it.group;
    attempt.SentOn = tickSecond_;
    attempt.Alerts = *it.alerts;
    size_t rows = 0;
    if (from) {
        attempt.NotificationAttemptID = from->attemptID;
        attempt.SentOn = from->sentOn;
        rows = from->rows;
    } else if (auto w = written_.extract(it.name)) {
        attempt = std::move(w.mapped());
    } else {
        auto inserted = st_.InsertNotificationAttempt(ctx_, attempt);
        if (!inserted) {
            log(inserted.error(), "unable to insert notification attempt", it.fields);
            return End::Kept;
        }
        attempt = std::move(*inserted);
    }
    auto keep = [&] {
        progress[it.name] = {attempt.NotificationAttemptID, attempt.SentOn, rows};
        return End::Kept;
    };

    // Rows stop where the tick's second does; the next tick goes on from there.
    for (; rows < it.alerts->size(); ++rows) {
        if (!room()) return keep();
        const state::Alert& a = (*it.alerts)[rows];
        state::NotificationAlert row;
        row.NotificationAttemptID = attempt.NotificationAttemptID;
        row.AlertID = mergeKey(a);
        row.RuleType = text(a, "rule_type");
        if (auto r = st_.InsertNotificationAlert(ctx_, row); !r) {
            Fields f = it.fields;
            f["alert_id"] = row.AlertID;
            auto encoded = state::EncodeJSON(attempt);
            f["notification_attempt"] = encoded ? ordered_json::parse(*encoded) : ordered_json();
            log(r.error(), "unable to insert notification alert", f);
            return keep();
        }
    }

    Message m;
    m.AccountID = it.account;
    m.ContactGroupID = it.group;
    m.NotificationAttemptID = attempt.NotificationAttemptID;
    if (clear) {
        for (const auto& a : *it.alerts) {
            if (!text(a, "alert_id").empty()) {
                m.Alerts.push_back(recoveryCopy(a, tickSecond_, tickTime_));
            }
        }
    } else {
        m.Alerts = *it.alerts;
    }
    // A notification once started is published in full: cut off by the
    // tick's limit, its contacts' messages would fail while it leaves the
    // timers all the same, and it would be lost.
    auto [sctx, scancel] = request::ContextReplaceTimeout(ctx_, config::FormatMQTimeout());
    Err e = disp_.Send(sctx, &m);
    scancel();
    if (e && clear && gone(e)) {
        // Tried again, it would only fail again every second.
        log(e, "dropping alert clear notification", it.fields, LvlWarn);
    } else if (e) {
        Fields f = it.fields;
        f["message"] = m.LogForm();
        log(e, "unable to dispatch alert notification", f);
        // A clear is sent again, with the same attempt; a held message is not.
        if (clear) return keep();
    }
    if (clear) clearDone(*clear, ts);
    return End::Left;
}

void TickRun::writeAttempts(const state::Aggregator& aggregator, const ProgressMap& progress,
                            const std::set<std::string>* only) {
    std::vector<std::string> names;
    std::vector<state::NotificationAttempt> recs;
    for (const auto& [group, entry] : aggregator) {
        if (!entry) continue;
        std::string name = windowName(group);
        if (progress.contains(name) || (only && !only->contains(name))) continue;
        state::NotificationAttempt a;
        a.ContactGroupID = entry->ContactGroupID;
        a.SentOn = tickSecond_;
        a.Alerts = entry->Alerts;
        names.push_back(std::move(name));
        recs.push_back(std::move(a));
    }
    if (recs.size() < 2 || !room()) return;
    auto written = st_.InsertNotificationAttempts(ctx_, std::move(recs));
    if (!written || written->size() != names.size()) {
        // Each item writes its own attempt, and reports what fails.
        if (!written && !errors::Has(written.error(), errors::ErrUnimplemented)) {
            log(written.error(), "unable to insert notification attempts together", {}, LvlDebug);
        }
        return;
    }
    for (size_t i = 0; i < names.size(); ++i) written_.emplace(names[i], std::move((*written)[i]));
}

bool TickRun::stillWaiting(const Progress& p, int32_t group) {
    auto d = st_.Get(ctx_, "notification_attempts");
    if (!d) return true;  // the attempt's own records are not readable either
    auto waiting = d->GetNotificationAttempts();
    if (!waiting) return !errors::Has(waiting.error(), errors::ErrNotFound);
    auto it = waiting->find(p.attemptID);
    return it != waiting->end() && it->second.ContactGroupID == group &&
           it->second.SentOn == p.sentOn;
}

void TickRun::clearDone(const state::EventMessage& ev, int64_t ts) {
    for (const auto& a : ev.Alerts) {
        if (std::string id = text(a, "alert_id"); !id.empty()) doneClears_.emplace_back(id, ts);
    }
}

void TickRun::finish(state::Timers& timers, size_t count) {
    for (int64_t ts : removals_) timers.erase(ts);
    if (timers.size() != count) {
        if (Err e = cs_.SetEncoded(std::string(kKeyTimers), state::EncodeTimers(timers))) {
            return log(e, "unable to set timers shared state data",
                       {{"timers", ordered_json(timers)}});
        }
    }
    if (!doneClears_.empty()) {
        auto clears = readKey<state::Clears>(st_, ctx_, StateData{}, std::string(kKeyClears),
                                             [](const StateData& d) { return d.GetClears(); });
        if (!clears) {
            std::string_view t = clears.error().decode
                                     ? "unable to get alert clear data from shared state"
                                     : "unable to get clears shared state";
            return log(errors::Wrap(clears.error().err, errors::ErrAggregator, std::string(t)), t);
        }
        const size_t before = clears->size();
        // An alert notified again for another group meanwhile has its clear
        // at another second, with that group's event.
        for (const auto& [id, ts] : doneClears_) {
            if (auto it = clears->find(id); it != clears->end() && it->second == ts) {
                clears->erase(it);
            }
        }
        if (clears->size() != before) {
            if (Err e = cs_.SetEncoded(std::string(kKeyClears), state::EncodeClears(*clears))) {
                return log(e, "unable to set alert clears shared state data",
                           {{"clears", ordered_json(*clears)}});
            }
        }
    }
    // What was sent must be written back even when the tick's second is
    // spent, or the next tick sends it again.
    auto [pctx, pcancel] = request::ContextReplaceTimeout(ctx_, config::FormatMQTimeout());
    if (Err e = st_.Set(pctx, cs_)) log(e, "unable to set timers shared state");
    pcancel();
}

}  // namespace

bool Timers::Tick(const Context& wctx) {
    auto st = State();
    if (!st) return false;
    if (opts_.Ready && !opts_.Ready()) return true;
    auto log = Log();
    Dispatcher* disp = Disp();
    const auto tickTime = opts_.Now();

    auto [tctx, tcancel] = platform::WithTimeout(wctx, std::chrono::seconds(1));
    // Deliveries waiting for the lock here would otherwise use up the tick's
    // second, and nothing would fall due while a burst lasts.
    auto [lctx, lerr] = st->Lock(state::WithLockFirst(tctx));
    if (lerr) {
        if (errors::ErrorHas(lerr, "client close in progress")) {
            tcancel();
            return false;
        }
        if (!tctx.Done()) {
            log->Write(tctx, LvlDebug, lerr, {{"procedure", "worker"}},
                       "unable to lock aggregator shared state");
        }
        tcancel();
        return true;
    }

    TickRun(*st, *disp, *log, lctx, tickTime).Run();

    auto [fctx, fcancel] = request::ContextReplaceTimeout(lctx, config::FormatMQTimeout());
    if (auto [uctx, uerr] = st->Unlock(fctx); uerr) {
        log->Write(fctx, LvlError, uerr, {{"procedure", "worker"}},
                   "unable to unlock aggregator shared state");
    }
    tcancel();
    fcancel();
    return true;
}

}  // namespace tarnvale::format
