// The platform's floor for long work's memory (tests/e2e/lib/input-floor.mjs runs it): the least a
// GTK 3 + WebKitGTK 4.1 program does to take typing into a text field, and nothing of the till. One
// window of the till's size with one webview in the default web context, a page of one search box
// that empties itself on Enter as the till's does, the window shown. The run types into it with the
// keys and clicks it typed into the till, so that what the webview itself keeps of that input shows
// apart from what the till keeps.
//
// It writes "ready" on standard output once the page has loaded, and answers each line read on
// standard input with one line of figures, when the main loop gets to it:
//
//   {"enters":120,"focused":true,"heapInUse":5263360,"heapHeld":6754304}
//
//   enters      the Enters the page has seen in the box
//   focused     whether the box has the focus, as the page last reported it
//   heapInUse   malloc's bytes in use (mallinfo2: in use, and mapped blocks), as the till's bridge reads them
//   heapHeld    malloc's bytes held from the system, in use or free
//
// It runs until its standard input closes or it is ended.
//
//   input_floor
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHandler = "floorEvent";

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Input floor</title></head>"
    "<body style=\"margin:0\"><input id=\"box\" autofocus "
    "style=\"position:absolute;left:100px;top:100px;width:400px;height:40px\">"
    "<script>const box = document.getElementById('box');"
    "const tell = (what) => window.webkit.messageHandlers.floorEvent.postMessage(what);"
    "box.addEventListener('keydown', (event) => {"
    " if (event.key !== 'Enter') return;"
    " box.value = '';"
    " tell('enter');"
    "});"
    "box.addEventListener('focus', () => tell('focus'));"
    "box.addEventListener('blur', () => tell('blur'));"
    "if (document.activeElement === box) tell('focus');"
    "</script></body></html>";

long long enters = 0;
bool focused = false;

// The 4.1 API's signal hands over the message wrapped in a result.
void on_event(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* what = jsc_value_to_string(value);
  if (std::strcmp(what, "enter") == 0) ++enters;
  if (std::strcmp(what, "focus") == 0) focused = true;
  if (std::strcmp(what, "blur") == 0) focused = false;
  g_free(what);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* line = nullptr;
  const GIOStatus status =
      (condition & G_IO_IN) != 0 ? g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) : G_IO_STATUS_EOF;
  g_free(line);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  const struct mallinfo2 info = mallinfo2();
  std::printf("{\"enters\":%lld,\"focused\":%s,\"heapInUse\":%zu,\"heapHeld\":%zu}\n", enters,
              focused ? "true" : "false", info.uordblks + info.hblkhd, info.arena + info.hblkhd);
  std::fflush(stdout);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("input_floor: cannot open the display\n", stderr);
    return 1;
  }
  GtkWidget* view = webkit_web_view_new();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  webkit_user_content_manager_register_script_message_handler(manager, kHandler);
  g_signal_connect(manager, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(&on_event),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Input floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, nullptr);

  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
