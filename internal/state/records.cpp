// The inserts of the database records. A record that the database refuses
// waits in the shared state for the flush worker (flush.cpp) and its caller
// is not told: only a missing lock and failures of the shared state itself
// are returned.
#include "internal/state/records.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/platform/json.h"
#include "internal/state/redact.h"
#include "internal/state/state.h"

namespace tarnvale::state {

using logger::Fields;
using logger::LvlError;

namespace {

// Searched for in the text of a failure, so it has to be spelled as the database names the
// constraint. If the two differ, an alert unknown to the database is kept waiting instead of being
// dropped.
constexpr std::string_view kQ8AlertForeignKey = "notification_q8_alerts_alert_id_fkey";
// The one unique key of notification_q8_alerts is the attempt and the alert.
constexpr std::string_view kDuplicateRow = "duplicate key value violates unique constraint";

template <class T>
nlohmann::ordered_json logForm(const T& rec) {
    // The log gets the redacted form of the record. One that cannot be encoded is logged as null,
    // so the failure being reported still reaches the log.
    auto text = EncodeJSON(rec);
    return text ? RedactedJSON(*text) : nlohmann::ordered_json();
}

// The temporary identifier of a new attempt whose write failed: one below
// the lowest identifier still waiting, or -2 when none waits.
int32_t temporaryID(const NotificationAttempts& waiting) {
    // Starting at -1 keeps identifiers above zero out of the result and makes -2 the first one
    // given. With -2 and -5 waiting the answer is -6; with only 40 waiting it is -2.
    int32_t lowest = -1;
    for (const auto& [id, a] : waiting) lowest = std::min(lowest, a.NotificationAttemptID);
    // Subtracting from the smallest int32_t would overflow, which is undefined for signed
    // integers.
    if (lowest > std::numeric_limits<int32_t>::min()) return lowest - 1;
    // Nothing lies below the smallest identifier: take the highest free one.
    int32_t id = -2;
    while (waiting.contains(id)) --id;
    return id;
}

// Moves the records waiting under the temporary identifier from to the
// attempt's identifier to, in their order. False when none waited.
template <class Map>
bool moveWaiting(Map& waiting, int32_t from, int32_t to) {
    auto it = waiting.find(from);
    if (it == waiting.end()) return false;
    // The list is taken out before its entry is erased, because erasing ends the life of
    // it->second. A list already stored under the new identifier would be replaced, not joined.
    auto moved = std::move(it->second);
    waiting.erase(it);
    // The identifier is held twice, as the map's key and inside each record. The inserts read it
    // from the record, so changing the key alone would send the temporary number to the database.
    for (auto& r : moved) r.NotificationAttemptID = to;
    waiting[to] = std::move(moved);
    return true;
}

}  // namespace

// ---- Statements ----

Err State::insertNotificationAttempt(const Context& ctx, NotificationAttempt& rec) {
    // The record's own identifier is not sent: the database assigns one and returns it.
    auto row = db_->QueryRowContext(ctx,
                                    "INSERT INTO notification_attempts (contact_group_id, sent_on) "
                                    "VALUES ($1, to_timestamp($2)) "
                                    "RETURNING notification_attempt_id, contact_group_id, "
                                    "EXTRACT(epoch FROM sent_on)::bigint",
                                    {rec.ContactGroupID, rec.SentOn});
    // Scanned into locals so that a failure leaves rec as it was. insertNotificationAttemptIn
    // relies on this: it still has to see 0 or the temporary identifier when it decides how the
    // attempt waits.
    int32_t id = 0, group = 0;
    int64_t sent = 0;
    if (Err e = row->Scan({&id, &group, &sent})) {
        return errors::Wrap(e, errors::ErrDatabase, "unable to insert alert notification attempt");
    }
    rec.NotificationAttemptID = id;
    rec.ContactGroupID = group;
    rec.SentOn = sent;
    return {};
}

Err State::insertNotificationAttempts(const Context& ctx, std::vector<NotificationAttempt>& recs) {
    std::vector<int32_t> groups;
    std::vector<int64_t> sent;
    for (const auto& r : recs) {
        // The two arrays are parallel: unnest pairs groups[i] with sent[i], so both need one entry
        // per attempt, in the same order.
        groups.push_back(r.ContactGroupID);
        sent.push_back(r.SentOn);
    }
    auto rows = db_->QueryContext(ctx,
                                  "INSERT INTO notification_attempts (contact_group_id, sent_on) "
                                  "SELECT g, to_timestamp(s) FROM unnest($1::int4[], $2::int8[]) "
                                  "AS t(g, s) "
                                  "RETURNING notification_attempt_id, contact_group_id, "
                                  "EXTRACT(epoch FROM sent_on)::bigint",
                                  {groups, sent});
    if (!rows) {
        return errors::Wrap(rows.error(), errors::ErrDatabase,
                            "unable to insert alert notification attempts");
    }
    // The rows come back in no promised order; attempts of one group and
    // second are alike, so each takes the first unclaimed row of its own.
    std::multimap<std::pair<int32_t, int64_t>, int32_t> written;
    // Holds the first failure met; the later steps run only while it is empty, apart from closing
    // the rows.
    Err fail;
    while ((*rows)->Next()) {
        int32_t id = 0, group = 0;
        int64_t at = 0;
        if (Err e = (*rows)->Scan({&id, &group, &at})) {
            fail = e;
            break;
        }
        written.emplace(std::pair(group, at), id);
    }
    // Next returns false at the end of the rows and also when reading breaks off, so the error has
    // to be asked for separately.
    if (!fail) fail = (*rows)->Err();
    // The rows are closed on the failure path too, but a failure to close does not hide an earlier
    // one.
    if (Err e = (*rows)->Close(); !fail) fail = e;
    if (!fail && written.size() != recs.size()) {
        fail = Err::Text("the database wrote " + std::to_string(written.size()) + " of " +
                         std::to_string(recs.size()) + " attempts");
    }
    for (auto& r : recs) {
        if (fail) break;
        auto it = written.find({r.ContactGroupID, r.SentOn});
        // Equal counts do not prove equal content: a group or second that the database stored
        // differently leaves an attempt without a row of its own.
        if (it == written.end()) {
            fail = Err::Text("an attempt came back changed");
            break;
        }
        r.NotificationAttemptID = it->second;
        // A claimed row is removed so that its twin takes another. Two attempts of group 7 at
        // second 1000, written as 51 and 52, get one identifier each instead of sharing 51.
        written.erase(it);
    }
    // Some of recs may carry new identifiers by now. The vector counts as filled in only when this
    // method returns no error.
    if (fail) {
        return errors::Wrap(fail, errors::ErrDatabase,
                            "unable to insert alert notification attempts");
    }
    return {};
}

Err State::insertNotificationQ8Alert(const Context& ctx, NotificationAlert& rec) {
    auto row = db_->QueryRowContext(ctx,
                                    "INSERT INTO notification_q8_alerts "
                                    "(notification_attempt_id, alert_id) VALUES ($1, $2) "
                                    "RETURNING notification_attempt_id, alert_id",
                                    {rec.NotificationAttemptID, rec.AlertID});
    // As with attempts, rec changes only after a successful scan, so the caller can put the
    // untouched alert on the waiting list. The rule type has no column in this statement;
    // insertNotificationAlertIn uses it to decide whether the statement runs at all.
    int32_t id = 0;
    std::string alertID;
    if (Err e = row->Scan({&id, &alertID})) {
        return errors::Wrap(e, errors::ErrDatabase,
                            "unable to insert q8 alert notification attempt");
    }
    rec.NotificationAttemptID = id;
    rec.AlertID = std::move(alertID);
    return {};
}

Err State::insertNotificationError(const Context& ctx, NotificationError& rec) {
    auto row = db_->QueryRowContext(
        ctx,
        "INSERT INTO notification_errors "
        "(notification_attempt_id, error, contact_info, response_code) "
        "VALUES ($1, $2, $3, $4) RETURNING notification_attempt_id",
        {rec.NotificationAttemptID, rec.Error, rec.ContactInfo, rec.ResponseCode});
    int32_t id = 0;
    // A refused insert shows up here, since the query call itself gives no error to test.
    if (Err e = row->Scan({&id})) {
        return errors::Wrap(e, errors::ErrDatabase, "unable to insert alert notification error");
    }
    rec.NotificationAttemptID = id;
    return {};
}

Err State::insertError(const Context& ctx, Error& rec) {
    auto row = db_->QueryRowContext(
        ctx,
        "INSERT INTO errors (generated_by, error, severity, occurred_on, sent_on) "
        "VALUES ($1, $2, $3, to_timestamp($4), to_timestamp($5)) RETURNING generated_by",
        {rec.GeneratedBy, rec.Error, rec.Severity, rec.OccurredOn, rec.SentOn});
    // The returned generated_by serves as the row to scan; the table's other values are not read
    // back, so rec keeps the ones it was sent with.
    std::string by;
    if (Err e = row->Scan({&by})) {
        return errors::Wrap(e, errors::ErrDatabase, "unable to insert error");
    }
    rec.GeneratedBy = std::move(by);
    return {};
}

Err State::insertSMSLog(const Context& ctx, SMSLog& rec) {
    auto row = db_->QueryRowContext(
        ctx,
        "INSERT INTO sms_log (account_id, contact_id, contact_type, phone_number, sent_on, "
        "sms_provider, rate) VALUES ($1, $2, $3, $4, to_timestamp($5), $6, $7) "
        "RETURNING sms_log_id",
        {rec.AccountID, rec.ContactID, rec.ContactType, rec.PhoneNumber, rec.SentOn, rec.Provider,
         rec.Rate});
    // The log's identifier comes from the database. When the insert fails, rec keeps the one it
    // came with.
    int32_t id = 0;
    if (Err e = row->Scan({&id})) {
        return errors::Wrap(e, errors::ErrDatabase, "unable to insert sms log");
    }
    rec.SMSLogID = id;
    return {};
}

// ---- Inserts ----

namespace detail {

// Reads a waiting-records key with the state context; its absent or
// undecodable value counts as empty.
template <class T, class Decode>
Result<StateData> readWaiting(State& s, const Context& sctx, const char* key, const char* failMsg,
                              T& out, Decode decode) {
    auto d = s.Get(sctx, key);
    if (!d) {
        s.Log()->Write(sctx, LvlError, d.error(), {}, failMsg);
        return platform::Fail(d.error());
    }
    // The parameter decode points to one of StateData's getters. When that getter fails, out keeps
    // what the caller passed in, so callers hand over an empty container. The message is returned
    // beside the list because the later publish sets the key in this same message.
    if (auto v = (d.value().*decode)()) out = std::move(*v);
    return d;
}

// Stores value under key in the message and publishes it; both failures
// are logged with their own messages and returned.
template <class T>
Err publishWaiting(State& s, const Context& sctx, StateData& msg, const char* key, const T& value,
                   const char* encodeMsg, const char* setMsg) {
    // A value that cannot be encoded ends the call before anything is sent, which leaves the
    // published list as it was.
    if (Err e = msg.SetEncoded(key, EncodeJSON(value))) {
        s.Log()->Write(sctx, LvlError, e, {}, encodeMsg);
        return e;
    }
    if (Err e = s.Set(sctx, msg)) {
        s.Log()->Write(sctx, LvlError, e, {}, setMsg);
        return e;
    }
    return {};
}

// The waiting attempts and alerts as a write of attempts reads them, with the
// messages they were read in.
struct AttemptLists {
    // Attempts and alerts are kept together because writing an attempt that had a temporary
    // identifier changes both: the attempt leaves one list and its alerts change number in the
    // other.
    NotificationAttempts attempts;
    NotificationAlerts alerts;
    StateData attemptsMsg, alertsMsg;
};

Result<AttemptLists> readAttemptLists(State& s, const Context& sctx) {
    AttemptLists l;
    auto ad = readWaiting(s, sctx, "notification_attempts",
                          "unable to get notification attempts shared state", l.attempts,
                          &StateData::GetNotificationAttempts);
    if (!ad) return platform::Fail(ad.error());
    l.attemptsMsg = std::move(*ad);
    auto ld = readWaiting(s, sctx, "notification_alerts",
                          "unable to get notification alerts shared state", l.alerts,
                          &StateData::GetNotificationAlerts);
    if (!ld) return platform::Fail(ld.error());
    l.alertsMsg = std::move(*ld);
    return l;
}

// Publishes both lists, the attempts first.
Err publishAttemptLists(State& s, const Context& sctx, AttemptLists& l) {
    // If the attempts cannot be published, the alerts are not sent either and the caller gets that
    // first failure.
    if (Err e = publishWaiting(s, sctx, l.attemptsMsg, "notification_attempts", l.attempts,
                               "unable to set notification attempts shared state data",
                               "unable to set notification attempts shared state")) {
        return e;
    }
    return publishWaiting(s, sctx, l.alertsMsg, "notification_alerts", l.alerts,
                          "unable to set notification alerts shared state data",
                          "unable to set notification alerts shared state");
}

}  // namespace detail

// The context wctx covers only the database write; the lock check, the shared state and the log
// use sctx, so an attempt whose write was cancelled through wctx can still be stored as waiting.
// Example: a new attempt (0) is refused while -2 waits, so it becomes -3 and waits. When it comes
// back as -3 and the database writes it as 51, the entry -3 goes, and its alerts and delivery
// errors move to 51.
Result<NotificationAttempt> State::insertNotificationAttemptIn(const Context& wctx,
                                                               const Context& sctx,
                                                               NotificationAttempt rec) {
    State& s = *this;
    // The lock comes first because the waiting lists are read, changed and published whole. Two
    // callers doing so at once would each overwrite the other's additions.
    if (Err e = s.IsLock(sctx)) {
        s.Log()->Write(sctx, LvlError, e, Fields{{"notification_attempt", logForm(rec)}},
                       "unable to insert shared state without lock");
        return platform::Fail(e);
    }
    // Read before the insert, so a shared state that cannot be read stops the call while the
    // database is still unchanged.
    auto lists = detail::readAttemptLists(s, sctx);
    if (!lists) return platform::Fail(lists.error());
    NotificationAttempts& attempts = lists->attempts;
    NotificationAlerts& alerts = lists->alerts;
    // Saved now because a successful insert replaces the identifier in rec, and the waiting
    // entries can only be found under the old one.
    const int32_t oldID = rec.NotificationAttemptID;

    // A true result is a failure, and rec is then unchanged.
    if (s.insertNotificationAttempt(wctx, rec)) {
        // The database's own failure is not logged; the attempt waits.
        auto e =
            errors::New(errors::ErrState, "unable to insert notification attempt into database");
        s.Log()->Write(sctx, LvlError, e,
                       Fields{{"procedure", "InsertNotificationAttempt"},
                              {"notification_attempt", logForm(rec)}},
                       e->Msg);
        // Only a new attempt gets a temporary identifier. One that is being tried again keeps its
        // own, since its alerts and errors wait under that number; the assignment after this then
        // replaces its entry instead of adding a second.
        if (rec.NotificationAttemptID == 0) rec.NotificationAttemptID = temporaryID(attempts);
        attempts[rec.NotificationAttemptID] = rec;
    } else if (oldID < 0) {
        // The attempt has its real identifier now. Left in the list, it would still count as
        // unwritten.
        attempts.erase(oldID);
        moveWaiting(alerts, oldID, rec.NotificationAttemptID);
    }
    // Both lists are published in every case, even when a new attempt was written at once and
    // neither list changed.
    if (Err e = detail::publishAttemptLists(s, sctx, *lists)) return platform::Fail(e);
    // The delivery errors of a written attempt go along too: under the
    // temporary identifier they would never be written. The attempt is
    // written and published by now; a failure here (logged) leaves them
    // where they were.
    if (oldID < 0 && rec.NotificationAttemptID > 0) {
        NotificationErrors errs;
        auto ed = detail::readWaiting(s, sctx, "notification_errors",
                                      "unable to get notification errors shared state", errs,
                                      &StateData::GetNotificationErrors);
        // Published only when something moved: without waiting errors for this attempt the key is
        // left alone.
        if (ed && moveWaiting(errs, oldID, rec.NotificationAttemptID)) {
            (void)detail::publishWaiting(s, sctx, *ed, "notification_errors", errs,
                                         "unable to set notification errors shared state data",
                                         "unable to set notification errors shared state");
        }
    }
    return rec;
}

Result<std::vector<NotificationAttempt>> State::InsertNotificationAttempts(
    const Context& ctx, std::vector<NotificationAttempt> recs) {
    State& s = *this;
    if (Err e = s.IsLock(ctx)) {
        s.Log()->Write(ctx, LvlError, e, Fields{{"notification_attempts", recs.size()}},
                       "unable to insert shared state without lock");
        return platform::Fail(e);
    }
    // Any identifier other than 0 may be the temporary one of a waiting attempt. This method does
    // not move waiting entries to a new number, so such attempts have to go through the single
    // insert. All are checked before the database is touched, so one of them refuses the whole
    // batch.
    for (const auto& r : recs) {
        if (r.NotificationAttemptID != 0) {
            return platform::Fail(
                errors::New(errors::ErrState, "only new attempts are written together"));
        }
    }
    // Placed after the lock check, so an empty batch still fails without the lock but costs no
    // query and no publishing.
    if (recs.empty()) return recs;
    // The waiting lists go out as one attempt's write would send them.
    auto lists = detail::readAttemptLists(s, ctx);
    if (!lists) return platform::Fail(lists.error());
    // Nothing of a write that fails is kept: the caller writes each again
    // on its own, and that write keeps what the database refuses.
    if (Err e = s.insertNotificationAttempts(ctx, recs)) return platform::Fail(e);
    if (Err e = detail::publishAttemptLists(s, ctx, *lists)) return platform::Fail(e);
    // The attempts are in the caller's order, now with their identifiers, whatever order the rows
    // came back in.
    return recs;
}

// The sign of the attempt's identifier decides what happens. Above zero, an "opensearch" alert
// goes to the database and waits only if it is refused for a reason worth retrying; an alert of
// another rule type is neither written nor kept. Below zero, the alert waits until its attempt is
// written. Alert "a" of attempt -3 is therefore stored under -3, moves to 51 with its attempt, and
// leaves the list once its own row is written.
Result<NotificationAlert> State::insertNotificationAlertIn(const Context& wctx, const Context& sctx,
                                                           NotificationAlert rec) {
    State& s = *this;
    if (Err e = s.IsLock(sctx)) {
        s.Log()->Write(sctx, LvlError, e, Fields{{"notification_alert", logForm(rec)}},
                       "unable to insert shared state without lock");
        return platform::Fail(e);
    }
    NotificationAlerts alerts;
    auto ld = detail::readWaiting(s, sctx, "notification_alerts",
                                  "unable to get notification alerts shared state", alerts,
                                  &StateData::GetNotificationAlerts);
    if (!ld) return platform::Fail(ld.error());
    const int32_t id = rec.NotificationAttemptID;
    // The attempt's list is rebuilt without this alert, and the alert is added again only if it
    // still has to wait. A repeated try therefore neither duplicates the entry nor leaves a
    // written one behind.
    std::vector<NotificationAlert> list;
    if (auto it = alerts.find(id); it != alerts.end()) {
        for (auto& a : it->second) {
            if (a.AlertID != rec.AlertID) list.push_back(std::move(a));
        }
    }
    if (id > 0 && rec.RuleType == "opensearch") {
        if (Err e = s.insertNotificationQ8Alert(wctx, rec)) {
            s.Log()->Write(sctx, LvlError, e,
                           Fields{{"procedure", "InsertNotificationAlert"},
                                  {"notification_alert", logForm(rec)}},
                           "unable to insert notification alert into database");
            // An alert the database does not know is never written: drop it.
            // One whose row is there already was written (an insert that
            // went through although its answer did not come back): drop it
            // too, or it would be tried again every second for good.
            if (!errors::ErrorHas(e, kQ8AlertForeignKey) && !errors::ErrorHas(e, kDuplicateRow)) {
                list.push_back(rec);
            }
        }
    } else if (id < 0) {
        list.push_back(rec);  // waits for its attempt
    }
    // An attempt with nothing waiting loses its key, so the map does not fill up with empty lists.
    if (list.empty()) {
        alerts.erase(id);
    } else {
        alerts[id] = std::move(list);
    }
    if (Err e = detail::publishWaiting(s, sctx, *ld, "notification_alerts", alerts,
                                       "unable to set notification alerts shared state data",
                                       "unable to set notification alerts shared state")) {
        return platform::Fail(e);
    }
    return rec;
}

// Follows the same scheme as the alerts: the waiting list is rebuilt without this error, which is
// added back if the attempt has a temporary identifier or the database refuses it. As there, wctx
// covers the database write alone.
Result<NotificationError> State::insertNotificationErrorIn(const Context& wctx, const Context& sctx,
                                                           NotificationError rec) {
    State& s = *this;
    if (Err e = s.IsLock(sctx)) {
        s.Log()->Write(sctx, LvlError, e, Fields{{"notification_error", logForm(rec)}},
                       "unable to insert shared state without lock");
        return platform::Fail(e);
    }
    NotificationErrors waiting;
    auto ed = detail::readWaiting(s, sctx, "notification_errors",
                                  "unable to get notification errors shared state", waiting,
                                  &StateData::GetNotificationErrors);
    if (!ed) return platform::Fail(ed.error());
    const int32_t id = rec.NotificationAttemptID;
    std::vector<NotificationError> list;
    if (auto it = waiting.find(id); it != waiting.end()) {
        for (auto& w : it->second) {
            // Only the same failure for the same contact is replaced, so
            // that another contact's waiting error is never lost.
            if (w.Error != rec.Error || w.ContactInfo != rec.ContactInfo) {
                list.push_back(std::move(w));
            }
        }
    }
    if (id > 0) {
        // Unlike an alert, an error is kept whatever reason the database gave, so a refusal that
        // is permanent keeps it on the list.
        if (Err e = s.insertNotificationError(wctx, rec)) {
            s.Log()->Write(sctx, LvlError, e,
                           Fields{{"procedure", "InsertNotificationError"},
                                  {"notification_error", logForm(rec)}},
                           "unable to insert notification error into database");
            list.push_back(rec);
        }
    } else if (id < 0) {
        list.push_back(rec);
    }
    // The rebuilt list replaces the old one whole. If this error was the last one waiting, the
    // attempt's key goes too.
    if (list.empty()) {
        waiting.erase(id);
    } else {
        waiting[id] = std::move(list);
    }
    if (Err e = detail::publishWaiting(s, sctx, *ed, "notification_errors", waiting,
                                       "unable to set notification errors shared state data",
                                       "unable to set notification errors shared state")) {
        return platform::Fail(e);
    }
    return rec;
}

// The public inserts use one context for both roles, so cancelling it stops the database write and
// the shared state work alike.
Result<NotificationAttempt> State::InsertNotificationAttempt(const Context& ctx,
                                                             NotificationAttempt rec) {
    return insertNotificationAttemptIn(ctx, ctx, std::move(rec));
}

Result<NotificationAlert> State::InsertNotificationAlert(const Context& ctx,
                                                         NotificationAlert rec) {
    return insertNotificationAlertIn(ctx, ctx, std::move(rec));
}

Result<NotificationError> State::InsertNotificationError(const Context& ctx,
                                                         NotificationError rec) {
    return insertNotificationErrorIn(ctx, ctx, std::move(rec));
}

namespace {

// A service error or SMS log: written at once, or appended to its waiting
// list.
template <class T, class Insert, class Decode>
Result<T> insertOrAppend(State& s, const Context& ctx, T rec, Insert insert, Decode decode,
                         const char* field, const char* procedure, const char* key,
                         const char* dbMsg, const char* getMsg, const char* encodeMsg,
                         const char* setMsg) {
    // Checked even though a successful insert does not use the shared state: if the lock turned
    // out to be missing only after a refusal, the record could not be stored.
    if (Err e = s.IsLock(ctx)) {
        s.Log()->Write(ctx, LvlError, e, Fields{{field, logForm(rec)}},
                       "unable to insert shared state without lock");
        return platform::Fail(e);
    }
    // The insert takes rec by reference, so what is returned on success carries the values read
    // back from the database.
    Err werr = insert(rec);
    if (!werr) return rec;
    s.Log()->Write(ctx, LvlError, werr, Fields{{"procedure", procedure}, {field, logForm(rec)}},
                   dbMsg);
    // The waiting list is read only after a refusal; a record that is written at once causes no
    // shared state traffic.
    std::vector<T> list;
    auto d = detail::readWaiting(s, ctx, key, getMsg, list, decode);
    if (!d) return platform::Fail(d.error());
    // Appended without looking for an equal entry: two identical service errors are two events,
    // and both wait.
    list.push_back(rec);
    if (Err e = detail::publishWaiting(s, ctx, *d, key, list, encodeMsg, setMsg)) {
        return platform::Fail(e);
    }
    return rec;
}

}  // namespace

Result<Error> State::InsertError(const Context& ctx, Error rec) {
    // The texts go by position: log field, procedure name, shared state key, then the messages for
    // the insert, the read, the encoding and the publishing.
    return insertOrAppend(
        *this, ctx, std::move(rec), [&](Error& r) { return insertError(ctx, r); },
        &StateData::GetErrors, "error", "InsertError", "errors",
        "unable to insert error into database", "unable to get errors shared state",
        "unable to set errors shared state data", "unable to set errors shared state");
}

Result<SMSLog> State::InsertSMSLog(const Context& ctx, SMSLog rec) {
    // The two "sms_log" arguments have different roles: the first names the field in the log, the
    // second is the shared state key.
    return insertOrAppend(
        *this, ctx, std::move(rec), [&](SMSLog& r) { return insertSMSLog(ctx, r); },
        &StateData::GetSMSLogs, "sms_log", "InsertSMSLog", "sms_log",
        "unable to insert sms log into database", "unable to get sms log shared state",
        "unable to set sms logs shared state data", "unable to set sms logs shared state");
}

// ---- SMS providers ----

Result<SMSProviders> State::loadSMSProviders(const Context& ctx) {
    auto rows = db_->QueryContext(ctx,
                                  "SELECT sms_provider, description, active, ordering, info "
                                  "FROM sms_providers WHERE active = true ORDER BY ordering ASC",
                                  {});
    if (!rows) {
        return platform::Fail(errors::Wrap(rows.error(), errors::ErrDatabase,
                                           "unable to query sms providers information"));
    }
    SMSProviders out;
    Err fail;
    while ((*rows)->Next()) {
        // Tested for each row so that a long result stops soon after cancellation. This failure is
        // passed on as it is, not wrapped as a database failure.
        if (auto ce = errors::Context(ctx)) {
            fail = ce;
            break;
        }
        SMSProvider p;
        // The column may be null, which a plain string could not represent.
        std::optional<std::string> info;
        if (Err e = (*rows)->Scan({&p.Provider, &p.Description, &p.Active, &p.Ordering, &info})) {
            fail = errors::Wrap(e, errors::ErrDatabase, "unable to scan sms providers row");
            break;
        }
        // A null or empty info is read as an empty object, so a provider without settings loads
        // normally instead of failing to decode. The view points into info, which lives until the
        // end of this round.
        std::string_view text = info && !info->empty() ? std::string_view(*info) : "{}";
        auto v = platform::json::ParseFirst(text);
        if (!v) {
            fail = errors::Wrap(v.error(), errors::ErrSMS,
                                "unable to decode sms provider information");
            break;
        }
        auto settings = ControlMessage::FromJSON(std::move(*v));
        if (!settings) {
            fail = errors::Wrap(settings.error(), errors::ErrSMS,
                                "unable to decode sms provider information");
            break;
        }
        p.Info = std::move(*settings);
        // The name is copied first because p is moved from in the next statement. If a name came
        // twice, the later row would replace the earlier one.
        std::string name = p.Provider;
        out[name] = std::move(p);
    }
    // Asked only when the loop ended by itself, so a failure found while handling a row is not
    // overwritten.
    if (!fail) {
        if (Err e = (*rows)->Err()) {
            fail = errors::Wrap(e, errors::ErrDatabase,
                                "unable to retrieve sms providers information");
        }
    }
    // Reached on every path once the query has succeeded. A failure to close is only logged,
    // because the rows have been read by then.
    if (Err e = (*rows)->Close()) {
        log_->Write(ctx, LvlError, e, {}, "unable to close sms provider rows");
    }
    // One unreadable row fails the whole load; the providers read before it are not returned.
    if (fail) return platform::Fail(fail);
    return out;
}

// ---- Steps of Init ----

namespace {

// Sends the key as this instance holds it to every instance; a key without
// a file makes an empty message, which Set does not send.
Err republish(State& s, const Context& ctx, const char* key, const std::string& msg) {
    // One text serves both failures: a failed read is logged with it as given, a failed send with
    // " queue" added.
    auto d = s.Get(ctx, key);
    if (!d) {
        s.Log()->Write(ctx, LvlError, d.error(), {}, msg);
        return d.error();
    }
    if (Err e = s.Set(ctx, *d)) {
        s.Log()->Write(ctx, LvlError, e, {}, msg + " queue");
        return e;
    }
    return {};
}

}  // namespace

// These lists hold what the database has not accepted, so there is nothing to load from it. The
// copy this instance holds is the one that is sent, unlike the providers below, which are read
// from their table.
Err State::initNotificationAttempts(const Context& ctx) {
    return republish(*this, ctx, "notification_attempts",
                     "unable to initialize notification attempts shared state");
}

Err State::initNotificationAlerts(const Context& ctx) {
    return republish(*this, ctx, "notification_alerts",
                     "unable to initialize notification alerts shared state");
}

Err State::initNotificationErrors(const Context& ctx) {
    return republish(*this, ctx, "notification_errors",
                     "unable to initialize notification errors shared state");
}

Err State::initErrors(const Context& ctx) {
    return republish(*this, ctx, "errors", "unable to initialize errors shared state");
}

Err State::initSMSLogs(const Context& ctx) {
    return republish(*this, ctx, "sms_log", "unable to initialize sms logs shared state");
}

Err State::initSMSProviders(const Context& ctx) {
    auto providers = loadSMSProviders(ctx);
    if (!providers) {
        log_->Write(ctx, LvlError, providers.error(), {},
                    "unable to initialize sms providers shared state");
        return providers.error();
    }
    // A fresh message, not one read with Get: the table is the source here, so the new set
    // replaces the former value without looking at it.
    StateData msg;
    Err e = msg.SetEncoded("sms_providers", EncodeJSON(*providers));
    // Set runs only if the encoding succeeded. Either failure ends in the same log entry, where
    // the error itself tells which step it was.
    if (!e) e = Set(ctx, msg);
    if (e) {
        log_->Write(ctx, LvlError, e, {}, "unable to initialize sms providers shared state queue");
        return e;
    }
    return {};
}

}  // namespace tarnvale::state
