// Lookups in the settings store, for the getters and the loaders.
#pragma once

#include <cstdlib>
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

// The names of one key in the layers.
struct KeyNames {
    explicit KeyNames(std::string_view key) : lower(lowerASCII(key)), env(envName(key)) {}
    std::string lower;  // in the override, file and default layers
    std::string env;    // the environment variable
};

// The layers but the environment as they give one key: the override, or
// else what the file or the defaults hold; with the generation they were
// read at.
struct LayerView {
    uint64_t generation = 0;
    std::optional<Value> override;
    std::optional<Value> below;
};
LayerView layerView(const KeyNames& key);
// Changes with every change of the override, file or default layer.
uint64_t generation();

// A getter's lookups of one key, for one thread: the conversion of the
// layers is kept until a layer changes; the environment is read at every
// call, and its text converted again only when it changed. The value handed
// out is the cache's own, to be read before the next call.
template <class T, T (*Conv)(const Value&)>
class CachedKey {
public:
    const T& Get(const KeyNames& key) {
        if (generation_ != generation()) {
            LayerView v = layerView(key);
            generation_ = v.generation;
            overridden_ = v.override.has_value();
            layers_ = overridden_ ? Conv(*v.override) : v.below ? Conv(*v.below) : T{};
        }
        if (overridden_) return layers_;
        const char* e = std::getenv(key.env.c_str());
        if (e == nullptr || *e == '\0') return layers_;
        if (!envValue_ || envText_ != e) {
            envText_ = e;
            envValue_ = Conv(Value::Text(envText_));
        }
        return *envValue_;
    }

private:
    uint64_t generation_ = 0;  // none yet: the store starts at 1
    bool overridden_ = false;
    T layers_{};
    std::string envText_;
    std::optional<T> envValue_;
};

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
