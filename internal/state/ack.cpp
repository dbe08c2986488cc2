#include "internal/state/ack.h"

#include "internal/state/entity_json.h"

namespace tarnvale::state {

namespace {

using detail::Json;
using detail::ReadField;
using platform::Err;

Err read(const Json& v, std::string_view what, Ack& a) {
    return detail::ReadObject(v, what, [&](const std::string& k, const Json& m) -> Err {
        if (k == "ack_id") return ReadField(m, "ack.ack_id", a.AckID);
        if (k == "case_id") return ReadField(m, "ack.case_id", a.CaseID);
        if (k == "acked_until") return ReadField(m, "ack.acked_until", a.Until);
        return {};
    });
}

}  // namespace

std::string AckKey(int32_t id) { return "ack/" + std::to_string(id); }

std::string EncodeAck(const Ack& a) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    w.Key("ack_id").Int(a.AckID);
    w.Key("case_id").Int(a.CaseID);
    w.Key("acked_until").Int(a.Until);
    w.EndObject();
    return out;
}

platform::Result<Ack> DecodeAck(std::string_view json) {
    return detail::DecodeText<Ack>(json, "ack", read);
}

}  // namespace tarnvale::state
