#include "shell/data_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace shell {

namespace {

const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::expected<std::string, std::string> base_joined(const char* variable, std::string_view fallback,
                                                    std::string_view identifier) {
  std::string folder;
  if (const char* base = absolute_env(variable)) {
    folder = base;
  } else if (const char* home = absolute_env("HOME")) {
    folder = home;
    if (!folder.ends_with('/')) folder += '/';
    folder += fallback;
  } else {
    return std::unexpected(std::string("unknown path"));
  }
  if (!folder.ends_with('/')) folder += '/';
  folder += identifier;
  return folder;
}

int create_private_dir_at(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (int failure = create_private_dir_at(parent); failure != 0) return failure;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return 0;
  // Someone else may have created it meanwhile; a folder is a folder.
  int failure = errno;
  if (failure == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return failure;
}

}  // namespace

int create_private_dir(const std::string& folder) { return create_private_dir_at(folder); }

std::expected<std::string, std::string> app_data_dir(std::string_view identifier) {
  return base_joined("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<std::string, std::string> app_cache_dir(std::string_view identifier) {
  return base_joined("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace shell
