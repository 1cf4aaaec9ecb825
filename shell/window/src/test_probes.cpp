#include "test_probes.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "gobject_ptr.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/test_probes.hpp"

namespace shell::internal::probes {

#if defined(QUORVEL_TEST_PROBES)

namespace {

constexpr const char* kPaintHandler = "quorvelPaint";
constexpr const char* kEchoHandler = "quorvelEcho";

// Posts the first contentful paint once the page has one. The observer's buffered flag hands over
// an entry made before it was attached; nothing here runs on the page's own path to the paint.
constexpr const char* kPaintScript = R"js((function reportFirstPaint() {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelPaint;
  if (!channel) return;
  let sent = false;
  const send = (entry) => {
    if (sent) return;
    sent = true;
    channel.postMessage(JSON.stringify({ origin: performance.timeOrigin, paint: entry.startTime }));
  };
  const look = () => {
    const entry = performance.getEntriesByName('first-contentful-paint')[0];
    if (entry) send(entry); else setTimeout(look, 5);
  };
  if (typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('paint')) {
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName('first-contentful-paint')[0];
      if (entry) { observer.disconnect(); send(entry); }
    }).observe({ type: 'paint', buffered: true });
  } else {
    look();
  }
})();)js";

using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<WebKitUserScript, webkit_user_script_unref>>;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When this process started, in milliseconds since the epoch: the kernel's start time (field 22 of
// /proc/self/stat, clock ticks since boot) moved onto the wall clock. Empty when unreadable.
std::optional<double> kernel_start_epoch_ms() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3 of the line, start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  const double ticks = std::strtod(field.c_str(), nullptr);
  const double since_boot = clock_ms(CLOCK_BOOTTIME);
  const double now = clock_ms(CLOCK_REALTIME);
  return now - (since_boot - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

struct Served {
  double started;
  double ended;
};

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
  webkit_script_message_reply_return_value(reply, value);
  if (clock().reported || !jsc_value_is_string(value)) return TRUE;
  auto text = adopt<GCharsPtr>(jsc_value_to_string(value));
  std::string line = report_line(text.get());
  if (line.empty()) return TRUE;
  clock().reported = true;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return TRUE;
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

bool enabled() {
  static const bool on = [] {
    const char* value = std::getenv("QUORVEL_TEST_PROBES");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

void mark(Stage stage) {
  if (!enabled()) return;
  auto& slot = clock().stages[static_cast<std::size_t>(stage)];
  if (!slot) slot = epoch_ms();
}

AssetRequest::AssetRequest() : started_(enabled() ? epoch_ms() : 0) {}

AssetRequest::~AssetRequest() {
  if (enabled()) clock().assets.push_back({started_, epoch_ms()});
}

void install(WebKitUserContentManager* manager, const std::string& origin_pattern) {
  if (!enabled()) return;
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kPaintHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kPaintHandler).c_str(),
                   G_CALLBACK(&on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kEchoHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kEchoHandler).c_str(),
                   G_CALLBACK(&on_echo), nullptr);
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  auto script = adopt<UserScriptPtr>(webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                                            nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

std::string report_line(std::string_view paint_json) {
  auto parsed = json::parse_value(paint_json);
  if (!parsed || parsed->kind() != json::ValueKind::kObject) return {};
  const auto number = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = parsed->object().find(key);
    if (v == nullptr || v->kind() != json::ValueKind::kNumber) return std::nullopt;
    return v->number().to_double();
  };
  const auto origin = number("origin");
  const auto paint_after_origin = number("paint");
  const auto start = kernel_start_epoch_ms();
  if (!origin || !paint_after_origin || !start) return {};
  const double paint = *origin + *paint_after_origin;

  json::Writer w;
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
    if (asset.ended > paint) continue;
    ++served;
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
  internal::probes::mark(stage == StartupStage::kMainEntered ? internal::probes::Stage::kMainEntered
                                                             : internal::probes::Stage::kContextBuilt);
}

}  // namespace shell
