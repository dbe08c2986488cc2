// File operations of the state directory. Files are opened without following
// a symbolic link at their last component; failures are platform failures
// in the form "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
// The stamp of the file now; a missing file has the stamp of none.
Result<Stamp> StampOf(const std::string& path);

// The file's bytes, or nullopt when it does not exist; stamp, when given,
// gets the stamp of what was read.
Result<std::optional<std::string>> Read(const std::string& path, Stamp* stamp = nullptr);
// Writes data in place over the file's old content (or creates it, mode 0666
// before the umask) and cuts the file to the length of data; stamp, when
// given, gets the stamp of what was written.
Err Write(const std::string& path, std::string_view data, Stamp* stamp = nullptr);
// As Write, for a file whose first from bytes are known to be those of data
// already: only the rest is written (none when from is data's length),
// then the file is cut to the length of data.
Err WriteFrom(const std::string& path, std::string_view data, size_t from,
              Stamp* stamp = nullptr);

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
    // As files::Read.
    Result<std::optional<std::string>> Read(const std::string& path);
    // As files::Write.
    Err Write(const std::string& path, std::string_view data);
    // Forgets path and everything below it.
    void Forget(const std::string& path);
    // The bytes kept.
    size_t Bytes() const { return bytes_; }

private:
    struct file {
        std::string content;
        Stamp stamp;
    };
    // The file known at path, when its stamp is still the file's.
    file* current(const std::string& path);
    void keep(const std::string& path, std::string_view content, const Stamp& stamp);
    void erase(std::map<std::string, file, std::less<>>::iterator it);

    size_t max_;
    size_t bytes_ = 0;
    std::map<std::string, file, std::less<>> files_;
};

// Creates a directory and its missing ancestors (mode 0777 before the
// umask); an existing directory is no failure.
Err MkdirAll(const std::string& path);
// Removes a file, or a directory with everything below it; a missing path
// is no failure. A symbolic link is removed, never followed.
Err RemoveAll(const std::string& path);
// The parent directory of a cleaned path.
std::string Dir(const std::string& path);
// The lexically cleaned path: repeated separators removed, "." elements
// dropped, ".." elements resolved against the element before them.
std::string Clean(std::string_view path);
// The file of key below dir (both cleaned), or nullopt when that path is not
// strictly below dir or key holds a NUL character.
std::optional<std::string> Resolve(const std::string& dir, std::string_view key);

}  // namespace tarnvale::state::files
