#include <cctype>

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
    for (size_t i = 0; i < n; ++i) {
        char x = lower(a[i]), y = lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

std::string Header::Get(std::string_view name) const {
    auto it = m_.find(name);
    if (it == m_.end() || it->second.empty()) return {};
    return it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
    auto it = m_.find(name);
    return it == m_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
    auto it = m_.find(name);
    if (it == m_.end()) {
        m_.emplace(std::string(name), std::vector<std::string>{std::move(value)});
        return;
    }
    it->second.assign(1, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
    auto it = m_.find(name);
    if (it == m_.end()) {
        m_.emplace(std::string(name), std::vector<std::string>{std::move(value)});
        return;
    }
    it->second.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
    auto it = m_.find(name);
    if (it != m_.end()) m_.erase(it);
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

Result<std::string> DecodePath(std::string_view path) {
    std::string out;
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
            return Fail(Err::Text(
                "invalid URL escape \"" +
                std::string(path.substr(i, std::min<size_t>(3, path.size() - i))) + "\""));
        }
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace tarnvale::platform::httpserver
