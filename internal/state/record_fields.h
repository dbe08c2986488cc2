// Reading named members of a decoded record object, on top of the field
// readers of entity_json.h. Internal to the state package (it includes
// nlohmann).
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/state/entity_json.h"
#include "internal/state/state_data.h"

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

// The typed getter of one key of a StateData: NotFound "<what> shared state
// data not found" when the key is absent, State "unable to decode <what>
// shared state" around the decoder's failure.
template <class T, class F>
platform::Result<T> DecodeKey(const StateData& d, std::string_view key, std::string_view what,
                              F decode,
                              std::source_location loc = std::source_location::current()) {
    const std::string* raw = d.Raw(key);
    if (raw == nullptr) {
        return platform::Fail(errors::New(errors::ErrNotFound,
                                          std::string(what) + " shared state data not found", loc));
    }
    platform::Result<T> v = decode(*raw);
    if (!v) {
        return platform::Fail(
            errors::Wrap(v.error(), errors::ErrState,
                         "unable to decode " + std::string(what) + " shared state", loc));
    }
    return v;
}

}  // namespace tarnvale::state::detail
