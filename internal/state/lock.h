// The cluster lock's records: one lock request and the set of requests that
// the lock file and the "lock", "unlock" and "lock_init" keys hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::state {

// One lock request.
struct Lock {
    std::string Key;   // "lock_key": a random version-4 UUID
    int64_t Time = 0;  // "lock_time": the requester's clock, Unix nanoseconds; 0 in unlocks
};

// Request key -> request. Its JSON form is an object whose member names are
// the request keys; in "unlock" only the member names count.
using Locks = std::map<std::string, Lock>;

// The JSON text of a set of requests (no closing newline).
std::string EncodeLocks(const Locks& locks);
// Decodes a set of requests; empty text and null give no requests.
platform::Result<Locks> DecodeLocks(std::string_view text);

}  // namespace tarnvale::state
