#include "quorvel/app_data_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/try.hpp"
#include "json/utf8.hpp"
#include "os_error.hpp"
#include "shell/data_dir.hpp"

namespace quorvel {
namespace {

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

std::expected<std::string, std::string> ensure_app_data_dir(std::string_view identifier) {
  QUORVEL_TRY_ASSIGN(const std::filesystem::path folder, shell::app_data_dir(identifier));
  if (int failure = make_folder_with_parents(folder); failure != 0) {
    return std::unexpected(internal::os_error_description(failure));
  }
  return json::utf8_lossy(folder.native());
}

}  // namespace quorvel
