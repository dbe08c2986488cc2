// Arguments, buffered rows and the conversion of column texts into values.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/pg/internal.h"

namespace tarnvale::platform::pg {

// Writes query arguments as PostgreSQL text, turns column texts back into C++ values, and steps
// through a buffered query result. A row's Scan passes each column's text, length and type id to
// ScanValue, which picks the conversion by the destination's kind and writes through its untyped
// pointer. Integer lists share one parser that works in 64 bits and narrows afterwards. Next has
// to move the cursor on to a row before Scan can read it, and after Close no row or column can be
// reached. Failures come back as Err values whose texts name the value, the target type and, for a
// row, the column.
const Err& NoRowsErr() {
    static const Err e = Err::Text("sql: no rows in result set");
    return e;
}

const Err& PoolClosedErr() {
    static const Err e = Err::Text("sql: database is closed");
    return e;
}

// NaN and the infinities are spelled out because to_chars would write them as "nan" and "inf". A
// finite value gets the shortest text that reads back as the same double, so 0.1 becomes "0.1".
Arg::Arg(double v) : type_(kFloat8) {
    if (std::isnan(v)) {
        text_ = "NaN";
    } else if (std::isinf(v)) {
        text_ = v > 0 ? "Infinity" : "-Infinity";
    } else {
        // The shortest form of a double needs at most 24 characters, so the buffer cannot run out
        // and ec is not looked at.
        char buf[64];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
        text_ = std::string(buf, p);
    }
}

namespace {

// Builds the array literal PostgreSQL reads: {1, 2, 3} gives "{1,2,3}" and an empty vector gives
// "{}". Integers need no quoting or escaping, so this must not be reused for text elements.
template <class I>
std::string arrayText(const std::vector<I>& v) {
    std::string s = "{";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(v[i]);
    }
    s += '}';
    return s;
}

// ScanValue compares the column's type id with this to tell binary data, which arrives as hex
// digits, from ordinary text.
constexpr unsigned kByteaType = 17;

// The optional kinds share the name of their plain kind, since the name only serves error
// messages.
const char* kindName(Dest::Kind k) {
    switch (k) {
        case Dest::Kind::Int32:
        case Dest::Kind::OptInt32:
            return "int32";
        case Dest::Kind::Int64:
        case Dest::Kind::OptInt64:
            return "int64";
        case Dest::Kind::Text:
        case Dest::Kind::OptText:
            return "string";
        case Dest::Kind::Bool:
        case Dest::Kind::OptBool:
            return "bool";
        case Dest::Kind::Double:
        case Dest::Kind::OptDouble:
            return "float64";
        case Dest::Kind::Int32List:
        case Dest::Kind::OptInt32List:
            return "[]int32";
        case Dest::Kind::Int64List:
        case Dest::Kind::OptInt64List:
            return "[]int64";
    }
    return "value";
}

Err convertErr(std::string_view text, Dest::Kind k, std::string_view why) {
    return Err::Text(fmt::format("converting \"{}\" to {}: {}", text, kindName(k), why));
}

// Accepts the text only if the number fills it completely: "12a" stops at the "a" and is refused,
// as are an empty text, a leading space and a leading "+". out is written only on success, so a
// failed conversion leaves the caller's value as it was.
template <class I>
Err parseInt(std::string_view s, Dest::Kind k, I& out) {
    I v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // An overflow also sets ec, so it has to be tested before the general check or it would be
    // reported as bad syntax. "3000000000" read into an int32_t ends here.
    if (ec == std::errc::result_out_of_range) return convertErr(s, k, "value out of range");
    if (ec != std::errc() || p != s.data() + s.size()) return convertErr(s, k, "invalid syntax");
    out = v;
    return {};
}

// Reads two hex digits per byte after the "\x" prefix, so "\x4142" becomes "AB". The result may
// hold NUL bytes and must be handled by its length.
Result<std::string> decodeBytea(std::string_view s) {
    if (!s.starts_with("\\x")) return std::string(s);  // escape format is not produced by default
    std::string out;
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i + 1 < s.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        // from_chars also succeeds after a single digit, as in "4g". Comparing p with the end of
        // the pair is what refuses that.
        if (ec != std::errc() || p != s.data() + i + 2) {
            return Fail(Err::Text("invalid bytea text"));
        }
        out += static_cast<char>(v);
    }
    return out;
}

template <class I>
Err toList(std::string_view s, Dest::Kind k, std::vector<I>& out) {
    auto parsed = ParseIntArray(s);
    if (!parsed) return convertErr(s, k, parsed.error().Text());
    // The list is cleared only once the text has parsed, so malformed text leaves it alone. An
    // element out of range is found later, when the list already holds the elements before it.
    out.clear();
    out.reserve(parsed->size());
    for (int64_t v : *parsed) {
        // The values come as 64-bit integers and are checked before the cast, which would
        // otherwise wrap 3000000000 to a negative int32_t.
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
            return convertErr(s, k, "value out of range");
        }
        out.push_back(static_cast<I>(v));
    }
    return {};
}

// The cast is unchecked: T has to be exactly the type that belongs to d.kind(). A new kind needs
// its matching type in both switches of ScanValue.
template <class T>
T& at(const Dest& d) {
    return *static_cast<T*>(d.ptr());
}

}  // namespace

Arg::Arg(const std::vector<int32_t>& v) : text_(arrayText(v)), type_(kInt4Array) {}
Arg::Arg(const std::vector<int64_t>& v) : text_(arrayText(v)), type_(kInt8Array) {}

// Reads a one-dimensional integer array such as "{1,2,3}" and fails as a whole on a NULL, nested
// or malformed element. Range checks for narrower types are left to toList.
Result<std::vector<int64_t>> ParseIntArray(std::string_view s) {
    // A lower bound other than 1 is written as "[0:2]={...}".
    if (s.starts_with('[')) {
        size_t eq = s.find('=');
        if (eq == std::string_view::npos) return Fail(Err::Text("invalid array text"));
        s = s.substr(eq + 1);
    }
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
        return Fail(Err::Text("invalid array text"));
    }
    s = s.substr(1, s.size() - 2);
    std::vector<int64_t> out;
    // An empty array ends here, because the loop below would see one empty element and refuse it.
    if (s.empty()) return out;
    if (s.find('{') != std::string_view::npos) {
        return Fail(Err::Text("multi-dimensional arrays are not supported"));
    }
    for (;;) {
        // Without a further comma find returns npos and substr takes all that is left, so the last
        // element needs no case of its own. "1,2" yields "1", then "2"; "1," leaves an empty
        // element, which is refused.
        size_t comma = s.find(',');
        std::string_view e = s.substr(0, comma);
        // NULL is tested before quotes are removed, as only the unquoted word means a null
        // element.
        if (e == "NULL") return Fail(Err::Text("NULL array element"));
        if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
        int64_t v = 0;
        auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), v);
        if (ec == std::errc::result_out_of_range) return Fail(Err::Text("value out of range"));
        if (ec != std::errc() || p != e.data() + e.size() || e.empty()) {
            return Fail(Err::Text("invalid array element"));
        }
        out.push_back(v);
        if (comma == std::string_view::npos) break;
        s = s.substr(comma + 1);
    }
    return out;
}

// A null text stands for SQL NULL, which is different from an empty string. Otherwise length bytes
// are read, and type matters only for text destinations, where it selects the bytea decoding.
Err ScanValue(const char* text, int length, unsigned type, const Dest& d) {
    using K = Dest::Kind;
    // NULL empties an optional and also a plain list, which therefore cannot tell NULL from "{}".
    // The other plain kinds have no value for it and return an error, leaving the destination
    // unchanged.
    if (!text) {
        switch (d.kind()) {
            case K::OptInt32:
                at<std::optional<int32_t>>(d).reset();
                return {};
            case K::OptInt64:
                at<std::optional<int64_t>>(d).reset();
                return {};
            case K::OptText:
                at<std::optional<std::string>>(d).reset();
                return {};
            case K::OptBool:
                at<std::optional<bool>>(d).reset();
                return {};
            case K::OptDouble:
                at<std::optional<double>>(d).reset();
                return {};
            case K::OptInt32List:
                at<std::optional<std::vector<int32_t>>>(d).reset();
                return {};
            case K::OptInt64List:
                at<std::optional<std::vector<int64_t>>>(d).reset();
                return {};
            case K::Int32List:
                at<std::vector<int32_t>>(d).clear();
                return {};
            case K::Int64List:
                at<std::vector<int64_t>>(d).clear();
                return {};
            default:
                return Err::Text(
                    fmt::format("converting NULL to {} is unsupported", kindName(d.kind())));
        }
    }
    std::string_view s(text, static_cast<size_t>(length));
    switch (d.kind()) {
        case K::Int32:
            return parseInt(s, d.kind(), at<int32_t>(d));
        case K::Int64:
            return parseInt(s, d.kind(), at<int64_t>(d));
        case K::OptInt32:
        case K::OptInt64: {
            int64_t v = 0;
            if (d.kind() == K::OptInt32) {
                // The number goes into a local first, so a failed conversion does not disturb what
                // the optional held.
                int32_t v32 = 0;
                if (Err e = parseInt(s, d.kind(), v32)) return e;
                at<std::optional<int32_t>>(d) = v32;
                return {};
            }
            if (Err e = parseInt(s, d.kind(), v)) return e;
            at<std::optional<int64_t>>(d) = v;
            return {};
        }
        case K::Text:
        case K::OptText: {
            std::string v;
            if (type == kByteaType) {
                auto b = decodeBytea(s);
                if (!b) return b.error();
                v = std::move(*b);
            } else {
                v.assign(s);
            }
            if (d.kind() == K::Text) {
                at<std::string>(d) = std::move(v);
            } else {
                at<std::optional<std::string>>(d) = std::move(v);
            }
            return {};
        }
        case K::Bool:
        case K::OptBool: {
            bool v;
            // PostgreSQL sends "t" and "f"; the longer spellings and the digits are accepted too.
            // The match is exact, so "True" is refused.
            if (s == "t" || s == "true" || s == "TRUE" || s == "1") {
                v = true;
            } else if (s == "f" || s == "false" || s == "FALSE" || s == "0") {
                v = false;
            } else {
                return convertErr(s, d.kind(), "invalid syntax");
            }
            if (d.kind() == K::Bool) {
                at<bool>(d) = v;
            } else {
                at<std::optional<bool>>(d) = v;
            }
            return {};
        }
        case K::Double:
        case K::OptDouble: {
            double v = 0;
            // from_chars also reads "NaN", "Infinity" and "-Infinity", the spellings the double
            // argument writes, so those values survive a round trip.
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec != std::errc() || p != s.data() + s.size()) {
                return convertErr(s, d.kind(), "invalid syntax");
            }
            if (d.kind() == K::Double) {
                at<double>(d) = v;
            } else {
                at<std::optional<double>>(d) = v;
            }
            return {};
        }
        case K::Int32List:
            return toList(s, d.kind(), at<std::vector<int32_t>>(d));
        case K::Int64List:
            return toList(s, d.kind(), at<std::vector<int64_t>>(d));
        case K::OptInt32List: {
            // Filled apart from the destination and moved in at the end, so unlike the plain list
            // an optional one is never left half filled.
            std::vector<int32_t> v;
            if (Err e = toList(s, d.kind(), v)) return e;
            at<std::optional<std::vector<int32_t>>>(d) = std::move(v);
            return {};
        }
        case K::OptInt64List: {
            std::vector<int64_t> v;
            if (Err e = toList(s, d.kind(), v)) return e;
            at<std::optional<std::vector<int64_t>>>(d) = std::move(v);
            return {};
        }
    }
    return Err::Text("unsupported scan destination");
}

// r must not be null, as its row count is read at once. That read goes through res_, r having been
// moved from, so res_ has to be declared before rows_ in the class.
Rows::Rows(std::shared_ptr<Buffered> r) : res_(std::move(r)), rows_(PQntuples(res_->res)) {}

bool Rows::Next() {
    if (closed_ || !res_) return false;
    if (row_ + 1 >= rows_) {
        // The cursor is parked past the last row, so later calls keep returning false and Scan
        // refuses to read. With two rows it goes from 0 to 1 and then to 2.
        row_ = rows_;
        return false;
    }
    ++row_;
    return true;
}

platform::Err Rows::Scan(std::initializer_list<Dest> dests) {
    return scan(dests.begin(), dests.size());
}

platform::Err Rows::Scan(const std::vector<Dest>& dests) {
    return scan(dests.data(), dests.size());
}

// Needs one destination per column, in column order. It stops at the first column that fails, and
// the destinations before it keep their new values.
platform::Err Rows::scan(const Dest* d, size_t n) {
    if (closed_ || !res_) return platform::Err::Text("sql: Rows are closed");
    if (row_ < 0 || row_ >= rows_)
        return platform::Err::Text("sql: Scan called without calling Next");
    const PGresult* r = res_->res;
    int cols = PQnfields(r);
    if (n != static_cast<size_t>(cols)) {
        return platform::Err::Text(
            fmt::format("sql: expected {} destination arguments in Scan, not {}", cols, n));
    }
    for (int i = 0; i < cols; ++i) {
        // PQgetvalue returns an empty string for NULL as well, so only PQgetisnull can tell the
        // two apart.
        const char* text = PQgetisnull(r, row_, i) ? nullptr : PQgetvalue(r, row_, i);
        if (platform::Err e = ScanValue(text, PQgetlength(r, row_, i), PQftype(r, i), d[i])) {
            return platform::Err::Text(fmt::format(
                "sql: Scan error on column index {}, name \"{}\": {}", i, PQfname(r, i), e.Text()));
        }
    }
    return {};
}

// Gives up this object's share of the result and may be called again without effect.
platform::Err Rows::Close() {
    closed_ = true;
    res_.reset();
    return {};
}

int Rows::Columns() const {
    return res_ ? PQnfields(res_->res) : 0;
}

std::vector<std::string> Rows::ColumnNames() const {
    std::vector<std::string> out;
    // Columns returns 0 once the result is gone, so after Close the loop never touches res_.
    for (int i = 0; i < Columns(); ++i) out.emplace_back(PQfname(res_->res, i));
    return out;
}

// libpq gives the count as text, empty for statements that have none, which yields 0. After Close
// the answer is 0 too, so the count has to be read first.
int64_t Rows::RowsAffected() const {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_->res);
    int64_t v = 0;
    if (t && *t) std::from_chars(t, t + std::strlen(t), v);
    return v;
}

Err Row::Scan(std::initializer_list<Dest> dests) {
    return Scan(std::vector<Dest>(dests));
}

// Reads the first row and ignores others. An error stored earlier takes precedence; otherwise the
// rows are closed on both paths, so a Row can be scanned once and a second call reports that there
// are no rows.
Err Row::Scan(const std::vector<Dest>& dests) {
    if (err_) return err_;
    if (!rows_.Next()) {
        rows_.Close();
        return NoRowsErr();
    }
    Err e = rows_.Scan(dests);
    rows_.Close();
    return e;
}

}  // namespace tarnvale::platform::pg
