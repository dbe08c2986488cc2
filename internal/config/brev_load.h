// The loading of the maker's configuration files into the defaults.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/brev.h"
#include "internal/config/config.h"

namespace tarnvale::config {

// Finds one maker file in the working directory, else in the etc
// directory, and parses it.
platform::Result<ConfigMap> getBrevConfigFile(std::string_view name, const BrevConfigPaths& paths);
// Reads the maker files in order and merges them; a later file's key
// replaces the whole value of an earlier one.
ConfigMap readBrevConfigMap(const std::vector<std::string>& names, const BrevConfigPaths& paths);
// Runs the section loaders on the merged map; the log loader reads
// "logging.conf" instead.
void loadFromConfigMap(const ConfigMap& m, const BrevConfigPaths& paths);

// Finds "logging.conf": the working directory, its "config", the "config"
// two levels up, the etc directory.
platform::Result<std::string> getLogConfig(const BrevConfigPaths& paths);
// The level of each name of "logging.conf" (the last line of a name wins).
platform::Result<std::map<std::string, std::string>> parseLogConfigFile(const std::string& path);

// The connection URL of a maker DSN's parts, with user, password and
// database name percent-encoded.
std::string connectionURL(std::string_view type, std::string_view user, std::string_view pass,
                          std::string_view host, std::string_view port, std::string_view db);

}  // namespace tarnvale::config
