# Runs one data-driven case: the SQL script through ostrel-sql (with --echo, on a fresh in-memory
# database) and its output against the expected transcript, byte for byte.
#   cmake -DTOOL=<ostrel-sql> -DSCRIPT=<case.sql> -DEXPECTED=<case.out> -DACTUAL=<file> -P run_sql_case.cmake
foreach(var TOOL SCRIPT EXPECTED ACTUAL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_sql_case.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TOOL}" --echo :memory: "${SCRIPT}"
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
file(WRITE "${ACTUAL}" "${actual}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ostrel-sql exited with ${status}\n${errors}\n${actual}")
endif()

file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  execute_process(COMMAND diff -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE difference)
  # A plain message keeps the diff's lines as they are.
  message("${difference}")
  message(FATAL_ERROR "output differs from ${EXPECTED} (actual output in ${ACTUAL})")
endif()
