// The page-side script the shell injects (page_script.js, compiled in), completed with its
// configuration.
#pragma once

#include <string>
#include <string_view>

namespace shell::internal {

// The script text as written in page_script.js: a function expression.
std::string_view page_script_template();

// The script that installs the page-side objects, with the invoke key and the name of the script
// message handler filled in.
std::string page_script(std::string_view invoke_key, std::string_view handler_name);

}  // namespace shell::internal
