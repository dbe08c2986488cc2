/*
 * Wraps alerts received as JSON objects, reads their members with type conversion, and renders
 * them as times or as XML. Text is parsed, then checked by FromJSON, which both the single and the
 * list decoders go through, so a missing alert is treated alike in each. Time rendering adds the
 * zone offset to the Unix seconds and does its own calendar arithmetic, which keeps the full
 * 64-bit range usable. The XML path validates member names and escapes values, since names are
 * written as they are.
 */
#include "internal/state/alert.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/platform/utf8.h"

namespace tarnvale::state {

namespace {

// The offset from UTC of the zone at the instant; 0 for UTC and for a zone
// that cannot be loaded.
int64_t zoneOffset(std::string_view zone, int64_t unix) {
    if (zone.empty()) return 0;
    // The zone database's calendar covers a bounded range of years; beyond
    // it the offset of its edge holds.
    constexpr int64_t kEdge = 253402300799;  // 9999-12-31 23:59:59 UTC
    int64_t at = std::clamp(unix, -kEdge, kEdge);
    // locate_zone throws for a name it does not know, so the catch turns an unknown zone into UTC
    // instead of an error.
    try {
        const date::time_zone* tz = date::locate_zone(zone);
        auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(at)));
        return info.offset.count();
    } catch (...) {
        return 0;
    }
}

struct Civil {
    int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

// The proleptic Gregorian date of a day count since 1970-01-01, in 64-bit
// arithmetic so that no second of the signed 64-bit range overflows.
Civil civilFromDays(int64_t z) {
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
    // month lengths follow one formula. For 1970-01-01, z = 0 becomes 719468, giving era 4, year
    // of era 369 and day of year 306.
    z += 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
    // for negative days, so doe stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March, so 0 to 9 are March to December and 10 and 11 are January and
    // February. Those two belong to the next calendar year, hence the added 1 below: day 306 gives
    // mp 10, so January of 369 + 1600 + 1 = 1970.
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Rounds towards negative infinity, where C++ division rounds towards zero. -86401 / 86400 gives
// -1 with a remainder, so the result is -2, which is 30 December 1969.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string renderTime(int64_t unix, std::string_view zone) {
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t offset = zoneOffset(zone, unix);
    // Saturate rather than overflow at the very ends of the range.
    int64_t local;
    if (__builtin_add_overflow(unix, offset, &local)) local = unix;
    int64_t days = floorDiv(local, 86400);
    int64_t secs = local % 86400;
    // Matches the floored day: -86401 leaves a remainder of -1, which becomes 86399, or 23:59:59.
    if (secs < 0) secs += 86400;
    Civil c = civilFromDays(days);
    int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02}", kDays[wd], c.day, kMonths[c.month - 1],
                       c.year, secs / 3600, secs / 60 % 60, secs % 60);
}

bool nameStart(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, '-' and '.' are allowed after the first character only, so "a1" is a name and "1a" is
// not.
bool nameChar(uint32_t c) {
    return nameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Whether s is an XML name, so that a member name can never open an
// attribute, another element or a comment in the enclosing document.
bool xmlName(std::string_view s) {
    if (s.empty()) return false;
    bool first = true;
    while (!s.empty()) {
        platform::utf8::Rune r = platform::utf8::Decode(s);
        // Size 0 marks bytes that do not decode as UTF-8; without this check the loop would not
        // advance.
        if (r.size == 0) return false;
        if (first ? !nameStart(r.cp) : !nameChar(r.cp)) return false;
        first = false;
        s.remove_prefix(r.size);
    }
    return true;
}

bool xmlChar(uint32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

void AppendXMLText(std::string& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            // Each continue in this switch resumes the outer while loop. Only characters without a
            // case of their own reach the control character test below.
            switch (c) {
                case '"':
                    out += "&#34;";
                    continue;
                case '\'':
                    out += "&#39;";
                    continue;
                case '&':
                    out += "&amp;";
                    continue;
                case '<':
                    out += "&lt;";
                    continue;
                case '>':
                    out += "&gt;";
                    continue;
                case '\t':
                    // Tab and carriage return are written as references because an XML parser may
                    // normalise the raw characters, such as turning a carriage return into a
                    // newline.
                    out += "&#x9;";
                    continue;
                case '\r':
                    out += "&#xD;";
                    continue;
                case '\n':
                    out += '\n';
                    continue;
                default:
                    break;
            }
            if (c < 0x20) {
                out += "\xEF\xBF\xBD";
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        platform::utf8::Rune r = platform::utf8::Decode(s.substr(i));
        if (r.size == 0 || !xmlChar(r.cp)) {
            out += "\xEF\xBF\xBD";
            // Undecodable input is skipped one byte at a time so that decoding can pick up at the
            // next valid character. A decoded character that XML forbids, such as U+FFFE, is
            // skipped whole and gives a single replacement.
            i += r.size == 0 ? 1 : r.size;
            continue;
        }
        out.append(s.data() + i, r.size);
        i += r.size;
    }
}

Result<Alert> Alert::Decode(std::string_view text) {
    auto parsed = platform::json::Parse(text);
    if (!parsed) return platform::Fail(parsed.error());
    return FromJSON(std::move(*parsed));
}

Result<Alert> Alert::FromJSON(nlohmann::json v) {
    auto obj = adopt(std::move(v), "an alert");
    if (!obj) return platform::Fail(obj.error());
    Alert a;
    a.v_ = std::move(*obj);
    return a;
}

std::optional<int64_t> Alert::GetInt64(std::string_view name) const {
    return detail::ToInt64(Find(name));
}

std::optional<int32_t> Alert::GetInt32(std::string_view name) const {
    return detail::ToInt32(Find(name));
}

std::optional<std::string> Alert::GetString(std::string_view name) const {
    return detail::ToString(Find(name), false);
}

std::optional<std::string> Alert::GetTimeString(std::string_view name,
                                                std::string_view zone) const {
    auto v = GetInt64(name);
    if (!v) return std::nullopt;
    // 0 stands for no time, so it yields an empty text rather than 1970; a member that is absent
    // or not a number yields nullopt instead.
    if (*v == 0) return std::string();
    return renderTime(*v, zone);
}

Err Alert::MarshalXML(std::string& out) const {
    if (IsNull()) return {};
    for (const auto& [name, value] : Members().items()) {
        // xmlName would refuse an empty name too; testing it first gives it a message of its own.
        if (name.empty()) return Err::Text("xml: start tag with no name");
        if (!xmlName(name)) {
            return Err::Text("xml: invalid start tag name " + platform::QuoteText(name));
        }
        // The name goes out unescaped, which is sound only because xmlName accepted it. Members
        // are written one by one, so a bad name leaves the elements before it in out.
        out += '<';
        out += name;
        out += '>';
        AppendXMLText(out, platform::DefaultText(value));
        out += "</";
        out += name;
        out += '>';
    }
    return {};
}

Result<Alerts> AlertsFromJSON(const nlohmann::json& v) {
    Alerts out;
    if (v.is_null()) return out;
    if (!v.is_array()) {
        return platform::Fail(Err::Text("json: cannot unmarshal non-array into a list of alerts"));
    }
    out.reserve(v.size());
    for (const auto& e : v) {
        // A null element becomes a missing alert and keeps its place, so positions match the
        // input. The first element that is neither an object nor null fails the whole list.
        auto a = Alert::FromJSON(e);
        if (!a) return platform::Fail(a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

Result<Alerts> DecodeAlerts(std::string_view text) {
    auto parsed = platform::json::Parse(text);
    if (!parsed) return platform::Fail(parsed.error());
    return AlertsFromJSON(*parsed);
}

}  // namespace tarnvale::state
