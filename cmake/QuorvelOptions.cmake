# Compiler warnings, sanitizers and the helper that declares a module's tests.

set(QUORVEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty for none)")

# Public conformance suites (JSONTestSuite, the web-platform-tests' URL files, the BSON corpus)
# live outside the repository; a CI checkout sits beside a link named `shared` to them. Their tests
# fail when the folder is missing.
set(QUORVEL_CONFORMANCE_DIR "${CMAKE_SOURCE_DIR}/../shared/conformance" CACHE PATH
    "Folder of the public conformance suites (holding wpt/, JSONTestSuite/ and bson-corpus/)")

# Test probes: what only a test build carries (the start-up paint report on standard error, the echo
# message handler that the invoke benchmark takes its baseline from). Compiled in, they still do
# nothing unless the program is started with QUORVEL_TEST_PROBES=1 in its environment. On in Debug
# builds, which are the test builds; a Release build for figures turns it on by hand.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_test_probes_default ON)
else()
  set(_test_probes_default OFF)
endif()
option(QUORVEL_TEST_PROBES "Build the test probes (start-up paint report, echo handler)" ${_test_probes_default})

# lld links the large debug executables of the tests in a fraction of the system linker's time.
option(QUORVEL_LLD "Link with lld where the compiler takes it" ON)
if(QUORVEL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QUORVEL_HAVE_LLD)
  if(QUORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

if(QUORVEL_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${QUORVEL_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    if(NOT s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "QUORVEL_SANITIZE: unknown sanitizer '${s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _sanitizers AND "address" IN_LIST _sanitizers)
    message(FATAL_ERROR "QUORVEL_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${QUORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("thread" IN_LIST _sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio uses standalone fences in its headers, which the sanitizer does not model: at worst they
    # make it report a race that is not there, never hide one. The warning repeats for every file.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  endif()
  add_link_options(-fsanitize=${QUORVEL_SANITIZE})
endif()

# asio's own switches, for every target that includes it: the runtime, and through it everything
# above; and every test, so that the tests' one precompiled header holds for all of them.
add_library(quorvel_asio INTERFACE)
target_compile_definitions(quorvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# The unit and integration tests. A build with the sanitizers builds and runs every one of them but
# those labelled slow, which take too long there and run in a plain build only. scripts/test.sh builds
# the others there alone (QUORVEL_UNIT_TESTS=OFF in its plain build folders): the sanitizers find every
# fault a plain run finds, and more.
option(QUORVEL_UNIT_TESTS "Build every GoogleTest executable in a plain build (OFF: those labelled slow, and those of the full runs)" ON)
# Whether this build runs the ordinary unit tests, for those that are not GoogleTest executables.
if(QUORVEL_UNIT_TESTS OR QUORVEL_SANITIZE)
  set(QUORVEL_BUILDS_UNIT_TESTS TRUE)
else()
  set(QUORVEL_BUILDS_UNIT_TESTS FALSE)
endif()

# One precompiled header for every test executable: GoogleTest, gmock and the asio headers the
# runtime's public headers stand on take several seconds of every test unit to parse.
# A header is precompiled for the flags it is used with: the warnings (-Wpedantic among them) and
# -pthread change what the compiler predefines, so the target takes the tests' own, and every test
# compiles with -pthread, which WebKitGTK's flags bring to some of them.
add_library(quorvel_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(quorvel_test_pch PRIVATE GTest::gtest GTest::gmock quorvel_asio quorvel_warnings)
target_compile_options(quorvel_test_pch PRIVATE -pthread)
set_target_properties(quorvel_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)
target_precompile_headers(quorvel_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <asio/any_io_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/dispatch.hpp> <asio/error.hpp>
  <asio/execution/outstanding_work.hpp> <asio/post.hpp> <asio/prefer.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/system_error.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)

add_custom_target(unit_tests)
add_custom_target(concurrency_tests)

# quorvel_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [INCLUDES <dirs...>]
#                  [DEFINITIONS <defs...>] [DEPENDS <targets...>] [TIMEOUT <s>] [FULL_RUN] [LABELS <labels...>])
# One GoogleTest executable; each of its cases becomes one ctest test. A module keeps its tests in one
# executable for each set of labels and time limit. INCLUDES and DEFINITIONS are the executable's own
# (private folders, paths of programs and data), DEPENDS the programs it starts. FULL_RUN: the module
# registers a full run of it, by hand, in a plain build, so it is built there whatever
# QUORVEL_UNIT_TESTS says (its ordinary cases then run under the sanitizers alone).
function(quorvel_add_test)
  cmake_parse_arguments(T "FULL_RUN" "NAME;TIMEOUT" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS;LABELS" ${ARGN})
  set(slow FALSE)
  if("slow" IN_LIST T_LABELS)
    set(slow TRUE)
  endif()
  set(ordinary_cases TRUE)
  if(QUORVEL_SANITIZE AND slow)
    return()
  elseif(NOT QUORVEL_SANITIZE AND NOT QUORVEL_UNIT_TESTS AND NOT slow)
    if(NOT T_FULL_RUN)
      return()
    endif()
    set(ordinary_cases FALSE)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quorvel_asio
                        test_support quorvel_warnings)
  target_precompile_headers(${T_NAME} REUSE_FROM quorvel_test_pch)
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${T_NAME} PRIVATE -pthread -Wno-subobject-linkage)
  # A test executable is started once for each of its cases. Linked as a position-independent
  # executable, the loader first applies its relative relocations (two million in the sync client's
  # tests under the address sanitizer, whose globals' descriptions are made of pointers): a third of
  # such a case's processor time. A fixed address leaves none to apply.
  target_link_options(${T_NAME} PRIVATE -no-pie)
  if(T_INCLUDES)
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # ctest starts the costliest tests first, and in a fresh checkout, with no timings of an earlier
  # run, it goes by COST: a slow test begun last would hold up the stage alone.
  # LABELS stays last: an empty list of labels would take the next name for its value.
  set(properties TIMEOUT ${T_TIMEOUT})
  if(slow)
    list(APPEND properties COST 50)
  endif()
  # The cases are listed when ctest starts, not at every link: a build runs nothing of its tests.
  if(ordinary_cases)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties} LABELS "${T_LABELS}")
  endif()
  add_dependencies(unit_tests ${T_NAME})
  # The thread-sanitizer run builds only what it runs.
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${T_NAME})
  endif()
endfunction()

# ---- Fuzzing ------------------------------------------------------------------------------------
# A separate build (scripts/test.sh uses build-fuzz) with clang 16 and libFuzzer builds only the fuzz
# targets; each runs for a bounded time as a ctest test labelled "fuzz".
option(QUORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QUORVEL_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs under ctest")
add_custom_target(fuzz_targets)
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang (libFuzzer)")
  endif()
  # libstdc++ 12 declares std::expected only when the compiler reports full C++20 concepts; clang 16
  # implements what <expected> uses but still reports the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # asio 1.22 looks for clang's coroutines only in <experimental/coroutine>, which libstdc++ 12 does
  # not have; clang 16 has the standard ones, as g++ does. Without this, nothing that reaches the
  # runtime (the bridge's targets) builds here.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quorvel_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>])
function(quorvel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORVEL_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
  file(MAKE_DIRECTORY ${work})
  set(seeds)
  if(F_CORPUS)
    set(seeds ${F_CORPUS})
  endif()
  # New inputs go to the build folder's corpus; the committed seeds are only read.
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${QUORVEL_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
            -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
