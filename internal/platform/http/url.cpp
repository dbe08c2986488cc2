/*
 * Masks the user information and query of a URL for logging, and encodes form fields as name=value
 * pairs joined by '&'.
 */
#include "internal/platform/http/http.h"

namespace tarnvale::platform::http {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // c is unsigned, so both halves stay within 0 to 15: byte 0xE9 becomes "%E9".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

}  // namespace

std::string LogURL(std::string_view url) {
    std::string out;
    size_t rest = 0;
    // User information only where the URL has an authority ("scheme://").
    size_t sep = url.find("://");
    // The first '/' must directly follow the colon, so a "://" inside a path or query does not
    // count.
    if (sep != std::string_view::npos && url.find_first_of("/?#") == sep + 1) {
        size_t hostStart = sep + 3;
        size_t end = url.find_first_of("/?#", hostStart);
        if (end == std::string_view::npos) end = url.size();
        // The last '@' is taken, so a password holding a raw '@' is masked whole.
        size_t at = url.substr(hostStart, end - hostStart).rfind('@');
        if (at != std::string_view::npos) {
            out = std::string(url.substr(0, hostStart));
            out += kRedacted;
            rest = hostStart + at;
        }
    }
    size_t q = url.find('?', rest);
    size_t frag = url.find('#', rest);
    // A '?' after the '#' belongs to the fragment and starts no query.
    if (q == std::string_view::npos || (frag != std::string_view::npos && frag < q)) {
        out += url.substr(rest);
        return out;
    }
    out += url.substr(rest, q + 1 - rest);
    size_t qEnd = frag == std::string_view::npos ? url.size() : frag;
    if (qEnd > q + 1) out += kRedacted;
    out += url.substr(qEnd);
    return out;
}

std::string EncodeForm(const FormFields& fields) {
    std::string out;
    for (const auto& [name, values] : fields) {
        for (const auto& v : values) {
            // Even an empty name and value leave "=", so out is empty only before the first pair.
            if (!out.empty()) out += '&';
            appendEscaped(out, name);
            out += '=';
            appendEscaped(out, v);
        }
    }
    return out;
}

}  // namespace tarnvale::platform::http
