#include "internal/format/timers.h"

#include <fmt/format.h>

#include <ctime>
#include <expected>
#include <nlohmann/json.hpp>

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

// A tick starts no further notification once less than this is left of its
// second: what it has sent must still be written back while it holds the
// lock, or the next tick would send it again.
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
    if (!opts.Ready) {
        opts.Ready = [disp] {
            const std::pair<const char*, uint64_t> queues[] = {
                {"webhook", config::WebhookMQMaxWorkers()},
                {"email", config::EmailMQMaxWorkers()},
                {"slack", config::SlackMQMaxWorkers()},
                {"pagerduty", config::PagerDutyMQMaxWorkers()},
                {"victorops", config::VictorOpsMQMaxWorkers()},
                {"sms", config::SMSMQMaxWorkers()},
            };
            for (const auto& [name, workers] : queues) {
                if (workers != 0 && !disp->Queue(name)) return false;
            }
            return true;
        };
    }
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

    // The window's aggregator, changed in this group's entry only: a window
    // that many groups share would otherwise be decoded and encoded whole for
    // every message. A text that is not laid out as the encoder writes it, or
    // with an entry that does not decode, is read whole below, which reports
    // the failure as it always did.
    const std::string windowKey = state::AggregatorKey(second);
    std::optional<state::RawAggregator> window;
    std::optional<state::AggregateMessage> entry;
    {
        std::string text;
        if (const std::string* changed = cs.Raw(windowKey)) {
            text = *changed;
        } else {
            auto d = st->Get(ctx, windowKey);
            if (!d) return readFail({d.error(), false}, "aggregator");
            if (auto it = d->find(windowKey); it != d->end()) text = std::move(it->second);
        }
        auto split = state::RawAggregator::Split(std::move(text));
        if (split && checkWindow(windowKey, *split)) {
            if (auto held = split->Get(groupID)) {
                window = std::move(*split);
                entry = std::move(*held);
            }
        }
    }
    std::optional<state::Aggregator> aggregator;
    if (!window) {
        auto decoded = readAggregator(*st, ctx, cs, second);
        if (!decoded) return readFail(decoded.error(), "aggregator");
        aggregator = std::move(*decoded);
        if (auto it = aggregator->find(groupID); it != aggregator->end()) {
            entry = std::move(it->second);
            aggregator->erase(it);
        }
    } else {
        window->Erase(groupID);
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
        if (window) return agg.Alerts.empty() && window->Empty();
        if (!agg.Alerts.empty()) (*aggregator)[groupID] = agg;
        return std::none_of(aggregator->begin(), aggregator->end(),
                            [](const auto& e) { return e.second.has_value(); });
    }();
    if (empty) {
        if (Err e = emptySecond(second)) return e;
    } else {
        Err e;
        if (window && !agg.Alerts.empty()) {
            e = window->Put(agg);
            if (!e) entryStored(windowKey, *window, groupID);
        }
        if (!e) e = window ? cs.SetAggregator(*window) : cs.SetAggregator(*aggregator);
        if (e) return fail(e, "unable to set aggregator shared state data", aggregateJSON(agg));
    }
    // The window's old text and decoded form are not kept through the publish.
    window.reset();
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
    log->Write(ctx, LvlDebug, {}, {{"procedure", "Aggregate"}, {"message", aggregateJSON(agg)}},
               "added to aggregate message");
    return {};
}

namespace {

// What tells one text of a window's entry from another.
std::pair<size_t, size_t> digest(std::string_view text) {
    return {text.size(), std::hash<std::string_view>{}(text)};
}

}  // namespace

bool Timers::checkWindow(const std::string& key, const state::RawAggregator& window) {
    std::lock_guard lk(windowMu_);
    if (key != windowKey_) {
        windowKey_ = key;
        windowEntries_.clear();
    }
    std::map<int32_t, std::pair<size_t, size_t>> seen;
    for (const auto& [group, text] : window.Entries()) {
        const auto d = digest(text);
        auto known = windowEntries_.find(group);
        if ((known == windowEntries_.end() || known->second != d) && !window.Get(group)) {
            return false;
        }
        seen.emplace_hint(seen.end(), group, d);
    }
    windowEntries_ = std::move(seen);
    return true;
}

void Timers::entryStored(const std::string& key, const state::RawAggregator& window,
                         int32_t group) {
    for (const auto& [g, text] : window.Entries()) {
        if (g != group) continue;
        std::lock_guard lk(windowMu_);
        if (key == windowKey_) windowEntries_[group] = digest(text);
        return;
    }
}

void Timers::worker(const Context& ctx) {
    // One second after the end of each tick; a cancel ends the wait at once.
    while (!ctx.WaitFor(std::chrono::seconds(1))) {
        if (!Tick(ctx)) return;
    }
}

bool Timers::Tick(const Context& wctx) {
    auto st = State();
    if (!st) return false;
    if (opts_.Ready && !opts_.Ready()) return true;
    auto log = Log();
    Dispatcher* disp = Disp();
    const auto tickTime = opts_.Now();
    const int64_t tickSecond =
        std::chrono::duration_cast<std::chrono::seconds>(tickTime.time_since_epoch()).count();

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

    auto logged = [&](const Err& e, std::string_view text, Fields fields = {},
                      logger::Level level = LvlError) {
        fields["procedure"] = "worker";
        log->Write(lctx, level, e, std::move(fields), text);
    };

    [&] {
        auto timersData = st->Get(lctx, std::string(kKeyTimers));
        if (!timersData) return logged(timersData.error(), "unable to get timers shared state");
        auto timersRead = timersData->GetTimers();
        if (!timersRead) {
            if (!errors::Has(timersRead.error(), errors::ErrNotFound)) {
                logged(timersRead.error(), "unable to get timers data from shared state");
            }
            return;
        }
        state::Timers timers = std::move(*timersRead);
        const size_t count = timers.size();
        StateData cs;
        std::vector<int64_t> removals;
        // The alert identifiers whose clears are done (sent or dropped),
        // each with the second of its clear.
        std::vector<std::pair<std::string, int64_t>> doneClears;

        // Records the attempt and its alert rows; the attempt with its
        // identifier, or nothing when a write failed (logged with extra).
        auto record = [&](int32_t group, const state::Alerts& alerts,
                          const Fields& extra) -> std::optional<state::NotificationAttempt> {
            state::NotificationAttempt attempt;
            attempt.ContactGroupID = group;
            attempt.SentOn = tickSecond;
            attempt.Alerts = alerts;
            auto inserted = st->InsertNotificationAttempt(lctx, attempt);
            if (!inserted) {
                logged(inserted.error(), "unable to insert notification attempt", extra);
                return std::nullopt;
            }
            for (const auto& a : alerts) {
                state::NotificationAlert row;
                row.NotificationAttemptID = inserted->NotificationAttemptID;
                row.AlertID = mergeKey(a);
                row.RuleType = text(a, "rule_type");
                if (auto r = st->InsertNotificationAlert(lctx, row); !r) {
                    Fields f = extra;
                    f["alert_id"] = row.AlertID;
                    auto encoded = state::EncodeJSON(*inserted);
                    f["notification_attempt"] =
                        encoded ? ordered_json::parse(*encoded) : ordered_json();
                    logged(r.error(), "unable to insert notification alert", f);
                    return std::nullopt;
                }
            }
            return std::move(*inserted);
        };

        // A notification once started is published in full: cut off by the
        // tick's limit, its contacts' messages would fail while its records
        // leave the timers all the same, and it would be lost.
        auto send = [&](Message& m) {
            auto [sctx, scancel] =
                request::ContextReplaceTimeout(lctx, config::FormatMQTimeout());
            Err e = disp->Send(sctx, &m);
            scancel();
            return e;
        };

        bool outOfTime = false;
        for (int64_t ts : timers) {
            if (ts > tickSecond) break;
            if (!timeLeft(lctx)) {
                outOfTime = true;
                break;
            }
            auto events = readEvents(*st, lctx, cs, ts);
            if (!events) {
                return logged(events.error().err,
                              events.error().decode ? "unable to get events data from shared state"
                                                    : "unable to get events shared state",
                              {{"ts", ts}});
            }
            state::Events kept;
            for (size_t i = 0; i < events->size(); ++i) {
                auto& ev = (*events)[i];
                if (!timeLeft(lctx)) {
                    outOfTime = true;
                    for (; i < events->size(); ++i) kept.push_back((*events)[i]);
                    break;
                }
                if (!ev || ev->Type != "clear_alerts") continue;
                ordered_json evField = eventJSON(ev);
                logged({}, "dispatching alert clear notification", {{"event", evField}}, LvlDebug);
                int32_t group = ev->Message.GetInt32("contact_group_id").value_or(0);
                int32_t account = ev->Message.GetInt32("account_id").value_or(0);
                if (group == 0 || account == 0 || ev->Alerts.empty()) continue;
                auto attempt = record(group, ev->Alerts, {{"event", evField}});
                if (!attempt) {
                    kept.push_back(ev);
                    continue;
                }
                Message m;
                m.AccountID = account;
                m.ContactGroupID = group;
                m.NotificationAttemptID = attempt->NotificationAttemptID;
                std::vector<std::string> ids;
                for (const auto& a : ev->Alerts) {
                    std::string id = text(a, "alert_id");
                    if (id.empty()) continue;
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
                    m.Alerts.push_back(std::move(copy));
                    ids.push_back(std::move(id));
                }
                if (Err e = send(m)) {
                    // A clear for a group or account that is gone can never
                    // be sent: retrying it every second only adds attempts.
                    if (errors::Has(e, errors::ErrFormat) &&
                        (errors::ErrorHas(e, "unknown contact group") ||
                         errors::ErrorHas(e, "unknown account"))) {
                        logged(e, "dropping alert clear notification", {{"event", evField}},
                               LvlWarn);
                        for (auto& id : ids) doneClears.emplace_back(std::move(id), ts);
                        continue;
                    }
                    logged(e, "unable to dispatch alert notification",
                           {{"message", m.LogForm()}, {"event", evField}});
                    kept.push_back(ev);
                    continue;
                }
                for (auto& id : ids) doneClears.emplace_back(std::move(id), ts);
            }
            if (!kept.empty()) {
                if (Err e = cs.SetEvents(kept)) {
                    return logged(e, "unable to set events shared state data",
                                  {{"events", eventsJSON(kept)}});
                }
            } else if (Err e = cs.DeleteEvents(ts)) {
                return logged(e, "unable to delete events shared state", {{"ts", ts}});
            }
            if (outOfTime) break;

            auto aggregator = readAggregator(*st, lctx, cs, ts);
            if (!aggregator) {
                return logged(aggregator.error().err,
                              aggregator.error().decode
                                  ? "unable to get aggregator data from shared state"
                                  : "unable to get aggregator shared state",
                              {{"ts", ts}});
            }
            std::vector<int32_t> marked;
            for (const auto& [group, entry] : *aggregator) {
                if (!timeLeft(lctx)) {
                    outOfTime = true;
                    break;
                }
                ordered_json entryField = entry ? aggregateJSON(*entry) : ordered_json();
                logged({}, "dispatching aggregate message", {{"message", entryField}}, LvlDebug);
                if (!entry) {
                    marked.push_back(group);
                    continue;
                }
                auto attempt =
                    record(entry->ContactGroupID, entry->Alerts, {{"message", entryField}});
                if (!attempt) continue;
                marked.push_back(group);
                Message m;
                m.AccountID = entry->AccountID;
                m.ContactGroupID = entry->ContactGroupID;
                m.NotificationAttemptID = attempt->NotificationAttemptID;
                m.Alerts = entry->Alerts;
                if (Err e = send(m)) {
                    logged(e, "unable to dispatch alert notification", {{"message", m.LogForm()}});
                }
            }
            for (int32_t g : marked) aggregator->erase(g);
            if (aggregator->empty()) {
                if (Err e = cs.DeleteAggregator(ts)) {
                    return logged(e, "unable to delete aggregator shared state", {{"ts", ts}});
                }
            } else if (Err e = cs.SetAggregator(*aggregator)) {
                ordered_json field = ordered_json::object();
                for (const auto& [g, entry] : *aggregator) {
                    field[std::to_string(g)] = entry ? aggregateJSON(*entry) : ordered_json();
                }
                return logged(e, "unable to set aggregator shared state data",
                              {{"aggregator", field}});
            }
            if (outOfTime) break;
            if (kept.empty() && aggregator->empty()) {
                removals.push_back(ts);
                if (Err e = cs.DeleteTimer(ts)) {
                    return logged(e, "unable to delete timer shared state", {{"ts", ts}});
                }
            }
        }
        for (int64_t ts : removals) timers.erase(ts);
        if (timers.size() != count) {
            if (Err e = cs.SetEncoded(std::string(kKeyTimers), state::EncodeTimers(timers))) {
                return logged(e, "unable to set timers shared state data",
                              {{"timers", ordered_json(timers)}});
            }
        }
        if (!doneClears.empty()) {
            auto clears = readKey<state::Clears>(*st, lctx, StateData{}, std::string(kKeyClears),
                                                 [](const StateData& d) { return d.GetClears(); });
            if (!clears) {
                std::string_view t = clears.error().decode
                                         ? "unable to get alert clear data from shared state"
                                         : "unable to get clears shared state";
                return logged(
                    errors::Wrap(clears.error().err, errors::ErrAggregator, std::string(t)), t);
            }
            const size_t before = clears->size();
            // An alert notified again for another group meanwhile has its
            // clear at another second, with that group's event.
            for (const auto& [id, ts] : doneClears) {
                if (auto it = clears->find(id); it != clears->end() && it->second == ts) {
                    clears->erase(it);
                }
            }
            if (clears->size() != before) {
                if (Err e = cs.SetEncoded(std::string(kKeyClears), state::EncodeClears(*clears))) {
                    return logged(e, "unable to set alert clears shared state data",
                                  {{"clears", ordered_json(*clears)}});
                }
            }
        }
        // What was sent must be written back even when the tick's second is
        // spent, or the next tick sends it again.
        auto [pctx, pcancel] = request::ContextReplaceTimeout(lctx, config::FormatMQTimeout());
        if (Err e = st->Set(pctx, cs)) logged(e, "unable to set timers shared state");
        pcancel();
    }();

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
