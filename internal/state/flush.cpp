// The database flush worker: once a second, under the cluster lock and
// within one second, it hands the records that wait in the shared state back
// to the database.
#include <chrono>
#include <thread>

#include "internal/errors/errors.h"
#include "internal/request/request.h"
#include "internal/state/state.h"

namespace tarnvale::state {

using logger::LvlDebug;
using logger::LvlError;

namespace {

constexpr Duration kFlushWait = std::chrono::seconds(1);
constexpr Duration kPassLimit = std::chrono::seconds(1);

// Writes the records of one waiting list in order and publishes what is
// still waiting. A list that is absent, undecodable or empty publishes
// nothing.
template <class T, class Decode, class Insert>
void flushList(State& s, const Context& wctx, const Context& sctx, const char* key, Decode decode,
               Insert insert, const char* getMsg, const char* insertMsg, const char* encodeMsg,
               const char* setMsg) {
    auto d = s.Get(sctx, key);
    if (!d) {
        s.Log()->Write(wctx, LvlError, d.error(), {}, getMsg);
        return;
    }
    auto list = ((*d).*decode)();
    if (!list || list->empty()) return;
    std::vector<T> waiting;
    for (const T& rec : *list) {
        T copy = rec;
        if (Err e = insert(copy)) {
            s.Log()->Write(wctx, LvlError, e, {}, insertMsg);
            waiting.push_back(rec);
        }
    }
    if (Err e = d->SetEncoded(key, EncodeJSON(waiting))) {
        s.Log()->Write(wctx, LvlError, e, {}, encodeMsg);
        return;
    }
    if (Err e = s.Set(sctx, *d)) s.Log()->Write(wctx, LvlError, e, {}, setMsg);
}

}  // namespace

void State::startFlushWorker() {
    Context ctx = workerCtx_;
    Go([this, ctx] { worker(ctx); });
}

void State::worker(const Context& ctx) {
    for (;;) {
        if (ctx.WaitFor(kFlushWait)) return;
        // Taking the lock and every write of the pass share one second.
        auto [pctx, pcancel] = platform::WithTimeout(ctx, kPassLimit);
        auto [lctx, lerr] = Lock(pctx);
        if (lerr) {
            const bool live = !pctx.Done();
            pcancel();
            if (errors::ErrorHas(lerr, "client close in progress")) return;
            // A lock that could not be had within the second is no news.
            if (live) log_->Write(ctx, LvlDebug, lerr, {}, "unable to lock database shared state");
            continue;
        }
        // What a pass has written is published even after its second has
        // run out, so that the next pass does not write it again; the lock
        // is still held until it is released below.
        auto [sctx, scancel] = request::ContextReplaceTimeout(lctx, LockTimeout());
        {
            std::jthread notifications([&] { flushNotifications(ctx, lctx, sctx); });
            std::jthread errs([&] { flushErrors(ctx, lctx, sctx); });
            flushSMSLogs(ctx, lctx, sctx);
        }
        scancel();
        auto [uctx, ucancel] = request::ContextReplaceTimeout(lctx, LockTimeout());
        if (auto [_, uerr] = Unlock(uctx); uerr) {
            log_->Write(uctx, LvlError, uerr, {}, "unable to unlock database shared state");
        }
        ucancel();
        pcancel();
    }
}

void State::flushNotifications(const Context& wctx, const Context& lctx, const Context& sctx) {
    auto ad = Get(sctx, "notification_attempts");
    if (!ad) {
        log_->Write(wctx, LvlError, ad.error(), {},
                    "unable to get notification attempts shared state");
        return;
    }
    if (auto attempts = ad->GetNotificationAttempts()) {
        for (const auto& [id, a] : *attempts) {
            if (auto r = insertNotificationAttemptIn(lctx, sctx, a); !r) {
                log_->Write(wctx, LvlError, r.error(), {}, "unable to insert notification attempt");
            }
        }
    }
    // Read after the attempts, so that alerts moved to a written attempt's
    // identifier are written in this pass.
    auto alerts = [&] {
        auto d = Get(sctx, "notification_alerts");
        if (!d) {
            log_->Write(wctx, LvlError, d.error(), {},
                        "unable to get notification alerts shared state");
            return;
        }
        auto m = d->GetNotificationAlerts();
        if (!m) return;
        for (const auto& [id, list] : *m) {
            if (id <= 0) continue;
            for (const auto& a : list) {
                if (auto r = insertNotificationAlertIn(lctx, sctx, a); !r) {
                    log_->Write(wctx, LvlError, r.error(), {},
                                "unable to insert notification alert");
                }
            }
        }
    };
    auto errs = [&] {
        auto d = Get(sctx, "notification_errors");
        if (!d) {
            log_->Write(wctx, LvlError, d.error(), {},
                        "unable to get notification errors shared state");
            return;
        }
        auto m = d->GetNotificationErrors();
        if (!m) return;
        for (const auto& [id, list] : *m) {
            if (id <= 0) continue;
            for (const auto& e : list) {
                if (auto r = insertNotificationErrorIn(lctx, sctx, e); !r) {
                    log_->Write(wctx, LvlError, r.error(), {},
                                "unable to insert notification error");
                }
            }
        }
    };
    std::jthread alertTask(alerts);
    errs();
}

void State::flushErrors(const Context& wctx, const Context& lctx, const Context& sctx) {
    flushList<Error>(
        *this, wctx, sctx, "errors", &StateData::GetErrors,
        [&](Error& rec) { return insertError(lctx, rec); }, "unable to get errors shared state",
        "unable to insert error", "unable to set errors shared state data",
        "unable to set shared state errors");
}

void State::flushSMSLogs(const Context& wctx, const Context& lctx, const Context& sctx) {
    flushList<SMSLog>(
        *this, wctx, sctx, "sms_log", &StateData::GetSMSLogs,
        [&](SMSLog& rec) { return insertSMSLog(lctx, rec); }, "unable to get sms logs shared state",
        "unable to insert sms log", "unable to set sms logs shared state data",
        "unable to set shared state sms logs");
}

}  // namespace tarnvale::state
