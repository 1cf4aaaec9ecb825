/*
 * Resolves the application's data folder from its identifier, creates it and returns its path as
 * text; whichever step fails first supplies the error, a failed creation as the system's message
 * and number.
 */
#include "quorvel/app_data_dir.hpp"

#include <filesystem>
#include <string>

#include "base/try.hpp"
#include "json/utf8.hpp"
#include "os_error.hpp"
#include "shell/data_dir.hpp"

namespace quorvel {

std::expected<std::string, std::string> ensure_app_data_dir(std::string_view identifier) {
  QUORVEL_TRY_ASSIGN(const std::filesystem::path folder, shell::app_data_dir(identifier));
  if (int failure = shell::create_private_dir(folder); failure != 0) {
    return std::unexpected(internal::os_error_description(failure));
  }
  return json::utf8_lossy(folder.native());
}

}  // namespace quorvel
