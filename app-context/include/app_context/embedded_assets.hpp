// The page's files, compressed with Brotli and compiled into the program by the build (the
// generated source comes from the front end's build output), with the hash of its script bundle.
//
//   shell::AssetTable assets = app_context::embedded_assets();
//   auto page = shell::lookup_asset(assets, "/");
#pragma once

#include "shell/context.hpp"

namespace app_context {

// The table views static storage: it stays valid for the whole life of the process.
shell::AssetTable embedded_assets();

}  // namespace app_context
