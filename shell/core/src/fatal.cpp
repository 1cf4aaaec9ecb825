/*
 * Passes the message on to the base layer, selecting its kExit101 ending.
 */
#include "shell/fatal.hpp"

#include "base/fatal.hpp"

namespace shell {

void fatal(std::string_view message) { base::fatal(message, base::FatalEnd::kExit101); }

}  // namespace shell
