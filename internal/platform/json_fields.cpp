/*
 * Turns the text of a JSON object into one optional value per requested field, and reads single
 * values loosely as integers or booleans. DecodeFields checks the text, splits it into raw
 * members, matches their names to the fields and then parses only the members that won. Int32Field
 * hands strings to ParseInt32, so identifiers written as text and as numbers end in the same
 * range. The functions share no state.
 */
#include "internal/platform/json_fields.h"

#include "internal/platform/text.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace tarnvale::platform::json {

std::optional<int32_t> ParseInt32(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    // One past the largest magnitude, so that no digit run can overflow.
    constexpr int64_t kLimit = int64_t(1) << 31;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > kLimit) return std::nullopt;
    }
    if (negative) v = -v;
    // The loop lets a magnitude of exactly 2147483648 through because it is valid with a minus
    // sign: "-2147483648" gives the smallest value, while "2147483648" still equals kLimit here
    // and is refused.
    if (v >= kLimit) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<int32_t> Int32Field(const nlohmann::json& v) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // Unsigned has to be asked first, since is_number_integer is also true for unsigned values:
    // 18446744073709551615 read as int64_t would become -1 and pass the range check below.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        return n > static_cast<uint64_t>(kMax) ? static_cast<int32_t>(kMin)
                                               : static_cast<int32_t>(n);
    }
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        return (n < kMin || n > kMax) ? static_cast<int32_t>(kMin) : static_cast<int32_t>(n);
    }
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // The cut comes before the check, so 2147483647.9 still gives 2147483647. A NaN fails both
        // comparisons and so does not reach the cast, which would be undefined for it.
        if (d >= static_cast<double>(kMin) && d <= static_cast<double>(kMax)) {
            return static_cast<int32_t>(d);
        }
        return static_cast<int32_t>(kMin);
    }
    if (!v.is_string()) return std::nullopt;
    return ParseInt32(v.get_ref<const std::string&>());
}

std::optional<bool> LooseBoolField(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_float()) return v.get<double>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    return !(EqualFoldASCII(s, "false") || EqualFoldASCII(s, "f") || s == "0");
}

std::string_view KindName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        default:
            return "number";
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
    // These point into members, which must stay unchanged until the last loop is done. A later
    // match overwrites an earlier one: for {"a":1,"A":2} the field "a" ends up with 2.
    std::vector<const std::string*> raw(fields.size(), nullptr);
    for (const auto& [name, value] : *members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (EqualFoldASCII(name, fields[i])) raw[i] = &value;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!raw[i]) continue;
        auto v = Parse(*raw[i]);
        if (!v) return Fail(v.error());
        // A member written as null gives an optional that holds a JSON null, which differs from
        // the nullopt of a field that no member names.
        out[i] = std::move(*v);
    }
    return out;
}

}  // namespace tarnvale::platform::json
