// The application context of Quorvel Till: who the application is, its one window, its icon, the
// permissions its page has and the URLs two plugins may reach, and the embedded page. Everything is
// fixed when the program is built; the start-up builds it once, on its start-up thread, and hands it
// to the shell's run call.
//
//   shell::Context context = app_context::build_app_context(app_context::embedded_assets());
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace app_context {

// The one line that a failed build of the context leaves on standard error before the process ends
// with exit status 101.
inline constexpr std::string_view kContextFailureLine =
    "quorvel-till: the generated application context failed during its creation";

// Builds the context around `assets`. It cannot fail in a correct build: the only steps that can are
// the parsing of the compiled-in development URL, version and window pattern. Should one fail, this
// is a fatal error: `kContextFailureLine` goes to standard error and the process exits with 101.
shell::Context build_app_context(const shell::AssetTable& assets);

// The same, with the failure as a value (its text names the constant that did not parse).
std::expected<shell::Context, std::string> make_app_context(const shell::AssetTable& assets);

}  // namespace app_context
