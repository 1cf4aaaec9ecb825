// The shell's URL-opener plugin, which an application adds to its builder.
//
//   builder.plugin(shell::opener_plugin({.intercept_links = true}));
//
// "plugin:opener|open_url" hands a URL that the opener's scope allows to the system's default
// handler. With link interception on, a link that would open a new window, and a link the user
// follows away from the application's origin, goes the same way instead of navigating the webview.
#pragma once

#include "shell/plugin.hpp"

namespace shell {

struct OpenerOptions {
  bool intercept_links = true;
};

Plugin opener_plugin(OpenerOptions options = {});

}  // namespace shell
