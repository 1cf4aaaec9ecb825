// The platform's floor for the start-up benchmark (startup_bench.mjs --floor runs it): the least a
// GTK 3 + WebKitGTK 4.1 program does to show a page, and nothing of the till. GTK initialised, one
// window with one webview in the default web context (no scheme of its own, no plugins, no page
// script but the paint report), a page of one line of text given as a string, the window shown.
//
// Once the page reports its first contentful paint it writes the till's line on standard error, in
// the same clock (shell/window/src/test_probes.cpp): milliseconds after the process started as the
// kernel counts it (its start time, in clock ticks of 10 ms):
//
//   startup-paint {"main":4.1,"context":null,"gtk":38.0,"plugins":null,"webview":52.3,...}
//
//   main           main() was entered (loading the program and its libraries before it)
//   gtk            GTK was initialised and the display opened
//   webview        the window and its webview were built
//   window         the window was shown and its page asked for
//   load_started   the webview began loading the page
//   page_origin    the page's time origin (navigation start in the web process)
//   paint          first contentful paint (page_origin plus the paint entry's start time)
// The till's stages this program has no counterpart of (context, plugins, first_asset, last_asset)
// are null. Then it runs until it is ended (SIGTERM, which the benchmark sends).
//
//   startup_floor
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPaintHandler = "floorPaint";

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start-up floor</title></head>"
    "<body><p>The platform's floor.</p></body></html>";

// Posts the first contentful paint once the page has one, as the till's probe does.
constexpr const char* kPaintScript = R"js((function reportFirstPaint() {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.floorPaint;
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

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When this process started, in milliseconds since the epoch: the kernel's start time (field 22 of
// /proc/self/stat, clock ticks since boot) moved onto the wall clock. Empty when unreadable. The
// till's own reading (test_probes.cpp), so that both programs' figures share one clock.
std::optional<double> kernel_start_epoch_ms() {
  std::ifstream file("/proc/self/stat");
  std::string stat;
  std::getline(file, stat);  // one line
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

// Each stage's time in milliseconds since the epoch, once it has one.
struct Stages {
  std::optional<double> main;
  std::optional<double> gtk;
  std::optional<double> webview;
  std::optional<double> window;
  std::optional<double> load_started;
  bool reported = false;
};

Stages& stages() {
  static Stages s;
  return s;
}

void mark(std::optional<double>& stage) {
  if (!stage) stage = epoch_ms();
}

// `"key":figure,` with the figure a tenth of a millisecond after `start`, or null.
void figure(std::string& line, const char* key, std::optional<double> at, double start) {
  char text[64];
  if (at) {
    std::snprintf(text, sizeof text, "\"%s\":%.1f,", key, std::round((*at - start) * 10.0) / 10.0);
  } else {
    std::snprintf(text, sizeof text, "\"%s\":null,", key);
  }
  line += text;
}

// The page's message: {"origin","paint"} in the page's clock (its time origin in milliseconds since
// the epoch, the paint after it). Read through JavaScriptCore rather than a JSON reader of our own.
gboolean on_paint(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  Stages& s = stages();
  if (s.reported || !jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  JSCValue* record = jsc_value_new_from_json(jsc_value_get_context(value), text);
  g_free(text);
  if (record == nullptr || !jsc_value_is_object(record)) {
    if (record != nullptr) g_object_unref(record);
    return TRUE;
  }
  JSCValue* origin_value = jsc_value_object_get_property(record, "origin");
  JSCValue* paint_value = jsc_value_object_get_property(record, "paint");
  const bool numbers = jsc_value_is_number(origin_value) && jsc_value_is_number(paint_value);
  const double origin = numbers ? jsc_value_to_double(origin_value) : 0;
  const double paint = numbers ? origin + jsc_value_to_double(paint_value) : 0;
  g_object_unref(paint_value);
  g_object_unref(origin_value);
  g_object_unref(record);
  const auto start = kernel_start_epoch_ms();
  if (!numbers || !start) return TRUE;

  std::string line = "startup-paint {";
  figure(line, "main", s.main, *start);
  figure(line, "context", std::nullopt, *start);
  figure(line, "gtk", s.gtk, *start);
  figure(line, "plugins", std::nullopt, *start);
  figure(line, "webview", s.webview, *start);
  figure(line, "window", s.window, *start);
  figure(line, "load_started", s.load_started, *start);
  figure(line, "page_origin", origin, *start);
  figure(line, "first_asset", std::nullopt, *start);
  figure(line, "last_asset", std::nullopt, *start);
  figure(line, "paint", paint, *start);
  line.back() = '}';
  s.reported = true;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) mark(stages().load_started);
}

}  // namespace

int main(int argc, char** argv) {
  mark(stages().main);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("startup_floor: cannot open the display\n", stderr);
    return 1;
  }
  mark(stages().gtk);

  // The view's own content manager, in the default web context.
  GtkWidget* view = webkit_web_view_new();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kPaintHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kPaintHandler).c_str(),
                   G_CALLBACK(&on_paint), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Start-up floor");
  // The till's window size, so that both paint as many pixels.
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  mark(stages().webview);

  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  mark(stages().window);
  gtk_main();
  return 0;
}
