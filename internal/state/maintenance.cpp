#include "internal/state/maintenance.h"

#include "internal/state/entity_json.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;

Err read(const Json& v, std::string_view what, MaintenanceWindow& mw) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "maintenance_id") return ReadField(m, "maintenance.maintenance_id", mw.MaintenanceID);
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

std::string MaintenanceKey(int32_t id) { return "maintenance/" + std::to_string(id); }

std::string EncodeMaintenanceWindow(const MaintenanceWindow& m) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    w.Key("maintenance_id").Int(m.MaintenanceID);
    w.Key("account_id").Int(m.AccountID);
    w.Key("maintenance_type").String(m.Type);
    w.Key("maintenance_item").String(m.Item);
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

}  // namespace tarnvale::state
