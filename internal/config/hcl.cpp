// A reader of the HCL subset the local configuration file uses: top-level
// attributes "key = value" (the key an identifier or a quoted text) and
// blocks "key [label ...] { ... }"; values are quoted texts, numbers,
// booleans, lists and objects; comments "#", "//" and "/* */".
#include <cmath>
#include <cstdlib>

#include "internal/config/local_file.h"
#include "internal/platform/utf8.h"

namespace tarnvale::config {

namespace {

using platform::Err;
using platform::Fail;

// Reads the text in one forward pass, with p_ as the shared cursor. Each read method expects p_ on
// the first character of its construct and, on success, leaves it just past the last one. Nested
// contents are checked for syntax and then dropped: a list, object or block reaches the layer only
// as its kind. An instance serves one Read, since the cursor is never reset.
class HCLReader {
  public:
    explicit HCLReader(std::string_view text) : s_(text) {}

    Result<FileLayer> Read() {
        FileLayer layer;
        for (;;) {
            if (Err e = skipSpace()) return Fail(e);
            // The end of the text is accepted only here, between entries, so an empty or
            // comment-only text gives an empty layer.
            if (p_ >= s_.size()) return layer;
            auto key = readKey();
            if (!key) return Fail(key.error());
            if (Err e = skipSpace()) return Fail(e);
            Value v;
            if (p_ < s_.size() && s_[p_] == '=') {
                ++p_;
                auto val = readValue();
                if (!val) return Fail(val.error());
                v = std::move(*val);
            } else {
                // A block, possibly with labels.
                for (;;) {
                    // Labels are read for syntax and dropped, so a block is stored under its first
                    // word alone.
                    if (Err e = skipSpace()) return Fail(e);
                    if (p_ < s_.size() && s_[p_] == '"') {
                        auto label = readString();
                        if (!label) return Fail(label.error());
                        continue;
                    }
                    break;
                }
                if (p_ >= s_.size() || s_[p_] != '{') return Fail(fail("expected \"=\" or \"{\""));
                if (Err e = readObject()) return Fail(e);
                v = Value::Table();
            }
            // Keys are folded to lower case and a later entry replaces an earlier one: "Port = 1"
            // followed by "port = 2" leaves one entry, 2.
            layer[lowerASCII(*key)] = std::move(v);
        }
    }

  private:
    // The line is counted from the start only when an error is built, so p_ must still be at the
    // fault when this is called.
    Err fail(std::string_view what) const {
        size_t line = 1;
        for (size_t i = 0; i < p_ && i < s_.size(); ++i) line += s_[i] == '\n';
        return Err::Text("hcl: line " + std::to_string(line) + ": " + std::string(what));
    }

    static bool identStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    // Dots, dashes and colons continue a word, so "a.b-c" is one flat key and not a path.
    static bool identChar(char c) {
        return identStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    }

    // Blanks, line breaks and comments.
    Err skipSpace() {
        while (p_ < s_.size()) {
            char c = s_[p_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++p_;
            } else if (c == '#' || (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/')) {
                while (p_ < s_.size() && s_[p_] != '\n') ++p_;
            } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
                size_t end = s_.find("*/", p_ + 2);
                if (end == std::string_view::npos) return fail("unterminated comment");
                p_ = end + 2;
            } else {
                break;
            }
        }
        return {};
    }

    // The caller must have checked that p_ is inside the text. A quoted key may hold characters
    // that a bare one cannot.
    Result<std::string> readKey() {
        if (s_[p_] == '"') return readString();
        if (!identStart(s_[p_])) return Fail(fail("expected a key"));
        size_t start = p_;
        while (p_ < s_.size() && identChar(s_[p_])) ++p_;
        return std::string(s_.substr(start, p_ - start));
    }

    Result<std::string> readString() {
        ++p_;  // the opening quote
        std::string out;
        while (p_ < s_.size()) {
            char c = s_[p_++];
            if (c == '"') return out;
            // A raw line break may not stand inside a quoted text; it ends in the same error as a
            // missing quote.
            if (c == '\n') break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= s_.size()) break;
            char e = s_[p_++];
            // A zero result means that e is not a control escape, and the switch below decides.
            if (char ctl = controlEscape(e)) {
                out += ctl;
                continue;
            }
            switch (e) {
                case '"':
                case '\\':
                    out += e;
                    break;
                case 'u':
                case 'U': {
                    int digits = e == 'u' ? 4 : 8;
                    uint32_t cp = 0;
                    for (int k = 0; k < digits; ++k, ++p_) {
                        // The end of the text reads as a zero character, which is no hex digit, so
                        // a cut-off escape fails without reading past the view.
                        char h = p_ < s_.size() ? s_[p_] : '\0';
                        int d = (h >= '0' && h <= '9')   ? h - '0'
                                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                         : -1;
                        if (d < 0) return Fail(fail("invalid unicode escape"));
                        cp = cp * 16 + static_cast<uint32_t>(d);
                    }
                    platform::utf8::Append(out, cp);
                    break;
                }
                default:
                    return Fail(fail("invalid escape"));
            }
        }
        return Fail(fail("unterminated string"));
    }

    Result<Value> readNumber() {
        size_t start = p_;
        if (s_[p_] == '-') ++p_;
        bool isFloat = false;
        // Hex is scanned apart because "e" is a digit there and not an exponent. The sign is
        // already passed, so "-0x1F" comes this way too.
        if (p_ + 1 < s_.size() && s_[p_] == '0' && (s_[p_ + 1] == 'x' || s_[p_ + 1] == 'X')) {
            p_ += 2;
            while (p_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
        } else {
            while (p_ < s_.size()) {
                char c = s_[p_];
                // A sign belongs to the number only right after the exponent letter: "1e-5" is one
                // token, while "1-2" stops after "1". Looking back one character stays in range,
                // as a value never starts the text.
                if (c == '.' || c == 'e' || c == 'E' ||
                    ((c == '+' || c == '-') && (s_[p_ - 1] == 'e' || s_[p_ - 1] == 'E'))) {
                    isFloat = true;
                } else if (c < '0' || c > '9') {
                    break;
                }
                ++p_;
            }
        }
        // The copy gives strtod the terminating zero that a view lacks.
        std::string tok(s_.substr(start, p_ - start));
        if (isFloat) {
            char* end = nullptr;
            double d = std::strtod(tok.c_str(), &end);
            // The scan above is loose, so the strict check is here: "1.2.3" leaves a rest after
            // "1.2", and "1e999" becomes infinity; both are refused.
            if (end != tok.c_str() + tok.size() || !std::isfinite(d)) {
                return Fail(fail("invalid number " + tok));
            }
            return Value::Float(d);
        }
        auto i = parseInt(tok);
        if (!i) return Fail(fail("invalid number " + tok));
        return Value::Int(*i);
    }

    Result<Value> readValue() {
        // Bounds the recursion, and so the stack. The innermost value counts too: 99 lists around
        // a number pass, 100 fail. This return leaves the count raised, which is harmless because
        // every caller passes the error up and Read ends.
        if (++depth_ > 100) return Fail(fail("nested too deeply"));
        auto v = readValueInner();
        --depth_;
        return v;
    }

    Result<Value> readValueInner() {
        if (Err e = skipSpace()) return Fail(e);
        if (p_ >= s_.size()) return Fail(fail("expected a value"));
        char c = s_[p_];
        if (c == '"') {
            auto str = readString();
            if (!str) return Fail(str.error());
            return Value::Text(std::move(*str));
        }
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
        if (c == '[') {
            if (Err e = readList()) return Fail(e);
            return Value::List();
        }
        if (c == '{') {
            if (Err e = readObject()) return Fail(e);
            return Value::Table();
        }
        // The look at the next character keeps a longer word such as "trueish" from being read as
        // true with a rest.
        if (s_.substr(p_).starts_with("true") && !followsIdent(p_ + 4)) {
            p_ += 4;
            return Value::Bool(true);
        }
        if (s_.substr(p_).starts_with("false") && !followsIdent(p_ + 5)) {
            p_ += 5;
            return Value::Bool(false);
        }
        return Fail(fail("unexpected value"));
    }

    bool followsIdent(size_t at) const { return at < s_.size() && identChar(s_[at]); }

    // Because "]" is tested before each value, "[]" and a trailing comma as in "[1, 2,]" are
    // accepted, while "[,]" fails in readValue.
    Err readList() {
        ++p_;  // "["
        for (;;) {
            if (Err e = skipSpace()) return e;
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                return {};
            }
            auto v = readValue();
            if (!v) return v.error();
            if (Err e = skipSpace()) return e;
            if (p_ < s_.size() && s_[p_] == ',') {
                ++p_;
            } else if (p_ >= s_.size() || s_[p_] != ']') {
                return fail("expected \",\" or \"]\"");
            }
        }
    }

    // Serves object values and block bodies alike, with p_ on the opening brace.
    Err readObject() {
        ++p_;  // "{"
        for (;;) {
            if (Err e = skipSpace()) return e;
            if (p_ >= s_.size()) return fail("unterminated object");
            if (s_[p_] == '}') {
                ++p_;
                return {};
            }
            auto key = readKey();
            if (!key) return key.error();
            if (Err e = skipSpace()) return e;
            if (p_ < s_.size() && s_[p_] == '=') {
                ++p_;
                auto v = readValue();
                if (!v) return v.error();
            } else if (p_ < s_.size() && s_[p_] == '{') {
                // A nested block gets here without passing through readValue, so it must count its
                // own level against the same limit.
                if (++depth_ > 100) return fail("nested too deeply");
                Err e = readObject();
                --depth_;
                if (e) return e;
            } else {
                return fail("expected \"=\" or \"{\"");
            }
            if (Err e = skipSpace()) return e;
            // The comma is optional: "{a = 1 b = 2}" is as good as "{a = 1, b = 2}". A second
            // comma in a row fails as a key.
            if (p_ < s_.size() && s_[p_] == ',') ++p_;
        }
    }

    // A view only: the text must outlive the reader.
    std::string_view s_;
    size_t p_ = 0;
    int depth_ = 0;
};

}  // namespace

Result<FileLayer> parseHCLConfig(std::string_view text) {
    return HCLReader(text).Read();
}

}  // namespace tarnvale::config
