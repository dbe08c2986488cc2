// The values the settings store holds and the conversions of the typed
// getters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"

namespace tarnvale::config {

using platform::Duration;

// One value of a layer. The override, environment and default layers hold
// texts; the file layer keeps the type its format gave.
struct Value {
    enum class Kind { Text, Int, Uint, Float, Bool, List, Table };
    Kind kind = Kind::Text;
    std::string text = {};
    int64_t i = 0;   // Int
    uint64_t u = 0;  // Uint: a whole number above the int64 range
    double f = 0;    // Float
    bool b = false;  // Bool

    static Value Text(std::string s) { return {.text = std::move(s)}; }
    static Value Int(int64_t x) { return {.kind = Kind::Int, .i = x}; }
    static Value Uint(uint64_t x) { return {.kind = Kind::Uint, .u = x}; }
    static Value Float(double x) { return {.kind = Kind::Float, .f = x}; }
    static Value Bool(bool x) { return {.kind = Kind::Bool, .b = x}; }
    static Value List() { return {.kind = Kind::List}; }
    static Value Table() { return {.kind = Kind::Table}; }
};

// A duration text: an optional sign and one or more parts, each a decimal
// number with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h);
// "0" alone needs no unit. Empty when the text is not such a duration or
// does not fit in 64 bits.
std::optional<Duration> parseDuration(std::string_view s);

// An integer text: a trailing point followed only by zeros is removed; then
// an optional sign and digits in decimal, or in base 16, 8 or 2 after 0x,
// 0o (or a bare leading 0) or 0b; single underscores may separate digits.
// Empty when the text does not convert or the value does not fit in int64.
std::optional<int64_t> parseInt(std::string_view s);

// The conversions of the getters (a number from the file layer reads as
// text in its shortest digits, never in exponent form); a value that does not convert gives the
// type's zero value.
std::string toText(const Value& v);
Duration toDuration(const Value& v);
int64_t toInt(const Value& v);
inline int64_t toInt64(const Value& v) {
    return toInt(v);
}
uint64_t toUint(const Value& v);
uint16_t toUint16(const Value& v);
bool toBool(const Value& v);

}  // namespace tarnvale::config
