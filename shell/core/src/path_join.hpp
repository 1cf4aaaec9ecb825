// Joining path texts as the page's path service does: empty parts are skipped, an absolute part
// starts the path over, and parts are separated by one "/" (a part's own trailing "/" counts).
// No normalisation: "." and ".." stay as written.
//
//   join_paths({"/home/ann/.local/share/com.quorvelhq.till", "zentic-desk.db"})
//   // "/home/ann/.local/share/com.quorvelhq.till/zentic-desk.db"
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace shell::internal {

std::string join_paths(std::span<const std::string_view> parts);

}  // namespace shell::internal
