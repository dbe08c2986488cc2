#include "internal/config/store.h"

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "internal/config/config.h"
#include "internal/config/local_file.h"

namespace tarnvale::config {

namespace {

struct KeyDefault {
    const char* key;
    const char* value;
};

// The built-in defaults, in the order of the key table.
constexpr KeyDefault kDefaults[] = {
#define TV_KEY(G, T, K, D) {K, D},
#define TV_KEY_UNREAD(K, D) {K, D},
#define TV_KEY_NODEFAULT(G, T, K)
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT
};

// Keys with a getter and no default: only Set or the environment give them.
constexpr const char* kBuildKeys[] = {
#define TV_KEY(G, T, K, D)
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K) K,
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT
};

using TextLayer = std::unordered_map<std::string, std::string>;

TextLayer builtinDefaults() {
    TextLayer d;
    for (const auto& kd : kDefaults) d[lowerASCII(kd.key)] = kd.value;
    return d;
}

// The store lives in a function-local static, so that it is built (and the
// defaults registered) on first use, whatever the order of initialisation
// of other translation units.
struct Store {
    std::shared_mutex mu;  // configLock
    // Counts the changes of the layers below: written under mu, read
    // without it by the getters' caches.
    std::atomic<uint64_t> generation{1};
    TextLayer overrides;
    FileLayer file;
    TextLayer defaults = builtinDefaults();
};

Store& store() {
    static Store s;
    return s;
}

// Under the write lock, after a layer changed.
void changed(Store& s) {
    s.generation.fetch_add(1, std::memory_order_release);
}

// Registers the defaults before main runs.
[[maybe_unused]] const bool registered = (store(), true);

std::optional<Value> lookupLocked(const Store& s, std::string_view key) {
    std::string k = lowerASCII(key);
    if (auto it = s.overrides.find(k); it != s.overrides.end()) return Value::Text(it->second);
    // getenv is read at every lookup so that a changed environment is seen.
    if (const char* e = std::getenv(envName(key).c_str()); e != nullptr && *e != '\0') {
        return Value::Text(e);
    }
    if (auto it = s.file.find(k); it != s.file.end()) return it->second;
    if (auto it = s.defaults.find(k); it != s.defaults.end()) return Value::Text(it->second);
    return std::nullopt;
}

template <class T, class Conv>
T lookupAs(std::string_view key, Conv conv) {
    Store& s = store();
    std::shared_lock lock(s.mu);
    auto v = lookupLocked(s, key);
    return v ? conv(*v) : T{};
}

bool isSecretKey(std::string_view key) {
    if (key == "brevanto/db/connection") return true;
    std::string_view last = key.substr(key.rfind('/') + 1);
    return last == "password" || last == "auth_token" || last == "api_key" || last == "salt";
}

constexpr std::string_view kMask = "********";

// A connection text or URL with its password hidden: the password of a
// URL's user information (up to the last "@" before the query) is
// replaced; a text that names a password after that is hidden whole.
std::string maskConnection(const std::string& dsn) {
    size_t scheme = dsn.find("://");
    size_t at = std::string::npos;
    if (scheme != std::string::npos) {
        size_t end = std::min(dsn.find_first_of("?#", scheme + 3), dsn.size());
        size_t last = dsn.rfind('@', end == 0 ? 0 : end - 1);
        if (last != std::string::npos && last >= scheme + 3) at = last;
    }
    if (dsn.find("password", at == std::string::npos ? 0 : at) != std::string::npos) {
        return std::string(kMask);
    }
    if (at == std::string::npos) return dsn;
    size_t colon = dsn.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return dsn;
    return dsn.substr(0, colon + 1) + std::string(kMask) + dsn.substr(at);
}

}  // namespace

std::string lowerASCII(std::string_view key) {
    std::string k(key);
    for (char& c : k) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return k;
}

std::string envName(std::string_view key) {
    std::string n(key);
    for (char& c : n) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c == '/' || c == '-') {
            c = '_';
        }
    }
    return n;
}

uint64_t generation() {
    return store().generation.load(std::memory_order_acquire);
}

LayerView layerView(const KeyNames& key) {
    Store& s = store();
    std::shared_lock lock(s.mu);
    LayerView v;
    v.generation = s.generation.load(std::memory_order_relaxed);
    if (auto it = s.overrides.find(key.lower); it != s.overrides.end()) {
        v.override = Value::Text(it->second);
    } else if (auto f = s.file.find(key.lower); f != s.file.end()) {
        v.below = f->second;
    } else if (auto d = s.defaults.find(key.lower); d != s.defaults.end()) {
        v.below = Value::Text(d->second);
    }
    return v;
}

std::optional<Value> lookup(std::string_view key) {
    Store& s = store();
    std::shared_lock lock(s.mu);
    return lookupLocked(s, key);
}

void setFileLayer(FileLayer layer) {
    Store& s = store();
    std::unique_lock lock(s.mu);
    s.file = std::move(layer);
    changed(s);
}

std::string lookupText(std::string_view key) {
    return lookupAs<std::string>(key, toText);
}
Duration lookupDuration(std::string_view key) {
    return lookupAs<Duration>(key, toDuration);
}
int64_t lookupInt(std::string_view key) {
    return lookupAs<int64_t>(key, toInt);
}
uint64_t lookupUint(std::string_view key) {
    return lookupAs<uint64_t>(key, toUint);
}
uint16_t lookupUint16(std::string_view key) {
    return lookupAs<uint16_t>(key, toUint16);
}
bool lookupBool(std::string_view key) {
    return lookupAs<bool>(key, toBool);
}

void Set(std::string_view key, std::string_view value) {
    Store& s = store();
    std::unique_lock lock(s.mu);
    s.overrides[lowerASCII(key)] = std::string(value);
    changed(s);
}

void SetDefault(std::string_view key, std::string_view value) {
    Store& s = store();
    std::unique_lock lock(s.mu);
    s.defaults[lowerASCII(key)] = std::string(value);
    changed(s);
}

Err LoadConfigFiles() {
    return LoadConfigFilesFrom(kLocalConfigDir);
}

Err LoadConfigFilesFrom(std::string_view dir) {
    Store& s = store();
    std::unique_lock lock(s.mu);
    auto layer = readLocalConfigFile(dir);
    if (!layer) return layer.error();
    if (*layer) {
        s.file = std::move(**layer);
        changed(s);
    }
    return {};
}

std::vector<std::string> RegisteredKeys() {
    std::vector<std::string> keys;
    for (const auto& kd : kDefaults) keys.emplace_back(kd.key);
    return keys;
}

std::vector<std::pair<std::string, std::string>> Resolved() {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](std::string_view key) {
        std::string v = lookupText(key);
        if (v.empty()) {
            // An unset value stays visible as such.
        } else if (key == "brevanto/db/connection" ||
                   (!isSecretKey(key) && v.find("://") != std::string::npos)) {
            // Any URL may carry a password in its user information.
            v = maskConnection(v);
        } else if (isSecretKey(key)) {
            v = std::string(kMask);
        }
        out.emplace_back(std::string(key), std::move(v));
    };
    for (const auto& kd : kDefaults) add(kd.key);
    for (const char* k : kBuildKeys) add(k);
    return out;
}

void ResetForTest() {
    Store& s = store();
    std::unique_lock lock(s.mu);
    s.overrides.clear();
    s.file.clear();
    s.defaults = builtinDefaults();
    changed(s);
}

}  // namespace tarnvale::config
