# The page's endpoints: one file, read by the page's build and by this one. QUORVEL_BACKEND chooses it:
#   release   frontend/src/lib/endpoints.json: https origins of the store's own services
#   local     frontend/src/lib/endpoints.local.json: the development back end on this machine
#             (tools/dev-backend), which scripts/run.sh starts
# Both files are checked in every build, so that neither can break unseen. The HTTP allow-list holds the
# release back end's and bucket's hosts in every build; a local build adds the local back end's origin,
# which a release build leaves out.
#
# Sets QUORVEL_RELEASE_<NAME> and QUORVEL_LOCAL_<NAME> for API_BASE_URL, SYNC_SERVICE_URL and
# UPDATE_BUCKET_URL, and writes generated/app_context/endpoints.hpp.
set(QUORVEL_BACKEND release CACHE STRING
    "Endpoints the page and the native side are built with: release (endpoints.json) or local (endpoints.local.json)")
set_property(CACHE QUORVEL_BACKEND PROPERTY STRINGS release local)
if(NOT QUORVEL_BACKEND MATCHES "^(release|local)$")
  message(FATAL_ERROR "QUORVEL_BACKEND must be release or local, not \"${QUORVEL_BACKEND}\"")
endif()

set(endpoint_names API_BASE_URL SYNC_SERVICE_URL UPDATE_BUCKET_URL)

# quorvel_read_endpoints(<file> <prefix> <rule>): sets <prefix>_<NAME> for each endpoint of <file>, and
# <prefix>_<NAME>_HOST for the release rule; a value that breaks <rule> is a configure error.
function(quorvel_read_endpoints file prefix rule)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  foreach(name IN LISTS endpoint_names)
    string(JSON value ERROR_VARIABLE json_error GET "${text}" ${name})
    if(json_error)
      message(FATAL_ERROR "${file}: ${name}: ${json_error}")
    endif()
    if(rule STREQUAL "release")
      # Back-end paths are appended to these, and the allow-list takes their hosts with the default port.
      if(NOT value MATCHES "^https://([a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+)$")
        message(FATAL_ERROR "${file}: ${name} must be an https origin with a lower-case host name, "
                            "no port and no trailing slash; it is \"${value}\"")
      endif()
      set(${prefix}_${name}_HOST ${CMAKE_MATCH_1} PARENT_SCOPE)
    else()
      set(port 0)
      if(value MATCHES "^http://localhost:([1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")
        set(port ${CMAKE_MATCH_1})
      endif()
      if(port EQUAL 0 OR port GREATER 65535)
        message(FATAL_ERROR "${file}: ${name} must be http://localhost:<port>, with no trailing slash; "
                            "it is \"${value}\"")
      endif()
      # The allow-list admits the loopback host on port 3011 alone: the page's own requests go there.
      if(NOT name STREQUAL "SYNC_SERVICE_URL" AND NOT value STREQUAL "http://localhost:3011")
        message(FATAL_ERROR "${file}: ${name} must be http://localhost:3011, the one local origin the "
                            "HTTP allow-list admits; it is \"${value}\"")
      endif()
    endif()
    set(${prefix}_${name} ${value} PARENT_SCOPE)
  endforeach()
endfunction()

quorvel_read_endpoints(${QUORVEL_FRONTEND_DIR}/src/lib/endpoints.json QUORVEL_RELEASE release)
quorvel_read_endpoints(${QUORVEL_FRONTEND_DIR}/src/lib/endpoints.local.json QUORVEL_LOCAL local)

if(QUORVEL_BACKEND STREQUAL "local")
  set(QUORVEL_ENDPOINTS_FILE endpoints.local.json)
  set(chosen QUORVEL_LOCAL)
  set(QUORVEL_DEVELOPMENT_BUILD true)
else()
  set(QUORVEL_ENDPOINTS_FILE endpoints.json)
  set(chosen QUORVEL_RELEASE)
  set(QUORVEL_DEVELOPMENT_BUILD false)
endif()
foreach(name IN LISTS endpoint_names)
  set(QUORVEL_${name} ${${chosen}_${name}})
endforeach()
set(QUORVEL_API_HOST ${QUORVEL_RELEASE_API_BASE_URL_HOST})
set(QUORVEL_UPDATE_BUCKET_HOST ${QUORVEL_RELEASE_UPDATE_BUCKET_URL_HOST})
configure_file(src/endpoints.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context/endpoints.hpp @ONLY)
