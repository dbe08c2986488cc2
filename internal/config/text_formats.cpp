// The readers of our own for the properties, dotenv and INI formats. All
// three give text values only.
#include <string>
#include <vector>

#include "internal/config/local_file.h"
#include "internal/platform/utf8.h"

namespace tarnvale::config {

namespace {

using platform::Err;
using platform::Fail;

Err lineError(std::string_view format, size_t line, std::string_view what) {
    return Err::Text(std::string(format) + ": line " + std::to_string(line) + ": " +
                     std::string(what));
}

// The lines of a text, without their line ends (LF, CR LF or CR).
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Java-style properties: "key = value", "key: value" or "key value";
// comments begin with "#" or "!"; a line ending in an odd number of
// backslashes continues on the next; backslash escapes in keys and values.
class PropertiesReader {
  public:
    explicit PropertiesReader(std::string_view text) : lines_(splitLines(text)) {}

    Result<FileLayer> Read() {
        FileLayer layer;
        for (i_ = 0; i_ < lines_.size(); ++i_) {
            size_t first = i_ + 1;
            std::string_view l = skipBlanks(lines_[i_]);
            if (l.empty() || l[0] == '#' || l[0] == '!') continue;
            std::string logical = joinContinued(l);
            std::string key, value;
            size_t p = 0;
            if (Err e = unescape(logical, p, true, key))
                return Fail(lineError("properties", first, e.Text()));
            while (p < logical.size() && isBlank(logical[p])) ++p;
            if (p < logical.size() && (logical[p] == '=' || logical[p] == ':')) ++p;
            while (p < logical.size() && isBlank(logical[p])) ++p;
            if (Err e = unescape(logical, p, false, value))
                return Fail(lineError("properties", first, e.Text()));
            layer[lowerASCII(key)] = Value::Text(std::move(value));
        }
        return layer;
    }

  private:
    static std::string_view skipBlanks(std::string_view s) {
        while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
        return s;
    }
    static bool continues(std::string_view s) {
        size_t n = 0;
        while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
        return n % 2 == 1;
    }
    std::string joinContinued(std::string_view l) {
        std::string out;
        while (continues(l) && i_ + 1 < lines_.size()) {
            out += l.substr(0, l.size() - 1);
            l = skipBlanks(lines_[++i_]);
        }
        if (continues(l)) l.remove_suffix(1);
        out += l;
        return out;
    }
    // Reads from s at p to the end of the key (an unescaped "=", ":" or
    // blank) or of the value (the end), resolving escapes.
    static Err unescape(const std::string& s, size_t& p, bool key, std::string& out) {
        while (p < s.size()) {
            char c = s[p];
            if (key && (c == '=' || c == ':' || isBlank(c))) return {};
            ++p;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= s.size()) return {};
            char e = s[p++];
            if (char ctl = controlEscape(e)) {
                out += ctl;
                continue;
            }
            switch (e) {
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = p < s.size() ? hexValue(s[p]) : -1;
                        if (h < 0) return Err::Text("invalid unicode escape");
                        cp = cp * 16 + static_cast<uint32_t>(h);
                        ++p;
                    }
                    platform::utf8::Append(out, cp);
                    break;
                }
                default:
                    out += e;
            }
        }
        return {};
    }

    std::vector<std::string_view> lines_;
    size_t i_ = 0;
};

// A quoted dotenv value starting at text[p] (the quote), possibly over
// several lines (counted in line); p is left after the closing quote.
Result<std::string> dotenvQuoted(std::string_view text, size_t& p, size_t& line) {
    char q = text[p++];
    std::string out;
    while (p < text.size()) {
        char c = text[p++];
        if (c == q) return out;
        if (c == '\n') ++line;
        if (q == '"' && c == '\\' && p < text.size()) {
            char e = text[p++];
            if (char ctl = controlEscape(e)) {
                out += ctl;
            } else if (e == '"' || e == '\\') {
                out += e;
            } else {
                out += '\\';
                out += e;
            }
            continue;
        }
        out += c;
    }
    return Fail(Err::Text("unterminated quoted value"));
}

// The rest of the line that starts at p, without its line end.
std::string_view lineAt(std::string_view text, size_t p) {
    size_t eol = text.find('\n', p);
    std::string_view l = text.substr(p, eol == std::string_view::npos ? eol : eol - p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

}  // namespace

Result<FileLayer> parsePropertiesConfig(std::string_view text) {
    return PropertiesReader(text).Read();
}

// Dotenv: "KEY=value" lines, optionally after "export"; values unquoted
// (a "#" after a blank begins a comment), in double quotes (with \\n, \\r,
// \\t, \\" and \\\\ escapes) or in single quotes (taken as written); quoted
// values may span lines.
Result<FileLayer> parseDotenvConfig(std::string_view text) {
    FileLayer layer;
    size_t p = 0;
    size_t line = 1;
    while (p < text.size()) {
        const size_t first = line;
        std::string_view l = lineAt(text, p);
        size_t next = p + l.size();  // the line end, if any
        std::string_view t = trim(l);
        if (!t.empty() && t[0] != '#') {
            if (t.starts_with("export") && t.size() > 6 && isBlank(t[6])) t = trim(t.substr(6));
            size_t eq = t.find('=');
            if (eq == std::string_view::npos) return Fail(lineError("dotenv", first, "no \"=\""));
            std::string_view key = trim(t.substr(0, eq));
            if (key.empty() || key.find_first_of(" \t\f\v") != std::string_view::npos) {
                return Fail(lineError("dotenv", first, "invalid key"));
            }
            std::string_view raw = t.substr(eq + 1);
            std::string_view v = trim(raw);
            std::string value;
            if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
                size_t at = static_cast<size_t>(v.data() - text.data());
                auto q = dotenvQuoted(text, at, line);
                if (!q) return Fail(lineError("dotenv", first, q.error().Text()));
                value = std::move(*q);
                std::string_view after = trim(lineAt(text, at));
                if (!after.empty() && after[0] != '#') {
                    return Fail(lineError("dotenv", line, "text after the quoted value"));
                }
                next = at + lineAt(text, at).size();
            } else {
                for (size_t k = 1; k < raw.size(); ++k) {
                    if (raw[k] == '#' && isBlank(raw[k - 1])) {
                        raw = raw.substr(0, k);
                        break;
                    }
                }
                value = std::string(trim(raw));
            }
            layer[lowerASCII(key)] = Value::Text(std::move(value));
        }
        // Past the line end ("\r\n" or "\n").
        if (next < text.size() && text[next] == '\r') ++next;
        p = next + 1;
        ++line;
    }
    return layer;
}

Result<FileLayer> parseINIConfig(std::string_view text) {
    FileLayer layer;
    std::string section;
    auto lines = splitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view l = trim(lines[n]);
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l[0] == '[') {
            size_t close = l.find(']');
            if (close == std::string_view::npos)
                return Fail(lineError("ini", n + 1, "unclosed section name"));
            section = std::string(trim(l.substr(1, close - 1)));
            continue;
        }
        size_t d = l.find_first_of("=:");
        if (d == std::string_view::npos) return Fail(lineError("ini", n + 1, "no \"=\" or \":\""));
        std::string_view key = trim(l.substr(0, d));
        std::string_view v = trim(l.substr(d + 1));
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
            v = v.substr(1, v.size() - 2);
        } else {
            // An inline comment begins at "#" or ";" after a blank.
            for (size_t k = 1; k < v.size(); ++k) {
                if ((v[k] == '#' || v[k] == ';') && isBlank(v[k - 1])) {
                    v = trim(v.substr(0, k));
                    break;
                }
            }
        }
        // Only the keys outside any section (or in DEFAULT) are top-level.
        if (!section.empty() && section != "DEFAULT") continue;
        layer[lowerASCII(key)] = Value::Text(std::string(v));
    }
    return layer;
}

}  // namespace tarnvale::config
