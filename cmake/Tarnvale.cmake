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
set(TARNVALE_TEST_RMQ_PORT 5673)
set(TARNVALE_TEST_PG_PORT 55432)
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
