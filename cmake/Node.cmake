# Node.js and npm, for the page's build and the development back end; both need Node.js 20.19 or later
# (Vite 7, bson 7). Where the machine's node is older, scripts/install-deps.sh fetches a pinned one into
# the cache and scripts/node-env.sh puts it first on PATH, where find_program meets it first.
#
#   QUORVEL_NODE, QUORVEL_NPM   the two programs
#   QUORVEL_NODE_ENV            a command prefix that starts its command with QUORVEL_NODE's folder first
#                               on PATH: npm, and every tool npm starts, looks node up there, and must
#                               meet the one checked here even when the build runs from another shell
#   QUORVEL_NODE_TEST_ENV       the same for a test, as an ENVIRONMENT_MODIFICATION value
#   quorvel_npm_ci(<package dir> <stamp>)
#                               a command that makes <stamp> once `npm ci` has installed the package's
#                               node_modules from its lock file (again only when package.json or
#                               package-lock.json changed)

find_program(QUORVEL_NODE node REQUIRED)
find_program(QUORVEL_NPM npm REQUIRED)

execute_process(COMMAND ${QUORVEL_NODE} --version
  OUTPUT_VARIABLE _node_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_result)
string(REGEX REPLACE "^v" "" _node_version "${_node_version}")
if(NOT _node_result EQUAL 0 OR NOT _node_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$"
   OR _node_version VERSION_LESS 20.19)
  message(FATAL_ERROR
    "${QUORVEL_NODE} is Node.js '${_node_version}'; the page's build and the development back end need "
    "20.19 or later. Run scripts/install-deps.sh, then `source scripts/node-env.sh` and configure again "
    "(a build folder configured before keeps its node: add -UQUORVEL_NODE -UQUORVEL_NPM).")
endif()

get_filename_component(_node_bin ${QUORVEL_NODE} DIRECTORY)
set(QUORVEL_NODE_ENV ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${_node_bin})
set(QUORVEL_NODE_TEST_ENV PATH=path_list_prepend:${_node_bin})

function(quorvel_npm_ci dir stamp)
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${dir})
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${QUORVEL_NODE_ENV} ${CMAKE_COMMAND} -DNPM=${QUORVEL_NPM} -DPACKAGE_DIR=${dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${dir}/package.json ${dir}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMENT "Installing the npm packages of ${name}/ (when its lock file changed)"
    VERBATIM)
endfunction()
