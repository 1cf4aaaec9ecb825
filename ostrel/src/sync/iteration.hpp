// One download iteration: a pump between its two inputs (the events the download actor passes on,
// the items of the current response stream) and the engine. Every event becomes one ostrel_control
// call in a transaction of its own on the writer; the instructions it answers are carried out in
// order. All protocol state lives in the engine; the iteration keeps only its current stream.
//
//   auto [events, receiver] = runtime::channel<SyncEvent>(1);
//   SyncEvent start = sync_event::Start{std::move(first)};
//   events.try_send(std::move(start));
//   Result<IterationEnd> end = co_await sync_iteration(state, options, std::move(receiver));
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "db/state.hpp"
#include "ostrel/connector.hpp"
#include "sync/instructions.hpp"
#include "ostrel/sql.hpp"
#include "ostrel/streams.hpp"
#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "sync/sync_event.hpp"

namespace ostrel::client {

inline constexpr std::string_view kSyncIterationTarget = "ostrel::sync::download::sync_iteration";

// {"parameters":..,"schema":..,"include_defaults":..,"active_streams":[..]}, compact, in that order.
// Fails only when the schema cannot be written (write_schema_json).
Result<std::string> write_start_payload(const StartDownloadIteration& start);

// [{"name":..,"params":..},..] in the keys' order.
std::string write_update_subscriptions_payload(const std::vector<StreamKey>& keys);

// One event through "SELECT ostrel_control(?, ?)" inside BEGIN ... COMMIT; any failure before the
// COMMIT rolls the event back. A NULL answer is ArgumentError "Could not read ostrel_control
// instructions", a failed bind or step RawSqlite with the step's code.
// In WAL mode the COMMIT does not wait for the disk (synchronous NORMAL): a power cut may take the
// event away whole, and it is downloaded again. The writer is back at synchronous FULL when this
// returns, however the event ended.
// REQUIRES: `writer` is the writer connection, held by the caller alone.
Result<std::vector<Instruction>> invoke_control(sqlite3* writer, const SyncEvent& event);

// The trace rendering of an instruction: like its debug form, but a log line and a request body are
// shown by their byte length only.
std::string instruction_trace_string(const Instruction& instruction);

// How an iteration ended when the engine closed the stream: hide_disconnect as the engine gave it
// (true: the next iteration may follow at once), and whether the stream's token had expired.
struct IterationEnd {
  bool hide_disconnect = false;
  bool token_expired = false;
  friend bool operator==(const IterationEnd&, const IterationEnd&) = default;
};

// Runs until the engine closes the stream or the first failure. A closed event channel counts as
// Stop. The writer lease is held for the ostrel_control call only, never across
// the instructions, so a slow credentials request keeps no other writer waiting.
// Options without a connector end the iteration at its first EstablishSyncStream, with ArgumentError
// "No backend connector to fetch sync credentials from". A Stop that arrives while the credentials
// are being fetched drops that request, so a back end that never answers holds up no disconnect, and
// ends the event's instructions there.
// Before it reports its end, the iteration closes its response stream.
// REQUIRES: the channel's first event is Start.
runtime::Task<Result<IterationEnd>> sync_iteration(std::shared_ptr<DatabaseState> state, SyncOptions options,
                                                   runtime::Receiver<SyncEvent> events);

}  // namespace ostrel::client
