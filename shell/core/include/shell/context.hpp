// The application context: everything the shell needs to know about the one application it hosts,
// fixed when the program is built. The application fills it in (app-context/) and hands it to
// `Builder::run`; from then on only the shell reads it.
//
//   shell::Context context = quorvel::build_app_context(quorvel::embedded_assets());
//   auto allowed = shell::check_permission(context.acl, "plugin:app|version", "main", "main", true);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string to_string() const;
  // Accepts "MAJOR.MINOR.PATCH" with decimal numbers and nothing else.
  static std::expected<SemVer, std::string> parse(std::string_view text);
};

struct Identity {
  std::string product_name;  // also the window title
  SemVer version;
  std::string identifier;  // reverse-domain, e.g. "com.quorvelhq.till"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // relative to the page origin, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;  // files dropped on the window are taken by the shell
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;  // false: storage is kept between runs
};

// A 32 x 32 RGBA window icon (4,096 bytes).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// ---- Permissions ----------------------------------------------------------------------------------

struct Permission {
  std::string identifier;          // "allow-fetch", "deny-fetch", "allow-default-urls"
  std::vector<std::string> allow;  // commands
  std::vector<std::string> deny;   // commands
  bool has_scope = false;          // carries a scope instead of commands
};

struct PermissionManifest {
  std::string key;  // "core:app", "http", "ostrel", ...
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;  // the "default" permission set
};

enum class ExecutionContext { Local, Remote };

struct ResolvedCommand {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::uint64_t> scope_id;
};

// One scope entry: {"url": pattern}.
struct ScopeEntry {
  std::string url;
};

struct ResolvedScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct Acl {
  std::vector<PermissionManifest> manifests;
  std::map<std::string, std::vector<ResolvedCommand>> allowed_commands;  // key "plugin:ns|cmd"
  std::map<std::string, std::vector<ResolvedCommand>> denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;  // by plugin namespace
};

// The scope an admitted plugin command runs with.
struct CommandScope {
  const ResolvedScope* command = nullptr;  // by the entry's scope id, if any
  const ResolvedScope* global = nullptr;   // of the command's plugin, if any
};

// The shell's internal command that fetches the data of a response channel; like the application's
// own commands it skips the permission check.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Runs the permission check for one invocation. Application commands (no "plugin:" prefix) and
// `kChannelFetchCommand` pass with an empty scope. Any other command passes when the table holds its
// key with an entry whose window pattern matches `window_label` (or whose webview pattern matches
// `webview_label`) and whose execution context is local while `local_origin` is true (the calling
// page shows the application's own origin). A matching entry of the denied table refuses first.
// Refusal: "Command {command} not allowed by ACL".
std::expected<CommandScope, std::string> check_permission(const Acl& acl, std::string_view command,
                                                          std::string_view window_label, std::string_view webview_label,
                                                          bool local_origin);

// The HTTP plugin's scope test: each entry's url is a URL Pattern constructor string
// (shell/url_pattern.hpp). A URL that does not parse is refused. Send the request to
// `url::parse_url(url)->serialize()`, the form that was checked, not to the text as the page wrote
// it: an HTTP client may read an odd URL differently (a backslash before an "@", say) and reach
// another host.
bool http_scope_allows(const CommandScope& scope, std::string_view url);
// The URL opener's scope test: each entry's url is a glob where "*" matches any run of characters.
bool opener_scope_allows(const CommandScope& scope, std::string_view url);

// ---- Embedded assets -------------------------------------------------------------------------------

struct EmbeddedAsset {
  std::string_view key;                      // "/index.html"
  std::span<const std::uint8_t> compressed;  // Brotli
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> global_script_hashes;  // "'sha256-...'"
};

struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

// Receives the debug lines of the asset lookup ("Asset `x` not found; fallback to x.html"); none is
// installed by default, and then they produce no output.
using DebugLog = std::function<void(std::string_view)>;

// Looks a request path (without query) up with the fallbacks to ".html", "/index.html" and
// "/index.html"; serves the decompressed bytes with the content type of the found key's extension.
// Failure: "asset not found: {path}".
std::expected<ServedAsset, std::string> lookup_asset(const AssetTable& table, std::string_view request_path,
                                                     const DebugLog& debug_log = {});

// ---- The context -------------------------------------------------------------------------------------

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  Icon window_icon;
  std::string dev_url;        // development server, unused in a released program
  std::string frontend_dist;  // build output folder the assets were taken from
  std::vector<std::string> bundle_icons;
  Acl acl;
  AssetTable assets;
};

}  // namespace shell
