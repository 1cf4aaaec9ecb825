// The per-user folder in which the page keeps its database: the XDG data folder joined with the
// application identifier.
//
//   auto folder = quorvel::ensure_app_data_dir("com.quorvelhq.till");
//   // "/home/ann/.local/share/com.quorvelhq.till", now existing
//
// The shell resolves its application data base folder by the same rule, so the page finds its
// database file where this command created the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// $XDG_DATA_HOME, or $HOME/.local/share when that is unset or empty, joined with `identifier`.
// Relative values are ignored, as the XDG base-directory rules ask: a data folder that moves with
// the working directory would lose the database. Neither usable: "unknown path".
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Resolves the folder as above and creates it with every missing parent (mode 0700, since it holds
// the store's data); an existing folder is no failure. Returns the path as UTF-8 text, with U+FFFD
// in place of bytes that are not UTF-8. Failures: "unknown path" (nothing is created) or the
// failed creation's "{message} (os error {errno})".
std::expected<std::string, std::string> ensure_app_data_dir(std::string_view identifier);

}  // namespace quorvel
