// The permission check that every invocation from a page passes before its command runs.
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/glob.hpp"

namespace shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (glob_matches(pattern, label)) return true;
  }
  return false;
}

// Remote entries would carry the URLs of the remote pages they admit; this shell grants none, so a
// remote entry admits nothing and a page of a foreign origin can never pass.
bool entry_admits(const ResolvedCommand& entry, std::string_view window_label, std::string_view webview_label,
                  bool local_origin) {
  if (entry.context != ExecutionContext::Local || !local_origin) return false;
  return any_glob_matches(entry.windows, window_label) || any_glob_matches(entry.webviews, webview_label);
}

const ResolvedCommand* find_admitting(const std::map<std::string, std::vector<ResolvedCommand>>& table,
                                      std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, bool local_origin) {
  const auto found = table.find(std::string(command));
  if (found == table.end()) return nullptr;
  for (const ResolvedCommand& entry : found->second) {
    if (entry_admits(entry, window_label, webview_label, local_origin)) return &entry;
  }
  return nullptr;
}

// The global scope of the command's plugin; core plugins keep theirs under "core:" + name.
const ResolvedScope* global_scope_of(const Acl& acl, std::string_view command) {
  const std::string_view rest = command.substr(kPluginPrefix.size());
  const std::string plugin(rest.substr(0, rest.find('|')));
  if (const auto found = acl.global_scopes.find(plugin); found != acl.global_scopes.end()) return &found->second;
  if (const auto found = acl.global_scopes.find("core:" + plugin); found != acl.global_scopes.end()) {
    return &found->second;
  }
  return nullptr;
}

}  // namespace

std::expected<CommandScope, std::string> check_permission(const Acl& acl, std::string_view command,
                                                          std::string_view window_label, std::string_view webview_label,
                                                          bool local_origin) {
  // The application has no manifest of its own, so its commands have nothing to be checked against.
  if (!command.starts_with(kPluginPrefix)) return CommandScope{};
  if (command == kChannelFetchCommand) return CommandScope{};

  const auto refusal = [&] { return std::unexpected("Command " + std::string(command) + " not allowed by ACL"); };
  if (find_admitting(acl.denied_commands, command, window_label, webview_label, local_origin) != nullptr) {
    return refusal();
  }
  const ResolvedCommand* entry =
      find_admitting(acl.allowed_commands, command, window_label, webview_label, local_origin);
  if (entry == nullptr) return refusal();

  CommandScope scope;
  if (entry->scope_id) {
    // An id without a scope leaves `command` empty, and a scope test then allows nothing.
    if (const auto found = acl.command_scopes.find(*entry->scope_id); found != acl.command_scopes.end()) {
      scope.command = &found->second;
    }
  }
  scope.global = global_scope_of(acl, command);
  return scope;
}

}  // namespace shell
