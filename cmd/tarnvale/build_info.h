// The build values the program reports, written at build time
// (cmake/build_info.cmake).
#pragma once

namespace tarnvale::build {

// The version ("v0.6.2").
extern const char* const Version;
// The commit built, as 40 lower-case hexadecimal digits.
extern const char* const CommitID;
// When the commit was first built, in Unix seconds as decimal digits.
extern const char* const BuildTime;

}  // namespace tarnvale::build
