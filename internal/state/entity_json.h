// Decoding and encoding helpers shared by the entity records. Internal to the
// state package: it includes nlohmann, so only the entities' sources use it.
//
// Decoding follows the records' wire rules: a member holding null leaves the
// field as it was (an optional one becomes absent, a list empty), an
// integer field takes only an integral JSON number within its range, a text
// field only a JSON string, and members that a record does not know are
// ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tarnvale::state::detail {

using Json = nlohmann::json;
using platform::Err;

// A failure of the decoder that names what it was decoding.
Err DecodeFailure(std::string_view what, std::string_view problem);

Err ReadField(const Json& v, std::string_view what, int32_t& out);
Err ReadField(const Json& v, std::string_view what, int64_t& out);
Err ReadField(const Json& v, std::string_view what, std::string& out);
Err ReadField(const Json& v, std::string_view what, std::optional<int64_t>& out);
Err ReadField(const Json& v, std::string_view what, std::optional<int32_t>& out);
Err ReadField(const Json& v, std::string_view what, std::optional<std::string>& out);
Err ReadField(const Json& v, std::string_view what, std::vector<int32_t>& out);
Err ReadField(const Json& v, std::string_view what, std::optional<std::vector<int32_t>>& out);

// Fails unless v is an object or null.
Err ExpectObject(const Json& v, std::string_view what);

// A member name read as a signed 32-bit decimal (a leading sign allowed).
platform::Result<int32_t> ParseKey(std::string_view name, std::string_view what);

// Parses the whole text as one JSON value.
platform::Result<Json> ParseValue(std::string_view text);

// Writes a JSON list of integers, or null for an absent list.
void WriteInts(platform::json::Writer& w, const std::vector<int32_t>& v);

// The entries of a map with integer keys in the byte order of the keys'
// decimal texts, each with that text.
template <class V>
std::vector<std::pair<std::string, const V*>> ByKeyText(const std::map<int32_t, V>& m) {
    std::vector<std::pair<std::string, const V*>> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_back(std::to_string(k), &v);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Walks the members of an object, each by member(name, value) returning an
// Err; null has no members, any other kind fails.
template <class F>
Err ReadObject(const Json& v, std::string_view what, F&& member) {
    if (v.is_null()) return {};
    if (Err e = ExpectObject(v, what)) return e;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (Err e = member(it.key(), it.value())) return e;
    }
    return {};
}

// Parses text and decodes it with read(json, what, value&).
template <class T, class F>
platform::Result<T> DecodeText(std::string_view text, std::string_view what, F read) {
    auto v = ParseValue(text);
    if (!v) return platform::Fail(v.error());
    T out{};
    if (Err e = read(*v, what, out)) return platform::Fail(e);
    return out;
}

// Decodes an object whose member names are 32-bit decimal identifiers into
// a map, each value by decodeOne(json, what, value&). Null gives an empty
// map.
template <class V, class F>
Err ReadIDMap(const Json& v, std::string_view what, std::map<int32_t, V>& out, F decodeOne) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_object()) return DecodeFailure(what, "is not an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto id = ParseKey(it.key(), what);
        if (!id) return id.error();
        V& slot = out[*id];
        if (Err e = decodeOne(it.value(), what, slot)) return e;
    }
    return {};
}

}  // namespace tarnvale::state::detail
