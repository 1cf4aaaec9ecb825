// The webview application shell: one GTK window with a WebKitGTK webview showing the application's
// embedded page, command invocation from the page with permission checks, plugins, managed state
// and events. Include this for all of it.
#pragma once

#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/fatal.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"
#include "shell/http_plugin.hpp"
#include "shell/opener_plugin.hpp"
#include "shell/reply.hpp"
#include "shell/state.hpp"
