/*
 * Splits a tagged metric name into its plain name, its tags and one canonical text. Control runs
 * from ParseMetricName to the parser, which asks the scanner for one piece at a time; the scanner
 * draws characters from a reader whose position carries over between calls, so the order of the
 * scans decides what each one sees. A tag text comes back in two forms: one with escapes resolved,
 * which is unquoted and decoded into the stored tag, and one with its quoting kept, which goes
 * into the canonical name.
 */
#include "internal/format/metric_name.h"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "internal/platform/utf8.h"

namespace tarnvale::format {

namespace {

// Stands for the end and for a NUL byte alike, so scanning stops at either. Only the position
// differs: a NUL has been consumed, the end has not.
constexpr char32_t kEnd = 0;
constexpr char32_t kInvalid = 0xFFFD;

void appendRune(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        platform::utf8::Append(out, static_cast<uint32_t>(c));
    }
}

std::string runeText(char32_t c) {
    std::string s;
    if (c != kEnd) appendRune(s, c);
    return s;
}

// Strips the whole run of quotes at each end, not just one; a text of nothing but quotes gives an
// empty view. The result points into s.
std::string_view trimQuotes(std::string_view s) {
    size_t b = s.find_first_not_of('"');
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of('"');
    return s.substr(b, e - b + 1);
}

}  // namespace

char32_t runeReader::read() {
    if (pos_ >= in_.size()) {
        last_ = 0;
        return kEnd;
    }
    unsigned char b = static_cast<unsigned char>(in_[pos_]);
    if (b < 0x80) {
        last_ = 1;
        ++pos_;
        return b;
    }
    platform::utf8::Rune r = platform::utf8::Decode(in_.substr(pos_));
    // An undecodable byte is taken alone, so reading still advances: FE 80 gives two replacement
    // characters.
    if (r.size == 0) {
        last_ = 1;
        ++pos_;
        return kInvalid;
    }
    last_ = r.size;
    pos_ += r.size;
    return r.cp;
}

void runeReader::unread() {
    pos_ -= last_;
    last_ = 0;
}

scanResult metricScanner::scan() {
    char32_t c = r_.read();
    scanToken tok = scanToken::tokenIllegal;
    switch (c) {
        case kEnd:
            return {scanToken::tokenEOF, {}, {}};
        case U'[':
            tok = scanToken::tokenOB;
            break;
        case U']':
            tok = scanToken::tokenCB;
            break;
        case U'{':
            tok = scanToken::tokenOCB;
            break;
        case U'}':
            tok = scanToken::tokenCCB;
            break;
        case U':':
            tok = scanToken::tokenColon;
            break;
        case U',':
            tok = scanToken::tokenComma;
            break;
        default:
            break;
    }
    return {tok, runeText(c), {}};
}

// After a bar, two more characters are taken whether or not they form a separator. In "|x|MT{c:d}"
// the first call therefore swallows "|x|", and what follows no longer starts with a bar.
scanResult metricScanner::scanTagSep() {
    char32_t c = r_.read();
    if (c == kEnd) return {scanToken::tokenEOF, {}, {}};
    if (c != U'|') return {scanToken::tokenIllegal, {}, {}};
    std::string text = "|";
    text += runeText(r_.read());
    text += runeText(r_.read());
    if (text == "|ST") return {scanToken::tokenStreamTag, std::move(text), {}};
    if (text == "|MT") return {scanToken::tokenMeasurementTag, std::move(text), {}};
    return {scanToken::tokenIllegal, {}, {}};
}

scanToken metricScanner::peekTagSep() {
    char32_t c = r_.read();
    // The bar goes back first because peek counts from the current position and must show all
    // three bytes.
    r_.unread();
    if (c != U'|') return scanToken::tokenIllegal;
    std::string_view next = r_.peek(3);
    if (next == "|MT") return scanToken::tokenMeasurementTag;
    if (next == "|ST") return scanToken::tokenStreamTag;
    return scanToken::tokenIllegal;
}

scanResult metricScanner::scanMetricName() {
    std::string name;
    for (;;) {
        char32_t c = r_.read();
        if (c == kEnd) break;
        if (c == U'|') {
            r_.unread();
            // A separator ends the name and stays unread for scanTagSep. Any other bar belongs to
            // the name and must be read again after the pushback, or the loop would append the
            // same bar forever.
            if (peekTagSep() != scanToken::tokenIllegal) break;
            r_.read();
        }
        appendRune(name, c);
    }
    return {scanToken::tokenMetric, std::move(name), {}};
}

scanResult metricScanner::scanTagName() {
    // Only an unquoted colon ends a category, so the closer is never compared: in "[ab]" the
    // category runs on to the end as "ab]".
    return scanTagText(scanToken::tokenTagCat, false, kEnd);
}

scanResult metricScanner::scanTagValue(tagType t) {
    return scanTagText(scanToken::tokenTagVal, true, t == tagType::tagStreamTag ? U']' : U'}');
}

scanResult metricScanner::scanTagText(scanToken tok, bool value, char32_t closer) {
    scanResult res{tok, {}, {}};
    bool quoted = false;
    for (;;) {
        char32_t c = r_.read();
        // The end is accepted even inside quotes. After a NUL the next scan sees the character
        // behind it, so a ']' there can still close the set.
        if (c == kEnd) return res;
        if (!quoted && (value ? (c == U',' || c == closer) : c == U':')) {
            r_.unread();
            return res;
        }
        if (c == U'"') {
            quoted = !quoted;
        } else if (c == U'\\' && quoted) {
            char32_t n = r_.read();
            // Only an escaped quote or backslash loses its backslash, and only in text; canonical
            // keeps both characters. Otherwise the backslash stays and the second character is
            // pushed back, to be handled like any other.
            if (n == U'"' || n == U'\\') {
                appendRune(res.text, n);
                res.canonical += '\\';
                appendRune(res.canonical, n);
            } else {
                r_.unread();
                res.text += '\\';
                res.canonical += '\\';
            }
            continue;
        }
        appendRune(res.text, c);
        appendRune(res.canonical, c);
    }
}

Result<std::pair<std::string, std::vector<Tag>>> MetricParser::parseTagSet(tagType t) {
    const bool stream = t == tagType::tagStreamTag;
    std::string canon = stream ? "|ST[" : "|MT{";
    std::vector<Tag> tags;

    scanResult open = s_.scan();
    // Either opener is accepted for either kind, while canon already holds the one proper to the
    // kind: "|ST{a:b]" becomes "|ST[a:b]".
    if (open.tok != scanToken::tokenOB && open.tok != scanToken::tokenOCB) {
        return Fail(Err::Text("parse failure, expecting '[' or '{', got: " + open.text));
    }
    for (;;) {
        scanResult cat = s_.scanTagName();
        auto category = unquoteTagText(cat.text);
        if (!category) {
            return Fail(std::make_shared<platform::TextFailure>(
                "unable to parse base64 tag category: " + category.error().Text(),
                category.error()));
        }
        canon += cat.canonical;

        scanResult colon = s_.scan();
        if (colon.tok != scanToken::tokenColon) {
            return Fail(Err::Text("parse failure, expecting ':' got: " + colon.text));
        }
        canon += ':';

        scanResult val = s_.scanTagValue(t);
        auto value = unquoteTagText(val.text);
        if (!value) {
            return Fail(std::make_shared<platform::TextFailure>(
                "unable to parse base64 stream tag value: " + value.error().Text(), value.error()));
        }
        canon += val.canonical;
        tags.push_back(Tag{std::move(*category), std::move(*value)});

        scanResult next = s_.scan();
        if (next.tok == scanToken::tokenComma) {
            canon += ',';
            continue;
        }
        if (stream && next.tok == scanToken::tokenCB) {
            canon += ']';
            break;
        }
        if (!stream && next.tok == scanToken::tokenCCB) {
            canon += '}';
            break;
        }
        return Fail(Err::Text("should have ',' or ']', or '}', got: " + next.text));
    }
    return std::pair{std::move(canon), std::move(tags)};
}

Result<MetricName> MetricParser::Parse() {
    MetricName m;
    m.Name = s_.scanMetricName().text;
    m.CanonicalName = m.Name;
    for (;;) {
        scanResult sep = s_.scanTagSep();
        if (sep.tok == scanToken::tokenEOF) return m;
        // Each call takes at least one character, so skipping stray text always reaches the end. A
        // NUL at this point also reads as the end and finishes the parse.
        if (sep.tok != scanToken::tokenStreamTag && sep.tok != scanToken::tokenMeasurementTag) {
            continue;
        }
        const bool stream = sep.tok == scanToken::tokenStreamTag;
        auto set = parseTagSet(stream ? tagType::tagStreamTag : tagType::tagMeasurementTag);
        if (!set) return Fail(set.error());
        m.CanonicalName += set->first;
        auto& dst = stream ? m.StreamTags : m.MeasurementTags;
        for (auto& tag : set->second) dst.push_back(std::move(tag));
    }
}

MetricParser NewMetricParser(std::string_view in) {
    return MetricParser(in);
}

Result<MetricName> ParseMetricName(std::string_view name) {
    return NewMetricParser(name).Parse();
}

Result<std::string> unquoteTagText(std::string_view text) {
    std::string s(text);
    if (s.size() >= 2 && s[0] == 'b' && s[1] == '"' && s.back() == '"') {
        auto decoded = decodeBase64(trimQuotes(std::string_view(s).substr(1)));
        if (!decoded) return decoded;
        s = std::move(*decoded);
    }
    // Applies to decoded text too, so the base64 of a quoted word yields the bare word. The
    // trimmed view points into s and is copied before s is replaced.
    if (!s.empty() && s.front() == '"' && s.back() == '"') s = std::string(trimQuotes(s));
    return s;
}

Result<std::string> decodeBase64(std::string_view in) {
    static constexpr std::array<int8_t, 256> kValues = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) {
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        }
        return v;
    }();
    auto illegal = [](size_t at) {
        return Fail(Err::Text(fmt::format("illegal base64 data at input byte {}", at)));
    };

    std::string out;
    out.reserve(in.size() / 4 * 3);
    size_t i = 0;
    // The next byte that is not a line break, and its offset; npos at the end.
    auto next = [&]() -> size_t {
        while (i < in.size() && (in[i] == '\n' || in[i] == '\r')) ++i;
        return i < in.size() ? i++ : std::string_view::npos;
    };
    for (;;) {
        uint32_t quantum = 0;
        size_t got = 0;
        size_t at = next();
        if (at == std::string_view::npos) return out;
        for (;; at = next()) {
            // Input may end only between groups of four; running out inside one is reported at the
            // input's length, one past the last byte.
            if (at == std::string_view::npos) return illegal(in.size());
            unsigned char c = static_cast<unsigned char>(in[at]);
            if (c == '=') break;
            int8_t v = kValues[c];
            if (v < 0) return illegal(at);
            quantum = quantum << 6 | static_cast<uint32_t>(v);
            if (++got == 4) break;
        }
        if (got == 4) {
            out += static_cast<char>(quantum >> 16);
            out += static_cast<char>(quantum >> 8);
            out += static_cast<char>(quantum);
            continue;
        }
        // Padding: "xx==" or "xxx=", and nothing after it.
        if (got < 2) return illegal(at);
        if (got == 2) {
            size_t second = next();
            if (second == std::string_view::npos) return illegal(in.size());
            if (in[second] != '=') return illegal(second);
        }
        size_t rest = next();
        if (rest != std::string_view::npos) return illegal(rest);
        // Moves a short group to where a full one would stand. "bA==" holds 27 and 0, which makes
        // 1728; shifted left by 12 that is 7077888, whose top byte is 108, the letter l. Bits
        // below the bytes written are dropped.
        quantum <<= 6 * (4 - got);
        out += static_cast<char>(quantum >> 16);
        if (got == 3) out += static_cast<char>(quantum >> 8);
        return out;
    }
}

}  // namespace tarnvale::format
