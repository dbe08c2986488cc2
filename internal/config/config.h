// The process-wide settings of tarnvale.
//
// A key's value comes from the first of four layers that has it: the
// override layer (Set), the environment (read at every lookup: the key in
// upper case with "/" and "-" as "_"; an empty variable counts as unset),
// the local configuration file (LoadConfigFiles) and the defaults (built in,
// replaced through SetDefault by the maker's files and "logging.conf").
// Keys are compared without regard to case. Every getter converts its value
// on each call; a value that does not convert gives the type's zero value.
// Getters never fail, never log and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace tarnvale::config {

using platform::Duration;
using platform::Err;

// The prefix of the service's own keys ("brevanto/service/tarnvale/log/level").
#define TV_CONFIG_SERVICE_PREFIX "brevanto/service/tarnvale/"
inline constexpr std::string_view kServicePrefix = TV_CONFIG_SERVICE_PREFIX;

// Puts value into the override layer, above every other source.
void Set(std::string_view key, std::string_view value);
// Replaces the default of key.
void SetDefault(std::string_view key, std::string_view value);

// The directory searched for the local configuration file.
inline constexpr std::string_view kLocalConfigDir = "/opt/brevanto/etc";

// Reads the local configuration file "tarnvale.<ext>" of the directory
// (the first of the extensions json, toml, yaml, yml, properties, props,
// prop, hcl, tfvars, dotenv, env, ini that names a regular file) into the
// file layer. A missing file is no failure; a file that cannot be read or
// parsed returns its failure and leaves the file layer as it was.
Err LoadConfigFiles();
Err LoadConfigFilesFrom(std::string_view dir);

// Where the maker's configuration files are looked for.
struct BrevConfigPaths {
    std::string workDir = ".";
    std::string etcDir = "/www/etc";
    // The host name that names "brevanto.<host>.local.conf"; empty optional
    // means the machine's host name.
    std::optional<std::string> hostname;
};

// Reads the maker's configuration files and "logging.conf" and replaces the
// defaults with the values they give. Missing or unreadable files are
// skipped; the result is always empty.
Err LoadBrevConfig();
Err LoadBrevConfigFrom(const BrevConfigPaths& paths);

// Every registered key (and the three build keys) with the text its getter
// would read now; the values of secret keys (passwords, tokens, API keys,
// salts, the database connection's password) are masked.
std::vector<std::pair<std::string, std::string>> Resolved();

// Every registered key, in the order of the key table.
std::vector<std::string> RegisteredKeys();

// For tests: drops the override and file layers and restores the built-in
// defaults. The environment is left alone.
void ResetForTest();

#define TV_CONFIG_TYPE_Text std::string
#define TV_CONFIG_TYPE_Duration Duration
#define TV_CONFIG_TYPE_Int int64_t
#define TV_CONFIG_TYPE_Int64 int64_t
#define TV_CONFIG_TYPE_Uint uint64_t
#define TV_CONFIG_TYPE_Uint16 uint16_t
#define TV_CONFIG_TYPE_Bool bool

// One getter per read key, named after it: EmailMQHost(), StateLockRetryDelay(),
// VQPort(), ... (see keys.inc). A text key has a reference form too
// (EmailMQHostRef()) for a caller that only reads the text: the calling
// thread's own copy of the value, to be read before the thread's next lookup
// of the key and not to be handed to another thread.
#define TV_CONFIG_REF_Text(G) const std::string& G##Ref();
#define TV_CONFIG_REF_Duration(G)
#define TV_CONFIG_REF_Int(G)
#define TV_CONFIG_REF_Int64(G)
#define TV_CONFIG_REF_Uint(G)
#define TV_CONFIG_REF_Uint16(G)
#define TV_CONFIG_REF_Bool(G)
#define TV_KEY(G, T, K, D) TV_CONFIG_TYPE_##T G(); TV_CONFIG_REF_##T(G)
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K) TV_KEY(G, T, K, "")
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT

// The built-in default of each key with a getter and a default, converted as
// its getter would (DefaultLogWorkers() is 8), whatever the layers hold now:
// for settings structures that must start from the same values.
#define TV_KEY(G, T, K, D) TV_CONFIG_TYPE_##T Default##G();
#define TV_KEY_UNREAD(K, D)
#define TV_KEY_NODEFAULT(G, T, K)
#include "internal/config/keys.inc"
#undef TV_KEY
#undef TV_KEY_UNREAD
#undef TV_KEY_NODEFAULT

}  // namespace tarnvale::config
