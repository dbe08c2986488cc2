# Shared build rules: warnings, sanitizers, dependencies and the helpers
# tarnvale_library() and tarnvale_test() used by every package.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PostgreSQL REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(date REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(PROFILER IMPORTED_TARGET libprofiler)
find_program(THRIFT_COMPILER thrift REQUIRED)

set(TARNVALE_WARNINGS -Wall -Wextra)
set(TARNVALE_SAN_FLAGS "")
if(TARNVALE_SANITIZE)
  set(TARNVALE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TARNVALE_TSAN)
  set(TARNVALE_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
add_compile_options(${TARNVALE_SAN_FLAGS})
add_link_options(${TARNVALE_SAN_FLAGS})
add_compile_definitions(BOOST_ASIO_DISABLE_CO_AWAIT)

# Ports and addresses of the throwaway servers that integration tests use.
set(TARNVALE_SERVICES_DIR ${CMAKE_BINARY_DIR}/services)
# Both below the kernel's range of ephemeral ports (32768-60999), where an
# outgoing connection's source port could hold them when a server starts.
set(TARNVALE_TEST_RMQ_PORT 5673)
set(TARNVALE_TEST_PG_PORT 25432)
set(TARNVALE_TEST_ENV
  "TARNVALE_TEST_AMQP_URL=amqp://tarnvale:tarnvale-test@127.0.0.1:${TARNVALE_TEST_RMQ_PORT}/"
  "TARNVALE_TEST_AMQP_HOST=127.0.0.1:${TARNVALE_TEST_RMQ_PORT}"
  "TARNVALE_TEST_PG_DSN=postgresql://tarnvale@127.0.0.1:${TARNVALE_TEST_PG_PORT}/tarnvale?sslmode=disable"
  "TARNVALE_TEST_SERVICES_DIR=${TARNVALE_SERVICES_DIR}"
  "TARNVALE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
)

# tarnvale_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library tv_<name> with the alias tv::<name>; headers are included
# by their path below the source root ("internal/errors/errors.h").
function(tarnvale_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tv_${name} STATIC ${A_SOURCES})
  add_library(tv::${name} ALIAS tv_${name})
  target_include_directories(tv_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(tv_${name} PRIVATE ${TARNVALE_WARNINGS})
  target_link_libraries(tv_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# tarnvale_test(<name> SOURCES ... [DEPS ...] [INTEGRATION] [FIXTURES ...] [TIMEOUT s])
# One test binary per package. Its test suites whose names contain
# "Integration" form the CTest test <name>_integration (label integration,
# needing the named server fixtures "rabbitmq" and/or "postgres"), added when
# INTEGRATION or FIXTURES is given; all others form <name>_unit (label unit).
function(tarnvale_test name)
  cmake_parse_arguments(A "INTEGRATION" "TIMEOUT" "SOURCES;DEPS;FIXTURES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNVALE_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name}_unit COMMAND ${name} --gtest_filter=-*Integration*)
  set_tests_properties(${name}_unit PROPERTIES LABELS unit TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${TARNVALE_TEST_ENV}")
  if(A_INTEGRATION OR A_FIXTURES)
    add_test(NAME ${name}_integration COMMAND ${name} --gtest_filter=*Integration*)
    set_tests_properties(${name}_integration PROPERTIES LABELS integration TIMEOUT ${A_TIMEOUT}
      FIXTURES_REQUIRED "${A_FIXTURES}" ENVIRONMENT "${TARNVALE_TEST_ENV}")
  endif()
endfunction()

# tarnvale_bench(<name> SOURCES ... [DEPS ...])
function(tarnvale_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARNVALE_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNVALE_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# tarnvale_package(<name> [DEPS ...] [TEST_DEPS ...] [FIXTURES ...] [INTEGRATION] [TIMEOUT s])
# For a package whose files grow with its features: the library tv_<name> from
# every .cpp of the directory that is not a test, and one test binary
# <name>_<file> for each <file>_test.cpp, so that the integration tests of one
# package run side by side and a new file needs no edit here. INTEGRATION adds
# the integration tests also when they need no server fixture (local HTTP or
# SMTP peers that the tests start themselves).
function(tarnvale_package name)
  cmake_parse_arguments(A "INTEGRATION" "TIMEOUT" "DEPS;TEST_DEPS;FIXTURES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_srcs)
    tarnvale_library(${name} SOURCES ${_srcs} DEPS ${A_DEPS})
  else()
    add_library(tv_${name} INTERFACE)
    add_library(tv::${name} ALIAS tv_${name})
    target_include_directories(tv_${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(tv_${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set(_integration "")
  if(A_INTEGRATION)
    set(_integration INTEGRATION)
  endif()
  foreach(t IN LISTS _tests)
    get_filename_component(_stem ${t} NAME_WE)
    tarnvale_test(${name}_${_stem} SOURCES ${t} ${_integration}
      DEPS tv::${name} ${A_TEST_DEPS} FIXTURES ${A_FIXTURES} TIMEOUT ${A_TIMEOUT})
  endforeach()
endfunction()
