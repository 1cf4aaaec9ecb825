/*
 * Pins down the access control list that build_app_context produces: which commands it permits,
 * for which window and origin, and with which scopes. The fixture builds one context per test
 * suite, and its tests only read that context's list, either directly or through
 * shell::check_permission, which gives the verdict for a single call. A table of commands written
 * by hand is the expectation for the keys, one command longer in a development build. The last
 * test does without the fixture and hands altered capabilities to resolve_permissions to see them
 * refused.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/context.hpp"
#include "internal.hpp"

namespace {

using app_context::internal::BuildKind;
using app_context::internal::kThisBuild;

// A development build's bridge answers its counts as well.
constexpr bool kCounts = kThisBuild == BuildKind::kDevelopment;

// The permitted commands, by namespace: what the window's grant gives its page, written out by hand so
// that a change to a manifest or a default set shows up here.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kExpected = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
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
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"ostrel",
     kCounts ? std::vector<std::string_view>{"ostrel", "handle_counts"} : std::vector<std::string_view>{"ostrel"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Holds one context for all the tests of a suite, so they must leave it unchanged. The asset table
// is empty because these tests look only at the access control list.
class PermittedCommands : public testing::Test {
 protected:
  // The fixture owns this allocation until TearDownTestSuite. PermissionCheckOfTheTill inherits
  // both functions and is a suite of its own, so the context is built again for it.
  static void SetUpTestSuite() { context_ = new shell::Context(app_context::build_app_context(shell::AssetTable{})); }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, when context_ is not null.
  static const shell::Acl& acl() { return context_->acl; }
  static shell::Context* context_;
};
shell::Context* PermittedCommands::context_ = nullptr;

TEST_F(PermittedCommands, AreExactlyTheHundredKeysOfTheGrant) {
  std::set<std::string> expected;
  for (const auto& [ns, commands] : kExpected) {
    // Builds the key in the list's own form: namespace http and command fetch give
    // plugin:http|fetch.
    for (std::string_view command : commands) expected.insert("plugin:" + std::string(ns) + "|" + std::string(command));
  }
  // Checks the hand-written table itself: a command entered twice collapses in the set and lowers
  // the count. The extra key of a development build is plugin:ostrel|handle_counts.
  ASSERT_EQ(expected.size(), kCounts ? 101U : 100U);
  std::set<std::string> actual;
  for (const auto& [key, entries] : acl().allowed_commands) actual.insert(key);
  // Comparing whole sets fails on a key too many as well as on one missing, so a newly granted
  // command has to be added to kExpected by hand.
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(acl().denied_commands.empty());
}

TEST_F(PermittedCommands, EveryEntryIsLocalForWindowMainWithScopesOnlyOnHttp) {
  // The ids are keys into the list's command_scopes. They are fixed here by value, so a change in
  // the numbering fails even if each command still has a scope.
  const std::map<std::string, std::uint64_t> scope_ids = {{"plugin:http|fetch", 1},
                                                          {"plugin:http|fetch_cancel", 2},
                                                          {"plugin:http|fetch_send", 3},
                                                          {"plugin:http|fetch_read_body", 4},
                                                          {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [key, entries] : acl().allowed_commands) {
    // Fatal unless there is exactly one entry, because front() below needs it and the checks look
    // at no other.
    ASSERT_EQ(entries.size(), 1U) << key;
    const shell::ResolvedCommand& entry = entries.front();
    EXPECT_EQ(entry.context, shell::ExecutionContext::Local) << key;
    EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entry.webviews.empty()) << key;
    const auto id = scope_ids.find(key);
    if (id == scope_ids.end()) {
      EXPECT_FALSE(entry.scope_id.has_value()) << key;
    } else {
      // Compares an optional with a plain number: an entry without a scope id is unequal to any
      // number and fails too.
      EXPECT_EQ(entry.scope_id, id->second) << key;
    }
  }
}

TEST_F(PermittedCommands, CarryTheThirteenManifests) {
  const std::vector<std::string> keys = {"core",      "core:app",       "core:event", "core:image",   "core:menu",
                                         "core:path", "core:resources", "core:tray",  "core:webview", "core:window",
                                         "http",      "opener",         "ostrel"};
  // Fatal on a mismatch, since the loop below indexes the manifests by position. The order of the
  // manifests is part of the expectation.
  ASSERT_EQ(acl().manifests.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(acl().manifests[i].key, keys[i]);

  // Finds a manifest by key and returns a reference into the list. An unknown key records a
  // failure and yields an empty manifest, so the checks that follow still have something to read
  // and fail on its empty contents.
  const auto manifest = [&](std::string_view key) -> const shell::PermissionManifest& {
    for (const auto& m : acl().manifests) {
      if (m.key == key) return m;
    }
    ADD_FAILURE() << "no manifest " << key;
    // Static because the lambda returns a reference, which would dangle if it named a local
    // object.
    static const shell::PermissionManifest kNone;
    return kNone;
  };
  // The core manifest's default set only names the default sets of the other core manifests; the
  // order counts in the comparison.
  EXPECT_EQ(manifest("core").default_set,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifest("opener").default_set,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(manifest("ostrel").default_set, (kCounts ? std::vector<std::string>{"allow-ostrel", "allow-handle-counts"}
                                                     : std::vector<std::string>{"allow-ostrel"}));

  // Every command has an allow and a deny permission named with "-" for "_".
  const shell::PermissionManifest& window = manifest("core:window");
  // Both flags start false and are set only at a matching identifier, so one expectation each
  // covers a missing permission and one with the wrong command list.
  bool found_allow = false;
  bool found_deny = false;
  for (const shell::Permission& p : window.permissions) {
    if (p.identifier == "allow-internal-toggle-maximize")
      found_allow = p.allow == std::vector<std::string>{"internal_toggle_maximize"};
    if (p.identifier == "deny-internal-toggle-maximize")
      found_deny = p.deny == std::vector<std::string>{"internal_toggle_maximize"};
  }
  EXPECT_TRUE(found_allow);
  EXPECT_TRUE(found_deny);
  bool scoped = false;
  for (const shell::Permission& p : manifest("opener").permissions) {
    // This permission names no command at all: it only adds a scope, which is why both command
    // lists must be empty while has_scope is set.
    if (p.identifier == "allow-default-urls") scoped = p.has_scope && p.allow.empty() && p.deny.empty();
  }
  EXPECT_TRUE(scoped);
}

// One call put to the check: the command's key, the window it comes from, whether its origin is
// local, and the expected verdict. The views point at string literals, so they outlive the cases.
struct CheckCase {
  std::string_view command;
  std::string_view window;
  bool local;
  bool admitted;
  // GoogleTest finds this overload through the argument's type and prints the case with it,
  // instead of falling back on its generic output for a struct.
  friend void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.command << " from " << c.window << (c.local ? " local" : " remote");
  }
};

class PermissionCheckOfTheTill : public PermittedCommands, public testing::WithParamInterface<CheckCase> {};

TEST_P(PermissionCheckOfTheTill, AdmitsTheGrantAndNothingElse) {
  const CheckCase& c = GetParam();
  // The window's name is passed for both name arguments, so a case never mixes two names.
  const auto result = shell::check_permission(acl(), c.command, c.window, c.window, c.local);
  if (c.admitted) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    // The refusal must match word for word, for example: Command plugin:window|close not allowed
    // by ACL.
    EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Several refusals differ from an admitted call in one respect only: plugin:app|version is
// admitted for main but not for second, and plugin:ostrel|ostrel is admitted when local but not
// when remote. plugin:core:window|title is refused because the permitted key has the short
// namespace, plugin:window|title.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheckOfTheTill,
    testing::Values(
        // The twelve commands the page sends.
        CheckCase{"plugin:ostrel|ostrel", "main", true, true}, CheckCase{"plugin:event|listen", "main", true, true},
        CheckCase{"plugin:event|unlisten", "main", true, true},
        CheckCase{"plugin:path|resolve_directory", "main", true, true},
        CheckCase{"plugin:path|join", "main", true, true}, CheckCase{"plugin:http|fetch", "main", true, true},
        CheckCase{"plugin:http|fetch_send", "main", true, true},
        CheckCase{"plugin:http|fetch_read_body", "main", true, true},
        CheckCase{"plugin:http|fetch_cancel", "main", true, true},
        CheckCase{"plugin:http|fetch_cancel_body", "main", true, true},
        CheckCase{"plugin:app|version", "main", true, true}, CheckCase{"plugin:opener|open_url", "main", true, true},
        // The bridge's counts, in a development build only.
        CheckCase{"plugin:ostrel|handle_counts", "main", true, kCounts},
        // Nothing that moves, resizes, closes or creates a window.
        CheckCase{"plugin:window|close", "main", true, false}, CheckCase{"plugin:window|set_size", "main", true, false},
        CheckCase{"plugin:webview|create_webview", "main", true, false},
        CheckCase{"plugin:core:window|title", "main", true, false},
        // Another window, or another origin, can call nothing.
        CheckCase{"plugin:app|version", "second", true, false}, CheckCase{"plugin:ostrel|ostrel", "main", false, false},
        // The application's own commands skip the check.
        CheckCase{"ostrel_connect", "main", true, true}, CheckCase{"print_receipt", "main", true, true}));

TEST_F(PermittedCommands, FetchCarriesScopeOneAndTheOpenerItsGlobalScope) {
  const auto fetch = shell::check_permission(acl(), "plugin:http|fetch", "main", "main", true);
  ASSERT_TRUE(fetch.has_value());
  ASSERT_NE(fetch->command, nullptr);
  // Compares addresses, not contents: the result points into the list itself, so it must not be
  // used after the context is gone. Key 1 is the scope id expected of plugin:http|fetch above.
  EXPECT_EQ(fetch->command, &acl().command_scopes.at(1));
  EXPECT_EQ(fetch->global, nullptr);

  ASSERT_EQ(acl().command_scopes.size(), 5U);
  const std::vector<shell::ScopeEntry> http = app_context::internal::http_allow_list();
  for (const auto& [id, scope] : acl().command_scopes) {
    // With five distinct ids, the bounds 1 and 5 leave only 1, 2, 3, 4 and 5.
    EXPECT_GE(id, 1U);
    EXPECT_LE(id, 5U);
    // Fatal on a different length, because the loop below indexes both lists together. Each of the
    // five scopes has to repeat the same allow list in the same order.
    ASSERT_EQ(scope.allow.size(), http.size());
    for (std::size_t i = 0; i < http.size(); ++i) EXPECT_EQ(scope.allow[i].url, http[i].url);
    EXPECT_TRUE(scope.deny.empty());
  }

  ASSERT_EQ(acl().global_scopes.size(), 1U);
  const auto open = shell::check_permission(acl(), "plugin:opener|open_url", "main", "main", true);
  ASSERT_TRUE(open.has_value());
  ASSERT_NE(open->global, nullptr);
  // The opener is the reverse of fetch: its scope is shared under the plugin's key, and the
  // command has none of its own.
  EXPECT_EQ(open->global, &acl().global_scopes.at("opener"));
  EXPECT_EQ(open->command, nullptr);
}

TEST(PermissionResolution, RefusesUnknownPermissionsAndBadPatterns) {
  using namespace app_context::internal;
  // Each case starts from a fresh main_capability, so the one entry added to it is the only reason
  // for a refusal.
  Capability unknown = main_capability("main");
  unknown.permissions.push_back(PermissionGrant{"core:window:allow-close", std::nullopt});
  // The message shows how an identifier is split: the part after the last colon is the permission
  // and everything before it the manifest, so core:window:allow-close gives core:window and
  // allow-close. The manifest exists here; in the next case it does not, and the message differs.
  EXPECT_EQ(resolve_permissions(permission_manifests(), unknown).error(),
            "no permission `allow-close` in manifest `core:window`");
  Capability no_manifest = main_capability("main");
  no_manifest.permissions.push_back(PermissionGrant{"shell:default", std::nullopt});
  EXPECT_EQ(resolve_permissions(permission_manifests(), no_manifest).error(), "no permission manifest `shell`");
  Capability bad_webview = main_capability("main");
  // An opening bracket that is never closed is not a valid pattern. Only the refusal is checked,
  // not its text.
  bad_webview.webviews.push_back("[");
  EXPECT_FALSE(resolve_permissions(permission_manifests(), bad_webview).has_value());
}

}  // namespace
