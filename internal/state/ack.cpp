/*
 * Keeps acknowledgements in the shared state in three related forms: one item for each
 * acknowledgement, an index of their identifiers, and a map from case to identifiers.
 * Initialisation derives all three from a single query so that they agree, and control messages go
 * through a generic updater driven by the kAcks table. The forms have to stay in step, because
 * readers find the items through the identifiers held in the other two.
 */
#include "internal/state/ack.h"

#include "internal/state/control_message.h"
#include "internal/state/entity_json.h"
#include "internal/state/entity_ops.h"
#include "internal/state/state.h"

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

std::string AckKey(int32_t id) {
    return "ack/" + std::to_string(id);
}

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

// ---- State data ----

Result<Acks> StateData::GetAcks() const {
    return detail::GetKey<Acks>(*this, kKeyAcks, "acknowledgements shared state data not found",
                                "unable to decode acknowledgements shared state", DecodeIDSet);
}

Result<CaseAcks> StateData::GetCaseAcks() const {
    return detail::GetKey<CaseAcks>(
        *this, kKeyCaseAcks, "case acknowledgements shared state data not found",
        "unable to decode case acknowledgements shared state", DecodeIDSetMap);
}

// Passes on only the item's own key. The index and the case map are separate keys, so a caller
// that adds an acknowledgement has to update those as well; the same holds for DeleteAck.
Err StateData::SetAck(const Ack& a) {
    return SetEncoded(AckKey(a.AckID), EncodeAck(a));
}

Err StateData::DeleteAck(int32_t id) {
    return Delete(AckKey(id));
}

// ---- Load, initialisation and control messages ----

namespace {

// The floor matters because a cast to bigint rounds: an epoch of 59.9 would become 60 instead of
// 59. COALESCE turns a NULL end into 0, the value that stands for no end. The inner join also
// drops acknowledgements whose case row does not exist.
constexpr std::string_view kAcksQuery = R"(
SELECT a.ack_id, a.case_id,
       COALESCE(floor(extract(epoch FROM a.acked_until))::bigint, 0) AS acked_until
  FROM acks a
  JOIN cases c ON c.case_id = a.case_id
 WHERE a.active AND c.cleared_on IS NULL)";

// Entries are matched by position. Many neighbours are plain strings, so swapping two of them
// still compiles but reports the wrong message or uses the wrong key.
const detail::OwnedItems kAcks{
    "ack_id",
    "case_id",
    std::string(kKeyAcks),
    std::string(kKeyCaseAcks),
    AckKey,
    &StateData::GetAcks,
    &StateData::GetCaseAcks,
    "invalid acknowledgement shared state control message",
    "unable to lock shared state to update acknowledgements",
    "unable to get acknowledgements shared state data to update",
    "unable to get case acknowledgements shared state data to update",
    "unable to remove acknowledgement state data",
    "unable to set acknowledgement state data",
    "unable to set acknowledgements state data",
    "unable to set case acknowledgements state data",
    "unable to update acknowledgements shared state",
};

}  // namespace

Result<LoadedAcks> loadAcks(State& s, const Context& ctx) {
    LoadedAcks out;
    Err e = detail::LoadRows(
        s, ctx, kAcksQuery, {},
        {"unable to query acknowledgements information", "unable to scan acknowledgement row",
         "unable to retrieve acknowledgements information",
         "unable to close acknowledgements rows"},
        [&](sqldb::SQLRows& rows) -> Err {
            Ack a;
            if (Err e = rows.Scan({&a.AckID, &a.CaseID, &a.Until})) return e;
            // One pass fills all three views. Rows (5, case 9) and (6, case 9) give the index {5,
            // 6}, the map {9: {5, 6}} and two list entries; a case enters the map only with its
            // first acknowledgement.
            out.Index.insert(a.AckID);
            out.Cases[a.CaseID].insert(a.AckID);
            out.List.push_back(a);
            return {};
        });
    if (e) return platform::Fail(e);
    return out;
}

Err initAcks(State& s, const Context& ctx) {
    auto loaded = loadAcks(s, ctx);
    if (!loaded) {
        s.Log()->Write(ctx, logger::LvlError, loaded.error(), {},
                       "unable to initialize acknowledgements shared state");
        return loaded.error();
    }
    std::vector<std::pair<std::string, std::string>> items;
    // Each item is encoded before anything is published, and the index, the map and the items are
    // then handed over in one call.
    for (const Ack& a : loaded->List) items.emplace_back(AckKey(a.AckID), EncodeAck(a));
    Err e = detail::PublishOwnedItems(s, ctx, kAcks, loaded->Index, loaded->Cases, items);
    if (e) {
        s.Log()->Write(ctx, logger::LvlError, e, {},
                       "unable to initialize acknowledgements shared state queue");
    }
    return e;
}

Err updateAcks(State& s, const Context& ctx, const ControlMessage& msg) {
    return detail::UpdateOwnedItem(s, ctx, msg, kAcks, [&](int32_t id, int32_t caseID) {
        // The initialiser follows the field order of Ack; both identifiers are int32_t, so
        // exchanging them would compile unnoticed. A message without a readable acked_until stores
        // 0, meaning no end.
        return EncodeAck({id, caseID, msg.GetInt64("acked_until").value_or(0)});
    });
}

}  // namespace tarnvale::state
