// The shell's HTTP plugin, which an application adds to its builder.
//
//   builder.plugin(shell::http_plugin());
//
// "plugin:http|fetch", "fetch_send", "fetch_read_body", "fetch_cancel" and "fetch_cancel_body":
// requests of the page made by the native HTTP client, each URL checked against the command's scope
// first. Certificates are always verified; the page's "danger" and "proxy" options are ignored.
#pragma once

#include "shell/plugin.hpp"

namespace shell {

Plugin http_plugin();

}  // namespace shell
