// Stand-ins for the shared state behind the small interfaces its users
// declare, for their tests and benchmarks (header only). As with Forwarder,
// each member overrides the operation of the same signature in any of the
// interfaces I...; the others stay ordinary functions.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/request/request.h"
#include "internal/state/records.h"
#include "internal/state/state.h"

namespace tarnvale::state::statetest {

// Every context holds the lock; every record is accepted and dropped, Get
// gives no data and Set and Write change nothing.
template <class... I>
class NullAccessor final : public I... {
public:
    Result<StateData> Get(const Context&, const std::string&) { return StateData{}; }
    Err Set(const Context&, const StateData&) { return {}; }
    Err Write(const Context&, const StateData&) { return {}; }
    Err IsLock(const Context&) { return {}; }
    std::pair<Context, Err> Lock(const Context& ctx) { return {ctx, {}}; }
    std::pair<Context, Err> Unlock(const Context& ctx) { return {ctx, {}}; }
    Result<Error> InsertError(const Context&, Error rec) { return rec; }
    Result<NotificationError> InsertNotificationError(const Context&, NotificationError rec) {
        return rec;
    }
    Result<SMSLog> InsertSMSLog(const Context&, SMSLog rec) { return rec; }
};

// The token of the lock that FakeAccessor's Lock hands out.
inline constexpr std::string_view kFakeLockToken = "test-lock";

// A shared state whose lock a context holds when it carries kFakeLockToken;
// it keeps the records written to it, counts Lock and Unlock calls, serves
// the raw values given to Put and fails as its error members say (set them
// before use).
template <class... I>
class FakeAccessor final : public I... {
public:
    Result<StateData> Get(const Context& ctx, const std::string& key) {
        if (Err e = IsLock(ctx)) return platform::Fail(e);
        std::lock_guard lk(mu_);
        StateData out;
        if (auto it = data_.find(key); it != data_.end()) out[key] = it->second;
        return out;
    }
    Err Set(const Context&, const StateData&) {
        return errors::New(errors::ErrUnimplemented, "not used");
    }
    Result<Error> InsertError(const Context& ctx, Error rec) {
        return keep(ctx, std::move(rec), errors_);
    }
    Result<NotificationError> InsertNotificationError(const Context& ctx, NotificationError rec) {
        return keep(ctx, std::move(rec), notes_);
    }
    Result<SMSLog> InsertSMSLog(const Context& ctx, SMSLog rec) {
        return keep(ctx, std::move(rec), logs_);
    }
    Err IsLock(const Context& ctx) {
        auto t = request::ContextLock(ctx);
        if (t && *t == kFakeLockToken) return {};
        return errors::New(errors::ErrState, "shared state is unlocked");
    }
    std::pair<Context, Err> Lock(const Context& ctx) {
        std::lock_guard lk(mu_);
        locks_++;
        if (lockErr) return {ctx, lockErr};
        return {request::WithValue(ctx, request::CtxKeyLock, std::string(kFakeLockToken)), {}};
    }
    std::pair<Context, Err> Unlock(const Context& ctx) {
        std::lock_guard lk(mu_);
        unlocks_++;
        return {request::WithValue(ctx, request::CtxKeyLock, ""), unlockErr};
    }

    void Put(const std::string& key, std::string raw) {
        std::lock_guard lk(mu_);
        data_[key] = std::move(raw);
    }
    std::vector<Error> Errors() const { return copy(errors_); }
    std::vector<NotificationError> Notes() const { return copy(notes_); }
    std::vector<SMSLog> Logs() const { return copy(logs_); }
    int Locks() const {
        std::lock_guard lk(mu_);
        return locks_;
    }
    int Unlocks() const {
        std::lock_guard lk(mu_);
        return unlocks_;
    }

    Err lockErr, unlockErr, insertErr;

private:
    template <class T>
    Result<T> keep(const Context& ctx, T rec, std::vector<T>& into) {
        if (Err e = IsLock(ctx)) return platform::Fail(e);
        std::lock_guard lk(mu_);
        if (insertErr) return platform::Fail(insertErr);
        into.push_back(rec);
        return rec;
    }
    template <class T>
    std::vector<T> copy(const std::vector<T>& v) const {
        std::lock_guard lk(mu_);
        return v;
    }

    mutable std::mutex mu_;
    std::map<std::string, std::string> data_;
    std::vector<Error> errors_;
    std::vector<NotificationError> notes_;
    std::vector<SMSLog> logs_;
    int locks_ = 0;
    int unlocks_ = 0;
};

}  // namespace tarnvale::state::statetest
