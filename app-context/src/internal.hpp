// What the context's sources share, and the seams its tests use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/endpoints.hpp"
#include "shell/context.hpp"

namespace app_context::internal {

// The constants that building the context parses; a test swaps one for a bad value.
struct ContextConstants {
  std::string_view version;         // parsed as a semantic version
  std::string_view window_pattern;  // the grant's window pattern, parsed as a glob
  std::string_view dev_url;         // parsed as a URL
};
ContextConstants default_constants();

std::expected<shell::Context, std::string> make_app_context(const shell::AssetTable& assets,
                                                            const ContextConstants& constants);
// Fatal on failure, as `build_app_context`.
shell::Context build_app_context(const shell::AssetTable& assets, const ContextConstants& constants);

// ---- Permissions ----------------------------------------------------------------------------------

// A permission manifest as written down: the commands of one namespace and its default set. Every
// command gets an "allow-" and a "deny-" permission; a scope permission carries a scope instead.
struct ScopePermission {
  std::string_view identifier;
  shell::ResolvedScope scope;
};
struct ManifestSource {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<ScopePermission> scope_permissions;
  // Permission identifiers, local ("allow-fetch") or qualified ("core:path:default"); empty together
  // with `default_all` means the allow permission of every command, in the order of `commands`.
  bool default_all = false;
  std::vector<std::string_view> default_set;
};

// One entry of a capability: a permission (or a set) by identifier, with a scope attached or not.
struct PermissionGrant {
  std::string_view identifier;
  std::optional<shell::ResolvedScope> scope;
};
struct Capability {
  std::string_view identifier;
  std::vector<std::string_view> windows;   // glob patterns
  std::vector<std::string_view> webviews;  // glob patterns
  bool local = true;
  std::vector<PermissionGrant> permissions;
};

std::vector<ManifestSource> permission_manifests();
Capability main_capability(std::string_view window_pattern);

// Resolves the capability against the manifests into the shell's table. Fails on a window or
// webview pattern that does not parse and on a permission that no manifest holds.
std::expected<shell::Acl, std::string> resolve_permissions(const std::vector<ManifestSource>& manifests,
                                                           const Capability& capability);

// ---- Scopes and icon --------------------------------------------------------------------------------

// Which endpoints a build was configured with (CMake's QUORVEL_BACKEND).
enum class BuildKind : std::uint8_t { kRelease, kDevelopment };
inline constexpr BuildKind kThisBuild = endpoints::kDevelopmentBuild ? BuildKind::kDevelopment : BuildKind::kRelease;

// The HTTP plugin's allow-list: the store back end and the update bucket, and in a development build
// the local back end before them.
std::vector<shell::ScopeEntry> http_allow_list(BuildKind build = kThisBuild);
// The URL opener's allow-list.
std::vector<shell::ScopeEntry> opener_allow_list();

inline constexpr std::uint32_t kIconSize = 32;
// The window icon, 32 x 32 RGBA, not premultiplied.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba();

}  // namespace app_context::internal
