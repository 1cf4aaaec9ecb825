// The URL allow-lists of the two plugins that act on URLs the page hands them.
#include <string>
#include <vector>

#include "app_context/endpoints.hpp"
#include "internal.hpp"

namespace app_context::internal {

// The page's own requests go to the store back end and the update bucket, and during development to
// the local back end; the sync service is the native client's alone and is not listed.
std::vector<shell::ScopeEntry> http_allow_list() {
  return {
      shell::ScopeEntry{"http://localhost:3011/*"},
      shell::ScopeEntry{"https://" + std::string(endpoints::kApiHost) + "/*"},
      shell::ScopeEntry{"https://" + std::string(endpoints::kUpdateBucketHost) + "/*"},
  };
}

std::vector<shell::ScopeEntry> opener_allow_list() {
  return {shell::ScopeEntry{"mailto:*"}, shell::ScopeEntry{"tel:*"}, shell::ScopeEntry{"http://*"},
          shell::ScopeEntry{"https://*"}};
}

}  // namespace app_context::internal
