// A broken invariant ends the process: its fixed message on standard error, then the end that the
// caller's module has chosen. Failures a caller can meet through a module's interface are error
// values, never this.
//
//   if (!slot) base::fatal("Actor has not been registered");
//   if (!context) base::fatal(kContextFailureLine, base::FatalEnd::kExit101);
#pragma once

#include <string_view>

namespace base {

// The program's exit status after a fatal error.
inline constexpr int kFatalExitStatus = 101;

enum class FatalEnd {
  // SIGABRT, so that a core dump or a sanitizer's report shows where the invariant broke: for the
  // libraries, whose host decides what a crash leaves behind.
  kAbort,
  // Exit status 101 at once: no destructor or exit handler runs, so nothing of the broken state is
  // touched on the way out. The program's own end, which a supervisor reads.
  kExit101,
};

// Flushes standard output, writes `message` as one line on standard error (write_stderr_line), then
// ends the process as `end` says.
[[noreturn]] void fatal(std::string_view message, FatalEnd end = FatalEnd::kAbort) noexcept;

}  // namespace base
