// For tests and benchmarks: a shared state that holds the lock for every
// caller and accepts every record without keeping it.
#pragma once

#include "internal/email/dispatcher.h"

namespace tarnvale::email::emailtest {

class NullState final : public StateAccessor {
  public:
    Result<state::StateData> Get(const Context&, const std::string&) override {
        return state::StateData{};
    }
    Result<state::Error> InsertError(const Context&, state::Error r) override { return r; }
    Result<state::NotificationError> InsertNotificationError(const Context&,
                                                             state::NotificationError r) override {
        return r;
    }
    Err IsLock(const Context&) override { return {}; }
    std::pair<Context, Err> Lock(const Context& c) override { return {c, {}}; }
    Err Set(const Context&, const state::StateData&) override { return {}; }
    std::pair<Context, Err> Unlock(const Context& c) override { return {c, {}}; }
};

}  // namespace tarnvale::email::emailtest
