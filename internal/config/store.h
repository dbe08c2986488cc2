// Lookups in the settings store, for the getters and the loaders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/config/value.h"

namespace tarnvale::config {

// The value of key from the first layer that has it.
std::optional<Value> lookup(std::string_view key);

// The environment variable that gives key.
std::string envName(std::string_view key);
// ASCII letters to lower case (keys, and the texts compared without case).
std::string lowerASCII(std::string_view s);

// The file layer: lower-cased key to value.
using FileLayer = std::unordered_map<std::string, Value>;
// Replaces the file layer.
void setFileLayer(FileLayer layer);

// Typed lookups, each under the read lock.
std::string lookupText(std::string_view key);
Duration lookupDuration(std::string_view key);
int64_t lookupInt(std::string_view key);
inline int64_t lookupInt64(std::string_view key) {
    return lookupInt(key);
}
uint64_t lookupUint(std::string_view key);
uint16_t lookupUint16(std::string_view key);
bool lookupBool(std::string_view key);

}  // namespace tarnvale::config
