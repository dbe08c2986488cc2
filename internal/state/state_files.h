// File operations of the state directory; failures are platform failures in
// the form "<op> <path>: <reason>".
//
// The operations that take a directory (dir) and a path act on a path below
// dir, a cleaned path strictly below it as Resolve gives it: dir itself and
// its ancestors are resolved as the system resolves them (an operator may make
// the state directory a link), but no component below dir is followed through
// a symbolic link. A file of dir itself is opened by its path without
// following its name. A deeper path is opened in one call that refuses every
// link on its way (openat2); where that meets a link, which may be dir or one
// of its ancestors, it is opened again a component at a time: the first below
// dir by its path without following it, each further one from the descriptor
// of the one before. Either way the check and the use are one step. A path
// through a link below dir fails with the reason "symbolic link below the
// state directory" (ThroughLink tells such a failure apart), a path not
// strictly below dir with "not below <dir>". The forms without dir act on a
// file of a directory that is taken as it is: only the file's own name is not
// followed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::state::files {

using platform::Err;
using platform::Result;

// What tells one version of a file from another at the cost of one stat: a
// change shows in the inode, the length or the change time. (A rewrite in
// place to the same length within the file system's time-stamp granularity
// does not show.)
struct Stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
};
// The stamp of the file now; a missing file (or directory on the way) has
// the stamp of none.
Result<Stamp> StampOf(const std::string& path);
Result<Stamp> StampOf(const std::string& dir, const std::string& path);

// The file's bytes, or nullopt when it (or a directory on the way) does not
// exist; stamp, when given, gets the stamp of what was read.
Result<std::optional<std::string>> Read(const std::string& path, Stamp* stamp = nullptr);
Result<std::optional<std::string>> Read(const std::string& dir, const std::string& path,
                                        Stamp* stamp = nullptr);
// Writes data in place over the file's old content (or creates it, mode 0666
// before the umask) and cuts the file to the length of data; stamp, when
// given, gets the stamp of what was written.
Err Write(const std::string& path, std::string_view data, Stamp* stamp = nullptr);
Err Write(const std::string& dir, const std::string& path, std::string_view data,
          Stamp* stamp = nullptr);
// As Write, for a file whose first from bytes are known to be those of data
// already: only the rest is written (none when from is data's length),
// then the file is cut to the length of data.
Err WriteFrom(const std::string& path, std::string_view data, size_t from,
              Stamp* stamp = nullptr);
Err WriteFrom(const std::string& dir, const std::string& path, std::string_view data, size_t from,
              Stamp* stamp = nullptr);

// Whether err is the failure of a path through a symbolic link below the
// directory it was taken from.
bool ThroughLink(const Err& err);

// The files of a state directory as this instance last read or wrote them,
// each kept with its stamp, so that a read of a file whose stamp shows no
// change is answered without reading it, and a write of a known file writes
// only from the first byte that differs (nothing when none does: the echo
// of a value written by Set differs only in the missing newline, which
// costs a cut). Every write and removal of these files by this instance
// must go through it, or Forget the path first. The risk is that of
// stamps: a change by someone else to the same length within the file
// system's time-stamp granularity (and on the same inode) does not show, and
// is then read as the content known, or kept as a prefix by the next write.
// Files beyond maxBytes in all are not kept. Not safe for concurrent use.
class Known {
public:
    explicit Known(size_t maxBytes) : max_(maxBytes) {}
    // As files::Read and files::Write of path below dir; a path through a
    // link fails as there, also when its file is known.
    Result<std::optional<std::string>> Read(const std::string& dir, const std::string& path);
    Err Write(const std::string& dir, const std::string& path, std::string_view data);
    // Forgets path and everything below it.
    void Forget(const std::string& path);
    // The bytes kept.
    size_t Bytes() const { return bytes_; }

private:
    struct file {
        std::string content;
        Stamp stamp;
    };
    // The file known at path, when now is still its stamp.
    file* current(const std::string& path, const Stamp& now);
    void keep(const std::string& path, std::string_view content, const Stamp& stamp);
    void erase(std::map<std::string, file, std::less<>>::iterator it);

    size_t max_;
    size_t bytes_ = 0;
    std::map<std::string, file, std::less<>> files_;
};

// Creates a directory and its missing ancestors (mode 0777 before the
// umask); an existing directory is no failure. The form with dir creates dir
// so, and path below it without following a link; path may be dir itself.
Err MkdirAll(const std::string& path);
Err MkdirAll(const std::string& dir, const std::string& path);
// Removes a file, or a directory with everything below it; a missing path
// (or directory on the way) is no failure. A symbolic link at path is
// removed, never followed.
Err RemoveAll(const std::string& path);
Err RemoveAll(const std::string& dir, const std::string& path);
// The names in the directory at path below dir, sorted, without "." and
// "..", or nullopt when it (or a directory on the way) does not exist.
Result<std::optional<std::vector<std::string>>> List(const std::string& dir,
                                                     const std::string& path);
// The parent directory of a cleaned path.
std::string Dir(const std::string& path);
// The lexically cleaned path: repeated separators removed, "." elements
// dropped, ".." elements resolved against the element before them.
std::string Clean(std::string_view path);
// The file of key below dir (both cleaned), or nullopt when that path is not
// strictly below dir or key holds a NUL character.
std::optional<std::string> Resolve(const std::string& dir, std::string_view key);

}  // namespace tarnvale::state::files
