#include "quorvel/app_data_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "json/utf8.hpp"
#include "os_error.hpp"

namespace quorvel {
namespace {

// An environment variable that names an absolute path, or nothing.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// mkdir -p with mode 0700 for what it creates; 0 or an errno value.
int make_folder_with_parents(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (int failure = make_folder_with_parents(parent); failure != 0) return failure;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return 0;
  // Someone else may have created it meanwhile; a folder is a folder.
  int failure = errno;
  if (failure == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return failure;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  std::optional<std::filesystem::path> data_home = absolute_env_path("XDG_DATA_HOME");
  if (!data_home) {
    std::optional<std::filesystem::path> home = absolute_env_path("HOME");
    if (!home) return std::unexpected(std::string("unknown path"));
    data_home = *home / ".local" / "share";
  }
  return *data_home / std::filesystem::path(identifier);
}

std::expected<std::string, std::string> ensure_app_data_dir(std::string_view identifier) {
  auto folder = app_data_dir(identifier);
  if (!folder) return std::unexpected(folder.error());
  if (int failure = make_folder_with_parents(*folder); failure != 0) {
    return std::unexpected(internal::os_error_description(failure));
  }
  return json::utf8_lossy(folder->native());
}

}  // namespace quorvel
