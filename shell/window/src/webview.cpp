#include "webview.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "frame.hpp"
#include "gobject_ptr.hpp"
#include "json/writer.hpp"
#include "page_script.hpp"
#include "shell/data_dir.hpp"
#include "shell/fatal.hpp"
#include "test_probes.hpp"
#include "url_opener.hpp"

namespace shell::internal {

namespace {

// WebKit's and libsoup's boxed kinds the host holds (the GLib ones are in gobject_ptr.hpp).
using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, Releaser<WebKitScriptMessageReply, webkit_script_message_reply_unref,
                                                       webkit_script_message_reply_ref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<WebKitUserScript, webkit_user_script_unref>>;
using ApplicationInfoPtr =
    std::unique_ptr<WebKitApplicationInfo, Releaser<WebKitApplicationInfo, webkit_application_info_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, Releaser<SoupMessageHeaders, soup_message_headers_unref>>;

std::string random_key() {
  unsigned char bytes[16];
  if (auto filled = base::fill_random(bytes); !filled) {
    fatal("could not retrieve random bytes for the page key: " + filled.error().message());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

// Answers a script message with the wire form of an outcome (main thread).
void send_outcome(JSCContext* js, WebKitScriptMessageReply* reply, Reply::Outcome outcome) {
  std::string wire = encode_outcome(std::move(outcome));
  // JSON text holds no NUL byte, so the C string carries all of it.
  auto value = adopt<GObjectPtr>(jsc_value_new_string(js, wire.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// The page gets its answer on the main thread, whichever thread answers the Reply. The message's
// reply and its script context are held until then, and let go on the main thread with the answer
// (the Reply itself may end on any thread).
Reply::Sink reply_sink(std::shared_ptr<AppCore> core, JSCContext* js, WebKitScriptMessageReply* reply) {
  struct Target {
    GObjectPtr<JSCContext> js;
    ScriptReplyPtr reply;  // declared last: released first
  };
  const auto send = [](Target target, Reply::Outcome outcome) {
    send_outcome(target.js.get(), target.reply.get(), std::move(outcome));
  };
  Target target{retain<GObjectPtr>(js), retain<ScriptReplyPtr>(reply)};
  return [core = std::move(core), target = std::move(target), send](Reply::Outcome outcome) mutable {
    if (core->on_main_thread()) {
      send(std::move(target), std::move(outcome));
      return;
    }
    core->queue().post([target = std::move(target), outcome = std::move(outcome), send]() mutable {
      send(std::move(target), std::move(outcome));
    });
  };
}

GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  // The pixels stay in the context, which outlives the window; the pixbuf holds its own reference.
  auto bytes = adopt<GBytesPtr>(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
  return adopt<GObjectPtr>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4)));
}

void finish_with(WebKitURISchemeRequest* request, guint status, const char* reason, std::vector<std::uint8_t> body,
                 const std::string& content_type) {
  // The body goes to the bytes, which free it when the response is done with them.
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(body));
  const std::uint8_t* data = owned->data();
  const gsize size = owned->size();
  auto bytes = adopt<GBytesPtr>(g_bytes_new_with_free_func(
      data, size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned.release()));
  auto stream = adopt<GObjectPtr>(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt<GObjectPtr>(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  auto headers = adopt<SoupHeadersPtr>(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // A local scheme's own module scripts (loaded with crossorigin) pass the CORS check only with
  // this; it names our origin alone, so no other origin may read the assets.
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // transfer full
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool started_for_automation() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip the program's own name
  while (start != std::string::npos && start + 1 < all.size()) {
    std::size_t end = all.find('\0', start + 1);
    if (std::string_view(all).substr(start + 1, end - start - 1) == "--automation") return true;
    start = end;
  }
  return false;
}

WebviewHost::WebviewHost(std::shared_ptr<AppCore> core, const WindowConfig& window, WebviewOptions options)
    : core_(std::move(core)),
      window_config_(window),
      automation_(options.automation),
      console_to_stdout_(options.console_to_stdout),
      invoke_key_(random_key()) {}

std::expected<std::unique_ptr<WebviewHost>, std::string> WebviewHost::create(std::shared_ptr<AppCore> core,
                                                                             const WindowConfig& window,
                                                                             WebviewOptions options) {
  std::unique_ptr<WebviewHost> host(new WebviewHost(std::move(core), window, options));
  if (auto built = host->build(); !built) return std::unexpected(built.error());
  return host;
}

std::expected<void, std::string> WebviewHost::build() {
  const Context& context = core_->context();

  // Storage kept between runs, beside the page's own database.
  if (window_config_.incognito) {
    data_manager_ = adopt<GObjectPtr>(webkit_website_data_manager_new_ephemeral());
  } else {
    auto data = app_data_dir(context.identity.identifier);
    auto cache = app_cache_dir(context.identity.identifier);
    if (!data || !cache) return std::unexpected("no folder for the webview's storage: unknown path");
    // The webview would make the data folder with the usual mode on its first write; it holds the
    // page's storage, the saved sign-in's token among it, and the database: the user's alone. A
    // failure here is the webview's to report when it writes.
    (void)create_private_dir(*data);
    std::string data_dir = *data + "/webview";
    std::string cache_dir = *cache + "/webview";
    data_manager_ = adopt<GObjectPtr>(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  }
  web_context_ = adopt<GObjectPtr>(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  // One page, loaded once: nothing to gain from caching resources or pages.
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &WebviewHost::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&WebviewHost::on_automation_started), this);
  }

  content_manager_ = adopt<GObjectPtr>(webkit_user_content_manager_new());
  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(&WebviewHost::on_script_message), this);
  std::string origin_pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string source = page_script(invoke_key_, handler);
  auto script =
      adopt<UserScriptPtr>(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content_manager_.get(), script.get());
  probes::install(content_manager_.get(), origin_pattern);

  auto settings = adopt<GObjectPtr>(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), console_to_stdout_ ? TRUE : FALSE);

  // Floating until the window takes it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                       content_manager_.get(), "settings", settings.get(),
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebviewHost::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebviewHost::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebviewHost::on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(&WebviewHost::on_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebviewHost::on_web_process_terminated), this);
  if (window_config_.drag_drop_enabled) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&WebviewHost::on_drag_motion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&WebviewHost::on_drag_drop), this);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, window_config_.title.c_str());
  gtk_window_set_default_size(window, window_config_.width, window_config_.height);
  gtk_window_set_resizable(window, window_config_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, window_config_.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, window_config_.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, window_config_.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, window_config_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, window_config_.focus ? TRUE : FALSE);
  if (auto icon = icon_pixbuf(context.window_icon)) gtk_window_set_icon(window, icon.get());
  if (window_config_.maximized) gtk_window_maximize(window);
  if (window_config_.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebviewHost::on_destroy), this);

  // Through the host, which outlives the loop, so that what runs after the window has gone (a
  // second exit, an event queued behind the first) finds no window rather than a freed one.
  core_->set_evaluator([this](const std::string& js) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  core_->set_title_getter([this] {
    const char* title = window_ != nullptr ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return std::string(title != nullptr ? title : "");
  });
  core_->set_quit([this] { close_window(); });
  return {};
}

void WebviewHost::close_window() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void WebviewHost::show() {
  if (window_config_.visible) gtk_widget_show_all(window_);
  if (window_config_.visible && window_config_.focus) gtk_window_present(GTK_WINDOW(window_));
  if (automation_) return;
  std::string start = std::string(kOrigin) + "/" + window_config_.url;
  webkit_web_view_load_uri(view_, start.c_str());
  probes::mark(probes::Stage::kWindowShown);
}

// ---- The asset server --------------------------------------------------------------------------

void WebviewHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WebviewHost*>(self)->serve(request);
}

void WebviewHost::serve(WebKitURISchemeRequest* request) {
  probes::AssetRequest timed;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  {
    auto parsed = adopt<GUriPtr>(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
    const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    if (host == nullptr || std::strcmp(host, "localhost") != 0) {
      finish_with(request, 404, "Not Found", text_bytes("unknown host"), "text/plain");
      return;
    }
    // The path as sent, escapes and all: the lookup decodes it.
    path = g_uri_get_path(parsed.get());
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish_with(request, 405, "Method Not Allowed", text_bytes("method not allowed"), "text/plain");
    return;
  }
  auto asset = lookup_asset(core_->context().assets, path);
  if (!asset) {
    finish_with(request, 404, "Not Found", text_bytes(asset.error()), "text/plain");
    return;
  }
  finish_with(request, 200, "OK", std::move(asset->bytes), asset->content_type);
}

// ---- Invocation --------------------------------------------------------------------------------

gboolean WebviewHost::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  static_cast<WebviewHost*>(self)->receive(value, reply);
  return TRUE;
}

bool WebviewHost::showing_own_origin() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && is_own_origin(uri);
}

void WebviewHost::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    send_outcome(js, reply, {false, json_string("malformed invocation: not a string")});
    return;
  }
  auto frame = parse_frame(adopt<GCharsPtr>(jsc_value_to_string(value)).get());
  if (!frame) {
    send_outcome(js, reply, {false, json_string(frame.error())});
    return;
  }
  if (frame->key != invoke_key_) {
    // Whoever sent it did not get our page-side script: another frame, or a page of another
    // origin. Only the fact is written, nothing of the call.
    std::fputs("shell: refused an invocation with a wrong invoke key\n", stderr);
    send_outcome(js, reply, {false, json_string("invalid invoke key")});
    return;
  }
  Caller caller{window_config_.label, window_config_.label, showing_own_origin()};
  Reply answer(frame->command, reply_sink(core_, js, reply));
  core_->invoke(caller, std::move(frame->tag), std::move(frame->command), std::move(frame->args), std::move(answer));
}

// ---- Navigation ----------------------------------------------------------------------------------

void WebviewHost::open_elsewhere(const char* uri) {
  if (uri == nullptr) return;
  auto* opener = core_->state().try_get<UrlOpener>();
  if (opener == nullptr || !opener->intercept_links) return;
  // A refused URL (outside the opener's scope) is simply not opened, as a dead link.
  (void)open_url(opener_global_scope(core_->context().acl), uri);
}

gboolean WebviewHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* host = static_cast<WebviewHost*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    host->open_elsewhere(uri);
    return TRUE;
  }
  if (uri != nullptr && is_own_origin(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    host->open_elsewhere(uri);
  }
  return TRUE;
}

GtkWidget* WebviewHost::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  static_cast<WebviewHost*>(self)->open_elsewhere(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void WebviewHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_STARTED) probes::mark(probes::Stage::kLoadStarted);
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebviewHost*>(self)->core_->retire_documents();
}

void WebviewHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* host = static_cast<WebviewHost*>(self);
  // The documents went with their process, whatever ended it; the reload below commits a new one
  // with nothing left live.
  host->core_->retire_documents();
  if (host->view_ == nullptr) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  if (!host->reload_throttle_.allow(ReloadThrottle::Clock::now())) {
    // The page is gone and the view stays empty: reloading again now could go on for ever.
    std::fprintf(stderr, "shell: the web process %s again within %lld s of the last reload; not reloading\n", why,
                 static_cast<long long>(ReloadThrottle::kInterval.count()));
    return;
  }
  std::fprintf(stderr, "shell: the web process %s; reloading the page\n", why);
  if (webkit_web_view_get_uri(host->view_) != nullptr) {
    webkit_web_view_reload(host->view_);
  } else if (!host->automation_) {
    std::string start = std::string(kOrigin) + "/" + host->window_config_.url;
    webkit_web_view_load_uri(host->view_, start.c_str());
  }
}

void WebviewHost::on_close(WebKitWebView*, gpointer self) { static_cast<WebviewHost*>(self)->close_window(); }

void WebviewHost::on_destroy(GtkWidget*, gpointer self) {
  // GTK lets go of the window now, and the window of its view: neither may be used after this.
  auto* host = static_cast<WebviewHost*>(self);
  host->window_ = nullptr;
  host->view_ = nullptr;
  gtk_main_quit();
}

// ---- Dropped files -------------------------------------------------------------------------------

// Files dragged in from outside are the shell's: the page's own drag-and-drop never sees them and
// the webview does not navigate to them. Drags inside the page are left alone.
static bool is_external_drag(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

gboolean WebviewHost::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_external_drag(context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean WebviewHost::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_external_drag(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// ---- Automation ------------------------------------------------------------------------------------

void WebviewHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* host = static_cast<WebviewHost*>(self);
  const Identity& identity = host->core_->context().identity;
  auto info = adopt<ApplicationInfoPtr>(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), identity.product_name.c_str());
  webkit_application_info_set_version(info.get(), static_cast<guint64>(identity.version.major),
                                      static_cast<guint64>(identity.version.minor),
                                      static_cast<guint64>(identity.version.patch));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(&WebviewHost::on_automation_create_view), self);
  g_signal_connect(session, "will-close", G_CALLBACK(&WebviewHost::on_automation_will_close), self);
}

WebKitWebView* WebviewHost::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* host = static_cast<WebviewHost*>(self);
  // The one window's view, once: the application opens no second browsing context.
  if (host->view_handed_over_) return nullptr;
  host->view_handed_over_ = true;
  return host->view_;
}

void WebviewHost::on_automation_will_close(WebKitAutomationSession*, gpointer self) {
  // The driver's session is over: close as a user would, so the process ends with status 0.
  static_cast<WebviewHost*>(self)->close_window();
}

}  // namespace shell::internal
