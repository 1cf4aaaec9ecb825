// The window and its webview: GTK 3 + WebKitGTK 4.1.
//
// - Storage: a persistent website data manager under the application data folder ("webview"),
//   unless the window is incognito, so the page's local storage survives restarts.
// - Page origin: the custom scheme "quorvel", registered as secure, CORS-enabled and local, serving
//   the embedded assets under the fixed origin quorvel://localhost (WebKitGTK cannot serve http
//   itself). The origin never changes between versions, so local storage survives updates.
// - Invocation: a script message handler with replies; the page-side script (page_script.js) is
//   injected into the main frame for documents of our origin only, with a per-process invoke key.
// - Navigation: the webview never leaves our origin; links to elsewhere, and links that would open
//   a new window, go to the URL opener when it intercepts links.
// - Documents: a document retires (the plugins hear its page-generation tag) when the main frame
//   commits another, or when the web process ends; after the web process ends the page is
//   reloaded, at most once in ReloadThrottle::kInterval (a second end within that time leaves the
//   view empty).
// - Automation: with --automation the driver is allowed to control the webview, which it gets
//   through the automation session; the start page is left to the driver.
// - Console: the page's console messages go to standard output only when the options say so.
//
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_core.hpp"
#include "gobject_ptr.hpp"
#include "reload_throttle.hpp"

namespace shell::internal {

inline constexpr std::string_view kScheme = "quorvel";
inline constexpr std::string_view kOrigin = "quorvel://localhost";
inline constexpr std::string_view kMessageHandler = "quorvel";

// True for URLs of the application's own origin.
bool is_own_origin(std::string_view uri);

// Whether the process was started with the option --automation.
bool started_for_automation();

struct WebviewOptions {
  bool automation = false;
  bool console_to_stdout = false;
};

class WebviewHost {
 public:
  static std::expected<std::unique_ptr<WebviewHost>, std::string> create(std::shared_ptr<AppCore> core,
                                                                         const WindowConfig& window,
                                                                         WebviewOptions options);
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  // Shows the window and, unless under automation, loads the window's page.
  void show();

 private:
  WebviewHost(std::shared_ptr<AppCore> core, const WindowConfig& window, WebviewOptions options);
  std::expected<void, std::string> build();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static void on_destroy(GtkWidget* window, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);
  static void on_automation_will_close(WebKitAutomationSession* session, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);

  void serve(WebKitURISchemeRequest* request);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void open_elsewhere(const char* uri);
  // Destroys the window, unless it is gone already.
  void close_window();
  bool showing_own_origin() const;

  std::shared_ptr<AppCore> core_;
  WindowConfig window_config_;
  bool automation_;
  bool console_to_stdout_;
  std::string invoke_key_;
  bool view_handed_over_ = false;
  ReloadThrottle reload_throttle_;

  // The host lives as long as the process; these are only let go when start-up fails half-way.
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  // Not ours: GTK holds the top-level window, and the window its view. Both are set to null when
  // the window is destroyed.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace shell::internal
