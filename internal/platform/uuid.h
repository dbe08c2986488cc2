#pragma once

#include <string>

#include "internal/platform/error.h"

namespace tarnvale::platform {

// A random version-4 UUID in its 36-character lower-case text form, from
// OpenSSL's random source (drawn a few kilobytes at a time into one buffer
// that every thread takes from, and drawn afresh in a forked child); fails
// when that source fails.
Result<std::string> NewUUID();

}  // namespace tarnvale::platform
