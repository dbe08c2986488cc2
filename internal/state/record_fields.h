// Reading named members of a decoded record object, on top of the field
// readers of entity_json.h. Internal to the state package (it includes
// nlohmann).
#pragma once

#include "internal/state/entity_json.h"

namespace tarnvale::state::detail {

// Reads the member key of obj into out when it is there (null leaves out as
// it is).
template <class T>
Err ReadMember(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return ReadField(*it, key, out);
}

inline Err ReadBoolMember(const Json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return DecodeFailure(key, "cannot decode into type bool");
    out = it->get<bool>();
    return {};
}

}  // namespace tarnvale::state::detail
