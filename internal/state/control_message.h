// Control messages: JSON objects whose members the sending systems choose,
// read through typed getters that accept a number, a numeric text or a
// boolean alike.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::state {

using platform::Err;
using platform::Result;

namespace detail {

// An immutable JSON object shared between copies (copies are cheap; Set
// copies the members first when they are shared). A default-constructed
// value is missing: it encodes as null and every getter finds nothing.
class JSONObject {
  public:
    JSONObject() = default;

    // Whether the value is missing (JSON null), as opposed to an object.
    bool IsNull() const { return v_ == nullptr; }
    // The number of members; 0 when missing.
    size_t Size() const;
    // The member's value, or nullptr when the value is missing or lacks it.
    const nlohmann::json* Find(std::string_view name) const;
    // The object itself (a JSON null when missing), members sorted by name.
    const nlohmann::json& Members() const;

    // Stores a member as code builds it: integers stay integers (and are read
    // back exactly), doubles stay doubles. A missing value becomes an object.
    void Set(std::string_view name, const nlohmann::json& value);
    void Erase(std::string_view name);

    // The JSON form: the object with its members in ascending order of name,
    // "null" when missing. Fails only for a number JSON cannot hold (NaN).
    Err AppendJSON(std::string& out, bool escapeHTML = false) const;
    Result<std::string> JSON(bool escapeHTML = false) const;

    friend bool operator==(const JSONObject& a, const JSONObject& b);

  protected:
    // Takes a decoded JSON value: null gives a missing value, an object is
    // kept with every number turned into a double, anything else fails with
    // "json: cannot unmarshal <kind> into <what>".
    static Result<std::shared_ptr<const nlohmann::json>> adopt(nlohmann::json v,
                                                               std::string_view what);

    std::shared_ptr<const nlohmann::json> v_;
};

// An optional "+" or "-" and decimal digits, nothing else, within range.
std::optional<int32_t> ParseInt32(std::string_view s);
std::optional<int64_t> ParseInt64(std::string_view s);

// The conversions every typed getter shares (v may be nullptr).
std::optional<int64_t> ToInt64(const nlohmann::json* v);
std::optional<int32_t> ToInt32(const nlohmann::json* v);
// A number, integer, boolean or text as text; objects only with renderObject.
std::optional<std::string> ToString(const nlohmann::json* v, bool renderObject);

}  // namespace detail

// One control message. Decoded messages hold every JSON number as a double;
// a message built in code may also hold integers, which the getters convert
// by their own rules.
class ControlMessage : public detail::JSONObject {
  public:
    ControlMessage() = default;

    // Decodes one JSON object (null gives a missing message).
    static Result<ControlMessage> Decode(std::string_view text);
    // Takes an already parsed value, with the same rules as Decode.
    static Result<ControlMessage> FromJSON(nlohmann::json v);

    // A text is parsed as an optional sign and decimal digits within range;
    // a number is truncated toward zero (out of range: the smallest value);
    // an integer keeps its low bits; a boolean gives 1 or 0. Anything else,
    // null and a missing member are not found.
    std::optional<int64_t> GetInt64(std::string_view name) const;
    std::optional<int32_t> GetInt32(std::string_view name) const;
    // A list, each member converted on its own (0 where it does not convert).
    std::optional<std::vector<int32_t>> GetInt32Slice(std::string_view name) const;
    // A text unchanged, a number with ten decimals, an integer in decimal, a
    // boolean as true/false, an object as its sorted, unescaped JSON and a
    // newline. Lists are not found.
    std::optional<std::string> GetString(std::string_view name) const;
};

}  // namespace tarnvale::state
