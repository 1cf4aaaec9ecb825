// The download iteration's loop: wait for the next event, hand it to the engine under the writer
// lease, then carry out what the engine answered with the lease given back.
#include "sync/iteration.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/try.hpp"
#include "ostrel/log.hpp"
#include "sync/record_debug.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "sync/coordinator.hpp"
#include "sync/stream.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

void trace(std::string_view what, const std::string& rendering) {
  if (!log_enabled(LogLevel::kTrace)) return;
  std::string text(what);
  text += rendering;
  log(LogLevel::kTrace, kSyncIterationTarget, text);
}

std::string byte_count(std::size_t size) { return std::to_string(size) + " bytes"; }

// The current response stream, read by a task of its own into a channel of one item, so that the
// iteration can wait for it and for its events at once. Dropping it aborts the task, which drops
// the stream and with it the HTTP request or response.
struct ResponsePump {
  runtime::Receiver<Result<SyncEvent>> items;
  runtime::AbortOnDrop<void> task;
};

// Hands on every item; the end of the stream as ResponseStreamEnd, after which (as after an error)
// the channel closes.
runtime::Task<void> pump_stream(SyncStream stream, runtime::Sender<Result<SyncEvent>> items) {
  for (;;) {
    std::optional<Result<SyncEvent>> item = co_await stream.next();
    const bool last = !item || !item->has_value();
    Result<SyncEvent> value = item ? std::move(*item) : Result<SyncEvent>(sync_event::ResponseStreamEnd{});
    auto sent = co_await items.send(std::move(value));
    if (!sent || last) co_return;
  }
}

ResponsePump start_pump(SyncStream stream) {
  auto [sender, receiver] = runtime::channel<Result<SyncEvent>>(1);
  runtime::Task<void> task = pump_stream(std::move(stream), std::move(sender));
  return ResponsePump{std::move(receiver), runtime::AbortOnDrop<void>(runtime::spawn(std::move(task)))};
}

SyncEvent event_or_stop(std::optional<SyncEvent> event) {
  if (event) return std::move(*event);
  return sync_event::Stop{};  // the actor has gone
}

// An event held back while the credentials were fetched, then a queued event before a stream item;
// a stream that has ended leaves the events alone.
runtime::Task<Result<SyncEvent>> next_event(runtime::Receiver<SyncEvent>& events, std::deque<SyncEvent>& pending,
                                            std::optional<ResponsePump>& pump) {
  if (!pending.empty()) {
    SyncEvent event = std::move(pending.front());
    pending.pop_front();
    co_return event;
  }
  for (;;) {
    if (!pump) {
      std::optional<SyncEvent> event = co_await events.receive();
      co_return event_or_stop(std::move(event));
    }
    auto chosen = co_await runtime::select(runtime::SelectOrder::kPriority, events, pump->items);
    if (chosen.index() == 0) co_return event_or_stop(std::move(std::get<0>(chosen)));
    std::optional<Result<SyncEvent>>& item = std::get<1>(chosen);
    if (item) co_return std::move(*item);
    pump.reset();
  }
}

runtime::Task<void> run_fetch(std::shared_ptr<BackendConnector> connector,
                              runtime::OneshotSender<Result<SyncCredentials>> done) {
  Result<SyncCredentials> credentials = co_await connector->fetch_sync_credentials();
  (void)done.send(std::move(credentials));
}

// The credentials request runs as a child task while the events are watched, so that a Stop ends
// the wait: a back end that never answers must not hold a disconnect or a new connect. The request
// is dropped then and the Stop is put first in `pending` (nothing is answered); events that are no
// Stop wait there for their turn.
runtime::Task<std::optional<Result<SyncCredentials>>> fetch_unless_stopped(std::shared_ptr<BackendConnector> connector,
                                                                           runtime::Receiver<SyncEvent>& events,
                                                                           std::deque<SyncEvent>& pending) {
  auto [done, fetched] = runtime::oneshot<Result<SyncCredentials>>();
  runtime::Task<void> task = run_fetch(std::move(connector), std::move(done));
  runtime::AbortOnDrop<void> child(runtime::spawn(std::move(task)));
  for (;;) {
    auto chosen = co_await runtime::select(runtime::SelectOrder::kPriority, fetched, events);
    if (chosen.index() == 0) {
      std::optional<Result<SyncCredentials>>& credentials = std::get<0>(chosen);
      if (!credentials) fatal("the credentials request ended without an answer");
      co_return std::move(*credentials);
    }
    std::optional<SyncEvent>& event = std::get<1>(chosen);
    if (!event || std::holds_alternative<sync_event::Stop>(*event)) {
      pending.push_front(event_or_stop(std::move(event)));
      co_return std::nullopt;
    }
    pending.push_back(std::move(*event));
  }
}

runtime::Task<Result<std::vector<Instruction>>> control_on_writer(std::shared_ptr<DatabaseState> state,
                                                                  const SyncEvent& event) {
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/true));
  co_return invoke_control(lease.connection(), event);
}

void write_log_line(const LogLine& line) {
  LogLevel level = line.severity == LogSeverity::kWarning ? LogLevel::kWarning
                   : line.severity == LogSeverity::kInfo  ? LogLevel::kInfo
                                                          : LogLevel::kDebug;
  if (log_enabled(level)) log(level, kSyncIterationTarget, line.line);
}

}  // namespace

std::string instruction_trace_string(const Instruction& instruction) {
  if (const auto* line = std::get_if<LogLine>(&instruction)) {
    return "LogLine { severity: " + debug_string(line->severity) + ", line: " + byte_count(line->line.size()) + " }";
  }
  if (const auto* establish = std::get_if<EstablishSyncStream>(&instruction)) {
    return "EstablishSyncStream { request: " + byte_count(establish->request.size()) + " }";
  }
  return debug_string(instruction);
}

namespace {

runtime::Task<Result<IterationEnd>> iterate(std::shared_ptr<DatabaseState> state, SyncOptions options,
                                            runtime::Receiver<SyncEvent>& events, std::optional<ResponsePump>& pump) {
  std::deque<SyncEvent> pending;
  for (;;) {
    QUORVEL_CO_TRY_ASSIGN(SyncEvent event, co_await next_event(events, pending, pump));
    trace("Handling event ", debug_string(event));
    // The lease goes with this call's frame: none of the instructions touches the connection.
    QUORVEL_CO_TRY_ASSIGN(std::vector<Instruction> instructions, co_await control_on_writer(state, event));

    // The engine ends a stream whose token has expired without hiding the disconnect; the download
    // actor decides when the next one follows.
    bool token_expired = false;
    for (const Instruction& instruction : instructions) {
      trace("Handling instruction ", instruction_trace_string(instruction));
      if (const auto* line = std::get_if<LogLine>(&instruction)) {
        write_log_line(*line);
      } else if (const auto* update = std::get_if<UpdateSyncStatus>(&instruction)) {
        state->status.set_download_status(update->status);
      } else if (const auto* establish = std::get_if<EstablishSyncStream>(&instruction)) {
        trace("Establishing sync stream with ", "a request of " + byte_count(establish->request.size()));
        if (!options.connector) {
          co_return std::unexpected(
              ostrel_error_from_kind(ArgumentError{"No backend connector to fetch sync credentials from"}));
        }
        std::optional<Result<SyncCredentials>> fetched =
            co_await fetch_unless_stopped(options.connector, events, pending);
        // Stopped: the Stop is the next event, and nothing after this instruction is carried out, or
        // a second EstablishSyncStream in the list would open a stream after the Stop.
        if (!fetched) break;
        QUORVEL_CO_TRY_ASSIGN(SyncCredentials credentials, std::move(*fetched));
        pump.reset();
        pump.emplace(start_pump(SyncStream(std::move(credentials), establish->request, state->environment.http)));
        co_await trigger_upload(state);
      } else if (const auto* fetch = std::get_if<FetchCredentials>(&instruction)) {
        token_expired = token_expired || fetch->did_expire;
      } else if (const auto* close = std::get_if<CloseSyncStream>(&instruction)) {
        co_return IterationEnd{close->hide_disconnect, token_expired};
      } else if (std::holds_alternative<DidCompleteSync>(instruction)) {
        state->status.download_completed();
      }
      // A token about to expire (FetchCredentials without did_expire) and FlushFileSystem need
      // nothing: the stream goes on until the token has expired.
    }
  }
}

}  // namespace

runtime::Task<Result<IterationEnd>> sync_iteration(std::shared_ptr<DatabaseState> state, SyncOptions options,
                                                   runtime::Receiver<SyncEvent> events) {
  std::optional<ResponsePump> pump;
  Result<IterationEnd> result = co_await iterate(std::move(state), std::move(options), events, pump);
  // The stream is closed before the iteration reports its end, so that whoever waits for the end
  // (a disconnect) knows the response is gone.
  if (pump) {
    pump->task->abort();
    runtime::JoinResult<void> closed = co_await pump->task->join();
    (void)closed;
  }
  co_return result;
}

}  // namespace ostrel::client
