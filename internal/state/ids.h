// Sets of identifiers as the shared state writes them: a JSON object whose
// member names are the identifiers in decimal and whose values are empty
// objects, {"12":{},"40":{}}; and maps from an identifier to such a set.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::state {

using IDSet = std::set<int32_t>;
// From an owner's identifier (a case, an account) to the set of its items.
using IDSetMap = std::map<int32_t, IDSet>;

// Member names come out in the byte order of their decimal texts ("10"
// before "9"), as every encoder of the state orders object members.
std::string EncodeIDSet(const IDSet& ids);
std::string EncodeIDSetMap(const IDSetMap& m);

// JSON null gives the empty set; a member name that is not a 32-bit decimal
// or a value that is not an object (or null) fails.
platform::Result<IDSet> DecodeIDSet(std::string_view json);
platform::Result<IDSetMap> DecodeIDSetMap(std::string_view json);

}  // namespace tarnvale::state
