// Acknowledgements of open cases as the shared state keeps them: the index
// "acks", one "ack/%d" per acknowledgement, and "case_acks", the
// acknowledgements of each case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/ids.h"

namespace tarnvale::state {

class State;
class ControlMessage;

inline constexpr std::string_view kKeyAcks = "acks";
inline constexpr std::string_view kKeyCaseAcks = "case_acks";
// "ack/<id>".
std::string AckKey(int32_t id);

struct Ack {
    int32_t AckID = 0;   // "ack_id"
    int32_t CaseID = 0;  // "case_id"
    int64_t Until = 0;   // "acked_until", Unix seconds; 0 when none is set

    friend bool operator==(const Ack&, const Ack&) = default;
};

// The index of the acknowledgements whose "ack/%d" keys exist.
using Acks = IDSet;
// Case identifier -> its acknowledgements; a case without any is not listed.
using CaseAcks = IDSetMap;

std::string EncodeAck(const Ack& a);
platform::Result<Ack> DecodeAck(std::string_view json);

struct LoadedAcks {
    Acks Index;
    CaseAcks Cases;
    std::vector<Ack> List;
};

// The active acknowledgements of cases not cleared.
platform::Result<LoadedAcks> loadAcks(State& s, const platform::Context& ctx);
// Loads and publishes "acks", "case_acks" and every "ack/%d"; run by Init
// under its lock.
platform::Err initAcks(State& s, const platform::Context& ctx);
// The handler of control messages for "ack".
platform::Err updateAcks(State& s, const platform::Context& ctx, const ControlMessage& msg);

}  // namespace tarnvale::state
