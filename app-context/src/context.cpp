// Building the application context, each step after the ones it needs: identity and window, package
// metadata, permissions, scopes, then the icon and the assets.
#include "app_context/context.hpp"

#include <string>
#include <utility>

#include "internal.hpp"
#include "shell/fatal.hpp"
#include "url/url.hpp"

namespace app_context {
namespace internal {
namespace {

constexpr std::string_view kProductName = "Quorvel Till";
constexpr std::string_view kIdentifier = "com.quorvelhq.till";

shell::WindowConfig main_window(std::string_view label) {
  shell::WindowConfig window;
  window.label = std::string(label);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 800;
  window.height = 600;
  // Position unset and not centred: the window manager places it. Everything else that the shell's
  // record knows is spelled out, so that a changed default there cannot change this window.
  window.visible = true;
  window.focus = true;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.maximized = false;
  window.fullscreen = false;
  window.decorations = true;
  window.transparent = false;
  window.always_on_top = false;
  window.skip_taskbar = false;
  window.drag_drop_enabled = true;
  window.zoom_hotkeys_enabled = false;
  window.incognito = false;
  return window;
}

}  // namespace

ContextConstants default_constants() { return ContextConstants{"0.1.10", "main", "http://localhost:1420/"}; }

std::expected<shell::Context, std::string> make_app_context(const shell::AssetTable& assets,
                                                            const ContextConstants& constants) {
  shell::Context context;

  // 1. Identity, window, development URL, build-output folder, bundle icons.
  context.identity.product_name = std::string(kProductName);
  context.identity.identifier = std::string(kIdentifier);
  context.windows.push_back(main_window("main"));
  const auto dev_url = url::parse_url(constants.dev_url);
  if (!dev_url)
    return std::unexpected("development URL `" + std::string(constants.dev_url) + "`: " + dev_url.error().text);
  context.dev_url = dev_url->serialize();
  context.frontend_dist = QUORVEL_FRONTEND_DIST;
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};

  // 2. Package metadata: the version.
  const auto version = shell::SemVer::parse(constants.version);
  if (!version) return std::unexpected("version `" + std::string(constants.version) + "`: " + version.error());
  context.identity.version = *version;

  // 3 to 5. Manifests, the permitted-command table with the window pattern, the scopes.
  auto acl = resolve_permissions(permission_manifests(), main_capability(constants.window_pattern));
  if (!acl) return std::unexpected(acl.error());
  context.acl = std::move(*acl);

  // 6. Icon and assets.
  const auto& icon = window_icon_rgba();
  context.window_icon = shell::Icon{kIconSize, kIconSize, icon};
  context.assets = assets;
  return context;
}

shell::Context build_app_context(const shell::AssetTable& assets, const ContextConstants& constants) {
  auto context = make_app_context(assets, constants);
  if (!context) shell::fatal(kContextFailureLine);
  return std::move(*context);
}

}  // namespace internal

std::expected<shell::Context, std::string> make_app_context(const shell::AssetTable& assets) {
  return internal::make_app_context(assets, internal::default_constants());
}

shell::Context build_app_context(const shell::AssetTable& assets) {
  return internal::build_app_context(assets, internal::default_constants());
}

}  // namespace app_context
