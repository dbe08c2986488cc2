// The aggregation timers of one format dispatcher: Aggregate files a
// message without a notification attempt into its contact group's next
// window (and schedules the automatic clears of "opensearch" alerts), and a
// worker sends, once a second under the cluster lock, whatever has come due.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/format/dispatcher.h"
#include "internal/state/timers.h"

namespace tarnvale::format {

// Injected behaviour; every member has a working default.
struct TimersOptions {
    // The wall clock.
    std::function<std::chrono::system_clock::time_point()> Now;
    // Whether every delivery queue this instance connects has been handed to
    // the dispatcher (by default its QueuesReady); the worker takes no tick
    // before (windows that fell due while the instance was down would
    // otherwise go to contacts whose queue is not there yet, and be lost).
    std::function<bool()> Ready;
    // Whether NewTimers starts the worker (tests drive Tick themselves).
    bool StartWorker = true;
};

class Timers final : public AggregationTimers {
  public:
    ~Timers() override;  // stops and joins the worker

    std::shared_ptr<logger::Logger> Log() const;
    Dispatcher* Disp() const;
    std::shared_ptr<StateAccessor> State() const;

    Err Aggregate(const Context& ctx, Message& msg, const state::Account& account,
                  const state::ContactGroup& group) override;
    // Cancels the worker and waits for it to end.
    void Close() override;

    // One pass of the worker under ctx: false when the worker must end.
    bool Tick(const Context& ctx);

  private:
    friend Result<std::shared_ptr<Timers>> NewTimers(std::shared_ptr<logger::Logger>, Dispatcher*,
                                                     TimersOptions);
    Timers() = default;
    void worker(const Context& ctx);
    int64_t nowSecond() const;

    mutable std::shared_mutex mu_;
    std::shared_ptr<logger::Logger> log_;
    Dispatcher* disp_ = nullptr;
    platform::CancelFunc cancel_;
    TimersOptions opts_;
    std::thread worker_;
};

// Makes the timers of disp and starts their worker. Fails with Formatter "no
// dispatcher" without one; a missing log becomes NullLog.
Result<std::shared_ptr<Timers>> NewTimers(std::shared_ptr<logger::Logger> log, Dispatcher* disp,
                                          TimersOptions opts = {});

// The merge of newer alerts into held ones: an alert whose key ("alert_id",
// else "case_id") a held alert has replaces the first such alert in place;
// others are appended.
void MergeAlerts(state::Alerts& held, const state::Alerts& newer);

}  // namespace tarnvale::format
