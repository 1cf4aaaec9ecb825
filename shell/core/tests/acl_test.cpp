#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "test_names.hpp"

namespace {

using shell::ExecutionContext;
using shell::ResolvedCommand;

// A small table with one entry of every shape the check distinguishes.
shell::Acl make_acl() {
  shell::Acl acl;
  acl.allowed_commands["plugin:app|version"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, std::nullopt}};
  acl.allowed_commands["plugin:http|fetch"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, 1}};
  acl.allowed_commands["plugin:http|fetch_send"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, 9}};
  acl.allowed_commands["plugin:opener|open_url"] = {
      ResolvedCommand{ExecutionContext::Local, {"main"}, {}, std::nullopt}};
  acl.allowed_commands["plugin:path|join"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, std::nullopt}};
  acl.allowed_commands["plugin:menu|popup"] = {ResolvedCommand{ExecutionContext::Local, {"pos-*"}, {}, std::nullopt}};
  acl.allowed_commands["plugin:tray|new"] = {
      ResolvedCommand{ExecutionContext::Local, {}, {"side-[0-9]"}, std::nullopt}};
  acl.allowed_commands["plugin:image|new"] = {ResolvedCommand{ExecutionContext::Remote, {"main"}, {}, std::nullopt}};
  acl.allowed_commands["plugin:event|emit"] = {ResolvedCommand{ExecutionContext::Local, {"other"}, {}, std::nullopt},
                                               ResolvedCommand{ExecutionContext::Local, {"main"}, {}, 1}};
  acl.allowed_commands["plugin:app|name"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, std::nullopt}};
  acl.denied_commands["plugin:app|name"] = {ResolvedCommand{ExecutionContext::Local, {"main"}, {}, std::nullopt}};
  acl.command_scopes[1].allow.push_back(shell::ScopeEntry{"https://api.example.com/*"});
  acl.global_scopes["opener"].allow.push_back(shell::ScopeEntry{"https://*"});
  acl.global_scopes["core:path"].allow.push_back(shell::ScopeEntry{"/data/*"});
  return acl;
}

struct CheckCase {
  std::string_view command;
  std::string_view window;
  std::string_view webview;
  bool local;
  bool admitted;
  friend void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << shell_test::printable(c.command) << " from " << shell_test::printable(c.window) << "/"
        << shell_test::printable(c.webview) << (c.local ? " local" : " remote");
  }
};

class PermissionCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(PermissionCheck, AdmitsOrRefusesWithTheFixedText) {
  const shell::Acl acl = make_acl();
  const CheckCase& c = GetParam();
  const auto result = shell::check_permission(acl, c.command, c.window, c.webview, c.local);
  if (c.admitted) {
    EXPECT_TRUE(result.has_value()) << c.command << ": " << result.error();
  } else {
    ASSERT_FALSE(result.has_value()) << c.command;
    EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheck,
    testing::Values(CheckCase{"plugin:app|version", "main", "main", true, true},
                    // Keys are exact: no prefix, case or whitespace variant passes.
                    CheckCase{"plugin:app|versio", "main", "main", true, false},
                    CheckCase{"plugin:app|version ", "main", "main", true, false},
                    CheckCase{"plugin:App|version", "main", "main", true, false},
                    CheckCase{"plugin:window|close", "main", "main", true, false},
                    CheckCase{"plugin:", "main", "main", true, false},
                    // Another window, or a page of another origin, gets nothing.
                    CheckCase{"plugin:app|version", "second", "second", true, false},
                    CheckCase{"plugin:app|version", "Main", "Main", true, false},
                    CheckCase{"plugin:app|version", "main", "main", false, false},
                    // Window labels are matched as globs; webview patterns admit by the webview's label.
                    CheckCase{"plugin:menu|popup", "pos-1", "x", true, true},
                    CheckCase{"plugin:menu|popup", "main", "main", true, false},
                    CheckCase{"plugin:tray|new", "main", "side-3", true, true},
                    CheckCase{"plugin:tray|new", "side-3", "side-x", true, false},
                    // A remote entry admits nothing, not even from the local origin.
                    CheckCase{"plugin:image|new", "main", "main", true, false},
                    CheckCase{"plugin:image|new", "main", "main", false, false},
                    // The denied table wins over the allowed one.
                    CheckCase{"plugin:app|name", "main", "main", true, false},
                    // The application's own commands and the channel fetch skip the check, whatever the caller.
                    CheckCase{"ostrel_connect", "second", "second", false, true},
                    CheckCase{"print_receipt", "main", "main", true, true},
                    CheckCase{"plugin:__channel__|fetch", "second", "second", false, true}));

TEST(PermissionScopes, AdmittedCommandsCarryTheirEntrysScopes) {
  const shell::Acl acl = make_acl();

  const auto fetch = shell::check_permission(acl, "plugin:http|fetch", "main", "main", true);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->command, &acl.command_scopes.at(1));
  EXPECT_EQ(fetch->global, nullptr);

  const auto version = shell::check_permission(acl, "plugin:app|version", "main", "main", true);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->command, nullptr);
  EXPECT_EQ(version->global, nullptr);

  // Global scopes by plugin, core plugins' under "core:".
  const auto open = shell::check_permission(acl, "plugin:opener|open_url", "main", "main", true);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->global, &acl.global_scopes.at("opener"));
  const auto join = shell::check_permission(acl, "plugin:path|join", "main", "main", true);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->global, &acl.global_scopes.at("core:path"));

  // The scope comes from the entry that admitted the call, not from the first entry of the key.
  const auto emit = shell::check_permission(acl, "plugin:event|emit", "main", "main", true);
  ASSERT_TRUE(emit.has_value());
  EXPECT_EQ(emit->command, &acl.command_scopes.at(1));

  // An id with no scope behind it leaves the command scope empty, so a scope test allows nothing.
  const auto send = shell::check_permission(acl, "plugin:http|fetch_send", "main", "main", true);
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->command, nullptr);
  EXPECT_FALSE(shell::http_scope_allows(*send, "https://api.example.com/"));

  const auto own = shell::check_permission(acl, "print_receipt", "main", "main", true);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->command, nullptr);
  EXPECT_EQ(own->global, nullptr);
}

}  // namespace
