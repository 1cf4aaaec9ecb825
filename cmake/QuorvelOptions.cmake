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

# quorvel_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each of its cases becomes one ctest test.
function(quorvel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quorvel_warnings test_support)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # ctest starts the costliest tests first, and in a fresh checkout, with no timings of an earlier
  # run, it goes by COST: a slow test begun last would hold up the stage alone.
  # LABELS stays last: an empty list of labels would take the next name for its value.
  set(properties TIMEOUT ${T_TIMEOUT})
  if("slow" IN_LIST T_LABELS)
    list(APPEND properties COST 50)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties} LABELS "${T_LABELS}")
  # The thread-sanitizer run builds only what it runs.
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${T_NAME})
  endif()
endfunction()

add_custom_target(concurrency_tests)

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
