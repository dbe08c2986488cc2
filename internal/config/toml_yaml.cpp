// The TOML and YAML readers of the local configuration file.
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "internal/config/local_file.h"

namespace tarnvale::config {

namespace {

using platform::Err;
using platform::Fail;

// An array or table keeps only its kind, since Value has no field for elements; toText later gives
// an empty text for it and toInt gives 0.
Value fromTOML(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return Value::Text(std::string(n.as_string()->get()));
        case toml::node_type::integer:
            return Value::Int(n.as_integer()->get());
        case toml::node_type::floating_point:
            return Value::Float(n.as_floating_point()->get());
        case toml::node_type::boolean:
            return Value::Bool(n.as_boolean()->get());
        case toml::node_type::array:
            return Value::List();
        case toml::node_type::table:
            return Value::Table();
        default: {
            // Dates and times keep their TOML text.
            std::ostringstream os;
            // Each of these calls gives a null pointer unless the node has that type, so at most
            // one branch writes; a node of another type gives an empty text.
            if (auto d = n.as_date()) {
                os << *d;
            } else if (auto t = n.as_time()) {
                os << *t;
            } else if (auto dt = n.as_date_time()) {
                os << *dt;
            }
            return Value::Text(os.str());
        }
    }
}

bool allOf(std::string_view s, bool (*pred)(char)) {
    // Without this, a lone "-" would count as digits once coreScalar has cut its sign; now it
    // stays text.
    if (s.empty()) return false;
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool decDigit(char c) {
    return c >= '0' && c <= '9';
}
bool octDigit(char c) {
    return c >= '0' && c <= '7';
}
bool hexDigit(char c) {
    return decDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A whole number in the given base; beyond the int64 range, a float.
Value yamlInt(std::string_view sign, std::string_view digits, int base) {
    // from_chars reads a leading minus but not a plus, so a plus is dropped. The minus is parsed
    // with the digits so that -9223372036854775808 fits, though its digits alone exceed int64.
    std::string all(sign == "-" ? "-" : "");
    all += digits;
    int64_t v = 0;
    auto r = std::from_chars(all.data(), all.data() + all.size(), v, base);
    if (r.ec == std::errc() && r.ptr == all.data() + all.size()) return Value::Int(v);
    // For example, 9223372036854775808 is one past the int64 range and becomes a float, which
    // toUint can still read.
    if (base == 10) return Value::Float(std::strtod(all.c_str(), nullptr));
    // Octal and hex numbers beyond int64 get their prefix back and stay text, so
    // 0xffffffffffffffff is not rounded to a double.
    return Value::Text(std::string(sign) + (base == 8 ? "0o" : "0x") + std::string(digits));
}

// At least one digit must stand before or after the point: "1.", ".5" and "1e3" pass, "." and "1e"
// do not. "12" passes too, so coreScalar has to test for whole numbers first.
bool isYAMLFloat(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    size_t i = 0;
    size_t intDigits = 0;
    while (i < s.size() && decDigit(s[i])) ++i, ++intDigits;
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && decDigit(s[i])) ++i, ++fracDigits;
    }
    // [0-9]+(\.[0-9]*)? or \.[0-9]+
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && decDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // The whole text must be used up: "1.2.3" stops at its second point and stays text.
    return i == s.size();
}

// A plain scalar typed by the YAML 1.2 core schema.
std::optional<Value> coreScalar(const std::string& s) {
    // Empty stands for null, and parseYAMLConfig then leaves the key out of the layer.
    if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return std::nullopt;
    if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
    std::string_view v(s);
    std::string_view sign;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        sign = v.substr(0, 1);
        v.remove_prefix(1);
    }
    // Leading zeros stay decimal here: a plain 010 gives 10, while parseInt reads the text "010"
    // as octal 8.
    if (allOf(v, decDigit)) return yamlInt(sign, v, 10);
    // Octal and hex are matched only without a sign, so -0x10 fails each number test and stays
    // text.
    if (sign.empty() && v.size() > 2 && v.substr(0, 2) == "0o" && allOf(v.substr(2), octDigit)) {
        return yamlInt("", v.substr(2), 8);
    }
    if (sign.empty() && v.size() > 2 && v.substr(0, 2) == "0x" && allOf(v.substr(2), hexDigit)) {
        return yamlInt("", v.substr(2), 16);
    }
    if (v == ".inf" || v == ".Inf" || v == ".INF") {
        double inf = std::numeric_limits<double>::infinity();
        return Value::Float(sign == "-" ? -inf : inf);
    }
    if (sign.empty() && (v == ".nan" || v == ".NaN" || v == ".NAN")) {
        return Value::Float(std::numeric_limits<double>::quiet_NaN());
    }
    if (isYAMLFloat(s)) return Value::Float(std::strtod(s.c_str(), nullptr));
    return Value::Text(s);
}

std::optional<Value> fromYAML(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Sequence:
            return Value::List();
        case YAML::NodeType::Map:
            return Value::Table();
        case YAML::NodeType::Scalar: {
            const std::string& tag = n.Tag();
            // "?" marks a plain scalar; the core schema's own tags resolve the
            // same way; quoted scalars and other tags stay text.
            constexpr std::string_view core = "tag:yaml.org,2002:";
            // A core tag does not force its type: "!!float 5" resolves like a plain 5 and gives an
            // Int, while "!!str 5" stays text.
            if (tag == "?" || (tag.starts_with(core) && tag != "tag:yaml.org,2002:str")) {
                return coreScalar(n.Scalar());
            }
            return Value::Text(n.Scalar());
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// TOML_EXCEPTIONS decides whether the library throws or returns a result object, so a change to
// the message or the key handling has to be made in both branches.
Result<FileLayer> parseTOMLConfig(std::string_view text) {
    FileLayer layer;
#if TOML_EXCEPTIONS
    try {
        toml::table tbl = toml::parse(text);
        for (auto&& [k, v] : tbl) layer[lowerASCII(k.str())] = fromTOML(v);
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << "toml: " << e.description() << " (line " << e.source().begin.line << ", column "
           << e.source().begin.column << ")";
        return Fail(Err::Text(os.str()));
    }
#else
    toml::parse_result r = toml::parse(text);
    // The table may be read only after this check, because a failed result holds an error instead.
    if (!r) {
        std::ostringstream os;
        os << "toml: " << r.error().description() << " (line " << r.error().source().begin.line
           << ", column " << r.error().source().begin.column << ")";
        return Fail(Err::Text(os.str()));
    }
    for (auto&& [k, v] : r.table()) layer[lowerASCII(k.str())] = fromTOML(v);
#endif
    return layer;
}

Result<FileLayer> parseYAMLConfig(std::string_view text) {
    FileLayer layer;
    try {
        YAML::Node doc = YAML::Load(std::string(text));
        // An empty document loads as null and gives an empty layer, not an error.
        if (doc.IsNull()) return layer;
        if (!doc.IsMap()) return Fail(Err::Text("yaml: the top level is not a mapping"));
        for (const auto& kv : doc) {
            // A key that is itself a sequence or mapping is skipped, and the other keys still
            // load.
            if (!kv.first.IsScalar()) continue;
            // A null writes nothing, so it does not clear an entry already stored under the same
            // lowered key; a later value that is not null replaces it.
            if (auto v = fromYAML(kv.second)) layer[lowerASCII(kv.first.Scalar())] = std::move(*v);
        }
    } catch (const YAML::Exception& e) {
        return Fail(Err::Text(std::string("yaml: ") + e.what()));
    }
    return layer;
}

}  // namespace tarnvale::config
