/*
 * Turns stored settings into the types the getters return, and parses the duration and integer
 * texts this needs. Each conversion switches on the kind of the value: texts go to parseDuration
 * or parseInt, floats are cut by truncFloat, and toUint and toUint16 build on toInt. The parsers
 * gather an unsigned magnitude and apply the sign last, because the lowest int64 has a magnitude
 * that no positive int64 can hold. They return empty on failure, which the conversions turn into
 * zero, so a caller of those cannot tell a bad text from a real zero. No state is kept between
 * calls.
 */
#include "internal/config/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/json.h"

namespace tarnvale::config {

namespace {

// 2^63, or 9223372036854775808: the magnitude of the lowest int64 and one more than the highest.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// ASCII letters to lower case, other bytes changed harmlessly.
constexpr char lowerByte(char c) {
    // Sets bit 32, so 'X' (0x58) becomes 'x' (0x78). No byte other than a letter turns into a
    // letter, which keeps the comparisons with letters below exact.
    return static_cast<char>(c | ('x' - 'X'));
}
constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal digits of s as a number; empty on overflow past 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
    uint64_t x = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        // Checked before multiplying, so that x * 10 plus a digit cannot wrap; the test after it
        // catches the last few values above 2^63.
        if (x > kSignBit / 10) return std::nullopt;
        x = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (x > kSignBit) return std::nullopt;
    }
    // With no digits at the front, s stays as it was and the result is 0; parseDuration compares
    // sizes to tell this from a written 0.
    s.remove_prefix(i);
    return x;
}

// The leading digits of a fraction; digits past the precision of 63 bits are
// consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
    x = 0;
    scale = 1;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        // The remaining digits still have to be consumed, or parseDuration would find a digit
        // where the unit should start.
        if (overflow) continue;
        if (x > (kSignBit - 1) / 10) {
            overflow = true;
            continue;
        }
        uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kSignBit) {
            overflow = true;
            continue;
        }
        x = y;
        // Grows only with digits taken into x, so x / scale stays the fraction: ".25" gives x = 25
        // and scale = 100.
        scale *= 10;
    }
    s.remove_prefix(i);
}

std::optional<uint64_t> unitOf(std::string_view u) {
    if (u == "ns") return 1;
    // The micro sign and the Greek letter mu look alike but are different characters, so both
    // spellings are listed.
    if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
    if (u == "ms") return 1000000;
    if (u == "s") return 1000000000;
    if (u == "m") return uint64_t{60} * 1000000000;
    if (u == "h") return uint64_t{3600} * 1000000000;
    return std::nullopt;
}

// Scans from the end: "8080.00" becomes "8080", while "1.50" comes back whole at the 5 and "5." at
// its 5, since no zero follows the point. Both then fail in parseUnsigned.
std::string_view trimZeroDecimal(std::string_view s) {
    bool foundZero = false;
    for (size_t i = s.size(); i > 0; --i) {
        switch (s[i - 1]) {
            case '.':
                if (foundZero) return s.substr(0, i - 1);
                break;
            case '0':
                foundZero = true;
                break;
            default:
                return s;
        }
    }
    return s;
}

// Whether the underscores of a number stand only between digits (or between
// a base prefix and a digit).
bool underscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lowerByte(s[1]) == 'b' || lowerByte(s[1]) == 'o' || lowerByte(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, so "0x_1f" is accepted.
        saw = '0';
        hex = lowerByte(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (isDigit(c) || (hex && lowerByte(c) >= 'a' && lowerByte(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // Refuses an underscore at the start or after another one, as in "_1" or "1__0"; the
            // final return refuses one at the end.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Digits with an optional base prefix, no sign.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // underscoreOK needs the text with its base prefix, which is cut from s below.
    std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // The length test keeps a bare "0b", "0o" or "0x" out; it falls to the octal branch, where
        // the letter is no valid digit.
        if (s.size() >= 3 && lowerByte(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lowerByte(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lowerByte(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // "010" gives 8 and "08" fails. A lone "0" leaves no digits and gives 0.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr uint64_t maxVal = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
    // 1844674407370955162.
    const uint64_t cutoff = maxVal / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (isDigit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (lowerByte(c) >= 'a' && lowerByte(c) <= 'z') {
            d = static_cast<unsigned>(lowerByte(c) - 'a') + 10;
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        if (n >= cutoff) return std::nullopt;
        n *= base;
        uint64_t n1 = n + d;
        // An unsigned sum that wrapped is smaller than what it started from.
        if (n1 < n) return std::nullopt;
        n = n1;
    }
    if (underscores && !underscoreOK(s0)) return std::nullopt;
    return n;
}

// The whole number a double stands for, cut toward zero; empty when it is
// not finite or outside the int64 range.
std::optional<int64_t> truncFloat(double f) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // cast would be undefined outside this range; inside it, -1.9 gives -1.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(f);
}

bool hasDurationUnitLetter(std::string_view s) {
    for (char c : s) {
        if (c == 'n' || c == 's' || c == 'u' || c == 'm' || c == 'h') return true;
    }
    return s.find("\u00b5") != std::string_view::npos;
}

}  // namespace

// Adds up the parts in nanoseconds: "1h30m" is 1 * 3600000000000 plus 30 * 60000000000, which
// makes 5400000000000.
std::optional<Duration> parseDuration(std::string_view s) {
    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Has to come before the loop, which demands a unit after each number.
    if (s == "0") return Duration(0);
    if (s.empty()) return std::nullopt;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
        size_t before = s.size();
        auto v = leadingInt(s);
        if (!v) return std::nullopt;
        bool pre = before != s.size();
        bool post = false;
        uint64_t f = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t at = s.size();
            leadingFraction(s, f, scale);
            post = at != s.size();
        }
        // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
        if (!pre && !post) return std::nullopt;
        // The unit runs up to the next digit or point, so a blank becomes part of it and "1 s" is
        // refused.
        size_t i = 0;
        while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
        if (i == 0) return std::nullopt;
        auto unit = unitOf(s.substr(0, i));
        s.remove_prefix(i);
        if (!unit) return std::nullopt;
        // Dividing first avoids a product that wraps: at most 2562047 whole hours fit.
        if (*v > kSignBit / *unit) return std::nullopt;
        uint64_t part = *v * *unit;
        // For "1.5h", f is 5 and scale is 10, which adds 5 * 360000000000 nanoseconds; anything
        // below one nanosecond is cut off.
        if (f > 0) {
            // Enough precision for fractions of the largest unit.
            part += static_cast<uint64_t>(static_cast<double>(f) *
                                          (static_cast<double>(*unit) / scale));
            if (part > kSignBit) return std::nullopt;
        }
        d += part;
        if (d > kSignBit) return std::nullopt;
    }
    // Negated while unsigned, so a magnitude of exactly 2^63 gives the lowest int64; without a
    // minus the same magnitude is refused below.
    if (neg) return Duration(static_cast<int64_t>(0 - d));
    if (d > kSignBit - 1) return std::nullopt;
    return Duration(static_cast<int64_t>(d));
}

std::optional<int64_t> parseInt(std::string_view s) {
    // Done before the sign is read, so "-3.0" gives -3; ".0" is left empty and does not convert.
    s = trimZeroDecimal(s);
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    auto un = parseUnsigned(s);
    if (!un) return std::nullopt;
    if (!neg && *un >= kSignBit) return std::nullopt;
    if (neg && *un > kSignBit) return std::nullopt;
    return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

std::string toText(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Text:
            return v.text;
        case Value::Kind::Int:
            return std::to_string(v.i);
        case Value::Kind::Uint:
            return std::to_string(v.u);
        case Value::Kind::Float:
            return platform::json::FormatDoublePlain(v.f);
        case Value::Kind::Bool:
            return v.b ? "true" : "false";
        case Value::Kind::List:
        case Value::Kind::Table:
            break;
    }
    return {};
}

Duration toDuration(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Text: {
            // A text without a unit letter counts nanoseconds.
            auto d = hasDurationUnitLetter(v.text) ? parseDuration(v.text)
                                                   : parseDuration(v.text + "ns");
            // "300" is read as "300ns". A text that still does not parse, including an empty one,
            // gives zero.
            return d.value_or(Duration(0));
        }
        case Value::Kind::Int:
            return Duration(v.i);
        case Value::Kind::Uint:
            // A value too large for int64 gives zero, not the nearest limit.
            return v.u < kSignBit ? Duration(static_cast<int64_t>(v.u)) : Duration(0);
        case Value::Kind::Float:
            return Duration(truncFloat(v.f).value_or(0));
        case Value::Kind::Bool:
        case Value::Kind::List:
        case Value::Kind::Table:
            break;
    }
    return Duration(0);
}

int64_t toInt(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Text:
            return parseInt(v.text).value_or(0);
        case Value::Kind::Int:
            return v.i;
        case Value::Kind::Uint:
            return v.u < kSignBit ? static_cast<int64_t>(v.u) : 0;
        case Value::Kind::Float:
            return truncFloat(v.f).value_or(0);
        case Value::Kind::Bool:
            // Only a real Bool counts as 1 or 0 here; the text "true" gives 0, because parseInt
            // refuses it.
            return v.b ? 1 : 0;
        case Value::Kind::List:
        case Value::Kind::Table:
            break;
    }
    return 0;
}

uint64_t toUint(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Uint:
            return v.u;
        case Value::Kind::Float:
            // truncFloat refuses floats from 2^63 up, but those below 2^64 still fit in uint64.
            // Other floats, NaN included, go through toInt.
            if (v.f >= 9223372036854775808.0 && v.f < 18446744073709551616.0) {
                return static_cast<uint64_t>(v.f);
            }
            [[fallthrough]];
        default: {
            int64_t i = toInt(v);
            // Negative numbers give 0 instead of wrapping to a huge value.
            return i < 0 ? 0 : static_cast<uint64_t>(i);
        }
    }
}

uint16_t toUint16(const Value& v) {
    // Keeps the low 16 bits without clamping: 70000 gives 4464.
    return static_cast<uint16_t>(toUint(v));
}

bool toBool(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Text:
            // Only these exact spellings are true; "yes", "on" and "tRUE" are false.
            return v.text == "1" || v.text == "t" || v.text == "T" || v.text == "TRUE" ||
                   v.text == "true" || v.text == "True";
        case Value::Kind::Int:
            return v.i != 0;
        case Value::Kind::Uint:
            return v.u != 0;
        case Value::Kind::Float:
            // Differs from toInt for fractions: 0.5 is true here but 0 there. NaN is unequal to 0
            // and so is true as well.
            return v.f != 0;
        case Value::Kind::Bool:
            return v.b;
        case Value::Kind::List:
        case Value::Kind::Table:
            break;
    }
    return false;
}

}  // namespace tarnvale::config
