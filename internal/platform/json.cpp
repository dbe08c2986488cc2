/*
 * Turns values into JSON text and JSON text into values. On the way out, a Writer appends tokens
 * to a caller's string and places the commas from a stack of open containers; Encode walks a DOM
 * through it and drops the text if a value had no JSON form. On the way in, a Scanner checks the
 * grammar in one pass and copies the input less its white space. Compact returns that copy, Parse
 * and ParseFirst hand a repaired copy to nlohmann::json, and SplitObject runs a fresh Scanner over
 * each name and value. A Scanner holds its last run back, so its user must flush after success.
 */
#include "internal/platform/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/platform/utf8.h"

namespace tarnvale::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

// Per byte: whether it stands for itself inside a JSON string (printable
// ASCII but the quote and the backslash), and with HTML escaping also
// neither '<', '>' nor '&'.
struct PlainBytes {
    bool text[256] = {};
    bool html[256] = {};
    // Bytes from 0x80 up stay false in both tables, which sends AppendString to its UTF-8 decoding
    // branch for them. Control characters stay false too and reach the escape branch.
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) {
            text[c] = c != '"' && c != '\\';
            html[c] = text[c] && c != '<' && c != '>' && c != '&';
        }
    }
};
constexpr PlainBytes kPlain;

}  // namespace

// Copies plain bytes in runs rather than one by one. Between steps, everything before start is
// already in out and the bytes from start to i are pending, so each branch that writes a
// substitute must flush first and then move start past the input it replaced.
void AppendString(std::string& out, std::string_view s, bool escapeHTML) {
    out += '"';
    const bool* plain = escapeHTML ? kPlain.html : kPlain.text;
    size_t i = 0;
    size_t start = 0;  // start of the run of bytes copied as they are
    auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
    while (i < s.size()) {
        if (plain[static_cast<unsigned char>(s[i])]) {
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {  // one that is escaped
            flush(i);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                // The remaining control characters land here, and '<', '>' and '&' when the HTML
                // table is in use; without it those three count as plain and are not seen by this
                // switch.
                default: appendU(out, c); break;
            }
            start = ++i;
            continue;
        }
        utf8::Rune r = utf8::Decode(s.substr(i));
        // Only one byte is skipped, so decoding resumes at the next byte and two bad bytes in a
        // row give two replacements.
        if (r.size == 0) {  // invalid byte
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // Other valid multi-byte characters just advance i and stay in the pending run. For these
        // two, start is set to the same place i reaches below, so the raw bytes are not copied
        // after the escape.
        if (r.cp == 0x2028 || r.cp == 0x2029) {
            flush(i);
            appendU(out, r.cp);
            start = i + r.size;
        }
        i += r.size;
    }
    flush(i);
    out += '"';
}

// The reserve covers the text plus two quotes, which is exact when nothing needs escaping; escapes
// make the string grow.
std::string Quote(std::string_view s, bool escapeHTML) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendString(out, s, escapeHTML);
    return out;
}

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal
// exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
    // Not null-terminated; n is the length. The shortest form of a double has at most 17
    // significant digits, so the array has room to spare.
    char d[32];
    int n = 0;
    int exp = 0;
};

// Lets to_chars find the digits in scientific form and takes that text apart. For 1500000 it
// yields "1.5e+06", which becomes the digits "15" with n = 2 and exp = 6. The sign is dropped by
// fabs, and placeShortest writes it.
Digits shortestDigits(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') out.d[out.n++] = *p;
    }
    // strip trailing zeros of the mantissa (to_chars already gives the
    // shortest form, but "1e+20" has a single digit anyway)
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    int e = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus is stepped over; otherwise
    // "e+06" would leave e at 0.
    if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, e);
    out.exp = e;
    return out;
}

// Pads the exponent with zeros up to minDigits: 6 with a minimum of 2 gives "e+06", -7 with a
// minimum of 1 gives "e-7". Longer exponents are written in full.
void appendExponent(std::string& out, int exp, int minDigits) {
    out += 'e';
    out += exp < 0 ? '-' : '+';
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    for (int i = static_cast<int>(digits.size()); i < minDigits; ++i) out += '0';
    out += digits;
}

void appendScientific(std::string& out, const Digits& dg, int minExpDigits) {
    out += dg.d[0];
    if (dg.n > 1) {
        out += '.';
        out.append(dg.d + 1, dg.n - 1);
    }
    appendExponent(out, dg.exp, minExpDigits);
}

// Places the decimal point by exp. Digit "1" with exp -7 gets six zeros after "0." and gives
// 0.0000001; "15" with exp 3 needs four integer digits, so two zeros are added for 1500; "12345"
// with exp 2 splits into 123.45.
void appendPlain(std::string& out, const Digits& dg) {
    if (dg.exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-dg.exp - 1), '0');
        out.append(dg.d, dg.n);
        return;
    }
    int intDigits = dg.exp + 1;
    if (dg.n <= intDigits) {
        out.append(dg.d, dg.n);
        out.append(static_cast<size_t>(intDigits - dg.n), '0');
    } else {
        out.append(dg.d, intDigits);
        out += '.';
        out.append(dg.d + intDigits, dg.n - intDigits);
    }
}

const char* nonFiniteText(double v) {
    return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
}

Err unsupported(double v) {
    return Err::Text(std::string("json: unsupported value: ") + nonFiniteText(v));
}

// The sign of a finite v, then "0" or its shortest digits placed by place.
template <class Place>
std::string placeShortest(double v, Place place) {
    std::string out;
    // signbit rather than v < 0, since negative zero compares equal to zero; it comes out as "-0".
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += '0';
    } else {
        place(out, shortestDigits(v));
    }
    return out;
}

}  // namespace

Result<std::string> FormatDouble(double v) {
    if (!std::isfinite(v)) return Fail(unsupported(v));
    const double a = std::fabs(v);
    return placeShortest(v, [a](std::string& out, const Digits& dg) {
        // The choice is made on the value itself, with the lower bound plain and the upper bound
        // not: 1e-6 gives 0.000001, while 1e21 gives 1e+21.
        if (a < 1e-6 || a >= 1e21) {
            appendScientific(out, dg, 1);
        } else {
            appendPlain(out, dg);
        }
    });
}

// Also used by the default text form: shortest digits with %g-style choice.
std::string FormatDoubleG(double v) {
    if (!std::isfinite(v)) return nonFiniteText(v);
    return placeShortest(v, [](std::string& out, const Digits& dg) {
        // Only the exponent decides, not the number of digits, and no digits are rounded away:
        // 100000 has exp 5 and stays plain, 1000000 gives 1e+06, and 123456789 gives
        // 1.23456789e+08.
        if (dg.exp < -4 || dg.exp >= 6) {
            appendScientific(out, dg, 2);
        } else {
            appendPlain(out, dg);
        }
    });
}

std::string FormatDoublePlain(double v) {
    if (!std::isfinite(v)) return nonFiniteText(v);
    return placeShortest(v, appendPlain);
}

// ---- Writer ----

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::BeginObject() {
    beforeValue();
    out_ += '{';
    // Pushed after beforeValue, so that the comma is settled against the parent container before
    // the new one becomes the top of the stack.
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndObject() {
    out_ += '}';
    // Popping uncovers the parent's entry, which beforeValue set to false when this container
    // began, so the next sibling gets its comma. An End without a Begin still writes its bracket
    // but leaves the empty stack alone.
    if (!first_.empty()) first_.pop_back();
    return *this;
}

Writer& Writer::BeginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndArray() {
    out_ += ']';
    if (!first_.empty()) first_.pop_back();
    return *this;
}

Writer& Writer::Key(std::string_view k) {
    beforeValue();
    AppendString(out_, k, html_);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

Writer& Writer::String(std::string_view s) {
    beforeValue();
    AppendString(out_, s, html_);
    return *this;
}

Writer& Writer::Int(int64_t v) {
    beforeValue();
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::Uint(uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::Double(double v) {
    beforeValue();
    Result<std::string> s = FormatDouble(v);
    if (!s) {
        // Keeps the first error and still writes a null, so the commas and nesting of the text
        // stay right and the calls chained after this one need no check. The caller has to ask
        // Failed() at the end.
        if (!err_) err_ = s.error();
        out_ += "null";
        return *this;
    }
    out_ += *s;
    return *this;
}

Writer& Writer::Bool(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::Null() {
    beforeValue();
    out_ += "null";
    return *this;
}

// The text is not checked, but it counts as one value for the commas, so it should hold exactly
// one.
Writer& Writer::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

template <class J>
void Writer::writeDom(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: Null(); break;
        case nlohmann::json::value_t::boolean: Bool(v.template get<bool>()); break;
        case nlohmann::json::value_t::number_integer: Int(v.template get<int64_t>()); break;
        // Unsigned numbers have their own case because values above the int64_t maximum, such as
        // 18446744073709551615, would not survive the signed path.
        case nlohmann::json::value_t::number_unsigned: Uint(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: Double(v.template get<double>()); break;
        case nlohmann::json::value_t::string:
            String(v.template get_ref<const typename J::string_t&>());
            break;
        case nlohmann::json::value_t::array:
            BeginArray();
            for (const auto& e : v) writeDom(e);
            EndArray();
            break;
        case nlohmann::json::value_t::object:
            BeginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                Key(it.key());
                writeDom(it.value());
            }
            EndObject();
            break;
        // Reached by the DOM types JSON has no text for, such as binary. A null stands in their
        // place, as for a non-finite double, and the error makes Encode fail.
        default:
            if (!err_) err_ = Err::Text("json: unsupported type");
            Null();
            break;
    }
}

Writer& Writer::Value(const nlohmann::json& v) {
    writeDom(v);
    return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& v) {
    writeDom(v);
    return *this;
}

// The writer goes on after an unsupported value, so failure is looked at once the whole DOM is
// written; the partial text is then dropped.
Result<std::string> Encode(const nlohmann::json& v, bool escapeHTML) {
    std::string out;
    Writer w(out, escapeHTML);
    w.Value(v);
    if (w.Failed()) return Fail(w.Error());
    return out;
}

Result<std::string> Encode(const nlohmann::ordered_json& v, bool escapeHTML) {
    std::string out;
    Writer w(out, escapeHTML);
    w.Value(v);
    if (w.Failed()) return Fail(w.Error());
    return out;
}

// ---- Scanner: validates one value and writes its compact form ----

namespace {

// Deep enough for any message the service handles, shallow enough for the
// stack of any thread that parses.
constexpr int kMaxDepth = 1000;

// Multiplying kOnes by a byte value repeats it in all eight bytes, and kHigh holds the top bit of
// each byte, used as that byte's flag.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The bytes of x (little-endian) that end a run of plain string text: '"',
// '\\', control characters and every byte of a multi-byte character, each
// marked by its high bit.
inline uint64_t stringStops(uint64_t x) {
    const uint64_t y = x & ~kHigh;  // below 0x80 in every byte: no carries below
    const uint64_t quote = y ^ (kOnes * '"');
    const uint64_t slash = y ^ (kOnes * '\\');
    const uint64_t isQuote = ~((quote + ~kHigh) | quote) & kHigh;
    const uint64_t isSlash = ~((slash + ~kHigh) | slash) & kHigh;
    const uint64_t isControl = ~(y + kOnes * (0x80 - 0x20)) & kHigh;
    return (x & kHigh) | isQuote | isSlash | isControl;
}

// The test of stringStops for a single byte. The two must agree, or the result of plainEnd would
// depend on how the text falls into blocks of eight.
inline bool stringStop(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The output is the input less its white space outside strings (and, with
// sanitize, with replacements inside them): the scanner copies each run
// between two such cuts at once, when it reaches the next cut or the end.
class Scanner {
public:
    // With sanitize, invalid UTF-8 and lone surrogate escapes inside strings
    // are replaced by U+FFFD so that a strict parser accepts the text.
    Scanner(std::string_view in, std::string* out, bool sanitize)
        : in_(in), out_(out), sanitize_(sanitize) {}

    // The number of input bytes consumed; SplitObject adds it to its own position after each name
    // and value.
    size_t pos() const { return pos_; }

    // For "[1, 2]" the cut at the space writes "[1," and run_ then moves to the '2', so the space
    // falls between two runs; the final flush writes "2]". Without white space it returns early
    // and the run goes on growing.
    void skipWS() {
        if (pos_ >= in_.size() || !isSpace(in_[pos_])) return;
        cut();
        do {
            ++pos_;
        } while (pos_ < in_.size() && isSpace(in_[pos_]));
        run_ = pos_;
    }

    // Writes the pending run of the output, up to the scanner's position.
    void flush() { cut(); }

    // One value, white space before it skipped.
    Err Value(int depth = 0) { return value(depth) ? Err() : std::move(err_); }
    // A string token at the position; its decoded text goes to decoded.
    Err String(std::string* decoded) { return string(decoded) ? Err() : std::move(err_); }

    // The offset is the current position, so the steps move pos_ to the offending byte before they
    // fail.
    Err failure(std::string msg) const {
        return Err::Text(std::move(msg) + " (offset " + std::to_string(pos_) + ")");
    }

private:
    // The steps below return false on failure, which err_ then holds.
    bool value(int depth) {
        skipWS();
        if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
        // Bounds the recursion of value, object and array, so deeply nested input ends in an error
        // instead of exhausting the stack. The outermost value has depth 0.
        if (depth > kMaxDepth) return fail("exceeded max depth");
        char c = in_[pos_];
        switch (c) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default:
                if (c == '-' || isDigit(c)) return number();
                return invalidChar("looking for beginning of value");
        }
    }

    // A string token; its decoded text goes to decoded when given.
    bool string(std::string* decoded = nullptr) {
        ++pos_;  // opening quote
        for (;;) {
            const size_t end = plainEnd(pos_);
            if (decoded) decoded->append(in_.data() + pos_, end - pos_);
            pos_ = end;
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return invalidChar("in string literal");
            if (c == '\\') {
                if (!escape(decoded)) return false;
                continue;
            }
            utf8::Rune r = utf8::Decode(in_.substr(pos_));
            if (r.size == 0) {
                // The copy is repaired only with sanitize, so Compact passes invalid bytes through
                // unchanged, whereas decoded text gets U+FFFD in either mode.
                if (sanitize_) replace(1, "\xEF\xBF\xBD");
                if (decoded) *decoded += "\xEF\xBF\xBD";
                ++pos_;
                continue;
            }
            if (decoded) decoded->append(in_.data() + pos_, r.size);
            pos_ += r.size;
        }
    }

    bool fail(std::string msg) {
        err_ = failure(std::move(msg));
        return false;
    }

    // The bytes from run_ to pos_ are accepted but not yet written. Without an output string only
    // run_ moves, and the scanner merely validates.
    void cut() {
        if (out_ && pos_ > run_) out_->append(in_.data() + run_, pos_ - run_);
        run_ = pos_;
    }

    // Writes with in place of the n input bytes at the position.
    void replace(size_t n, std::string_view with) {
        if (!out_) return;
        cut();
        out_->append(with);
        // This leaves run_ ahead of pos_ by n bytes; the caller must advance pos_ by the same n,
        // or the copy and the scan would fall out of step.
        run_ = pos_ + n;
    }

    // The first byte at or after p that ends a run of plain string text.
    size_t plainEnd(size_t p) const {
        const char* s = in_.data();
        const size_t n = in_.size();
        // Finding the first stop by counting trailing zeros needs the first byte of the text in
        // the lowest bits, hence little-endian only. Other machines use the byte loop below for
        // the whole text.
        if constexpr (std::endian::native == std::endian::little) {
            for (; p + 8 <= n; p += 8) {
                uint64_t x;
                std::memcpy(&x, s + p, 8);
                if (uint64_t stops = stringStops(x)) {
                    // The flag is the top bit of its byte: a stop in the third byte has 23 zeros
                    // below it, and 23 / 8 = 2 is its index.
                    return p + static_cast<size_t>(std::countr_zero(stops) / 8);
                }
            }
        }
        while (p < n && !stringStop(static_cast<unsigned char>(s[p]))) ++p;
        return p;
    }

    // Reads the byte at pos_, so callers rule out the end of input first.
    bool invalidChar(const char* context) {
        unsigned char c = static_cast<unsigned char>(in_[pos_]);
        std::string shown;
        if (c == '\'') {
            shown = "'\\''";
        } else if (c >= 0x20 && c < 0x7f) {
            shown = std::string("'") + static_cast<char>(c) + "'";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02x", c);
            shown = std::string("byte 0x") + buf;
        }
        return fail("invalid character " + shown + " " + context);
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) {
            // find the first differing byte for the message
            size_t i = 0;
            while (pos_ + i < in_.size() && i < word.size() && in_[pos_ + i] == word[i]) ++i;
            // Moves to the first byte that differs, so "trve" is reported at the 'v' and "tr" as
            // an unexpected end.
            pos_ += i;
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            return invalidChar("in literal");
        }
        pos_ += word.size();
        return true;
    }

    // Checks the form only and converts nothing, so the digits reach the output as written,
    // whatever their size or precision.
    bool number() {
        if (in_[pos_] == '-') ++pos_;
        auto digit = [&] { return pos_ < in_.size() && isDigit(in_[pos_]); };
        if (!digit()) return pos_ >= in_.size() ? fail("unexpected end of JSON input")
                                                : invalidChar("in numeric literal");
        // A leading zero ends the integer part. In "[01]" the number is just 0, and array then
        // rejects the '1' that follows.
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (!digit()) return pos_ >= in_.size() ? fail("unexpected end of JSON input")
                                                    : invalidChar("after decimal point in numeric literal");
            while (digit()) ++pos_;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digit()) return pos_ >= in_.size() ? fail("unexpected end of JSON input")
                                                    : invalidChar("in exponent of numeric literal");
            while (digit()) ++pos_;
        }
        return true;
    }

    bool object(int depth) {
        ++pos_;
        skipWS();
        // An empty object is accepted only here, before the first member. After a comma the loop
        // insists on a quote, so {"a":1,} fails.
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipWS();
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            if (in_[pos_] != '"') return invalidChar("looking for beginning of object key string");
            if (!string()) return false;
            skipWS();
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            if (in_[pos_] != ':') return invalidChar("after object key");
            ++pos_;
            if (!value(depth + 1)) return false;
            skipWS();
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return invalidChar("after object key:value pair");
        }
    }

    bool array(int depth) {
        ++pos_;
        skipWS();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        // As in object, a comma leads straight to another value, so "[1,]" fails when value meets
        // the bracket.
        for (;;) {
            if (!value(depth + 1)) return false;
            skipWS();
            if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
            if (in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (in_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return invalidChar("after array element");
        }
    }

    // Reads \uXXXX at pos_ (after the backslash and 'u'); -1 when malformed.
    int hex4(size_t at) const {
        if (at + 4 > in_.size()) return -1;
        int v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            char c = in_[i];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v |= c - 'A' + 10;
            } else {
                return -1;
            }
        }
        return v;
    }

    // Called with pos_ at the backslash, and on success leaves it after the whole escape. The copy
    // in out_ keeps the escape as written unless a lone surrogate is replaced.
    bool escape(std::string* decoded) {
        if (pos_ + 1 >= in_.size()) {
            pos_ = in_.size();
            return fail("unexpected end of JSON input");
        }
        char e = in_[pos_ + 1];
        const char* simple = nullptr;
        switch (e) {
            case '"': simple = "\""; break;
            case '\\': simple = "\\"; break;
            case '/': simple = "/"; break;
            case 'b': simple = "\b"; break;
            case 'f': simple = "\f"; break;
            case 'n': simple = "\n"; break;
            case 'r': simple = "\r"; break;
            case 't': simple = "\t"; break;
            default: break;
        }
        if (simple) {
            if (decoded) *decoded += simple;
            pos_ += 2;
            return true;
        }
        if (e != 'u') {
            ++pos_;
            return invalidChar("in string escape code");
        }
        int cp = hex4(pos_ + 2);
        if (cp < 0) {
            pos_ += 2;
            return fail("invalid character in \\u hexadecimal character escape");
        }
        size_t len = 6;
        bool replaced = false;
        unsigned rune = static_cast<unsigned>(cp);
        if (cp >= 0xD800 && cp < 0xDC00) {
            int lo = -1;
            // The bounds test covers the backslash and the 'u' of a second escape; hex4 checks the
            // room for its digits itself.
            if (pos_ + 7 < in_.size() && in_[pos_ + 6] == '\\' && in_[pos_ + 7] == 'u') {
                lo = hex4(pos_ + 8);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((static_cast<unsigned>(cp) - 0xD800) << 10) +
                       (static_cast<unsigned>(lo) - 0xDC00);
                len = 12;
            } else {
                rune = 0xFFFD;
                replaced = true;
            }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            rune = 0xFFFD;
            replaced = true;
        }
        if (replaced && sanitize_) replace(len, "\\ufffd");
        if (decoded) utf8::Append(*decoded, rune);
        pos_ += len;
        return true;
    }

    // A view, not a copy: the text must outlive the scanner.
    std::string_view in_;
    size_t pos_ = 0;
    std::string* out_;
    size_t run_ = 0;  // start of the input run not yet written to out_
    bool sanitize_;
    Err err_;
};

}  // namespace

Result<std::string> Compact(std::string_view text) {
    std::string out;
    // Without sanitize the scanner only leaves bytes out, so the result cannot be longer than the
    // input and one reservation is enough.
    out.reserve(text.size());
    if (Err e = AppendCompact(out, text)) return Fail(e);
    return out;
}

// The text must not point into out, since appending may move that string's storage while the
// scanner is still reading.
Err AppendCompact(std::string& out, std::string_view text) {
    const size_t size = out.size();
    Scanner sc(text, &out, false);
    if (Err e = sc.Value()) {
        // The scanner writes runs as it goes, so part of the value may already have been appended
        // when an error turns up.
        out.resize(size);
        return e;
    }
    sc.flush();
    return {};
}

namespace {

// Scans first with sanitize on, because nlohmann's parser rejects invalid UTF-8 and lone
// surrogates, then parses the clean copy. That copy can outgrow the reservation, as one bad byte
// becomes three.
Result<nlohmann::json> parseScanned(std::string_view text, bool whole) {
    std::string clean;
    clean.reserve(text.size());
    Scanner sc(text, &clean, true);
    if (Err e = sc.Value()) return Fail(e);
    sc.flush();
    // The flush above ended the copy at the value, so trailing bytes do not reach the parser in
    // either mode. For {"a":1} x, the whole mode fails at offset 8 and the other returns the
    // object.
    if (whole) {
        sc.skipWS();
        if (sc.pos() < text.size()) {
            return Fail(sc.failure("invalid character after top-level value"));
        }
    }
    // Text that passes the scanner can still throw here: 1e999 is well-formed but too large for a
    // double. The catch turns that into an error result.
    try {
        return nlohmann::json::parse(clean);
    } catch (const std::exception& e) {
        return Fail(Err::Text(e.what()));
    }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return parseScanned(text, true); }

Result<nlohmann::json> ParseFirst(std::string_view text) { return parseScanned(text, false); }

Result<RawMembers> SplitObject(std::string_view text) {
    RawMembers members;
    Scanner sc(text, nullptr, false);
    sc.skipWS();
    size_t p = sc.pos();
    // A position equal to the size is legal for substr and gives an empty view, so this comparison
    // can come before the end-of-input test.
    if (text.substr(p, 4) == "null") {
        return members;
    }
    if (p >= text.size()) return Fail(sc.failure("unexpected end of JSON input"));
    if (text[p] != '{') {
        // Report what kind of value it was, as a decoder would.
        return Fail(Err::Text("json: cannot unmarshal non-object into a map"));
    }
    // Walk the members with a second scanner positioned inside the object.
    size_t pos = p + 1;
    auto ws = [&] {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
    };
    auto eof = [&] { return Err::Text("unexpected end of JSON input"); };
    ws();
    if (pos < text.size() && text[pos] == '}') return members;
    for (;;) {
        ws();
        if (pos >= text.size()) return Fail(eof());
        if (text[pos] != '"') return Fail(Err::Text("invalid character looking for beginning of object key string"));
        std::string name;
        // With no output string this scanner only decodes the name. The quote checked above is
        // what String relies on.
        Scanner ks(text.substr(pos), nullptr, false);
        if (Err e = ks.String(&name)) return Fail(e);
        pos += ks.pos();
        ws();
        if (pos >= text.size()) return Fail(eof());
        if (text[pos] != ':') return Fail(Err::Text("invalid character after object key"));
        ++pos;
        std::string raw;
        Scanner vs(text.substr(pos), &raw, false);
        // Depth 1 because the value sits inside the object, so the nesting limit falls where it
        // would in a scan of the whole text. Invalid UTF-8 in the value stays as it was, since
        // sanitize is off.
        if (Err e = vs.Value(1)) return Fail(e);
        vs.flush();
        pos += vs.pos();
        members.emplace_back(std::move(name), std::move(raw));
        ws();
        if (pos >= text.size()) return Fail(eof());
        if (text[pos] == ',') {
            ++pos;
            continue;
        }
        if (text[pos] == '}') return members;
        return Fail(Err::Text("invalid character after object key:value pair"));
    }
}

}  // namespace tarnvale::platform::json
