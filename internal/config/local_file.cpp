/*
 * Finds the local configuration file in a directory and turns it into one layer of keys and
 * values. readLocalConfigFile tries the known extensions in order, loads the first regular file
 * through readFile and lets the extension choose the parser. The JSON parser is here too and
 * reduces nested arrays and objects to their kind. No state is kept between calls.
 */
#include "internal/config/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace tarnvale::config {

namespace {

using platform::Err;
using platform::Fail;

Result<FileLayer> parseByExtension(std::string_view ext, std::string_view text) {
    if (ext == "json") return parseJSONConfig(text);
    if (ext == "toml") return parseTOMLConfig(text);
    if (ext == "yaml" || ext == "yml") return parseYAMLConfig(text);
    if (ext == "properties" || ext == "props" || ext == "prop") return parsePropertiesConfig(text);
    if (ext == "hcl" || ext == "tfvars") return parseHCLConfig(text);
    if (ext == "dotenv" || ext == "env") return parseDotenvConfig(text);
    // Any extension not named above is read as INI, so a new one in another format needs its own
    // branch.
    return parseINIConfig(text);
}

Value fromJSON(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::string:
            return Value::Text(j.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return Value::Bool(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value::Int(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<uint64_t>();
            // Non-negative numbers arrive as unsigned. Those that fit become Int, like the
            // negative ones; only from 9223372036854775808 upwards does a value stay Uint.
            if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
            return Value::Uint(u);
        }
        case nlohmann::json::value_t::number_float:
            return Value::Float(j.get<double>());
        case nlohmann::json::value_t::array:
            return Value::List();
        default:
            return Value::Table();
    }
}

}  // namespace

Err pathError(std::string_view op, std::string_view path, int errnum) {
    return Err::Text(platform::PathErrorText(op, path, errnum));
}

// With readFailureEndsInput set, a failed read returns what was gathered so far as a success; a
// failed open is an error either way.
Result<std::string> readFile(const std::string& path, bool readFailureEndsInput) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pathError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && readFailureEndsInput) break;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return Fail(pathError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::optional<FileLayer>> readLocalConfigFile(std::string_view dir) {
    for (std::string_view ext : kLocalConfigExtensions) {
        std::string path(dir);
        path += "/tarnvale.";
        path += ext;
        struct stat st {};
        // Only a regular file counts; anything else is passed over.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = readFile(path);
        if (!text) return Fail(text.error());
        auto layer = parseByExtension(ext, *text);
        // A file that fails to parse ends the search; later extensions are not tried in its place.
        if (!layer) return Fail(Err::Text("parse " + path + ": " + layer.error().Text()));
        return std::optional<FileLayer>(std::move(*layer));
    }
    // Finding no file is a success with an empty optional, distinct from a layer without keys.
    return std::optional<FileLayer>();
}

Result<FileLayer> parseJSONConfig(std::string_view text) {
    auto doc = platform::json::Parse(text);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail(Err::Text("json: the top level is not an object"));
    FileLayer layer;
    for (const auto& [k, v] : doc->items()) {
        // A null counts as an absent key, so it neither creates an entry nor clears one.
        if (v.is_null()) continue;
        layer[lowerASCII(k)] = fromJSON(v);
    }
    return layer;
}

}  // namespace tarnvale::config
