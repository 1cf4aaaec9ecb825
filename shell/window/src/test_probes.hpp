// The shell's side of the test probes (shell/test_probes.hpp): the clock of start-up's stages, the
// page script that reports the first contentful paint, and the two script message handlers.
//
// Main thread only. In a build without QUORVEL_TEST_PROBES, enabled() is false and nothing here
// acts.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace shell::internal::probes {

// The stages the shell sees itself; the public ones (shell::StartupStage) come first.
enum class Stage { kMainEntered, kContextBuilt, kGtkReady, kPluginsReady, kWebviewBuilt, kWindowShown, kLoadStarted };

// Whether the probes act: a test build started with QUORVEL_TEST_PROBES=1. Read once.
bool enabled();

// Notes now as the time of `stage`, unless it has a time already.
void mark(Stage stage);

// One request to the asset server: notes its start now, and its end when it goes.
class AssetRequest {
 public:
  AssetRequest();
  ~AssetRequest();
  AssetRequest(const AssetRequest&) = delete;
  AssetRequest& operator=(const AssetRequest&) = delete;

 private:
  double started_;
};

// Registers the paint handler and the echo handler on `manager`, and the page script that reports
// the first paint for documents whose URL matches `origin_pattern`. Nothing when not enabled().
void install(WebKitUserContentManager* manager, const std::string& origin_pattern);

// The line written for the page's paint message `paint_json`: {"origin","paint"} in the page's
// clock (the time origin in milliseconds since the epoch, the paint after it). Empty when the
// message is not such a record.
std::string report_line(std::string_view paint_json);

}  // namespace shell::internal::probes
