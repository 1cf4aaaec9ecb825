// A diagnostic line on standard error, the one way the process writes one.
//
//   base::write_stderr_line("[connector] no upload handler for table 'customers' (id=c1), dropping");
//
// The text and its line feed go out in one write, so the lines of threads writing at once do not
// interleave. Nothing is retried: a process without standard error, or a write that fails or falls
// short, loses the line rather than stop the caller.
#pragma once

#include <string_view>

namespace base {

void write_stderr_line(std::string_view text) noexcept;

}  // namespace base
