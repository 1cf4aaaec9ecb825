/*
 * Measures start-up from the kernel's start time of the process to the page's first paint, and
 * writes the figures as one line on stderr. mark and AssetRequest collect times into one shared
 * Clock while the shell starts; install adds the page script whose message reaches on_paint, and
 * report_line turns that message and the Clock into the line. The Clock has no lock, which is why
 * callers must stay on one thread. install has to run before the page loads, since its script is
 * injected at document start.
 */
#include "test_probes.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "gobject_ptr.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/startup_clock.hpp"
#include "shell/test_probes.hpp"

namespace shell::internal::probes {

#if defined(QUORVEL_TEST_PROBES)

namespace {

using startup_clock::epoch_ms;
using startup_clock::kernel_start_epoch_ms;
using startup_clock::kPaintHandler;
using startup_clock::kPaintScript;
constexpr const char* kEchoHandler = "quorvelEcho";

using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<WebKitUserScript, webkit_user_script_unref>>;

// Both ends are epoch milliseconds, so they compare directly with the stages and the paint.
struct Served {
  double started;
  double ended;
};

// `stages` is indexed by the numeric value of Stage, so its size must grow with that enum. An
// empty slot is a stage not reached, reported as null.
struct Clock {
  std::array<std::optional<double>, 7> stages;
  std::vector<Served> assets;
  bool reported = false;
};

Clock& clock() {
  static Clock c;
  return c;
}

// Through the handler kind with a reply, whose signal hands over the message as a JSCValue (the
// plain kind's is the older result type); the page does not wait for the answer.
gboolean on_paint(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Answered first, so that none of the early returns below leaves the page's message without a
  // reply.
  webkit_script_message_reply_return_value(reply, value);
  if (clock().reported || !jsc_value_is_string(value)) return TRUE;
  auto text = adopt<GCharsPtr>(jsc_value_to_string(value));
  std::string line = report_line(text.get());
  // `reported` is still false here, so a malformed message does not use up the single report: a
  // later good one can still produce it.
  if (line.empty()) return TRUE;
  clock().reported = true;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return TRUE;
}

// Returns the message unchanged and touches neither the Clock nor the invocation path.
gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

bool enabled() {
  static const bool on = [] {
    // Only the exact text "1" switches the probes on; "true" or "01" leaves them off.
    const char* value = std::getenv("QUORVEL_TEST_PROBES");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

void mark(Stage stage) {
  if (!enabled()) return;
  auto& slot = clock().stages[static_cast<std::size_t>(stage)];
  // The first time wins because a stage can recur: a page reload signals a load start again, and
  // that must not overwrite the start-up figure.
  if (!slot) slot = epoch_ms();
}

AssetRequest::AssetRequest() : started_(enabled() ? epoch_ms() : 0) {}

AssetRequest::~AssetRequest() {
  // Entries are added as requests end, so the list is not necessarily in order of start;
  // report_line therefore searches for the earliest start.
  if (enabled()) clock().assets.push_back({started_, epoch_ms()});
}

void install(WebKitUserContentManager* manager, const std::string& origin_pattern) {
  if (!enabled()) return;
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kPaintHandler, nullptr);
  // The detail after "::" must equal the registered handler name, or the callback is not called
  // for its messages.
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kPaintHandler).c_str(),
                   G_CALLBACK(&on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kEchoHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kEchoHandler).c_str(),
                   G_CALLBACK(&on_echo), nullptr);
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  auto script = adopt<UserScriptPtr>(webkit_user_script_new(
      kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

std::string report_line(std::string_view paint_json) {
  auto parsed = json::parse_value(paint_json);
  if (!parsed || parsed->kind() != json::ValueKind::kObject) return {};
  // A missing key and a value that is not a number both give nullopt, so one test below covers
  // both.
  const auto number = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = parsed->object().find(key);
    if (v == nullptr || v->kind() != json::ValueKind::kNumber) return std::nullopt;
    return v->number().to_double();
  };
  const auto origin = number("origin");
  const auto paint_after_origin = number("paint");
  const auto start = kernel_start_epoch_ms();
  if (!origin || !paint_after_origin || !start) return {};
  // Puts the paint on the same epoch scale as the Clock. With a process start of 1000000, an
  // origin of 1000500 and a paint of 220, this is 1000720, reported as 720, and page_origin as
  // 500.
  const double paint = *origin + *paint_after_origin;

  json::Writer w;
  // Writes a time as milliseconds since the process start: a difference of 123.46 becomes
  // llround(1234.6) = 1235, then 123.5.
  const auto figure = [&](std::string_view key, std::optional<double> at) {
    w.key(key);
    if (at) {
      // A tenth of a millisecond: the page's clock gives whole ones, the kernel's start time tens.
      w.floating(static_cast<double>(std::llround((*at - *start) * 10.0)) / 10.0);
    } else {
      w.null();
    }
  };
  const Clock& c = clock();
  std::optional<double> first_asset;
  std::optional<double> last_asset;
  std::int64_t served = 0;
  double serving = 0;
  for (const Served& asset : c.assets) {
    // A request that ended after the paint is left out of all the asset figures; one ending at the
    // same instant still counts.
    if (asset.ended > paint) continue;
    ++served;
    // Sums the time inside requests, without the gaps: requests at 10 to 14 and 20 to 23 add up to
    // 7, though first_asset and last_asset lie 13 apart.
    serving += asset.ended - asset.started;
    if (!first_asset || asset.started < *first_asset) first_asset = asset.started;
    if (!last_asset || asset.ended > *last_asset) last_asset = asset.ended;
  }
  w.begin_object();
  figure("paint", paint);
  figure("main", c.stages[static_cast<std::size_t>(Stage::kMainEntered)]);
  figure("context", c.stages[static_cast<std::size_t>(Stage::kContextBuilt)]);
  figure("gtk", c.stages[static_cast<std::size_t>(Stage::kGtkReady)]);
  figure("plugins", c.stages[static_cast<std::size_t>(Stage::kPluginsReady)]);
  figure("webview", c.stages[static_cast<std::size_t>(Stage::kWebviewBuilt)]);
  figure("window", c.stages[static_cast<std::size_t>(Stage::kWindowShown)]);
  figure("load_started", c.stages[static_cast<std::size_t>(Stage::kLoadStarted)]);
  figure("page_origin", *origin);
  figure("first_asset", first_asset);
  figure("last_asset", last_asset);
  w.key("assets").integer(served);
  w.key("serving").floating(static_cast<double>(std::llround(serving * 10.0)) / 10.0);
  w.end_object();
  return "startup-paint " + w.take();
}

#else  // a build without the probes

// The same signatures with empty bodies, so callers need no conditional code of their own.
bool enabled() { return false; }
void mark(Stage) {}
AssetRequest::AssetRequest() : started_(0) {}
AssetRequest::~AssetRequest() = default;
void install(WebKitUserContentManager*, const std::string&) {}
std::string report_line(std::string_view) { return {}; }

#endif

}  // namespace shell::internal::probes

namespace shell {

void mark_startup(StartupStage stage) {
  // Every value but kMainEntered lands on kContextBuilt, so a further public stage would need its
  // own case here.
  internal::probes::mark(stage == StartupStage::kMainEntered ? internal::probes::Stage::kMainEntered
                                                             : internal::probes::Stage::kContextBuilt);
}

}  // namespace shell
