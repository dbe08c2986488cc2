#include "internal/state/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnvale::state::files {

namespace {

Err sysErr(std::string_view op, const std::string& path, int e) {
    std::string t(op);
    t += ' ';
    t += path;
    t += ": ";
    t += std::strerror(e);
    return Err::Text(std::move(t));
}

Err removeAt(int dirfd, const std::string& name, const std::string& path);

// Removes everything below the open directory fd (which it closes).
Err removeContents(int fd, const std::string& path) {
    DIR* d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        return sysErr("open", path, e);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* ent = readdir(d)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    Err first;
    for (const auto& n : names) {
        Err e = removeAt(dirfd(d), n, path + "/" + n);
        if (e && !first) first = e;
    }
    closedir(d);
    return first;
}

Err removeAt(int dirfd, const std::string& name, const std::string& path) {
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return sysErr("unlinkat", path, errno);
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return sysErr("open", path, errno);
    }
    if (Err e = removeContents(fd, path)) return e;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return sysErr("unlinkat", path, errno);
}

Stamp stampOf(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

// The stamp of an open file, into out when asked for.
Err fdStamp(int fd, const std::string& path, Stamp* out) {
    if (!out) return {};
    struct stat st;
    if (fstat(fd, &st) != 0) return sysErr("stat", path, errno);
    *out = stampOf(st);
    return {};
}

// The length of the longest common start of a and b, compared a block at a
// time with memcmp.
size_t commonPrefix(std::string_view a, std::string_view b) {
    constexpr size_t kBlock = 256;
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

Result<Stamp> StampOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Stamp{};
        return platform::Fail(sysErr("stat", path, errno));
    }
    return stampOf(st);
}

Result<std::optional<std::string>> Read(const std::string& path, Stamp* stamp) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            if (stamp) *stamp = Stamp{};
            return std::optional<std::string>();
        }
        return platform::Fail(sysErr("open", path, errno));
    }
    Stamp own;
    if (Err e = fdStamp(fd, path, &own)) {
        close(fd);
        return platform::Fail(e);
    }
    if (stamp) *stamp = own;
    // Read at once into a string of the file's length; a file that grows
    // meanwhile is read on to its end.
    std::string out(static_cast<size_t>(own.size), '\0');
    size_t done = 0;
    char more[4096];
    for (;;) {
        const bool tail = done == out.size();
        char* to = tail ? more : out.data() + done;
        ssize_t n = read(fd, to, tail ? sizeof more : out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return platform::Fail(sysErr("read", path, e));
        }
        if (n == 0) break;
        if (tail) out.append(more, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(done);
    return std::optional<std::string>(std::move(out));
}

// The value is written over the old one and the file then cut to its length:
// emptying the file first frees its blocks, which on a file system mounted
// with discard costs a device request each time (about a millisecond for
// every state write here, against microseconds this way).
Err Write(const std::string& path, std::string_view data, Stamp* stamp) {
    return WriteFrom(path, data, 0, stamp);
}

Err WriteFrom(const std::string& path, std::string_view data, size_t from, Stamp* stamp) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sysErr("open", path, errno);
    size_t done = std::min(from, data.size());
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return sysErr("write", path, e);
        }
        done += static_cast<size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
        int e = errno;
        close(fd);
        return sysErr("truncate", path, e);
    }
    if (Err e = fdStamp(fd, path, stamp)) {
        close(fd);
        return e;
    }
    if (close(fd) != 0) return sysErr("close", path, errno);
    return {};
}

Known::file* Known::current(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    auto now = StampOf(path);
    if (now && *now == it->second.stamp) return &it->second;
    erase(it);
    return nullptr;
}

void Known::keep(const std::string& path, std::string_view content, const Stamp& stamp) {
    auto it = files_.find(path);
    const size_t old = it == files_.end() ? 0 : it->second.content.size();
    if (bytes_ - old + content.size() > max_) {
        if (it != files_.end()) erase(it);
        return;
    }
    if (it == files_.end()) it = files_.try_emplace(path).first;
    it->second.content.assign(content);
    it->second.stamp = stamp;
    bytes_ = bytes_ - old + content.size();
}

void Known::erase(std::map<std::string, file, std::less<>>::iterator it) {
    bytes_ -= it->second.content.size();
    files_.erase(it);
}

Result<std::optional<std::string>> Known::Read(const std::string& path) {
    if (const file* f = current(path)) return std::optional<std::string>(f->content);
    Stamp stamp;
    auto r = files::Read(path, &stamp);
    if (r && *r) keep(path, **r, stamp);
    return r;
}

Err Known::Write(const std::string& path, std::string_view data) {
    size_t from = 0;
    if (file* f = current(path)) {
        const std::string_view old = f->content;
        from = commonPrefix(old, data);
        if (from == data.size() && old.size() == data.size()) return {};
        if (from == data.size()) {
            // Cut only: what is kept stays a prefix of what is known.
            Stamp stamp;
            Err e = WriteFrom(path, data, from, &stamp);
            if (e) {
                Forget(path);
                return e;
            }
            f->content.resize(data.size());
            bytes_ -= old.size() - data.size();
            f->stamp = stamp;
            return {};
        }
    }
    Stamp stamp;
    if (Err e = WriteFrom(path, data, from, &stamp)) {
        Forget(path);
        return e;
    }
    keep(path, data, stamp);
    return {};
}

void Known::Forget(const std::string& path) {
    for (auto it = files_.lower_bound(path); it != files_.end() && it->first.starts_with(path);) {
        const std::string_view rest = std::string_view(it->first).substr(path.size());
        if (rest.empty() || rest.front() == '/') {
            bytes_ -= it->second.content.size();
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
}

Err MkdirAll(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", path, ENOTDIR);
    }
    std::string parent = Dir(path);
    if (parent != path && parent != "/" && parent != ".") {
        if (Err e = MkdirAll(parent)) return e;
    }
    if (mkdir(path.c_str(), 0777) == 0) return {};
    int e = errno;
    // Another task may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", path, e);
}

Err RemoveAll(const std::string& path) {
    std::string dir = Dir(path);
    std::string name = path.substr(path.find_last_of('/') == std::string::npos
                                       ? 0
                                       : path.find_last_of('/') + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return sysErr("open", dir, errno);
    }
    Err e = removeAt(dfd, name, path);
    close(dfd);
    return e;
}

std::string Dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(el);
            }
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::optional<std::string> Resolve(const std::string& dir, std::string_view key) {
    if (key.find('\0') != std::string_view::npos) return std::nullopt;
    std::string base = Clean(dir);
    std::string joined = base;
    joined += '/';
    joined += key;
    std::string p = Clean(joined);
    // "." as base: every relative path below it qualifies.
    if (base == ".") {
        if (p == "." || p == ".." || p.starts_with("../") || p.starts_with("/")) {
            return std::nullopt;
        }
        return p;
    }
    std::string prefix = base == "/" ? "/" : base + "/";
    if (p.size() <= prefix.size() || !p.starts_with(prefix)) return std::nullopt;
    return p;
}

}  // namespace tarnvale::state::files
