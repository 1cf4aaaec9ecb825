// The permission manifests of the shell's core and of the three plugins the application adds, the one
// capability of the window "main", and their resolution into the table of permitted commands.
//
// The table is never written by hand: it is what the capability's default sets resolve to. The
// manifests carry the commands that some default set grants; commands that only a run-time grant
// could reach are left out, since this program grants nothing at run time.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "shell/glob.hpp"

namespace app_context::internal {
namespace {

// "plugin:" + namespace without its "core:" prefix + "|" + command: the name the page sends.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  // The prefix test includes the colon, so the manifest keyed plain "core" would keep its name.
  // "core:window" with "title" gives "plugin:window|title", and "http" with "fetch" gives
  // "plugin:http|fetch".
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Permission names write each "_" of the command as "-".
std::string permission_name(std::string_view prefix, std::string_view command) {
  // Only the command part is rewritten, so "allow-" with "fetch_read_body" becomes
  // "allow-fetch-read-body". Hand-written default sets have to use this dashed spelling, because
  // expansion compares names exactly.
  std::string name(prefix);
  for (char c : command) name.push_back(c == '_' ? '-' : c);
  return name;
}

// Turns one written-down manifest into the shell's form. Both the permissions and the default set
// get their names from permission_name, which is what lets the set's members be found again when
// it is expanded.
shell::PermissionManifest to_shell_manifest(const ManifestSource& source) {
  shell::PermissionManifest manifest;
  manifest.key = std::string(source.key);
  for (std::string_view command : source.commands) {
    manifest.permissions.push_back(
        shell::Permission{permission_name("allow-", command), {std::string(command)}, {}, false});
    manifest.permissions.push_back(
        shell::Permission{permission_name("deny-", command), {}, {std::string(command)}, false});
  }
  // Only the identifier and the scope flag go into the shell's record. The scope itself stays in
  // the source, which is why resolution has to keep hold of both forms.
  for (const ScopePermission& scoped : source.scope_permissions) {
    manifest.permissions.push_back(shell::Permission{std::string(scoped.identifier), {}, {}, true});
  }
  // With default_all set, the source's own default_set is not read. Scope permissions are not
  // added in that case either, so a manifest that needs one by default has to list its set by
  // hand, as "opener" does.
  if (source.default_all) {
    for (std::string_view command : source.commands) manifest.default_set.push_back(permission_name("allow-", command));
  } else {
    for (std::string_view id : source.default_set) manifest.default_set.emplace_back(id);
  }
  return manifest;
}

// One permission reached by expansion, with the two forms of the manifest it came from. The
// pointers own nothing and point into the two vectors the Resolver was given, so neither vector
// may grow or move its elements while a Leaf is in use.
struct Leaf {
  const ManifestSource* source;
  const shell::PermissionManifest* manifest;
  const shell::Permission* permission;
};

// Expands identifiers over two parallel vectors: an index found in the sources is used unchecked
// in the manifests, so both must have the same length and order. It keeps references only, and
// both vectors must outlive it.
class Resolver {
 public:
  Resolver(const std::vector<ManifestSource>& sources, std::vector<shell::PermissionManifest>& manifests)
      : sources_(sources), manifests_(manifests) {}

  // Expands a permission identifier into the permissions it stands for, default sets included.
  std::expected<void, std::string> expand(std::string_view identifier, std::string_view current, std::vector<Leaf>& out,
                                          int depth = 0) {
    // Stops a set that contains itself, directly or through others, from recursing without end.
    // Today's deepest path is far below the limit: "core:default" at depth 0, "core:path:default"
    // at 1, "allow-basename" at 2.
    if (depth > 8) return std::unexpected("permission sets nest too deeply at `" + std::string(identifier) + "`");
    std::string_view key = current;
    std::string_view name = identifier;
    // The split is at the last colon because manifest keys may contain one themselves:
    // "core:path:default" is the name "default" in manifest "core:path". Without a colon, as in
    // "allow-fetch", the name is looked up in the manifest whose set is being expanded.
    if (const std::size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
      key = identifier.substr(0, colon);
      name = identifier.substr(colon + 1);
    }
    const std::size_t index = find_manifest(key);
    if (index == sources_.size()) return std::unexpected("no permission manifest `" + std::string(key) + "`");
    const shell::PermissionManifest& manifest = manifests_[index];
    if (name == "default") {
      // Members are expanded in the order listed, with this manifest as the current one so that
      // local names resolve. The first failure ends the walk and leaves the earlier leaves in the
      // output; the caller must then discard them. Repeats are kept, so a permission reached twice
      // yields two leaves.
      for (const std::string& member : manifest.default_set) {
        if (auto ok = expand(member, manifest.key, out, depth + 1); !ok) return ok;
      }
      return {};
    }
    for (const shell::Permission& permission : manifest.permissions) {
      if (permission.identifier == name) {
        out.push_back(Leaf{&sources_[index], &manifest, &permission});
        return {};
      }
    }
    return std::unexpected("no permission `" + std::string(name) + "` in manifest `" + std::string(key) + "`");
  }

 private:
  std::size_t find_manifest(std::string_view key) const {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].key == key) return i;
    }
    // The size of the vector, one past the last valid index, means not found; expand tests for it
    // before indexing.
    return sources_.size();
  }

  const std::vector<ManifestSource>& sources_;
  std::vector<shell::PermissionManifest>& manifests_;
};

// Adds to what is already there, without removing duplicates, so several scope permissions of one
// manifest accumulate.
void append_scope(shell::ResolvedScope& into, const shell::ResolvedScope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::vector<ManifestSource> permission_manifests() {
  std::vector<ManifestSource> m;
  // This manifest has no commands of its own; it only gathers other default sets. Each name here
  // needs its manifest further down, or expanding "core:default" fails and the context is not
  // built.
  m.push_back(ManifestSource{
      "core",
      {},
      {},
      false,
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}});
  // Here and in the other manifests with default_all set, the command list is also the grant: a
  // command added to it becomes permitted to the window through the default set.
  m.push_back(ManifestSource{"core:app",
                             {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                              "supports_multiple_windows", "version", "shell_version"},
                             {},
                             true,
                             {}});
  m.push_back(ManifestSource{"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}, true, {}});
  m.push_back(ManifestSource{"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}, true, {}});
  m.push_back(ManifestSource{"core:menu",
                             {"append",
                              "create_default",
                              "get",
                              "insert",
                              "is_checked",
                              "is_enabled",
                              "items",
                              "new",
                              "popup",
                              "prepend",
                              "remove",
                              "remove_at",
                              "set_accelerator",
                              "set_as_app_menu",
                              "set_as_help_menu_for_nsapp",
                              "set_as_window_menu",
                              "set_as_windows_menu_for_nsapp",
                              "set_checked",
                              "set_enabled",
                              "set_icon",
                              "set_text",
                              "text"},
                             {},
                             true,
                             {}});
  m.push_back(ManifestSource{
      "core:path",
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
      {},
      true,
      {}});
  m.push_back(ManifestSource{"core:resources", {"close"}, {}, true, {}});
  m.push_back(ManifestSource{
      "core:tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
      {},
      true,
      {}});
  // Of the window and webview commands only getters are granted, and the two internal toggles.
  m.push_back(ManifestSource{"core:webview",
                             {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
                             {},
                             true,
                             {}});
  m.push_back(ManifestSource{"core:window",
                             {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                              "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                              "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                              "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                              "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                              "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                              "scale_factor",       "scene_identifier",   "theme",           "title"},
                             {},
                             true,
                             {}});
  // The order of these five is the order of their scope ids.
  m.push_back(ManifestSource{
      "http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {}, true, {}});
  // The last member of the default set is a scope permission, so the URL list ends up in the
  // global scope of "opener" rather than under a scope id of a single command.
  m.push_back(ManifestSource{"opener",
                             {"open_url", "reveal_item_in_dir"},
                             {ScopePermission{"allow-default-urls", shell::ResolvedScope{opener_allow_list(), {}}}},
                             false,
                             {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}});
  // A development build's bridge also answers what it holds (handle_counts), for the long runs.
  if (kThisBuild == BuildKind::kDevelopment) {
    m.push_back(
        ManifestSource{"ostrel", {"ostrel", "handle_counts"}, {}, false, {"allow-ostrel", "allow-handle-counts"}});
  } else {
    // Here "handle_counts" gets no permission at all, so naming "allow-handle-counts" in a set or
    // grant would fail the resolution instead of being ignored.
    m.push_back(ManifestSource{"ostrel", {"ostrel"}, {}, false, {"allow-ostrel"}});
  }
  return m;
}

Capability main_capability(std::string_view window_pattern) {
  // Only the "http" grant carries a scope, so its five commands take the scope ids 1 to 5, from
  // "fetch" as 1 to "fetch_cancel_body" as 5. The capability views the pattern's text without
  // owning it, so that text must live until resolution has copied it.
  return Capability{"main-capability",
                    {window_pattern},
                    {},
                    true,
                    {PermissionGrant{"core:default", std::nullopt},
                     PermissionGrant{"http:default", shell::ResolvedScope{http_allow_list(), {}}},
                     PermissionGrant{"opener:default", std::nullopt}, PermissionGrant{"ostrel:default", std::nullopt}}};
}

std::expected<shell::Acl, std::string> resolve_permissions(const std::vector<ManifestSource>& sources,
                                                           const Capability& capability) {
  shell::Acl acl;
  // All manifests are in place before the Resolver is made. Appending one later could reallocate
  // the vector and leave the leaves' pointers dangling.
  for (const ManifestSource& source : sources) acl.manifests.push_back(to_shell_manifest(source));

  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  for (std::string_view pattern : capability.windows) {
    // The parsed glob is used only as a check and then dropped; the table stores the pattern's
    // text. A pattern such as "main[" therefore fails here, while the context is being built.
    if (auto glob = shell::Glob::parse(pattern); !glob) return std::unexpected("window pattern: " + glob.error());
    windows.emplace_back(pattern);
  }
  for (std::string_view pattern : capability.webviews) {
    if (auto glob = shell::Glob::parse(pattern); !glob) return std::unexpected("webview pattern: " + glob.error());
    webviews.emplace_back(pattern);
  }
  const auto context = capability.local ? shell::ExecutionContext::Local : shell::ExecutionContext::Remote;

  Resolver resolver(sources, acl.manifests);
  // The counter runs on across grants and is not reset, so no two scoped commands share an id.
  std::uint64_t next_scope_id = 1;
  for (const PermissionGrant& grant : capability.permissions) {
    std::vector<Leaf> leaves;
    if (auto ok = resolver.expand(grant.identifier, "", leaves); !ok) return std::unexpected(ok.error());
    // A leaf made by to_shell_manifest takes effect in just one of the three steps below: an
    // "allow-" permission has only an allowed command, a "deny-" one only a denied command, and a
    // scope permission has neither.
    for (const Leaf& leaf : leaves) {
      for (const std::string& command : leaf.permission->allow) {
        shell::ResolvedCommand resolved{context, windows, webviews, std::nullopt};
        if (grant.scope) {
          // Each command of a scoped grant gets its own id, all of them the grant's scope.
          resolved.scope_id = next_scope_id++;
          acl.command_scopes[*resolved.scope_id] = *grant.scope;
        }
        // Entries are appended per command, so a command granted twice keeps both entries, each
        // with its own scope id if scoped. The entry is moved away here, so its id has to be used
        // before this line.
        acl.allowed_commands[command_key(leaf.manifest->key, command)].push_back(std::move(resolved));
      }
      // No default set in these manifests names a "deny-" permission, so with the present
      // capability this adds nothing. It takes effect once a set or a grant lists one.
      for (const std::string& command : leaf.permission->deny) {
        acl.denied_commands[command_key(leaf.manifest->key, command)].push_back(
            shell::ResolvedCommand{context, windows, webviews, std::nullopt});
      }
      if (leaf.permission->has_scope) {
        // The permission has only the flag, so the scope is found again by identifier in the
        // source manifest. It is merged under the manifest's full key, without the "plugin:" form
        // used for commands. A scope attached to the grant plays no part here.
        for (const ScopePermission& scoped : leaf.source->scope_permissions) {
          if (scoped.identifier == leaf.permission->identifier)
            append_scope(acl.global_scopes[leaf.manifest->key], scoped.scope);
        }
      }
    }
  }
  return acl;
}

}  // namespace app_context::internal
