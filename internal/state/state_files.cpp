#include "internal/state/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnvale::state::files {

namespace {

// Failure codes beside the errno values.
constexpr int kLinkBelow = -1;  // a symbolic link below the directory
constexpr int kNotBelow = -2;   // a path not strictly below the directory

class linkFailure final : public platform::TextFailure {
public:
    using TextFailure::TextFailure;
};

Err sysErr(std::string_view op, const std::string& path, int e, std::string_view dir = {}) {
    std::string t(op);
    t += ' ';
    t += path;
    t += ": ";
    if (e == kLinkBelow) {
        t += "symbolic link below the state directory";
        return Err(std::make_shared<linkFailure>(std::move(t)));
    }
    if (e == kNotBelow) {
        t += "not below ";
        t += dir;
    } else {
        t += std::strerror(e);
    }
    return Err::Text(std::move(t));
}

// The failure code of an open of name at at that failed with e: kLinkBelow
// when name is a symbolic link (which O_NOFOLLOW reports as ELOOP, or as
// ENOTDIR when a directory was asked for), else e.
int failure(int at, const char* name, int e) {
    if (e == ELOOP || e == ENOTDIR) {
        struct stat st;
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return kLinkBelow;
        }
    }
    return e;
}

// Where path lies below dir: rel, the part below it (every element a name,
// "." and ".." are not), and last, the offset of the separator before rel's
// last element, npos when rel is one name.
struct below {
    size_t rel = 0;
    size_t last = std::string::npos;
};

std::optional<below> belowOf(const std::string& dir, const std::string& path) {
    const std::string base = Clean(dir);
    std::string_view rel = path;
    if (base != ".") {
        const size_t n = base == "/" ? 1 : base.size() + 1;
        if (path.size() <= n || path.compare(0, base.size(), base) != 0 || path[n - 1] != '/') {
            return std::nullopt;
        }
        rel.remove_prefix(n);
    }
    for (size_t i = 0; i <= rel.size();) {
        size_t j = std::min(rel.find('/', i), rel.size());
        const std::string_view el = rel.substr(i, j - i);
        if (el.empty() || el == "." || el == "..") return std::nullopt;
        i = j + 1;
    }
    below b;
    b.rel = path.size() - rel.size();
    if (size_t s = path.rfind('/'); s != std::string::npos && s > b.rel) b.last = s;
    return b;
}

// Set once openat2 turns out missing here (an old kernel, a system-call
// filter).
std::atomic<bool> noOpenat2{false};

// Opens path refusing every symbolic link on its way, or -1 with errno set.
int openNoLinks(const std::string& path, int flags, mode_t mode) {
    if (noOpenat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        noOpenat2.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return fd;
}

// Opens the directories of path from the one that starts at offset first up
// to the one that ends at offset end: the first by its path, without
// following it, each further one from the descriptor of the one before it.
// With create, each is made first when missing (mode 0777 before the umask).
// Gives the descriptor of the last (O_PATH) in out, or a failure code.
int openDirs(const std::string& path, size_t first, size_t end, bool create, int& out) {
    size_t stop = std::min(path.find('/', first), end);
    std::string name = path.substr(0, stop);
    int at = AT_FDCWD;
    for (;;) {
        int e = 0;
        if (create && mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) e = errno;
        int fd = -1;
        if (!e) {
            fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) e = failure(at, name.c_str(), errno);
        }
        if (at >= 0) close(at);
        if (e) return e;
        at = fd;
        if (stop >= end) {
            out = at;
            return 0;
        }
        const size_t next = std::min(path.find('/', stop + 1), end);
        name.assign(path, stop + 1, next - stop - 1);
        stop = next;
    }
}

// Opens path, which lies below its directory as b says, with flags
// (O_NOFOLLOW and O_CLOEXEC added) into fd, or gives a failure code.
int openBelow(const below& b, const std::string& path, int flags, mode_t mode, int& fd) {
    fd = -1;
    if (b.last == std::string::npos) {
        fd = openat(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd < 0 ? failure(AT_FDCWD, path.c_str(), errno) : 0;
    }
    fd = openNoLinks(path, flags, mode);
    if (fd >= 0) return 0;
    if (errno != ELOOP && errno != ENOTDIR && errno != ENOSYS) return errno;
    // A link on the way, which dir or an ancestor may be: a component at a
    // time from the first below dir.
    int at = -1;
    if (int e = openDirs(path, b.rel, b.last, false, at)) return e;
    const char* name = path.c_str() + b.last + 1;
    fd = openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int e = fd < 0 ? failure(at, name, errno) : 0;
    close(at);
    return e;
}

int openBelow(const std::string& dir, const std::string& path, int flags, mode_t mode, int& fd) {
    fd = -1;
    auto b = belowOf(dir, path);
    return b ? openBelow(*b, path, flags, mode, fd) : kNotBelow;
}

// The names in the open directory fd, without "." and "..", in the order
// read (straight from the system: a listing on every index write costs no
// more calls than the read itself).
Result<std::vector<std::string>> names(int fd, const std::string& path) {
    std::vector<std::string> out;
    alignas(dirent64) char buf[16384];
    for (;;) {
        const ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::Fail(sysErr("read", path, errno));
        }
        if (n == 0) return out;
        for (ssize_t at = 0; at < n;) {
            const auto* ent = reinterpret_cast<const dirent64*>(buf + at);
            const std::string_view name = ent->d_name;
            if (name != "." && name != "..") out.emplace_back(name);
            at += ent->d_reclen;
        }
    }
}

Err removeAt(int dirfd, const std::string& name, const std::string& path);

// Removes everything below the open directory fd (which it closes).
Err removeContents(int fd, const std::string& path) {
    auto list = names(fd, path);
    if (!list) {
        close(fd);
        return list.error();
    }
    Err first;
    for (const auto& n : *list) {
        Err e = removeAt(fd, n, path + "/" + n);
        if (e && !first) first = e;
    }
    close(fd);
    return first;
}

// ENOTDIR: a file where a directory of the path would be, so nothing there.
Err removeAt(int dirfd, const std::string& name, const std::string& path) {
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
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

// The stamp of an open file.
Err fdStamp(int fd, const std::string& path, Stamp& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sysErr("stat", path, errno);
    out = stampOf(st);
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

// The rest of a read of the open file fd (which it closes) whose stamp is
// own.
Result<std::optional<std::string>> readFd(int fd, const std::string& path, const Stamp& own) {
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

// An open of the file to read (e is its failure code, fd its descriptor),
// read; a missing file is none.
Result<std::optional<std::string>> readOpened(int e, int fd, const std::string& path,
                                              std::string_view dir, Stamp* stamp) {
    if (e) {
        if (e != ENOENT) return platform::Fail(sysErr("open", path, e, dir));
        if (stamp) *stamp = Stamp{};
        return std::optional<std::string>();
    }
    Stamp own;
    if (Err se = fdStamp(fd, path, own)) {
        close(fd);
        return platform::Fail(se);
    }
    if (stamp) *stamp = own;
    return readFd(fd, path, own);
}

// The value is written over the old one from byte from on, and the file then
// cut to its length: emptying the file first frees its blocks, which on a
// file system mounted with discard costs a device request each time (about
// a millisecond for every state write here, against microseconds this way).
// fd is the file open for writing, which it closes.
Err writeFd(int fd, const std::string& path, std::string_view data, size_t from, Stamp* stamp) {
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
    if (stamp) {
        if (Err e = fdStamp(fd, path, *stamp)) {
            close(fd);
            return e;
        }
    }
    if (close(fd) != 0) return sysErr("close", path, errno);
    return {};
}

constexpr int kWriteFlags = O_WRONLY | O_CREAT;

}  // namespace

bool ThroughLink(const Err& err) {
    return err.Find<linkFailure>() != nullptr;
}

Result<Stamp> StampOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Stamp{};
        return platform::Fail(sysErr("stat", path, errno));
    }
    return stampOf(st);
}

Result<Stamp> StampOf(const std::string& dir, const std::string& path) {
    auto b = belowOf(dir, path);
    if (!b) return platform::Fail(sysErr("stat", path, kNotBelow, dir));
    // A file of dir itself in one call; deeper, O_PATH with O_NOFOLLOW opens
    // a link at path itself, as lstat takes it.
    if (b->last == std::string::npos) return StampOf(path);
    int fd = -1;
    if (int e = openBelow(*b, path, O_PATH, 0, fd)) {
        if (e == ENOENT) return Stamp{};
        return platform::Fail(sysErr("stat", path, e, dir));
    }
    Stamp s;
    Err e = fdStamp(fd, path, s);
    close(fd);
    if (e) return platform::Fail(e);
    return s;
}

Result<std::optional<std::string>> Read(const std::string& path, Stamp* stamp) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return readOpened(fd < 0 ? failure(AT_FDCWD, path.c_str(), errno) : 0, fd, path, {}, stamp);
}

Result<std::optional<std::string>> Read(const std::string& dir, const std::string& path,
                                        Stamp* stamp) {
    int fd = -1;
    const int e = openBelow(dir, path, O_RDONLY, 0, fd);
    return readOpened(e, fd, path, dir, stamp);
}

Err Write(const std::string& path, std::string_view data, Stamp* stamp) {
    return WriteFrom(path, data, 0, stamp);
}

Err Write(const std::string& dir, const std::string& path, std::string_view data, Stamp* stamp) {
    return WriteFrom(dir, path, data, 0, stamp);
}

Err WriteFrom(const std::string& path, std::string_view data, size_t from, Stamp* stamp) {
    int fd = open(path.c_str(), kWriteFlags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sysErr("open", path, failure(AT_FDCWD, path.c_str(), errno));
    return writeFd(fd, path, data, from, stamp);
}

Err WriteFrom(const std::string& dir, const std::string& path, std::string_view data, size_t from,
              Stamp* stamp) {
    int fd = -1;
    if (int e = openBelow(dir, path, kWriteFlags, 0666, fd)) return sysErr("open", path, e, dir);
    return writeFd(fd, path, data, from, stamp);
}

Known::file* Known::current(const std::string& path, const Stamp& now) {
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    if (now == it->second.stamp) return &it->second;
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

Result<std::optional<std::string>> Known::Read(const std::string& dir, const std::string& path) {
    // The stamp is taken as StampOf takes it (one call for a file of dir
    // itself), so an answer from what is known never passes a link either.
    auto now = StampOf(dir, path);
    if (!now) {
        Forget(path);
        return platform::Fail(now.error());
    }
    if (const file* f = current(path, *now)) return std::optional<std::string>(f->content);
    Stamp stamp;
    auto r = files::Read(dir, path, &stamp);
    if (r && *r) keep(path, **r, stamp);
    return r;
}

Err Known::Write(const std::string& dir, const std::string& path, std::string_view data) {
    // A file of dir itself is told apart by its stamp before it is opened (so
    // an unchanged value costs one call); a deeper one by the stamp of what
    // was opened, since only the open refuses a link on the way there.
    auto b = belowOf(dir, path);
    int fd = -1;
    Stamp now;
    Err e;
    if (!b) {
        e = sysErr("open", path, kNotBelow, dir);
    } else if (b->last == std::string::npos) {
        auto st = StampOf(path);
        if (st) now = *st;
        e = st ? Err() : st.error();
    } else if (int oe = openBelow(*b, path, kWriteFlags, 0666, fd)) {
        e = sysErr("open", path, oe, dir);
    } else if ((e = fdStamp(fd, path, now))) {
        close(fd);
    }
    if (e) {
        Forget(path);
        return e;
    }
    size_t from = 0;
    file* f = current(path, now);
    if (f) {
        from = commonPrefix(f->content, data);
        if (from == data.size() && f->content.size() == data.size()) {
            if (fd >= 0) close(fd);
            return {};
        }
    }
    if (fd < 0) {
        if (int oe = openBelow(*b, path, kWriteFlags, 0666, fd)) {
            Forget(path);
            return sysErr("open", path, oe, dir);
        }
    }
    Stamp stamp;
    if (Err we = writeFd(fd, path, data, from, &stamp)) {
        Forget(path);
        return we;
    }
    if (f && from == data.size()) {
        // Cut only: what is kept stays a prefix of what is known.
        bytes_ -= f->content.size() - data.size();
        f->content.resize(data.size());
        f->stamp = stamp;
        return {};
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

Err MkdirAll(const std::string& dir, const std::string& path) {
    const std::string base = Clean(dir);
    if (path == base) return MkdirAll(base);
    auto b = belowOf(dir, path);
    if (!b) return sysErr("mkdir", path, kNotBelow, dir);
    int fd = -1;
    int e = 0;
    if (b->last == std::string::npos) {
        // A directory of dir itself in one call.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            return sysErr("mkdir", path, S_ISLNK(st.st_mode) ? kLinkBelow : ENOTDIR);
        }
        e = errno;
    } else {
        e = openBelow(*b, path, O_PATH | O_DIRECTORY, 0, fd);
    }
    if (e == ENOENT) {
        if (Err me = MkdirAll(base)) return me;
        e = openDirs(path, b->rel, path.size(), true, fd);
    }
    if (e) return sysErr("mkdir", path, e, dir);
    close(fd);
    return {};
}

Err RemoveAll(const std::string& path) {
    return removeAt(AT_FDCWD, path, path);
}

Err RemoveAll(const std::string& dir, const std::string& path) {
    auto b = belowOf(dir, path);
    if (!b) return sysErr("open", path, kNotBelow, dir);
    if (b->last == std::string::npos) return removeAt(AT_FDCWD, path, path);
    int at = -1;
    const std::string parent = path.substr(0, b->last);
    if (int e = openBelow(dir, parent, O_PATH | O_DIRECTORY, 0, at)) {
        if (e == ENOENT || e == ENOTDIR) return {};
        return sysErr("open", path, e, dir);
    }
    Err e = removeAt(at, path.substr(b->last + 1), path);
    close(at);
    return e;
}

Result<std::optional<std::vector<std::string>>> List(const std::string& dir,
                                                     const std::string& path) {
    using Names = std::optional<std::vector<std::string>>;
    int fd = -1;
    if (int e = openBelow(dir, path, O_RDONLY | O_DIRECTORY, 0, fd)) {
        if (e == ENOENT) return Names();
        return platform::Fail(sysErr("open", path, e, dir));
    }
    auto list = names(fd, path);
    close(fd);
    if (!list) return platform::Fail(list.error());
    std::sort(list->begin(), list->end());
    return Names(std::move(*list));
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
