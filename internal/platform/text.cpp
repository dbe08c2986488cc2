/*
 * Builds the text forms that messages use: system call errors, JSON values, quoted strings and
 * ASCII case mapping. A JSON value is written by a recursive walk that appends to one string,
 * while quoting goes through its input character by character and escapes what would not show. The
 * functions share no state, and apart from the local-buffer call for error reasons they work only
 * on their arguments.
 */
#include "internal/platform/text.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/utf8.h"

namespace tarnvale::platform {

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    std::string reason = strerror_r(errnum, buf, sizeof buf);
    // Lowers just the first letter, and only an ASCII capital, so the reason reads on after the
    // colon: "Is a directory" on opening /tmp gives "open /tmp: is a directory".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    std::string out(op);
    out += ' ';
    out += path;
    out += ": ";
    out += reason;
    return out;
}

std::string DefaultText(double v) { return json::FormatDoubleG(v); }

namespace {

// Appends to out at every depth instead of joining temporary strings. {"b":[1,null],"a":true}
// becomes "map[a:true b:[1 <nil>]]". Strings inside lists get no quotes, so ["a b"] and ["a","b"]
// both give "[a b]"; the result is for reading, not for parsing back.
void appendDefault(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: out += v.get_ref<const std::string&>(); break;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            // Integers pass through double as well: 1500000 in JSON gives 1.5e+06, whereas the
            // integral overload of DefaultText gives 1500000. Above 2^53 neighbouring integers can
            // come out alike.
            out += json::FormatDoubleG(v.get<double>());
            break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ' ';
                first = false;
                appendDefault(out, e);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += "map[";
            bool first = true;
            // The order is that of nlohmann::json's default object, a sorted map, so equal objects
            // give equal text. The iterator form is needed for key().
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ' ';
                first = false;
                out += it.key();
                out += ':';
                appendDefault(out, it.value());
            }
            out += ']';
            break;
        }
        // Null lands here, and so would a binary or discarded value.
        default: out += "<nil>"; break;
    }
}

// Characters shown escaped although they are valid: spaces other than the
// blank, format characters and line and paragraph separators.
bool unprintable(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return true;
    if (cp >= 0x2000 && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202F) return true;
    if (cp >= 0x205F && cp <= 0x206F) return true;
    if (cp == 0x3000 || cp == 0xFEFF) return true;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
    // The mask drops the lowest bit and everything above 16 bits, so one test covers the last two
    // code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return true;  // non-characters U+xFFFE, U+xFFFF
    if (cp >= 0xE0000 && cp <= 0xE007F) return true;
    return false;
}

}  // namespace

std::string DefaultText(const nlohmann::json& v) {
    std::string out;
    appendDefault(out, v);
    return out;
}

std::string QuoteText(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // The header has no step because each branch advances i by what it consumed: one byte for
    // ASCII or an invalid byte, r.size for a decoded character.
    for (size_t i = 0; i < s.size();) {
        // Unsigned, since a plain char may be negative for bytes from 0x80 up; it would then pass
        // the ASCII test and index hex below its start.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                // Inside the switch, continue goes on with the for loop and so skips the generic
                // escape below; i has already moved.
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\a': out += "\\a"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                case '\v': out += "\\v"; continue;
                default: break;
            }
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        utf8::Rune r = utf8::Decode(s.substr(i));
        // Size 0 is taken as invalid UTF-8. Only this byte is escaped and decoding resumes at the
        // next one, so the bytes FF 41 give \xffA and valid text after a bad byte is kept.
        if (r.size == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        if (unprintable(r.cp)) {
            if (r.cp < 0x10000) {
                out += "\\u";
                for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r.cp >> sh) & 0xF];
            } else {
                out += "\\U";
                for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r.cp >> sh) & 0xF];
            }
        } else {
            out.append(s.data() + i, r.size);
        }
        i += r.size;
    }
    out += '"';
    return out;
}

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    // Folding ASCII never changes a length, so different sizes settle the answer before any byte
    // is compared.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

std::string ToLowerASCII(std::string s) {
    for (char& c : s) c = lowerASCII(c);
    return s;
}

std::string ToUpperASCII(std::string s) {
    for (char& c : s) c = upperASCII(c);
    return s;
}

}  // namespace tarnvale::platform
