// The local configuration file and the readers of its formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/store.h"
#include "internal/platform/error.h"

namespace tarnvale::config {

using platform::Result;

// The extensions tried, in order.
inline constexpr std::string_view kLocalConfigExtensions[] = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Finds and reads "tarnvale.<ext>" in dir; an empty optional when there is
// none.
Result<std::optional<FileLayer>> readLocalConfigFile(std::string_view dir);

// The readers of each format: the top-level keys of text, lower-cased, with
// their values in the types the format gives.
Result<FileLayer> parseJSONConfig(std::string_view text);
Result<FileLayer> parseTOMLConfig(std::string_view text);
Result<FileLayer> parseYAMLConfig(std::string_view text);
Result<FileLayer> parsePropertiesConfig(std::string_view text);
Result<FileLayer> parseHCLConfig(std::string_view text);
Result<FileLayer> parseDotenvConfig(std::string_view text);
Result<FileLayer> parseINIConfig(std::string_view text);

// The character that a backslash escape of the readers stands for: \n, \r
// and \t; 0 for any other letter.
inline char controlEscape(char e) {
    switch (e) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The platform failure of a file operation: "<op> <path>: <reason>".
platform::Err pathError(std::string_view op, std::string_view path, int errnum);

// Reads a whole file. With readFailureEndsInput, a failure while reading
// ends the text there instead of failing.
Result<std::string> readFile(const std::string& path, bool readFailureEndsInput = false);

}  // namespace tarnvale::config
