// Scheduled maintenance windows that have not ended, as the shared state
// keeps them: the index "maintenances", one "maintenance/%d" per window, and
// "account_maintenance", the windows of each account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/ids.h"

namespace tarnvale::state {

class State;
class ControlMessage;

inline constexpr std::string_view kKeyMaintenances = "maintenances";
inline constexpr std::string_view kKeyAccountMaintenance = "account_maintenance";
// "maintenance/<id>".
std::string MaintenanceKey(int32_t id);

struct MaintenanceWindow {
    int32_t MaintenanceID = 0;                       // "maintenance_id"
    int32_t AccountID = 0;                           // "account_id"
    std::string Type;                                // "maintenance_type"
    std::string Item;                                // "maintenance_item"
    std::optional<std::vector<int32_t>> Priorities;  // "priorities"; null when absent
    int64_t StartOn = 0;                             // "start_on", Unix seconds
    int64_t StopOn = 0;                              // "stop_on", Unix seconds

    friend bool operator==(const MaintenanceWindow&, const MaintenanceWindow&) = default;
};

// The index of the windows whose "maintenance/%d" keys exist.
using Maintenance = IDSet;
// Account identifier -> its windows; an account without any is not listed.
using AccountMaintenance = IDSetMap;

std::string EncodeMaintenanceWindow(const MaintenanceWindow& m);
platform::Result<MaintenanceWindow> DecodeMaintenanceWindow(std::string_view json);

struct LoadedMaintenance {
    Maintenance Index;
    AccountMaintenance Accounts;
    std::vector<MaintenanceWindow> List;
};

// The active windows that end after the database's current time.
platform::Result<LoadedMaintenance> loadMaintenance(State& s, const platform::Context& ctx);
// Loads and publishes "maintenances", "account_maintenance" and every
// "maintenance/%d"; run by Init under its lock.
platform::Err initMaintenance(State& s, const platform::Context& ctx);
// The handler of control messages for "scheduled_maintenance".
platform::Err updateMaintenance(State& s, const platform::Context& ctx, const ControlMessage& msg);

}  // namespace tarnvale::state
