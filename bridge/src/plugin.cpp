// The plugin `ostrel`: the set-up that makes the bridge's state, the handler that turns each call of
// "plugin:ostrel|ostrel" into a runtime task answering through the call's Reply, and the hook that
// lets go of what a retired document held.
#include <sqlite3.h>

#include <string>
#include <utility>

#include "bridge/bridge.hpp"
#include "command.hpp"
#include "heap_figures.hpp"
#include "json/writer.hpp"
#include "runtime/task.hpp"
#include "shell/data_dir.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"
#include "state.hpp"
#include "statement.hpp"

namespace bridge {
namespace {

// `state` keeps the bridge's state alive for the command's length.
runtime::Task<void> answer([[maybe_unused]] Ostrel state, internal::CommandContext context, Command command,
                           shell::Reply reply) {
  runtime::Task<BridgeResult<Response>> run = internal::run_bridge_command(std::move(context), std::move(command));
  BridgeResult<Response> result = co_await std::move(run);
  if (result) {
    std::move(reply).resolve(write_response(*result));
  } else {
    std::move(reply).reject_json(bridge_error_text(result.error()));
  }
}

runtime::Task<void> retire(Ostrel state, std::string document) {
  state.impl().registry.retire_document(document);
  co_return;
}

bool route_bridge_command(shell::Invocation& call, BridgeCommands commands) {
  if (commands == BridgeCommands::kPageAndCounts && call.plugin_command() == "handle_counts") {
    std::move(call.reply).resolve(handle_counts_json(call.app.state<Ostrel>()));
    return true;
  }
  if (call.plugin_command() != "ostrel") return false;
  std::expected<Command, std::string> command = read_command_args(call.args);
  if (!command) {
    std::move(call.reply).reject(command.error());
    return true;
  }
  Ostrel state = call.app.state<Ostrel>();
  // Without a usable data folder only ":memory:" can be opened: an empty folder admits no file.
  std::expected<std::string, std::string> folder = shell::app_data_dir(call.app.context().identity.identifier);
  internal::CommandContext context{call.app, &state.impl(), folder.value_or(std::string()), call.document};
  runtime::spawn_detached(answer(std::move(state), std::move(context), std::move(*command), std::move(call.reply)));
  return true;
}

}  // namespace

std::string handle_counts_json(const Ostrel& state) {
  const internal::HandleCounts held = state.impl().registry.counts();
  const internal::HeapFigures heap = internal::heap_figures();
  json::Writer w;
  w.begin_object();
  w.key("databases").unsigned_integer(held.databases).key("connections").unsigned_integer(held.connections);
  w.key("subscriptions").unsigned_integer(held.subscriptions);
  w.key("readersOut").unsigned_integer(held.readers_out).key("writersOut").unsigned_integer(held.writers_out);
  w.key("statements").unsigned_integer(live_statement_count());
  w.key("sqliteBytes").integer(sqlite3_memory_used());
  w.key("heapInUse").integer(heap.in_use).key("heapHeld").integer(heap.held);
  w.end_object();
  return w.take();
}

shell::Plugin build_bridge_plugin(BridgeCommands commands) {
  return shell::PluginBuilder("ostrel")
      .setup([](const shell::AppHandle& app) { app.manage(Ostrel{}); })
      .invoke_handler([commands](shell::Invocation& call) { return route_bridge_command(call, commands); })
      .on_document_retired([](const shell::AppHandle& app, const std::string& document) {
        // Dropping a lease may roll back a transaction and tell the table watchers: not for the main
        // thread.
        runtime::spawn_detached(retire(app.state<Ostrel>(), document));
      })
      .build();
}

}  // namespace bridge
