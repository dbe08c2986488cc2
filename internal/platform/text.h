// Text forms of values: the default text form ("%v"), Go-style quoting
// ("%q") and the joining of message parts.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/error.h"

namespace tarnvale::platform {

// The text of a failed system call on a path, in the form
// "<op> <path>: <reason>", the reason in lower case.
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

// The default text form of a decoded JSON value: a text unchanged, true and
// false, "<nil>" for null, numbers as doubles in their short form (42, 0.5,
// 1e-05, 1.5e+06), lists as "[a b]", objects as "map[k:v ...]" with sorted
// keys.
std::string DefaultText(const nlohmann::json& v);

// The default text forms of plain values.
inline std::string DefaultText(std::string_view s) { return std::string(s); }
inline std::string DefaultText(const std::string& s) { return s; }
inline std::string DefaultText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string DefaultText(bool b) { return b ? "true" : "false"; }
std::string DefaultText(double v);
inline std::string DefaultText(float v) { return DefaultText(static_cast<double>(v)); }
template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
std::string DefaultText(I v) {
    return std::to_string(v);
}
inline std::string DefaultText(char c) { return std::string(1, c); }
inline std::string DefaultText(const Err& e) { return e ? e.Text() : "<nil>"; }
inline std::string DefaultText(std::nullptr_t) { return "<nil>"; }

// s without the ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) at its ends.
inline std::string TrimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Comparison and case mapping of ASCII letters only, whatever the locale (as
// header names and JSON member names are compared); other bytes are kept.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string s);
std::string ToUpperASCII(std::string s);

// A double-quoted text with special characters escaped: \a \b \f \n \r \t \v
// \\ \", other control characters and invalid UTF-8 bytes as \xNN, other
// unprintable characters as \uNNNN or \UNNNNNNNN.
std::string QuoteText(std::string_view s);

namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
}

// The parts in their default text forms run together, with a blank between
// two neighbouring parts when neither is a text.
template <class... P>
std::string Sprint(const P&... parts) {
    std::string out;
    bool prevText = true;
    bool first = true;
    [[maybe_unused]] auto one = [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        constexpr bool text = detail::isText<T>;
        if (!first && !text && !prevText) out += ' ';
        out += DefaultText(p);
        prevText = text;
        first = false;
    };
    (one(parts), ...);
    return out;
}

}  // namespace tarnvale::platform
