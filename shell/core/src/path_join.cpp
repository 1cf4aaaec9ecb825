/*
 * Builds the path from left to right, so the last absolute part discards everything before it.
 */
#include "path_join.hpp"

namespace shell::internal {

std::string join_paths(std::span<const std::string_view> parts) {
  std::string path;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (part.front() == '/') {
      path.assign(part);
      continue;
    }
    // An empty path gets no separator, which keeps a relative first part relative.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(part);
  }
  return path;
}

}  // namespace shell::internal
