#include "internal/platform/json_fields.h"

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace tarnvale::platform::json {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string_view KindName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "number";
    }
}

Result<std::vector<std::optional<nlohmann::json>>> DecodeFields(
    std::string_view text, std::span<const std::string_view> fields, std::string_view what,
    bool firstOnly) {
    // The whole value is checked first, so that a member that no field takes
    // still has to be valid JSON.
    auto whole = firstOnly ? ParseFirst(text) : Parse(text);
    if (!whole) return Fail(whole.error());
    std::vector<std::optional<nlohmann::json>> out(fields.size());
    if (whole->is_null()) return out;
    if (!whole->is_object()) {
        std::string msg = "json: cannot unmarshal ";
        msg += KindName(*whole);
        msg += " into ";
        msg += what;
        return Fail(Err::Text(std::move(msg)));
    }
    auto members = SplitObject(text);
    if (!members) return Fail(members.error());
    std::vector<const std::string*> raw(fields.size(), nullptr);
    for (const auto& [name, value] : *members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (equalFold(name, fields[i])) raw[i] = &value;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!raw[i]) continue;
        auto v = Parse(*raw[i]);
        if (!v) return Fail(v.error());
        out[i] = std::move(*v);
    }
    return out;
}

}  // namespace tarnvale::platform::json
