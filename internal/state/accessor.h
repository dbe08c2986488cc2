// The shared state behind the small interfaces its users declare: one class
// forwards each operation of those interfaces to the State.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/state/control_message.h"
#include "internal/state/records.h"
#include "internal/state/state.h"

namespace tarnvale::state {

// Each member overrides the pure virtual function of the same signature in
// any of the interfaces I...; a member that none of them declares stays an
// ordinary function, never instantiated unless called. An interface with an
// operation the State lacks leaves the class abstract, so the mistake fails
// to compile.
template <class... I>
class Forwarder final : public I... {
public:
    explicit Forwarder(std::shared_ptr<State> s) : s_(std::move(s)) {}

    void AddQueue(const std::string& name, std::shared_ptr<MQClient> client) {
        s_->AddQueue(name, std::move(client));
    }
    void Close() { s_->Close(); }
    void Farewell() { s_->Farewell(); }
    Result<StateData> Get(const Context& ctx, const std::string& key) { return s_->Get(ctx, key); }
    Err Set(const Context& ctx, const StateData& data) { return s_->Set(ctx, data); }
    Err Write(const Context& ctx, const StateData& data) { return s_->Write(ctx, data); }
    bool OwnDataMessage(const Origin& from) { return s_->OwnDataMessage(from); }
    Err WriteOwnEcho(const Context& ctx) { return s_->WriteOwnEcho(ctx); }
    Result<std::optional<WindowEntry>> GetWindowEntry(const Context& ctx, int64_t second,
                                                      int32_t group) {
        return s_->GetWindowEntry(ctx, second, group);
    }
    Err SetWindowEntry(const Context& ctx, int64_t second, int32_t group,
                       const AggregateMessage* m) {
        return s_->SetWindowEntry(ctx, second, group, m);
    }

    Err IsLock(const Context& ctx) { return s_->IsLock(ctx); }
    std::pair<Context, Err> Lock(const Context& ctx) { return s_->Lock(ctx); }
    std::pair<Context, Err> Unlock(const Context& ctx) { return s_->Unlock(ctx); }
    Exclusively Exclusive(const Context& ctx, const LockedBody& body) {
        return s_->Exclusive(ctx, body);
    }

    Result<std::string> InstanceID(const Context& ctx) { return s_->InstanceID(ctx); }
    Err ReqInit(const Context& ctx) { return s_->ReqInit(ctx); }
    Err Init(const Context& ctx) { return s_->Init(ctx); }
    Err Update(const Context& ctx, const ControlMessage& msg) { return s_->Update(ctx, msg); }

    Result<Error> InsertError(const Context& ctx, Error rec) {
        return s_->InsertError(ctx, std::move(rec));
    }
    Result<NotificationAlert> InsertNotificationAlert(const Context& ctx, NotificationAlert rec) {
        return s_->InsertNotificationAlert(ctx, std::move(rec));
    }
    Result<NotificationAttempt> InsertNotificationAttempt(const Context& ctx,
                                                          NotificationAttempt rec) {
        return s_->InsertNotificationAttempt(ctx, std::move(rec));
    }
    Result<std::vector<NotificationAttempt>> InsertNotificationAttempts(
        const Context& ctx, std::vector<NotificationAttempt> recs) {
        return s_->InsertNotificationAttempts(ctx, std::move(recs));
    }
    Result<NotificationError> InsertNotificationError(const Context& ctx, NotificationError rec) {
        return s_->InsertNotificationError(ctx, std::move(rec));
    }
    Result<SMSLog> InsertSMSLog(const Context& ctx, SMSLog rec) {
        return s_->InsertSMSLog(ctx, std::move(rec));
    }

private:
    std::shared_ptr<State> s_;
};

// The state as the interface I (nullptr for no state).
template <class I>
std::shared_ptr<I> AccessorOf(std::shared_ptr<State> s) {
    if (!s) return nullptr;
    return std::make_shared<Forwarder<I>>(std::move(s));
}

}  // namespace tarnvale::state
