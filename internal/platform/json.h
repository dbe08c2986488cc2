// JSON: parsing through nlohmann::json (exceptions caught here), our own
// writer with the exact texts other systems expect, and a splitter that keeps
// each member of an object as its raw text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/error.h"

namespace tarnvale::platform::json {

// Appends s as a JSON string (with its quotes). With escapeHTML, "<", ">"
// and "&" are written as \u003c, \u003e and \u0026. U+2028 and U+2029 are
// always escaped; each byte that is not valid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view s, bool escapeHTML);
std::string Quote(std::string_view s, bool escapeHTML);

// The JSON number text of a double: the shortest digits that read back to
// the same value, in plain notation for 1e-6 <= |v| < 1e21 (and 0), else in
// exponent notation ("1e-7", "1e+21"). NaN and infinities have no JSON form
// and fail with "json: unsupported value: NaN" (or "+Inf", "-Inf").
Result<std::string> FormatDouble(double v);

// The short text of a double used by the default text form: the shortest
// digits, in exponent form with at least two exponent digits when the
// decimal exponent is below -4 or 6 and more (1e-05, 1.5e+06), else plain;
// NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatDoubleG(double v);

// The shortest digits of a double, always in plain notation (1e+21 as
// "1000000000000000000000", 1e-7 as "0.0000001"); NaN and infinities as
// "NaN", "+Inf", "-Inf".
std::string FormatDoublePlain(double v);

// A streaming writer that places commas and colons itself. Values that JSON
// cannot hold (NaN, infinities) make the writer fail; the first failure is
// kept and Err() reports it.
class Writer {
public:
    explicit Writer(std::string& out, bool escapeHTML = true) : out_(out), html_(escapeHTML) {}

    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view k);
    Writer& String(std::string_view s);
    Writer& Int(int64_t v);
    Writer& Uint(uint64_t v);
    Writer& Double(double v);
    Writer& Bool(bool v);
    Writer& Null();
    // Text that is already JSON, written as it stands.
    Writer& Raw(std::string_view json);
    // A DOM value; object members in the DOM's own order (sorted keys for
    // nlohmann::json). Integers stay exact.
    Writer& Value(const nlohmann::json& v);
    Writer& Value(const nlohmann::ordered_json& v);

    const Err& Error() const { return err_; }
    bool Failed() const { return static_cast<bool>(err_); }

private:
    void beforeValue();
    template <class J>
    void writeDom(const J& v);

    std::string& out_;
    bool html_;
    Err err_;
    // One entry per open container: true while no member was written yet.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

// Encodes a DOM value as compact JSON.
Result<std::string> Encode(const nlohmann::json& v, bool escapeHTML = true);
Result<std::string> Encode(const nlohmann::ordered_json& v, bool escapeHTML = true);

// Parses one complete JSON text (white space around it allowed).
Result<nlohmann::json> Parse(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
Result<nlohmann::json> ParseFirst(std::string_view text);

// One member of an object, its value kept as raw JSON text with the
// insignificant white space removed.
using RawMembers = std::vector<std::pair<std::string, std::string>>;

// Splits the first JSON value of text, which must be an object, into its
// members in their order (a repeated name appears repeatedly; callers that
// keep a map let the later one win). Member names are decoded; invalid UTF-8
// in them becomes U+FFFD. Whatever follows the object is ignored. The text
// "null" gives no members.
Result<RawMembers> SplitObject(std::string_view text);

// Removes insignificant white space from one JSON value (which must be
// valid) and returns the compact text; trailing bytes are ignored.
Result<std::string> Compact(std::string_view text);
// The same, appended to out; on failure out is left as it was.
Err AppendCompact(std::string& out, std::string_view text);

}  // namespace tarnvale::platform::json
