/*
 * Decodes parsed JSON into integers, strings, lists and identifier sets, and encodes those sets
 * back to text. Decoders return an Err that tests true on failure and write their result through
 * an out parameter, so callers must check the Err before using it. Sets travel as JSON objects
 * whose keys are decimal identifiers and whose values are empty objects. The public decode
 * functions parse the text first, then pass the value to the shared set reader, which turns each
 * key into an int32. Encoding sorts keys as text, so output does not depend on the set's iteration
 * order.
 */
#include "internal/state/entity_json.h"

#include <charconv>
#include <limits>

#include "internal/state/ids.h"

namespace tarnvale::state {

namespace detail {

namespace {

std::string_view kindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::number_float:
            return "number";
        default:
            return "number";
    }
}

// Builds the wrong-kind error: a JSON true read as int32 gives "cannot decode bool into type
// int32", prefixed by DecodeFailure with "json: " and the field description.
Err mismatch(const Json& v, std::string_view what, std::string_view type) {
    std::string p = "cannot decode ";
    p += kindName(v);
    p += " into type ";
    p += type;
    return DecodeFailure(what, p);
}

// Null must be handled by the caller, since here it ends up as a mismatch. So does a
// floating-point number, even a whole one such as 3.0. On failure out keeps its old value.
template <class I>
Err readInt(const Json& v, std::string_view what, I& out, std::string_view type) {
    // The library's is_number_integer is also true for unsigned values, so they are excluded here
    // and compared as uint64 below. Otherwise 2^63 would be converted to int64 before its range
    // was checked.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t x = v.get<int64_t>();
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
            return DecodeFailure(what, "number out of range of type " + std::string(type));
        }
        out = static_cast<I>(x);
        return {};
    }
    if (v.is_number_unsigned()) {
        uint64_t x = v.get<uint64_t>();
        // Only the upper bound matters for an unsigned value; the cast keeps the comparison
        // between unsigned types.
        if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
            return DecodeFailure(what, "number out of range of type " + std::string(type));
        }
        out = static_cast<I>(x);
        return {};
    }
    return mismatch(v, what, type);
}

}  // namespace

Err DecodeFailure(std::string_view what, std::string_view problem) {
    std::string t = "json: ";
    t += what;
    t += ": ";
    t += problem;
    return Err::Text(std::move(t));
}

// Null counts as success and leaves out untouched, so a default set by the caller survives. The
// optional overloads differ: there null clears the value.
Err ReadField(const Json& v, std::string_view what, int32_t& out) {
    if (v.is_null()) return {};
    return readInt(v, what, out, "int32");
}

Err ReadField(const Json& v, std::string_view what, int64_t& out) {
    if (v.is_null()) return {};
    return readInt(v, what, out, "int64");
}

Err ReadField(const Json& v, std::string_view what, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return mismatch(v, what, "string");
    out = v.get_ref<const std::string&>();
    return {};
}

Err ReadField(const Json& v, std::string_view what, std::optional<int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Reading into a local keeps the previous optional intact when decoding fails.
    int64_t x = 0;
    if (Err e = readInt(v, what, x, "int64")) return e;
    out = x;
    return {};
}

Err ReadField(const Json& v, std::string_view what, std::optional<int32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    int32_t x = 0;
    if (Err e = readInt(v, what, x, "int32")) return e;
    out = x;
    return {};
}

Err ReadField(const Json& v, std::string_view what, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return mismatch(v, what, "string");
    out = v.get_ref<const std::string&>();
    return {};
}

// Null gives an empty list here, not the old contents, because the optional overload reports it as
// no value.
Err ReadField(const Json& v, std::string_view what, std::vector<int32_t>& out) {
    std::optional<std::vector<int32_t>> o;
    if (Err e = ReadField(v, what, o)) return e;
    out = o ? std::move(*o) : std::vector<int32_t>{};
    return {};
}

Err ReadField(const Json& v, std::string_view what, std::optional<std::vector<int32_t>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_array()) return mismatch(v, what, "[]int32");
    std::vector<int32_t> list;
    list.reserve(v.size());
    for (const Json& item : v) {
        int32_t x = 0;
        // A null element passes through the scalar overload and leaves x at 0, so [1,null,3]
        // becomes 1, 0, 3.
        if (Err e = ReadField(item, what, x)) return e;
        list.push_back(x);
    }
    // Assigned only after every element has decoded, so a bad element leaves out unchanged.
    out = std::move(list);
    return {};
}

Err ExpectObject(const Json& v, std::string_view what) {
    if (v.is_null() || v.is_object()) return {};
    return mismatch(v, what, "object");
}

// Accepts one optional sign followed by decimal digits and nothing else: "+5" gives 5, while "",
// "-", "5a" and " 5" are invalid.
platform::Result<int32_t> ParseKey(std::string_view name, std::string_view what) {
    std::string_view digits = name;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // The magnitude is parsed as int64 because "-2147483648" is valid, yet 2147483648 without its
    // sign does not fit in int32.
    int64_t x = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    // from_chars takes a leading minus itself, so without the second sign test "--5" would parse
    // as 5. The empty test must come before digits[0] is read. Digits too large even for int64 are
    // reported as invalid, not as out of range.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        digits[0] == '+' || digits[0] == '-') {
        return platform::Fail(
            DecodeFailure(what, "invalid identifier " + platform::json::Quote(name, false)));
    }
    if (negative) x = -x;
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
        return platform::Fail(
            DecodeFailure(what, "identifier out of range " + platform::json::Quote(name, false)));
    }
    return static_cast<int32_t>(x);
}

platform::Result<Json> ParseValue(std::string_view text) {
    return platform::json::Parse(text);
}

void WriteInts(platform::json::Writer& w, const std::vector<int32_t>& v) {
    w.BeginArray();
    for (int32_t x : v) w.Int(x);
    w.EndArray();
}

namespace {

// Null clears the set, whereas an object adds its keys to what out already holds. After an error
// out may contain the keys read so far, so callers should discard it, as DecodeIDSet does.
Err readSet(const Json& v, std::string_view what, IDSet& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_object()) return mismatch(v, what, "set of identifiers");
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto id = ParseKey(it.key(), what);
        if (!id) return id.error();
        // Null is accepted as well as an object, and any members inside are ignored: {"5":null}
        // and {"5":{"a":1}} both yield 5.
        if (Err e = ExpectObject(it.value(), what)) return e;
        out.insert(*id);
    }
    return {};
}

void writeSet(platform::json::Writer& w, const IDSet& ids) {
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (int32_t id : ids) names.push_back(std::to_string(id));
    // The order is textual, not numeric: 2, 10 and -1 come out as "-1", "10", "2".
    std::sort(names.begin(), names.end());
    w.BeginObject();
    for (const std::string& n : names) w.Key(n).BeginObject().EndObject();
    w.EndObject();
}

}  // namespace

}  // namespace detail

std::string EncodeIDSet(const IDSet& ids) {
    std::string out;
    platform::json::Writer w(out, false);
    detail::writeSet(w, ids);
    return out;
}

std::string EncodeIDSetMap(const IDSetMap& m) {
    std::string out;
    platform::json::Writer w(out, false);
    w.BeginObject();
    // The pairs carry a pointer to each set, so m must stay unchanged during the loop.
    for (const auto& [name, set] : detail::ByKeyText(m)) {
        w.Key(name);
        detail::writeSet(w, *set);
    }
    w.EndObject();
    return out;
}

// The text "null" decodes to an empty set; text that fails to parse returns the parser's error as
// it is.
platform::Result<IDSet> DecodeIDSet(std::string_view json) {
    auto v = detail::ParseValue(json);
    if (!v) return platform::Fail(v.error());
    IDSet out;
    if (auto e = detail::readSet(*v, "set of identifiers", out)) return platform::Fail(e);
    return out;
}

platform::Result<IDSetMap> DecodeIDSetMap(std::string_view json) {
    auto v = detail::ParseValue(json);
    if (!v) return platform::Fail(v.error());
    IDSetMap out;
    // readSet is passed as the reader for the map's values, so inner sets follow the same key
    // rules as DecodeIDSet.
    if (auto e = detail::ReadIDMap(*v, "map of identifier sets", out, detail::readSet)) {
        return platform::Fail(e);
    }
    return out;
}

}  // namespace tarnvale::state
