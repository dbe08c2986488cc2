// Connection strings: dropping what libpq refuses, parsing, and keeping the
// password out of every text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "internal/platform/pg/internal.h"

namespace tarnvale::platform::pg {
namespace detail {
namespace {

// Secrets are collected from the raw string before libpq parses it, so that even a parse failure
// can be reported with the password masked. ParseDSN then strips the unsupported parameter, hands
// the rest to libpq and copies the options that were set into parallel key and value lists. URIs
// are scanned in place by offsets, while the key/value form goes through one splitter that records
// spans, so that pairs can be cut from or matched in the original text.
constexpr std::string_view kDropped = "binary_parameters";

bool isURI(std::string_view dsn) {
    return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

// Where the user information of a URI ends: libpq takes it up to the first
// "@" that comes before any "/". Returns the positions of the user info's
// start and of its "@", or npos when there is none.
std::pair<size_t, size_t> userInfo(std::string_view dsn) {
    size_t start = dsn.find("://") + 3;
    size_t p = dsn.find_first_of("@/", start);
    if (p == std::string_view::npos || dsn[p] != '@') return {start, std::string_view::npos};
    return {start, p};
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands, so "50%" and "%zz" come back
        // unchanged, while "%41" gives "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            unsigned v = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // Both digits must be consumed: for "%4g" from_chars succeeds but stops after the 4.
            if (ec == std::errc() && p == s.data() + i + 3) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// One key=value pair of the key/value form, with the span it takes.
struct KVPair {
    std::string key, value;
    size_t begin, end;
};

// Splits the key/value form as libpq reads it: blanks around "=", values
// either bare or in single quotes with backslash escapes. nullopt when the
// text does not have that form.
std::optional<std::vector<KVPair>> splitKV(std::string_view s) {
    std::vector<KVPair> out;
    size_t i = 0;
    auto blank = [&] { return i < s.size() && std::isspace(static_cast<unsigned char>(s[i])); };
    for (;;) {
        while (blank()) ++i;
        // Empty or blank text ends here with an empty list, which is a valid result and not
        // nullopt.
        if (i >= s.size()) return out;
        KVPair kv;
        kv.begin = i;
        while (i < s.size() && s[i] != '=' && !blank()) kv.key += s[i++];
        while (blank()) ++i;
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        ++i;
        while (blank()) ++i;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    kv.value += s[i + 1];
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    kv.value += s[i++];
                }
            }
            if (!closed) return std::nullopt;
        } else {
            while (i < s.size() && !blank()) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                kv.value += s[i++];
            }
        }
        // One past the value, closing quote included, so that the span covers the pair exactly as
        // written.
        kv.end = i;
        out.push_back(std::move(kv));
    }
}

// A blank is only remembered, and written when another character follows, so leading and trailing
// blanks vanish: "\na\n\tb\n" becomes "a b".
std::string oneLine(std::string text) {
    std::string out;
    bool space = false;
    for (char ch : text) {
        if (ch == '\n' || ch == '\t' || ch == '\r' || ch == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

}  // namespace

std::string StripBinaryParameters(std::string_view dsn) {
    if (isURI(dsn)) {
        auto [start, at] = userInfo(dsn);
        // The search starts at the "@" when there is one, so a "?" inside the password is not
        // taken for the start of the parameters.
        size_t q = dsn.find('?', at == std::string_view::npos ? start : at);
        if (q == std::string_view::npos) return std::string(dsn);
        std::string out(dsn.substr(0, q));
        std::string_view rest = dsn.substr(q + 1);
        bool first = true;
        // Rebuilds the list, so the first parameter kept gets the "?" whichever one was dropped:
        // "?binary_parameters=yes&a=1" becomes "?a=1". When none is kept, no "?" remains.
        while (true) {
            size_t amp = rest.find('&');
            std::string_view param = rest.substr(0, amp);
            std::string_view key = param.substr(0, param.find('='));
            if (!param.empty() && key != kDropped) {
                out += first ? '?' : '&';
                out += param;
                first = false;
            }
            if (amp == std::string_view::npos) break;
            rest = rest.substr(amp + 1);
        }
        return out;
    }
    auto pairs = splitKV(dsn);
    // Text that cannot be split goes on unchanged, and ParseDSN leaves the verdict to libpq.
    if (!pairs) return std::string(dsn);
    std::string out(dsn);
    // Erasing from the back keeps the offsets of earlier pairs valid. In "host=a
    // binary_parameters=yes port=1" the span 7 to 28 goes and the blanks on both sides stay.
    for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
        if (it->key == kDropped) out.erase(it->begin, it->end - it->begin);
    }
    return out;
}

std::vector<std::string> Secrets(std::string_view dsn) {
    std::vector<std::string> out;
    // Empty texts must stay out, because RedactSecrets would match them everywhere without end.
    // The duplicate check matters when decoding changes nothing.
    auto add = [&](std::string s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) {
            out.push_back(std::move(s));
        }
    };
    if (isURI(dsn)) {
        auto [start, at] = userInfo(dsn);
        if (at != std::string_view::npos) {
            std::string_view info = dsn.substr(start, at - start);
            size_t colon = info.find(':');
            if (colon != std::string_view::npos) {
                std::string_view raw = info.substr(colon + 1);
                // A message may quote either form, so "p%40ss" is kept along with "p@ss".
                add(std::string(raw));
                add(percentDecode(raw));
            }
        }
        // A password may also be given as a parameter.
        size_t q = dsn.find('?', at == std::string_view::npos ? start : at);
        while (q != std::string_view::npos) {
            size_t end = dsn.find('&', q + 1);
            std::string_view param = dsn.substr(
                q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1);
            if (param.starts_with("password=")) {
                add(std::string(param.substr(9)));
                add(percentDecode(param.substr(9)));
            }
            q = end;
        }
    } else if (auto pairs = splitKV(dsn)) {
        for (const auto& kv : *pairs) {
            if (kv.key == "password") {
                add(kv.value);
                // The whole pair as written is added too, since quotes and escapes can make the
                // written password differ from its value.
                add(std::string(dsn.substr(kv.begin, kv.end - kv.begin)));
            }
        }
    } else {
        // Unparsable: hide everything after a "password" keyword.
        size_t p = dsn.find("password");
        if (p != std::string_view::npos) add(std::string(dsn.substr(p)));
    }
    // Longest first, so that a secret inside another is not replaced first.
    std::sort(out.begin(), out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        // The search resumes after the five characters just written, so a secret such as "x" is
        // not found again in its own replacement.
        for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 5)) {
            text.replace(p, s.size(), "xxxxx");
        }
    }
    return text;
}

Result<ConnParams> ParseDSN(std::string_view dsn) {
    ConnParams p;
    p.secrets = Secrets(dsn);
    std::string stripped = StripBinaryParameters(dsn);
    char* errmsg = nullptr;
    PQconninfoOption* opts = PQconninfoParse(stripped.c_str(), &errmsg);
    if (!opts) {
        // The message is copied before PQfreemem releases it; libpq leaves it null when memory ran
        // out.
        std::string why = errmsg ? oneLine(errmsg) : std::string("out of memory");
        PQfreemem(errmsg);
        return Fail(Err::Text("invalid connection string: " + RedactSecrets(why, p.secrets)));
    }
    // Frees the option array on each way out, including the early return for a bad timeout.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> guard(opts, PQconninfoFree);
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        // libpq lists every option it knows, with a null value for those the string does not set.
        if (!o->val) continue;
        std::string key = o->keyword;
        std::string val = o->val;
        // Adds the password as libpq decoded it when Secrets did not yield the same text; the sort
        // after the loop restores the longest-first order.
        if (key == "password" && !val.empty() &&
            std::find(p.secrets.begin(), p.secrets.end(), val) == p.secrets.end()) {
            p.secrets.insert(p.secrets.begin(), val);
        }
        if (key == "connect_timeout" && !val.empty()) {
            int secs = 0;
            auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
            // The whole value must be a number in the range of int, so "30s" and an empty-handed
            // parse like "abc" both fail.
            if (ec != std::errc() || ptr != val.data() + val.size()) {
                return Fail(Err::Text("invalid connection string: invalid connect_timeout " +
                                      RedactSecrets(val, p.secrets)));
            }
            // As libpq: 0 or less waits without limit, and at least 2 s.
            if (secs > 0) p.connectTimeout = std::chrono::seconds(std::max(secs, 2));
        }
        p.keys.push_back(std::move(key));
        p.values.push_back(std::move(val));
    }
    std::sort(p.secrets.begin(), p.secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return p;
}

std::string OneLine(std::string text) {
    return oneLine(std::move(text));
}

}  // namespace detail

// Works the secrets out from dsn again on each call, so it needs no earlier ParseDSN.
std::string Redact(std::string_view text, std::string_view dsn) {
    return detail::RedactSecrets(std::string(text), detail::Secrets(dsn));
}

}  // namespace tarnvale::platform::pg
