# SQLite 3.51.3, built from the amalgamation that scripts/fetch-sqlite.sh keeps in a cache outside the
# tree (the tarball's SHA-256 is checked there before anything is unpacked).
#
# The library is compiled with hidden symbols: WebKitGTK links the system's SQLite, and an exported copy
# of ours would capture WebKit's own databases. It is compiled optimised whatever the build type (-O2;
# -O1 under the sanitizers), since a Debug SQLite makes every test that touches a database several
# times slower.

set(QUORVEL_SQLITE_VERSION 3.51.3)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache_root "$ENV{XDG_CACHE_HOME}")
else()
  set(_cache_root "$ENV{HOME}/.cache")
endif()
set(QUORVEL_SQLITE_DIR "${_cache_root}/quorvel-till/sqlite-${QUORVEL_SQLITE_VERSION}"
    CACHE PATH "Folder holding sqlite3.c, sqlite3.h and sqlite3ext.h")

if(NOT EXISTS "${QUORVEL_SQLITE_DIR}/sqlite3.c")
  message(STATUS "Fetching the SQLite amalgamation into ${QUORVEL_SQLITE_DIR}")
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/fetch-sqlite.sh" "${QUORVEL_SQLITE_DIR}"
    RESULT_VARIABLE _fetch_result)
  if(NOT _fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch the SQLite amalgamation (scripts/fetch-sqlite.sh failed)")
  endif()
endif()

add_library(sqlite3 STATIC "${QUORVEL_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${QUORVEL_SQLITE_DIR}")
# Feature macros are PUBLIC so that every consumer sees the same declarations as the library.
target_compile_definitions(sqlite3 PUBLIC
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_STAT4
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_API_ARMOR
  SQLITE_SOUNDEX
  SQLITE_USE_URI=1
  SQLITE_THREADSAFE=1
  SQLITE_DEFAULT_FOREIGN_KEYS=1)
# Under the sanitizers -O1: their instrumentation of the amalgamation takes six minutes of one
# processor at -O2 (address and undefined behaviour), under three at -O1.
if(QUORVEL_SANITIZE)
  target_compile_options(sqlite3 PRIVATE -O1 -fvisibility=hidden -w)
else()
  target_compile_options(sqlite3 PRIVATE -O2 -fvisibility=hidden -w)
endif()
set_target_properties(sqlite3 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlite3 PUBLIC ${CMAKE_DL_LIBS} m Threads::Threads)
