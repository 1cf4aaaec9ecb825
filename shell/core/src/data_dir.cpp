#include "shell/data_dir.hpp"

#include <cstdlib>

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

}  // namespace

std::expected<std::string, std::string> app_data_dir(std::string_view identifier) {
  return base_joined("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<std::string, std::string> app_cache_dir(std::string_view identifier) {
  return base_joined("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace shell
