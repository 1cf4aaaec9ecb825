// The per-user folders of the application, the one rule for them in the program: the shell's path
// plugin resolves them for the page, the webview keeps its storage there, and the till's native
// commands create the data folder the page keeps its database in.
//
//   auto folder = shell::app_data_dir("com.quorvelhq.till");  // "/home/ann/.local/share/com.quorvelhq.till"
//
// The data folder is $XDG_DATA_HOME, else $HOME/.local/share, joined with the application identifier
// (the page's base folder 14); the cache folder is $XDG_CACHE_HOME, else $HOME/.cache, joined with the
// identifier. Empty and relative values of the variables are ignored, as the XDG base-directory rules
// ask: a data folder that moved with the working directory would lose the database. Neither usable:
// "unknown path".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {

std::expected<std::string, std::string> app_data_dir(std::string_view identifier);
std::expected<std::string, std::string> app_cache_dir(std::string_view identifier);

// mkdir -p of `folder` with mode 0700 for each folder it creates, since the data folder holds the
// store's data and the signed-in till's token. An existing `folder` that others may reach is
// narrowed to its owner's bits (0755 becomes 0700); where it cannot be (another user's folder, a
// failed change), a line on standard error says so and the folder is used as it is. Parents that
// existed are left alone. 0, or the errno value of the step that failed (EEXIST for a path that is
// not a folder).
int create_private_dir(const std::string& folder);

}  // namespace shell
