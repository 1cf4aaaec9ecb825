// The page's table for a test of the program's steps that never builds the context: no files. The
// program itself links the real table, made from the page's build.
#include "app_context/embedded_assets.hpp"

namespace app_context {

shell::AssetTable embedded_assets() { return {}; }

}  // namespace app_context
