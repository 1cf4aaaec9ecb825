// The URL allow-lists of the two plugins that act on URLs the page hands them.
#include <string>
#include <vector>

#include "app_context/endpoints.hpp"
#include "internal.hpp"

namespace app_context::internal {

// The page's own requests go to the store back end and the update bucket, and in a development build
// to the local back end; the sync service is the native client's alone and is not listed. A released
// till admits no plain-http origin: anything listening on the cashier's machine at that port would
// otherwise receive the page's requests, the back-end token with them.
std::vector<shell::ScopeEntry> http_allow_list(BuildKind build) {
  std::vector<shell::ScopeEntry> list;
  if (build == BuildKind::kDevelopment) list.push_back(shell::ScopeEntry{"http://localhost:3011/*"});
  list.push_back(shell::ScopeEntry{"https://" + std::string(endpoints::kApiHost) + "/*"});
  list.push_back(shell::ScopeEntry{"https://" + std::string(endpoints::kUpdateBucketHost) + "/*"});
  return list;
}

std::vector<shell::ScopeEntry> opener_allow_list() {
  return {shell::ScopeEntry{"mailto:*"}, shell::ScopeEntry{"tel:*"}, shell::ScopeEntry{"http://*"},
          shell::ScopeEntry{"https://*"}};
}

}  // namespace app_context::internal
