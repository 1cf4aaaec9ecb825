// Handing URLs to the system's default handler, for "plugin:opener|open_url" and for the links the
// webview does not follow itself.
//
// Test hook: when QUORVEL_SHELL_OPENER_RECORD names a file, URLs are appended to it, one per line,
// instead of being opened, so that an automated run of the real program never starts another one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"

namespace shell::internal {

// Managed by the opener plugin's set-up; the webview consults it for links.
struct UrlOpener {
  bool intercept_links = false;
};

// The scope the opener applies to a URL that no command names: the plugin's global scope.
CommandScope opener_global_scope(const Acl& acl);

// Checks the scope, then starts the default handler (asynchronously; main thread).
// Refusal: "Not allowed to open url {url}".
std::expected<void, std::string> open_url(const CommandScope& scope, std::string_view url);

}  // namespace shell::internal
