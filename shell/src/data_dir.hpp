// The per-user folders of the application: the data folder ($XDG_DATA_HOME, else
// $HOME/.local/share, joined with the application identifier; the page's base folder 14, where the
// page keeps its database and the webview its storage) and the cache folder ($XDG_CACHE_HOME, else
// $HOME/.cache, joined with the identifier). Relative values of the variables are ignored, as the
// XDG base-directory rules ask. Neither usable: "unknown path".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell::internal {

std::expected<std::string, std::string> app_data_dir(std::string_view identifier);
std::expected<std::string, std::string> app_cache_dir(std::string_view identifier);

}  // namespace shell::internal
