# Runs `npm ci` in PACKAGE_DIR unless node_modules was installed from this very package.json and
# package-lock.json. Several build folders share the one node_modules; the hash keeps them from
# reinstalling it in turn.
#   cmake -DNPM=... -DPACKAGE_DIR=... -P npm_ci.cmake
file(SHA256 ${PACKAGE_DIR}/package-lock.json lock_hash)
file(SHA256 ${PACKAGE_DIR}/package.json package_hash)
set(wanted "${package_hash} ${lock_hash}")
set(marker ${PACKAGE_DIR}/node_modules/.quorvel-installed)

if(EXISTS ${marker})
  file(READ ${marker} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()

execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${PACKAGE_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci in ${PACKAGE_DIR} failed (${result})")
endif()
file(WRITE ${marker} "${wanted}")
