# Takes another build folder's page only if it was built with this folder's choices (endpoints,
# demonstration account, test probes), as the two records of them say.
#   cmake -DTHEIRS=<their frontend-backend.txt> -DOURS=<ours> -P take_page.cmake
file(READ ${THEIRS} theirs)
file(READ ${OURS} ours)
if(NOT theirs STREQUAL ours)
  message(FATAL_ERROR "the page in ${THEIRS} was built with other choices than this build folder's; "
                      "build it here (leave QUORVEL_PAGE_FROM empty) or configure both alike")
endif()
