# The page's build: `npm ci` when the lock file changed, then the type check and the Vite build into
# this build folder. node_modules stays in frontend/ (ignored by git), where the page's tools find it;
# the build output never lands in the source tree. Sets QUORVEL_FRONTEND_STAMP, the file that marks a
# finished build of QUORVEL_FRONTEND_DIST, and adds the page's Vitest suite to ctest.
#
# QUORVEL_BACKEND reaches Vite as an environment variable of the same name (see vite.config.ts); the
# file that records it changes only when the choice does, and the page is then built again. So does
# QUORVEL_TEST_PROBES (a test build's page hands its native client to the benchmarks).
#
# With QUORVEL_PAGE_FROM, the page is the other build folder's: it is built there, and taken here only
# if that folder made the same choices (the record of them is compared); nothing of it is built here.

set(frontend ${QUORVEL_FRONTEND_DIR})
set(npm_stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend-npm-ci.stamp)
set(QUORVEL_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)
set(backend_choice ${CMAKE_CURRENT_BINARY_DIR}/frontend-backend.txt)

# The demonstration account that the password form starts with, for a development build only.
set(QUORVEL_DEMO_EMAIL "" CACHE STRING "E-mail the page's password form starts with (development builds only)")
set(QUORVEL_DEMO_PASSWORD "" CACHE STRING "Password the page's password form starts with (development builds only)")
if(QUORVEL_BACKEND STREQUAL "release" AND NOT (QUORVEL_DEMO_EMAIL STREQUAL "" AND QUORVEL_DEMO_PASSWORD STREQUAL ""))
  message(FATAL_ERROR "a release build carries no demonstration account: leave QUORVEL_DEMO_EMAIL and QUORVEL_DEMO_PASSWORD empty")
endif()
if(QUORVEL_TEST_PROBES)
  set(page_test_probes 1)
else()
  set(page_test_probes 0)
endif()
file(CONFIGURE OUTPUT ${backend_choice}
     CONTENT "${QUORVEL_BACKEND}\n${QUORVEL_DEMO_EMAIL}\n${QUORVEL_DEMO_PASSWORD}\n${page_test_probes}\n")

quorvel_npm_ci(${frontend} ${npm_stamp})

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${frontend}/src/* ${frontend}/public/*)
if(QUORVEL_PAGE_FROM)
  set(QUORVEL_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend-taken.stamp)
  set(their_stamp ${QUORVEL_PAGE_FROM}/app-context/frontend-build.stamp)
  add_custom_command(
    OUTPUT ${QUORVEL_FRONTEND_STAMP}
    COMMAND ${CMAKE_COMMAND} -DTHEIRS=${QUORVEL_PAGE_FROM}/app-context/frontend-backend.txt -DOURS=${backend_choice}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/take_page.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${QUORVEL_FRONTEND_STAMP}
    DEPENDS ${their_stamp} ${backend_choice} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/take_page.cmake
    COMMENT "Taking the page built in ${QUORVEL_PAGE_FROM}"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${QUORVEL_FRONTEND_STAMP}
    COMMAND ${QUORVEL_NODE_ENV} QUORVEL_BACKEND=${QUORVEL_BACKEND} QUORVEL_DEMO_EMAIL=${QUORVEL_DEMO_EMAIL}
            QUORVEL_DEMO_PASSWORD=${QUORVEL_DEMO_PASSWORD} QUORVEL_TEST_PROBES=${page_test_probes}
            ${QUORVEL_NPM} run --silent build -- --outDir ${QUORVEL_FRONTEND_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${QUORVEL_FRONTEND_STAMP}
    WORKING_DIRECTORY ${frontend}
    DEPENDS ${npm_stamp} ${page_sources} ${frontend}/index.html ${frontend}/vite.config.ts ${frontend}/tsconfig.json
            ${backend_choice}
    COMMENT "Building the page (${QUORVEL_BACKEND} endpoints)"
    VERBATIM)
endif()
add_custom_target(frontend_build DEPENDS ${QUORVEL_FRONTEND_STAMP})

# The suite checks the release endpoints, whatever this folder was configured with.
add_test(NAME frontend_vitest COMMAND ${QUORVEL_NPM} run --silent test WORKING_DIRECTORY ${frontend})
# About a minute: begun first (COST), so that it runs beside the rest.
set_tests_properties(frontend_vitest PROPERTIES LABELS frontend TIMEOUT 300 COST 60
                     ENVIRONMENT_MODIFICATION "${QUORVEL_NODE_TEST_ENV};QUORVEL_BACKEND=unset:")

# The page's reply fuzzer (frontend/fuzz/), beside the libFuzzer targets in the fuzz build's
# bounded-time stage; Node runs it over the page's own modules, bundled by the page's esbuild.
if(QUORVEL_FUZZ)
  add_custom_target(frontend_npm_ci DEPENDS ${npm_stamp})
  add_dependencies(fuzz_targets frontend_npm_ci)
  set(page_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/page_replies_fuzz-corpus)
  file(MAKE_DIRECTORY ${page_fuzz_corpus})
  add_test(NAME page_replies_fuzz
    COMMAND ${QUORVEL_NODE} ${frontend}/fuzz/run.mjs -max_total_time=${QUORVEL_FUZZ_SECONDS}
            ${page_fuzz_corpus} ${frontend}/fuzz/seeds)
  set_tests_properties(page_replies_fuzz PROPERTIES LABELS fuzz TIMEOUT 600
                       ENVIRONMENT_MODIFICATION "${QUORVEL_NODE_TEST_ENV}")
endif()
