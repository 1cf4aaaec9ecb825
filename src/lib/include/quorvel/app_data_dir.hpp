// The per-user folder in which the page keeps its database, made to exist.
//
//   auto folder = quorvel::ensure_app_data_dir("com.quorvelhq.till");
//   // "/home/ann/.local/share/com.quorvelhq.till", now existing
//
// The folder is the shell's data folder (shell/data_dir.hpp), the one the page's path calls resolve,
// so the page finds its database file where this command created the folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvel {

// Resolves the folder by the shell's rule and creates it with every missing parent (mode 0700, since
// it holds the store's data); an existing folder is no failure, and is made private when others
// could reach it (shell::create_private_dir). Returns the path as UTF-8 text, with U+FFFD in place
// of bytes that are not UTF-8. Failures: "unknown path" (nothing is created) or the failed
// creation's "{message} (os error {errno})".
std::expected<std::string, std::string> ensure_app_data_dir(std::string_view identifier);

}  // namespace quorvel
