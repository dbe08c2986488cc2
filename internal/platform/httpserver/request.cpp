#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "internal/platform/httpserver/httpserver.h"
#include "internal/platform/text.h"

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

namespace {
// The comparison of CaseLess, inlined into the header map's searches.
[[gnu::always_inline]] inline bool lessFold(std::string_view a, std::string_view b) {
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
}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    return lessFold(a, b);
}

namespace {
struct FieldLess {
    bool operator()(const Header::Field& f, std::string_view name) const {
        return lessFold(f.Name, name);
    }
    bool operator()(std::string_view name, const Header::Field& f) const {
        return lessFold(name, f.Name);
    }
};

}  // namespace

std::pair<Header::Fields::iterator, Header::Fields::iterator> Header::range(
    std::string_view name) {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    auto last = first;
    while (last != f_.end() && EqualFoldASCII(last->Name, name)) ++last;
    return {first, last};
}

std::pair<Header::Fields::const_iterator, Header::Fields::const_iterator> Header::range(
    std::string_view name) const {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    auto last = first;
    while (last != f_.end() && EqualFoldASCII(last->Name, name)) ++last;
    return {first, last};
}

const std::string* Header::Find(std::string_view name) const {
    auto first = std::lower_bound(f_.begin(), f_.end(), name, FieldLess{});
    return first != f_.end() && EqualFoldASCII(first->Name, name) ? &first->Value : nullptr;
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
// Copies n bytes in words of eight (the last overlapping the one before),
// or four, without a call for the short texts of header fields.
void copyBytes(char* d, const char* s, size_t n) {
    if (n >= 8) {
        uint64_t x;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, s + i, 8);
            std::memcpy(d + i, &x, 8);
        }
        std::memcpy(&x, s + n - 8, 8);
        std::memcpy(d + n - 8, &x, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// The text into the string's room (grown when too small).
void setValue(std::string& to, std::string_view v) {
    auto at = reinterpret_cast<uintptr_t>(v.data());
    auto own = reinterpret_cast<uintptr_t>(to.data());
    if (at >= own && at <= own + to.size()) {
        to.assign(v.data(), v.size());  // a part of its own text
        return;
    }
    to.clear();
    // The size the call is given may be the grown room, not the one asked
    // for (libstdc++ 12): the text's own is used.
    to.resize_and_overwrite(v.size(), [v](char* d, size_t) {
        copyBytes(d, v.data(), v.size());
        return v.size();
    });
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
    Field& f = *f_.insert(at, std::move(spare_.back()));
    spare_.pop_back();
    setValue(f.Name, name);
    f.Value.clear();
    return f;
}

bool Header::inFields(const void* p) const {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto begin = reinterpret_cast<uintptr_t>(f_.data());
    return at >= begin && at < begin + f_.capacity() * sizeof(Field);
}

template <class V>
bool Header::ownText(std::string_view name, const V& value) const {
    if constexpr (std::is_same_v<V, std::string_view>) {
        return inFields(name.data()) || inFields(value.data());
    } else {
        return inFields(name.data()) || inFields(&value);
    }
}

template <class V>
bool Header::appendInOrder(std::string_view name, V&& value) {
    if (f_.capacity() == 0) f_.reserve(16);
    if (!f_.empty() && !lessFold(f_.back().Name, name)) return false;
    setValue(insert(f_.end(), name).Value, std::forward<V>(value));
    return true;
}

template <class V>
void Header::assign(std::string_view name, V&& value, bool respell) {
    if (ownText(name, value)) {
        // A name or value kept in this map's own fields (a short text, or
        // a string of one of them) moves when the fields do: copied first.
        std::string n(name), v(std::move(value));
        assign(std::string_view(n), std::move(v), respell);
        return;
    }
    if (appendInOrder(name, std::forward<V>(value))) return;
    auto [first, last] = range(name);
    if (first == last) {
        setValue(insert(first, name).Value, std::forward<V>(value));
        return;
    }
    if (respell && first->Name != name) setValue(first->Name, name);
    setValue(first->Value, std::forward<V>(value));
    f_.erase(first + 1, last);
}

template <class V>
void Header::add(std::string_view name, V&& value) {
    if (ownText(name, value)) {
        std::string n(name), v(std::move(value));
        add(std::string_view(n), std::move(v));
        return;
    }
    if (appendInOrder(name, std::forward<V>(value))) return;
    auto at = std::upper_bound(f_.begin(), f_.end(), name, FieldLess{});
    // A name already there keeps its first spelling, copied from the field
    // before the new one once the list has changed.
    bool known = at != f_.begin() && !lessFold((at - 1)->Name, name);
    size_t i = size_t(at - f_.begin());
    Field& f = insert(at, known ? std::string_view() : name);
    if (known) f.Name = f_[i - 1].Name;
    setValue(f.Value, std::forward<V>(value));
}

void Header::addParsed(std::string_view name, std::string_view value) {
    // A request's usual few fields go into place as they come (a search of
    // a short list, no sort); past those, each goes at the end, since a
    // client may send thousands in any order.
    constexpr size_t kPlacedFields = 32;
    if (!unsorted_ && f_.size() < kPlacedFields) {
        add(name, value);
        return;
    }
    if (!unsorted_ && lessFold(name, f_.back().Name)) unsorted_ = true;
    Field& f = insert(f_.end(), name);
    setValue(f.Value, value);
    if (!unsorted_ && EqualFoldASCII(f_[f_.size() - 2].Name, name)) {
        f.Name = f_[f_.size() - 2].Name;  // a name keeps its first spelling
    }
}

void Header::sortParsed() {
    if (!unsorted_) return;
    unsorted_ = false;
    // Stable: a name's values stay in the order they came, the first of
    // them first, whose spelling the others then take.
    std::stable_sort(f_.begin(), f_.end(),
                     [](const Field& a, const Field& b) { return lessFold(a.Name, b.Name); });
    for (size_t i = 1; i < f_.size(); ++i) {
        if (f_[i].Name != f_[i - 1].Name && EqualFoldASCII(f_[i].Name, f_[i - 1].Name)) {
            f_[i].Name = f_[i - 1].Name;
        }
    }
}

void Header::Clear() {
    // A few fields' room is kept, and no text's above a bound: a map kept
    // for a connection's life must not hold on to one request's large
    // header.
    constexpr size_t kKeepFields = 32;
    constexpr size_t kKeepBytes = 256;
    auto trim = [](Field& f) {
        if (f.Name.capacity() > kKeepBytes) std::string().swap(f.Name);
        if (f.Value.capacity() > kKeepBytes) std::string().swap(f.Value);
    };
    unsorted_ = false;
    if (spare_.empty() && f_.capacity() <= 4 * kKeepFields) {
        // Most often the last use took all the kept room: the lists trade
        // places, and no field moves.
        f_.swap(spare_);
        if (spare_.size() > kKeepFields) spare_.resize(kKeepFields);
        for (Field& f : spare_) trim(f);
        return;
    }
    for (Field& f : f_) {
        if (spare_.size() >= kKeepFields) break;
        trim(f);
        spare_.push_back(std::move(f));
    }
    f_.clear();
    // Nor the room of a list that one large header made long.
    if (f_.capacity() > 4 * kKeepFields) Fields().swap(f_);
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
    if (owner_) {
        std::string out(shared_);
        owner_.reset();
        shared_ = {};
        return out;
    }
    return std::exchange(own_, std::string());
}

Result<SharedText> Body::ReadAllShared() {
    if (err_) return Fail(err_);
    if (owner_) return SharedText{std::move(owner_), std::exchange(shared_, {})};
    if (own_.empty()) return SharedText{};
    auto text = std::make_shared<const std::string>(std::exchange(own_, std::string()));
    return SharedText{text, *text};
}

void Body::Replace(std::string data) {
    own_ = std::move(data);
    owner_.reset();
    shared_ = {};
    err_ = {};
}

void Body::Replace(SharedText data) {
    own_ = std::string();
    owner_ = std::move(data.Owner);
    shared_ = data.Text;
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
    // The runs between escapes are copied whole; most paths have none.
    for (size_t from = 0;;) {
        size_t i = path.find('%', from);
        out.append(path.substr(from, i == std::string_view::npos ? i : i - from));
        if (i == std::string_view::npos) return true;
        bool room = i + 2 < path.size();
        int hi = room ? hexValue(path[i + 1]) : -1;
        int lo = room ? hexValue(path[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            badAt = i;
            return false;
        }
        out += char(hi * 16 + lo);
        from = i + 3;
    }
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
