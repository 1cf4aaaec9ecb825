// Plugins: a named group of commands the page reaches as "plugin:{name}|{command}", with a set-up
// hook that runs once when the application starts (before the window loads the page).
//
//   shell::Plugin bridge = shell::PluginBuilder("ostrel")
//       .setup([](const shell::AppHandle& app) { app.manage(Ostrel{}); })
//       .invoke_handler(handle_bridge_command)
//       .build();
//
// A plugin's handler gets every admitted invocation of its namespace; Invocation::plugin_command()
// is the name after "|". Returning false answers "Command {name} is not supported by this shell".
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"

namespace shell {

struct Plugin {
  std::string name;
  std::function<void(const AppHandle& app)> setup;  // optional
  CommandHandler handler;                           // optional
  // Optional. Called on the main thread with the page-generation tag of each document that went
  // away: the main frame committed another document, or the web process ended.
  std::function<void(const AppHandle& app, const std::string& document)> document_retired;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
  PluginBuilder& setup(std::function<void(const AppHandle& app)> hook) {
    plugin_.setup = std::move(hook);
    return *this;
  }
  PluginBuilder& invoke_handler(CommandHandler handler) {
    plugin_.handler = std::move(handler);
    return *this;
  }
  PluginBuilder& on_document_retired(std::function<void(const AppHandle& app, const std::string& document)> hook) {
    plugin_.document_retired = std::move(hook);
    return *this;
  }
  Plugin build() { return std::move(plugin_); }

 private:
  Plugin plugin_;
};

}  // namespace shell
