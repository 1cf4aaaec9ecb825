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
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/startup_clock.hpp"

namespace {

using shell::startup_clock::epoch_ms;
using shell::startup_clock::kernel_start_epoch_ms;
using shell::startup_clock::kPaintHandler;
using shell::startup_clock::kPaintScript;

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start-up floor</title></head>"
    "<body><p>The platform's floor.</p></body></html>";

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
