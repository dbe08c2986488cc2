# Writes the build values of the program into a source file, at every build:
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp> -DVERSION=<version> -P build_info.cmake
# The commit is the checkout's HEAD as 40 lower-case hexadecimal digits (40
# zeros outside a git checkout); the build time is the Unix second at which
# a build first met this version and commit. The file is left untouched
# while both stay the same, so that a build with nothing new compiles and
# links nothing for it.
foreach(_var SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "build_info.cmake: ${_var} is not set")
  endif()
endforeach()

execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _rc)
string(TOLOWER "${_commit}" _commit)
if(NOT _rc EQUAL 0 OR NOT _commit MATCHES "^[0-9a-f]+$")
  message(WARNING "build_info.cmake: no git commit in ${SOURCE_DIR}; the build reports zeros")
  set(_commit "")
endif()
# A repository of SHA-256 objects names commits with 64 digits: the first 40
# stand for it.
string(SUBSTRING "${_commit}0000000000000000000000000000000000000000" 0 40 _commit)

set(_identity "// version ${VERSION} commit ${_commit}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" _first LIMIT_COUNT 1)
  if(_first STREQUAL _identity)
    return()
  endif()
endif()

string(TIMESTAMP _time "%s" UTC)
file(WRITE "${OUTPUT}.tmp" "${_identity}
// Written at build time by cmake/build_info.cmake.
#include \"cmd/tarnvale/build_info.h\"

namespace tarnvale::build {

const char* const Version = \"${VERSION}\";
const char* const CommitID = \"${_commit}\";
const char* const BuildTime = \"${_time}\";

}  // namespace tarnvale::build
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
