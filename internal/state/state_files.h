// File operations of the state directory. Files are opened without following
// a symbolic link at their last component; failures are platform failures
// in the form "<op> <path>: <reason>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarnvale::state::files {

using platform::Err;
using platform::Result;

// The file's bytes, or nullopt when it does not exist.
Result<std::optional<std::string>> Read(const std::string& path);
// Writes data in place over the file's old content (or creates it, mode 0666
// before the umask) and cuts the file to the length of data.
Err Write(const std::string& path, std::string_view data);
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
