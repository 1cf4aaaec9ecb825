// The version of the shell itself (the page reads it as "plugin:app|shell_version"), distinct from
// the application's version in its context.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view kShellVersion = "0.1.0";

}  // namespace shell
