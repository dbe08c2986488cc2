/*
 * Loads the active maintenance windows from the database and keeps them in the shared state as one
 * JSON text per window, beside a set of window identifiers and a map from account to its windows.
 * initMaintenance publishes a complete load, while updateMaintenance applies a single control
 * message to the same keys. Both hand kWindows to the shared helpers, so key names, getters and
 * failure texts are stated once. The encoder and the reader below have to agree on member names,
 * because a name the reader does not know is passed over without an error.
 */
#include "internal/state/maintenance.h"

#include "internal/state/control_message.h"
#include "internal/state/entity_json.h"
#include "internal/state/entity_ops.h"
#include "internal/state/state.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;

// Nothing here demands a member: one that does not occur leaves its field as mw had it, so a
// missing "start_on" reads as 0 in a fresh window.
Err read(const Json& v, std::string_view what, MaintenanceWindow& mw) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "maintenance_id")
            return ReadField(m, "maintenance.maintenance_id", mw.MaintenanceID);
        if (k == "account_id") return ReadField(m, "maintenance.account_id", mw.AccountID);
        if (k == "maintenance_type") return ReadField(m, "maintenance.maintenance_type", mw.Type);
        if (k == "maintenance_item") return ReadField(m, "maintenance.maintenance_item", mw.Item);
        if (k == "priorities") return ReadField(m, "maintenance.priorities", mw.Priorities);
        if (k == "start_on") return ReadField(m, "maintenance.start_on", mw.StartOn);
        if (k == "stop_on") return ReadField(m, "maintenance.stop_on", mw.StopOn);
        return {};
    });
}

}  // namespace

std::string MaintenanceKey(int32_t id) {
    return "maintenance/" + std::to_string(id);
}

std::string EncodeMaintenanceWindow(const MaintenanceWindow& m) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    w.Key("maintenance_id").Int(m.MaintenanceID);
    w.Key("account_id").Int(m.AccountID);
    w.Key("maintenance_type").String(m.Type);
    w.Key("maintenance_item").String(m.Item);
    // No priorities and an empty list stay distinct in the text: only the first is written as
    // null.
    w.Key("priorities");
    if (m.Priorities) {
        detail::WriteInts(w, *m.Priorities);
    } else {
        w.Null();
    }
    w.Key("start_on").Int(m.StartOn);
    w.Key("stop_on").Int(m.StopOn);
    w.EndObject();
    return out;
}

platform::Result<MaintenanceWindow> DecodeMaintenanceWindow(std::string_view json) {
    return detail::DecodeText<MaintenanceWindow>(json, "maintenance", read);
}

// ---- State data ----

Result<Maintenance> StateData::GetMaintenance() const {
    return detail::GetKey<Maintenance>(*this, kKeyMaintenances,
                                       "maintenance shared state data not found",
                                       "unable to decode maintenance shared state", DecodeIDSet);
}

Result<AccountMaintenance> StateData::GetAccountMaintenance() const {
    return detail::GetKey<AccountMaintenance>(
        *this, kKeyAccountMaintenance, "account maintenance shared state data not found",
        "unable to decode account maintenance shared state", DecodeIDSetMap);
}

// Stores the window alone: MaintenanceID 12 goes under "maintenance/12". The two index keys are
// not touched, so they have to be changed along with it.
Err StateData::SetMaintenanceWindow(const MaintenanceWindow& m) {
    return SetEncoded(MaintenanceKey(m.MaintenanceID), EncodeMaintenanceWindow(m));
}

Err StateData::DeleteMaintenanceWindow(int32_t id) {
    return Delete(MaintenanceKey(id));
}

// ---- Load, initialisation and control messages ----

namespace {

// The floor matters because a cast to bigint rounds: a start at 100.7 becomes 100, where the bare
// cast would give 101. Windows that have not started yet are included; one without a stop_on is
// not, since comparing null is not true.
constexpr std::string_view kMaintenanceQuery = R"(
SELECT maintenance_id, account_id, maintenance_type, maintenance_item, priorities,
       floor(extract(epoch FROM start_on))::bigint AS start_on,
       floor(extract(epoch FROM stop_on))::bigint AS stop_on
  FROM scheduled_maintenance
 WHERE active AND stop_on > now())";

// Filled by position. The neighbouring texts are alike in type, so two of them swapped would still
// compile and show only as a wrong key or a misleading message.
const detail::OwnedItems kWindows{
    "maintenance_id",
    "account_id",
    std::string(kKeyMaintenances),
    std::string(kKeyAccountMaintenance),
    MaintenanceKey,
    &StateData::GetMaintenance,
    &StateData::GetAccountMaintenance,
    "invalid maintenance shared state control message",
    "unable to lock shared state to update maintenance",
    "unable to get maintenance shared state data to update",
    "unable to get account maintenance shared state data to update",
    "unable to remove maintenance window state data",
    "unable to set maintenance window state data",
    "unable to set maintenance state data",
    "unable to set account maintenance state data",
    "unable to update maintenance shared state",
};

}  // namespace

Result<LoadedMaintenance> loadMaintenance(State& s, const Context& ctx) {
    LoadedMaintenance out;
    Err e = detail::LoadRows(
        s, ctx, kMaintenanceQuery, {},
        {"unable to query maintenance information", "unable to scan maintenance row",
         "unable to retrieve maintenance information", "unable to close maintenance rows"},
        [&](sqldb::SQLRows& rows) -> Err {
            MaintenanceWindow m;
            if (Err e = rows.Scan({&m.MaintenanceID, &m.AccountID, &m.Type, &m.Item, &m.Priorities,
                                   &m.StartOn, &m.StopOn})) {
                return e;
            }
            // One row feeds all three results, which keeps them consistent: windows 3 and 4 of
            // account 9 give Index {3, 4}, Accounts {9: {3, 4}} and two List entries. The window
            // is moved last because the lines before it still read m.
            out.Index.insert(m.MaintenanceID);
            out.Accounts[m.AccountID].insert(m.MaintenanceID);
            out.List.push_back(std::move(m));
            return {};
        });
    if (e) return platform::Fail(e);
    return out;
}

Err initMaintenance(State& s, const Context& ctx) {
    auto loaded = loadMaintenance(s, ctx);
    if (!loaded) {
        s.Log()->Write(ctx, logger::LvlError, loaded.error(), {},
                       "unable to initialize maintenance shared state");
        return loaded.error();
    }
    // The windows are encoded up front under the same identifiers that the index holds, so that
    // index, accounts and texts go to the publisher as one set.
    std::vector<std::pair<std::string, std::string>> items;
    for (const MaintenanceWindow& m : loaded->List) {
        items.emplace_back(MaintenanceKey(m.MaintenanceID), EncodeMaintenanceWindow(m));
    }
    Err e = detail::PublishOwnedItems(s, ctx, kWindows, loaded->Index, loaded->Accounts, items);
    if (e) {
        s.Log()->Write(ctx, logger::LvlError, e, {},
                       "unable to initialize maintenance shared state queue");
    }
    return e;
}

Err updateMaintenance(State& s, const Context& ctx, const ControlMessage& msg) {
    // The identifiers come from UpdateOwnedItem, the other values from the message. The text is
    // built from nothing but these, not merged with the stored window: a message without
    // "start_on" gives 0, not the earlier start.
    return detail::UpdateOwnedItem(s, ctx, msg, kWindows, [&](int32_t id, int32_t account) {
        MaintenanceWindow m;
        m.MaintenanceID = id;
        m.AccountID = account;
        m.Type = msg.GetString("maintenance_type").value_or("");
        m.Item = msg.GetString("maintenance_item").value_or("");
        m.Priorities = msg.GetInt32Slice("priorities");
        m.StartOn = msg.GetInt64("start_on").value_or(0);
        m.StopOn = msg.GetInt64("stop_on").value_or(0);
        return EncodeMaintenanceWindow(m);
    });
}

}  // namespace tarnvale::state
