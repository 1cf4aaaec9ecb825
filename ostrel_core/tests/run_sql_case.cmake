# Runs one file of the engine's SQL cases, sql/<name>.txt (the format of case_file.hpp): each case
# in it is SQL statements followed by what they print. `ostrel-sql --cases` runs the cases in turn
# on one in-memory database and prints the file again with the expected texts of the run; the test
# passes when that is the file as it stands, and otherwise shows the difference (diff -u, each hunk
# headed by the name of its case).
#
# To write the expected texts from a run instead, for review in `git diff`, set
# QUORVEL_REWRITE_CASES=1:
#   QUORVEL_REWRITE_CASES=1 ctest --test-dir build -L sql
# A run in which ostrel-sql fails rewrites nothing.
#
#   cmake -DTOOL=<ostrel-sql> -DCASE=<case.txt> -DACTUAL=<file> -P run_sql_case.cmake
foreach(var TOOL CASE ACTUAL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_sql_case.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TOOL}" --cases :memory: "${CASE}"
  OUTPUT_FILE "${ACTUAL}"
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ostrel-sql exited with ${status}\n${errors}(its output is in ${ACTUAL})")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${CASE}" "${ACTUAL}" RESULT_VARIABLE differs)
if(NOT differs)
  return()
endif()
if("$ENV{QUORVEL_REWRITE_CASES}" STREQUAL "1")
  file(COPY_FILE "${ACTUAL}" "${CASE}")
  message(STATUS "rewrote ${CASE}")
  return()
endif()
execute_process(
  COMMAND diff -u -F "^=== " --label "${CASE}" --label "${ACTUAL}" "${CASE}" "${ACTUAL}"
  OUTPUT_VARIABLE difference)
# A plain message keeps the diff's lines as they are.
message("${difference}")
message(FATAL_ERROR "the run differs from ${CASE} (its output is in ${ACTUAL}); "
                    "QUORVEL_REWRITE_CASES=1 writes it into the case file")
