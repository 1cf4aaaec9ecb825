/*
 * Opens URLs outside the application once a scope allows them. The page's command enters through
 * handle_opener, which checks the arguments and passes the call's own scope; links the webview
 * does not follow reach open_url directly, with the scope from opener_global_scope. Both paths
 * meet in open_url, so its checks hold for either. The launch is asynchronous: success means it
 * was started, not that a handler opened the URL.
 */
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "args.hpp"
#include "gobject_ptr.hpp"
#include "shell/invocation.hpp"
#include "shell/opener_plugin.hpp"
#include "url/url.hpp"
#include "url_opener.hpp"

namespace shell {

namespace internal {

// The result points into `acl` instead of copying the entry, so `acl` must outlive it.
CommandScope opener_global_scope(const Acl& acl) {
  CommandScope scope;
  auto global = acl.global_scopes.find("opener");
  if (global != acl.global_scopes.end()) scope.global = &global->second;
  return scope;
}

namespace {

std::expected<void, std::string> record_instead(const char* file, std::string_view url) {
  std::FILE* out = std::fopen(file, "a");
  if (out == nullptr) return std::unexpected(std::string("cannot record the url to open"));
  std::fwrite(url.data(), 1, url.size(), out);
  std::fputc('\n', out);
  std::fclose(out);
  return {};
}

void launched(GObject*, GAsyncResult* result, gpointer) {
  // A failure reaches nobody: the call has been answered when the launch was started, as a click
  // on a link is. The URL is not written anywhere.
  GErrorPtr error;
  g_app_info_launch_default_for_uri_finish(result, out(error));
}

}  // namespace

std::expected<void, std::string> open_url(const CommandScope& scope, std::string_view url) {
  auto refused = [&] { return std::unexpected("Not allowed to open url " + std::string(url)); };
  if (!opener_scope_allows(scope, url)) return refused();
  // The system's handler gets the canonical form, which must pass the scope as well.
  auto parsed = url::parse_url(url);
  if (!parsed) return refused();
  std::string canonical = parsed->serialize();
  if (!opener_scope_allows(scope, canonical)) return refused();
  // Comes after both scope checks, so a recording run refuses the same URLs as a real one. An
  // empty variable counts as unset.
  if (const char* record = std::getenv("QUORVEL_SHELL_OPENER_RECORD"); record != nullptr && *record != '\0') {
    return record_instead(record, canonical);
  }
  g_app_info_launch_default_for_uri_async(canonical.c_str(), nullptr, nullptr, launched, nullptr);
  return {};
}

namespace {

bool handle_opener(Invocation& call) {
  // False leaves call.reply untouched; each true return below has consumed it exactly once.
  if (call.plugin_command() != "open_url") return false;
  auto args = Args::parse(call);
  if (!args) {
    std::move(call.reply).reject(args.error());
    return true;
  }
  auto url = args->string("url");
  if (!url) {
    std::move(call.reply).reject(url.error());
    return true;
  }
  // An explicit null counts as leaving `with` out.
  if (const json::Value* with = args->find("with"); with != nullptr && !with->is_null()) {
    std::move(call.reply).reject("this shell opens URLs only with the system's default handler");
    return true;
  }
  auto opened = open_url(call.scope, *url);
  if (!opened) {
    std::move(call.reply).reject(opened.error());
    return true;
  }
  std::move(call.reply).resolve_null();
  return true;
}

}  // namespace
}  // namespace internal

// The options are captured by value, so the set-up can run after this function has returned.
Plugin opener_plugin(OpenerOptions options) {
  return PluginBuilder("opener")
      .setup([options](const AppHandle& app) { app.manage(internal::UrlOpener{options.intercept_links}); })
      .invoke_handler(internal::handle_opener)
      .build();
}

}  // namespace shell
