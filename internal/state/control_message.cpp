/*
 * Turns control message text into shared, immutable JSON objects and converts their members on
 * request. Decode and FromJSON pass through adopt, which accepts an object or null and turns
 * numbers into doubles, so the integer branches of the conversions matter for members stored
 * through Set. Set and Erase build a new object and swap it into v_, leaving other copies on the
 * old one. The getters hand the pointer from Find, null when the member is absent, to the
 * conversions in detail, which answer nullopt rather than an error.
 */
#include "internal/state/control_message.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace tarnvale::state {

namespace detail {

namespace {

// A function-local static, so Members() can return a reference that outlives the call even when
// there is no object.
const nlohmann::json& nullJSON() {
    static const nlohmann::json n;
    return n;
}

// Every JSON number of a decoded value becomes a double, as the sending
// systems' numbers are read.
void numbersToDouble(nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // Integers beyond 2^53 may be rounded here: 9223372036854775807 becomes 2^63, which
            // the 64-bit getter then treats as out of range.
            v = v.get<double>();
            break;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            for (auto& e : v) numbersToDouble(e);
            break;
        default:
            break;
    }
}

// adopt calls this after it has dealt with null and objects, so among JSON values only numbers
// reach the default branch.
std::string_view kindName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        default:
            return "number";
    }
}

// An optional "+" or "-" and decimal digits, nothing else, within T's range.
template <class T>
std::optional<T> parseDecimal(std::string_view s) {
    bool neg = false;
    // The sign is stripped by hand because std::from_chars accepts no leading plus.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Refuses a second sign, spaces and a decimal point, so "+-4" and "42.0" are not found.
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude unsigned so that the smallest value fits.
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    using U = std::make_unsigned_t<T>;
    const uint64_t maxPos = static_cast<U>(std::numeric_limits<T>::max());
    if (neg) {
        // The negative side reaches one further: for int32_t, maxPos is 2147483647 and a magnitude
        // of 2147483648 still passes.
        if (mag > maxPos + 1) return std::nullopt;
        // Negated as unsigned, where wrapping is defined; the magnitude 2147483648 does not fit
        // int32_t before it is negated.
        return static_cast<T>(static_cast<U>(0) - static_cast<U>(mag));
    }
    if (mag > maxPos) return std::nullopt;
    return static_cast<T>(mag);
}

// Truncation toward zero; a value outside T's range (or NaN) gives T's
// smallest value, never an undefined conversion.
template <class T>
T truncateDouble(double d) {
    double t = std::trunc(d);
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // 2^(bits-1) is exact as a double, unlike max().
    constexpr double hi = -lo;
    // Written as a negation because NaN fails both comparisons. The upper bound is exclusive: for
    // int32_t, 2147483648.0 is refused while -2147483648.9, already truncated, passes.
    if (!(t >= lo && t < hi)) return std::numeric_limits<T>::min();
    return static_cast<T>(t);
}

template <class T>
std::optional<T> toInt(const nlohmann::json* v) {
    if (v == nullptr) return std::nullopt;
    switch (v->type()) {
        case nlohmann::json::value_t::string:
            return parseDecimal<T>(v->get_ref<const std::string&>());
        case nlohmann::json::value_t::number_float:
            return truncateDouble<T>(v->get<double>());
        case nlohmann::json::value_t::number_integer:
            // Unlike a double, an integer too wide for T is cut to its low bits: 0x100000005 read
            // as int32_t gives 5.
            return static_cast<T>(v->get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<T>(v->get<uint64_t>());
        case nlohmann::json::value_t::boolean:
            return static_cast<T>(v->get<bool>() ? 1 : 0);
        default:
            return std::nullopt;
    }
}

}  // namespace

size_t JSONObject::Size() const {
    return v_ ? v_->size() : 0;
}

const nlohmann::json* JSONObject::Find(std::string_view name) const {
    if (!v_) return nullptr;
    // get_ref throws on any other kind; adopt, Set and Erase put nothing but objects into v_.
    const auto& obj = v_->get_ref<const nlohmann::json::object_t&>();
    auto it = obj.find(name);
    if (it == obj.end()) return nullptr;
    return &it->second;
}

const nlohmann::json& JSONObject::Members() const {
    return v_ ? *v_ : nullJSON();
}

void JSONObject::Set(std::string_view name, const nlohmann::json& value) {
    // The copy is completed before v_ is replaced, so an exception on the way leaves this value
    // unchanged.
    auto next = v_ ? std::make_shared<nlohmann::json>(*v_)
                   : std::make_shared<nlohmann::json>(nlohmann::json::object());
    (*next)[std::string(name)] = value;
    v_ = std::move(next);
}

void JSONObject::Erase(std::string_view name) {
    // Covers the missing value too, so v_ can be dereferenced below. Erasing the last member
    // leaves an empty object, which is not a missing one.
    if (!Find(name)) return;
    auto next = std::make_shared<nlohmann::json>(*v_);
    next->erase(std::string(name));
    v_ = std::move(next);
}

Err JSONObject::AppendJSON(std::string& out, bool escapeHTML) const {
    platform::json::Writer w(out, escapeHTML);
    w.Value(Members());
    return w.Error();
}

Result<std::string> JSONObject::JSON(bool escapeHTML) const {
    std::string out;
    if (Err e = AppendJSON(out, escapeHTML)) return platform::Fail(e);
    return out;
}

// Missing equals missing through the pointer comparison; missing and {} differ.
bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.v_ == b.v_) return true;
    if (!a.v_ || !b.v_) return false;
    return *a.v_ == *b.v_;
}

Result<std::shared_ptr<const nlohmann::json>> JSONObject::adopt(nlohmann::json v,
                                                                std::string_view what) {
    if (v.is_null()) return std::shared_ptr<const nlohmann::json>();
    if (!v.is_object()) {
        std::string msg = "json: cannot unmarshal ";
        msg += kindName(v);
        msg += " into ";
        msg += what;
        return platform::Fail(Err::Text(std::move(msg)));
    }
    // Has to happen before the value is moved into a const object.
    numbersToDouble(v);
    return std::make_shared<const nlohmann::json>(std::move(v));
}

std::optional<int32_t> ParseInt32(std::string_view s) {
    return parseDecimal<int32_t>(s);
}
std::optional<int64_t> ParseInt64(std::string_view s) {
    return parseDecimal<int64_t>(s);
}

std::optional<int64_t> ToInt64(const nlohmann::json* v) {
    return toInt<int64_t>(v);
}
std::optional<int32_t> ToInt32(const nlohmann::json* v) {
    return toInt<int32_t>(v);
}

std::optional<std::string> ToString(const nlohmann::json* v, bool renderObject) {
    if (v == nullptr) return std::nullopt;
    switch (v->type()) {
        case nlohmann::json::value_t::string:
            return v->get<std::string>();
        case nlohmann::json::value_t::number_float: {
            // The largest double has 309 integer digits.
            char buf[400];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v->get<double>(),
                                         std::chars_format::fixed, 10);
            if (ec != std::errc()) return std::nullopt;
            return std::string(buf, p);
        }
        case nlohmann::json::value_t::number_integer:
            return std::to_string(v->get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(v->get<uint64_t>());
        case nlohmann::json::value_t::boolean:
            return v->get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::object: {
            if (!renderObject) return std::nullopt;
            std::string out;
            platform::json::Writer w(out, false);
            w.Value(*v);
            if (w.Failed()) return std::nullopt;
            // The newline belongs to the result, so {"b":1} reads as that text followed by a line
            // end.
            out += '\n';
            return out;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace detail

Result<ControlMessage> ControlMessage::Decode(std::string_view text) {
    auto parsed = platform::json::Parse(text);
    if (!parsed) return platform::Fail(parsed.error());
    return FromJSON(std::move(*parsed));
}

Result<ControlMessage> ControlMessage::FromJSON(nlohmann::json v) {
    auto obj = adopt(std::move(v), "a control message");
    if (!obj) return platform::Fail(obj.error());
    ControlMessage m;
    m.v_ = std::move(*obj);
    return m;
}

std::optional<int64_t> ControlMessage::GetInt64(std::string_view name) const {
    return detail::ToInt64(Find(name));
}

std::optional<int32_t> ControlMessage::GetInt32(std::string_view name) const {
    return detail::ToInt32(Find(name));
}

std::optional<std::vector<int32_t>> ControlMessage::GetInt32Slice(std::string_view name) const {
    const nlohmann::json* v = Find(name);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<int32_t> out;
    out.reserve(v->size());
    // A member that does not convert becomes 0 instead of being dropped, so positions match the
    // list: ["2","x"] gives {2, 0}.
    for (const auto& e : *v) out.push_back(detail::ToInt32(&e).value_or(0));
    return out;
}

std::optional<std::string> ControlMessage::GetString(std::string_view name) const {
    return detail::ToString(Find(name), true);
}

}  // namespace tarnvale::state
