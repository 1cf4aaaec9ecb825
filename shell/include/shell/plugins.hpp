// The shell's optional plugins that an application adds to its builder.
//
// opener: "plugin:opener|open_url" hands a URL that the opener's scope allows to the system's
// default handler. With link interception on, a link that would open a new window, and a link
// the user follows away from the application's origin, goes the same way instead of navigating
// the webview.
//
// http: "plugin:http|fetch", "fetch_send", "fetch_read_body", "fetch_cancel" and
// "fetch_cancel_body": requests of the page made by the native HTTP client, each URL checked
// against the command's scope first. Certificates are always verified; the page's "danger" and
// "proxy" options are ignored.
#pragma once

#include "shell/plugin.hpp"

namespace shell {

struct OpenerOptions {
  bool intercept_links = true;
};

Plugin opener_plugin(OpenerOptions options = {});
Plugin http_plugin();

}  // namespace shell
