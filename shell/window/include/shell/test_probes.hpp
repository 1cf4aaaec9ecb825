// The test probes of a test build (CMake option QUORVEL_TEST_PROBES): the start-up paint report and
// the echo message handler. They act only when the program was started with QUORVEL_TEST_PROBES=1 in
// its environment; in a build without the option every call here does nothing.
//
//   void run() {  // all that main() calls
//     shell::mark_startup(shell::StartupStage::kMainEntered);  // the first thing the program does
//     ...
//   }
//
// With the probes on, the shell writes one line on standard error once the page reports its first
// contentful paint (the page's own paint timing, through a script message of its own):
//
//   startup-paint {"paint":231.4,"main":14.2,"context":19.8,"gtk":61.0,"window":83.5,...}
//
// Every figure is in milliseconds after the process started, as the kernel counts it (its start
// time, in clock ticks of 10 ms, so every figure shares that error):
//   main           main() was entered (loading the program and its libraries before it)
//   context        the application context was built (start-up's own work)
//   gtk            GTK was initialised and the display opened
//   plugins        the plugins' set-up hooks had run
//   webview        the window and its webview were built (the web process starting meanwhile)
//   window         the window was shown and its page asked for
//   load_started   the webview began loading the page (its web process is up)
//   page_origin    the page's time origin (navigation start in the web process)
//   first_asset    the asset server was first asked for a file
//   last_asset     it had answered the last request before the paint (`assets` requests)
//   paint          first contentful paint (page_origin plus the paint entry's start time)
// and `serving`, the time spent inside the asset server on those requests (a duration).
// A stage that did not happen before the paint is null.
//
// With the probes on, the page may also post to the script message handler "quorvelEcho", which
// answers each message with its own value at once: a bare script-message round trip through the
// webview, for the invoke benchmark's baseline.
#pragma once

namespace shell {

enum class StartupStage { kMainEntered, kContextBuilt };

// Notes the time of a stage of start-up the shell cannot see itself; a stage keeps its first time.
// Main thread only.
void mark_startup(StartupStage stage);

}  // namespace shell
