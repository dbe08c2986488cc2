#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "internal/platform/httpserver/httpserver.h"

namespace tarnvale::platform::httpserver {

namespace {
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    // Names mostly share a prefix spelled alike ("X-Brevanto-"): bytes
    // equal as they stand are skipped eight at a time.
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) break;
    }
    for (; i < n; ++i) {
        if (a[i] == b[i]) continue;
        char x = lower(a[i]), y = lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

namespace {
struct FieldLess {
    bool operator()(const Header::Field& f, std::string_view name) const {
        return CaseLess{}(f.Name, name);
    }
    bool operator()(std::string_view name, const Header::Field& f) const {
        return CaseLess{}(name, f.Name);
    }
};

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

std::pair<Header::Fields::iterator, Header::Fields::iterator> Header::range(
    std::string_view name) {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    auto last = first;
    while (last != f_.end() && sameName(last->Name, name)) ++last;
    return {first, last};
}

std::pair<Header::Fields::const_iterator, Header::Fields::const_iterator> Header::range(
    std::string_view name) const {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    auto last = first;
    while (last != f_.end() && sameName(last->Name, name)) ++last;
    return {first, last};
}

const std::string* Header::Find(std::string_view name) const {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    return first != f_.end() && sameName(first->Name, name) ? &first->Value : nullptr;
}

std::string Header::Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
    auto [first, last] = range(name);
    std::vector<std::string> out;
    for (auto it = first; it != last; ++it) out.push_back(it->Value);
    return out;
}

bool Header::Has(std::string_view name) const {
    return Find(name) != nullptr;
}

namespace {
void setValue(std::string& to, std::string_view v) {
    to.assign(v.data(), v.size());
}
void setValue(std::string& to, std::string&& v) {
    to = std::move(v);
}
}  // namespace

void Header::Set(std::string_view name, std::string_view value) {
    assign(name, value, false);
}

void Header::Set(std::string_view name, std::string&& value) {
    assign(name, std::move(value), false);
}

void Header::Replace(std::string_view name, std::string_view value) {
    assign(name, value, true);
}

void Header::Replace(std::string_view name, std::string&& value) {
    assign(name, std::move(value), true);
}

void Header::Add(std::string_view name, std::string_view value) {
    add(name, value);
}

void Header::Add(std::string_view name, std::string&& value) {
    add(name, std::move(value));
}

Header::Field& Header::insert(Fields::iterator at, std::string_view name) {
    if (spare_.empty()) return *f_.insert(at, Field{std::string(name), {}});
    // The name is copied before the list changes: it may be a field's own.
    Field f = std::move(spare_.back());
    spare_.pop_back();
    f.Name.assign(name.data(), name.size());
    f.Value.clear();
    return *f_.insert(at, std::move(f));
}

template <class V>
void Header::assign(std::string_view name, V&& value, bool respell) {
    if (f_.capacity() == 0) f_.reserve(16);
    auto [first, last] = range(name);
    if (first == last) {
        setValue(insert(first, name).Value, std::forward<V>(value));
        return;
    }
    if (respell && first->Name != name) first->Name.assign(name.data(), name.size());
    setValue(first->Value, std::forward<V>(value));
    f_.erase(first + 1, last);
}

template <class V>
void Header::add(std::string_view name, V&& value) {
    if (f_.capacity() == 0) f_.reserve(16);
    auto at = std::upper_bound(f_.begin(), f_.end(), name, FieldLess{});
    // A name already there keeps its first spelling.
    if (at != f_.begin() && !CaseLess{}((at - 1)->Name, name)) name = (at - 1)->Name;
    setValue(insert(at, name).Value, std::forward<V>(value));
}

void Header::Clear() {
    // A few fields' room is kept, and no text's above a bound: a map kept
    // for a connection's life must not hold on to one request's large
    // header.
    constexpr size_t kKeepFields = 32;
    constexpr size_t kKeepBytes = 256;
    for (Field& f : f_) {
        if (spare_.size() >= kKeepFields) break;
        if (f.Name.capacity() > kKeepBytes) std::string().swap(f.Name);
        if (f.Value.capacity() > kKeepBytes) std::string().swap(f.Value);
        spare_.push_back(std::move(f));
    }
    f_.clear();
}

void Header::Del(std::string_view name) {
    auto [first, last] = range(name);
    f_.erase(first, last);
}

const Err& ErrBodyTooLarge() {
    static const Err e = Err::Text("http: request body too large");
    return e;
}

const Err& ErrServerClosed() {
    static const Err e = Err::Text("http: Server closed");
    return e;
}

Result<std::string> Body::ReadAll() {
    if (err_) return Fail(err_);
    std::string out = data_.substr(pos_);
    pos_ = data_.size();
    return out;
}

void Body::Replace(std::string data) {
    data_ = std::move(data);
    pos_ = 0;
    err_ = {};
}

Request::Request(Line line, Header header, Body body, Context ctx)
    : s_(std::make_shared<Shared>(Shared{std::move(line), std::move(header), std::move(body)})),
      ctx_(std::move(ctx)) {}

Request Request::WithContext(Context ctx) const {
    return Request(s_, std::move(ctx));
}

namespace detail {
bool DecodePathInto(std::string_view path, std::string& out, size_t& badAt) {
    out.clear();
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        bool room = i + 2 < path.size();
        int hi = room ? hexValue(path[i + 1]) : -1;
        int lo = room ? hexValue(path[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            badAt = i;
            return false;
        }
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}
}  // namespace detail

Result<std::string> DecodePath(std::string_view path) {
    std::string out;
    size_t i = 0;
    if (!detail::DecodePathInto(path, out, i)) {
        return Fail(
            Err::Text("invalid URL escape \"" +
                      std::string(path.substr(i, std::min<size_t>(3, path.size() - i))) + "\""));
    }
    return out;
}

}  // namespace tarnvale::platform::httpserver
