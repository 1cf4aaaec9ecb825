#include "shell/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/stderr_line.hpp"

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

void warn_not_private(const std::filesystem::path& folder, mode_t mode, const std::string& reason) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  base::write_stderr_line("shell: the data folder " + folder.string() + " is open to other users (mode " + octal +
                          ") and could not be made private: " + reason);
}

std::string error_text(int error_number) {
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);  // the GNU form: the text, wherever it lives
}

// A folder that was there before (made by an older build, by hand, or by a program with the usual
// umask) may still be open to other users: they lose their access, and the owner keeps theirs. The
// check and the change are made through one descriptor, so that a folder swapped for another (or for
// a link to another) between the two is not the one changed. A folder of another user stays as it
// is: taking it from its owner is not ours to do (and as root it would succeed).
void narrow_to_owner(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int failure = errno;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
      warn_not_private(folder, info.st_mode, error_text(failure));
    }
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) {
    if (info.st_uid != ::geteuid()) {
      warn_not_private(folder, info.st_mode, "it belongs to another user");
    } else if (::fchmod(fd, info.st_mode & 07700) != 0) {
      warn_not_private(folder, info.st_mode, error_text(errno));
    }
  }
  ::close(fd);
}

}  // namespace

int create_private_dir(const std::string& folder) {
  if (int failure = create_private_dir_at(folder); failure != 0) return failure;
  narrow_to_owner(folder);
  return 0;
}

std::expected<std::string, std::string> app_data_dir(std::string_view identifier) {
  return base_joined("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<std::string, std::string> app_cache_dir(std::string_view identifier) {
  return base_joined("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace shell
