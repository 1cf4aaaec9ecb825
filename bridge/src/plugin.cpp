// The plugin `ostrel`: the set-up that makes the bridge's state, the handler that turns each call of
// "plugin:ostrel|ostrel" into a runtime task answering through the call's Reply, and the hook that
// lets go of what a retired document held.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>

// After a C library header, which says whether it is glibc's. A sanitizer's allocator stands in for
// malloc, and glibc's figures would then count nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZER_HEAP 1
#endif
#endif
#if defined(__GLIBC__) && !defined(QUORVEL_SANITIZER_HEAP)
#define QUORVEL_GLIBC_HEAP 1
#include <malloc.h>
#endif

#include "bridge/bridge.hpp"
#include "command.hpp"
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

// What malloc has in use, and what it holds from the system (in use or free), in bytes; -1 where the C
// library gives no reading (not glibc's, or a sanitizer's allocator in its place).
struct HeapFigures {
  std::int64_t in_use = -1;
  std::int64_t held = -1;
};

HeapFigures heap_figures() {
#if defined(QUORVEL_GLIBC_HEAP)
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<std::int64_t>(info.uordblks + info.hblkhd), static_cast<std::int64_t>(info.arena + info.hblkhd)};
#else
  return {};
#endif
}

}  // namespace

std::string handle_counts_json(const Ostrel& state) {
  const internal::HandleCounts held = state.impl().registry.counts();
  const HeapFigures heap = heap_figures();
  const auto field = [](const char* name, std::size_t value) { return std::string(name) + std::to_string(value); };
  return field("{\"databases\":", held.databases) + field(",\"connections\":", held.connections) +
         field(",\"subscriptions\":", held.subscriptions) + field(",\"readersOut\":", held.readers_out) +
         field(",\"writersOut\":", held.writers_out) + field(",\"statements\":", live_statement_count()) +
         ",\"sqliteBytes\":" + std::to_string(static_cast<std::int64_t>(sqlite3_memory_used())) +
         ",\"heapInUse\":" + std::to_string(heap.in_use) + ",\"heapHeld\":" + std::to_string(heap.held) + "}";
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
