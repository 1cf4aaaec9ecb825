// The shell's own plugins: app, event, path and window. Each answers the commands of its
// namespace that this shell carries out; the granted others answer "... is not supported by this
// shell" (AppCore::invoke).
#include <string>
#include <vector>

#include "app_core.hpp"
#include "args.hpp"
#include "json/writer.hpp"
#include "path_join.hpp"
#include "shell/data_dir.hpp"
#include "shell/version.hpp"

namespace shell::internal {

namespace {

// Runs `body(args)` after reading the record; a bad record rejects the call.
template <class F>
bool with_args(Invocation& call, F&& body) {
  // True is returned even for a bad record: the command was recognised and its reply has been
  // used. The body runs before this function returns, so it may capture the caller's locals by
  // reference, but nothing it takes from `args` may be kept afterwards.
  auto args = Args::parse(call);
  if (!args) {
    std::move(call.reply).reject(args.error());
    return true;
  }
  body(*args);
  return true;
}

// These commands take no arguments, so the record is not even parsed. Returning false leaves the
// reply untouched, and AppCore::invoke then answers it.
bool handle_app(Invocation& call) {
  std::string_view command = call.plugin_command();
  const Identity& identity = call.app.context().identity;
  if (command == "version") {
    std::move(call.reply).resolve_string(identity.version.to_string());
  } else if (command == "name") {
    std::move(call.reply).resolve_string(identity.product_name);
  } else if (command == "identifier") {
    std::move(call.reply).resolve_string(identity.identifier);
  } else if (command == "shell_version") {
    std::move(call.reply).resolve_string(kShellVersion);
  } else {
    return false;
  }
  return true;
}

bool handle_window(Invocation& call) {
  if (call.plugin_command() != "title") return false;
  // The title is asked for on each call, so it follows changes to the window; with no getter set
  // the page receives an empty string.
  std::move(call.reply).resolve_string(call.app.core()->window_title());
  return true;
}

bool handle_event(Invocation& call) {
  std::string_view command = call.plugin_command();
  AppCore& core = *call.app.core();
  if (command == "listen") {
    return with_args(call, [&](const Args& args) {
      auto event = args.string("event");
      if (!event) return std::move(call.reply).reject(event.error());
      auto handler = args.u32("handler");
      if (!handler) return std::move(call.reply).reject(handler.error());
      // Every target reaches this shell's one webview, so the target is not consulted.
      auto id = core.events().listen(call.document, *event, *handler);
      if (!id) return std::move(call.reply).reject(args.invalid("event", id.error()));
      // resolve takes JSON text as it stands, so the id reaches the page as a number, not a
      // string. The page hands it back as `eventId` to unlisten.
      std::move(call.reply).resolve(std::to_string(*id));
    });
  }
  if (command == "unlisten") {
    return with_args(call, [&](const Args& args) {
      auto event = args.string("event");
      if (!event) return std::move(call.reply).reject(event.error());
      auto id = args.u64("eventId");
      if (!id) return std::move(call.reply).reject(id.error());
      // No result is examined here, so the page gets null whether or not the id named a listener.
      core.events().unlisten(*event, *id);
      std::move(call.reply).resolve_null();
    });
  }
  if (command == "emit") {
    return with_args(call, [&](const Args& args) {
      auto event = args.string("event");
      if (!event) return std::move(call.reply).reject(event.error());
      // AppCore::emit does not check the name itself, so it has to be checked before the call.
      if (!valid_event_name(*event)) {
        return std::move(call.reply)
            .reject(args.invalid("event",
                                 "invalid event name: only ASCII letters, digits, `-`, `/`, `:` and `_` are allowed"));
      }
      const json::Value* payload = args.find("payload");
      // A missing payload is no error and is delivered as null. Writing the parsed value out again
      // guarantees the single JSON value that emit requires. The scripts are handed to the page
      // before this call's own reply is resolved.
      core.emit(*event, payload != nullptr ? json::to_json(*payload) : std::string("null"));
      std::move(call.reply).resolve_null();
    });
  }
  return false;
}

// The base folder numbers the page may name; only the application data folder is served.
constexpr std::uint16_t kAppDataBaseFolder = 14;

bool handle_path(Invocation& call) {
  std::string_view command = call.plugin_command();
  if (command == "resolve_directory") {
    return with_args(call, [&](const Args& args) {
      auto directory = args.u16("directory");
      if (!directory) return std::move(call.reply).reject(directory.error());
      if (*directory != kAppDataBaseFolder) {
        return std::move(call.reply)
            .reject("base folder " + std::to_string(*directory) + " is not supported by this shell");
      }
      // With no absolute XDG_DATA_HOME, HOME "/home/me" and identifier "com.example.app" give
      // "/home/me/.local/share/com.example.app". The path is only computed, not created, and the
      // call fails when neither variable holds an absolute path.
      auto folder = app_data_dir(call.app.context().identity.identifier);
      if (!folder) return std::move(call.reply).reject(folder.error());
      std::move(call.reply).resolve_string(*folder);
    });
  }
  if (command == "join") {
    return with_args(call, [&](const Args& args) {
      auto paths = args.array("paths");
      if (!paths) return std::move(call.reply).reject(paths.error());
      // The views point at strings inside `args`, which stays alive until join_paths has built its
      // result.
      std::vector<std::string_view> parts;
      for (const json::Value& part : *paths) {
        // One element that is not a string rejects the whole call, so a partial path is never
        // returned.
        if (part.kind() != json::ValueKind::kString) {
          return std::move(call.reply)
              .reject(args.invalid("paths", "invalid type: " + json::describe(part) + ", expected a string"));
        }
        parts.push_back(part.string());
      }
      std::move(call.reply).resolve_string(join_paths(parts));
    });
  }
  return false;
}

}  // namespace

// The empty slots are the set-up and document_retired hooks, which AppCore tests before calling.
// These four plugins keep no state of their own and need neither.
Plugin app_plugin() { return Plugin{"app", {}, handle_app, {}}; }
Plugin event_plugin() { return Plugin{"event", {}, handle_event, {}}; }
Plugin path_plugin() { return Plugin{"path", {}, handle_path, {}}; }
Plugin window_plugin() { return Plugin{"window", {}, handle_window, {}}; }

}  // namespace shell::internal
