// Fatal errors of the shell and of the program it hosts.
//
// A broken invariant (state registered twice, a reply answered twice, a thread that cannot be made)
// is not an error value: it ends the process with its fixed message on standard error and exit
// status 101, the status the program uses for every fatal error.
//
//   if (!created) shell::fatal("unable to create thread with 8MiB stack: " + reason);
#pragma once

#include <string_view>

namespace shell {

// Writes `message` and a line feed to standard error and ends the process at once with status 101
// (base::fatal with FatalEnd::kExit101). No destructor and no exit handler runs.
[[noreturn]] void fatal(std::string_view message);

}  // namespace shell
