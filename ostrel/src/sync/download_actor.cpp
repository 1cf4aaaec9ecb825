// The download actor: the one task per database that owns the download side of synchronisation.
// It keeps the options of the last Start, so it can reconnect by itself, and runs at most one
// iteration at a time.
//
// The iteration and the retry delay run as child tasks that report their end through a oneshot; the
// actor only ever waits on receives (its commands and that oneshot), so no command cancels an
// iteration half-way through an event. Leaving a state drops its child, which aborts it.
//
// An iteration the actor has passed Stop to is followed by no retry: a Stop makes the actor idle once
// that iteration has ended, and is acknowledged only then, so that a disconnect returns with the
// stream closed. A Start always replaces the stored options and takes effect at once: a running
// iteration is stopped and a new one follows its end, a waiting delay is cut short.
//
// An iteration that ended with an expired token is followed by the next at once, but only one such
// until an iteration has lasted the retry delay (at_once below).
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/state.hpp"
#include "ostrel/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "sync/coordinator.hpp"
#include "sync/iteration.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kDownloadActorTarget = "ostrel::sync::download::actor";

void warn(const std::string& prefix, const OstrelError& error) {
  if (log_enabled(LogLevel::kWarning)) log(LogLevel::kWarning, kDownloadActorTarget, prefix + error.display());
}

// Reads the engine's offline status into the status store again; failures are only logged.
runtime::Task<void> resolve_offline_status(std::shared_ptr<DatabaseState> state) {
  Result<ConnectionLease> lease = co_await acquire_connection(state, /*write=*/true);
  Status resolved =
      lease ? state->status.apply_offline_status(lease->connection()) : Status(std::unexpected(lease.error()));
  if (!resolved) warn("Could not resolve offline sync state: ", resolved.error());
}

runtime::Task<void> run_iteration(std::shared_ptr<DatabaseState> state, SyncOptions options,
                                  runtime::Receiver<SyncEvent> events,
                                  runtime::OneshotSender<Result<IterationEnd>> done) {
  Result<IterationEnd> result = co_await sync_iteration(std::move(state), std::move(options), std::move(events));
  (void)done.send(std::move(result));
}

runtime::Task<void> run_retry_wait(std::shared_ptr<DatabaseState> state, runtime::OneshotSender<std::monostate> done) {
  co_await retry_wait(std::move(state));
  (void)done.send(std::monostate{});
}

struct Idle {};

struct Running {
  Running(runtime::Sender<SyncEvent> sender, runtime::OneshotReceiver<Result<IterationEnd>> end,
          runtime::AbortOnDrop<void> child)
      : events(std::move(sender)), ended(std::move(end)), task(std::move(child)) {}
  runtime::Sender<SyncEvent> events;
  runtime::OneshotReceiver<Result<IterationEnd>> ended;
  runtime::AbortOnDrop<void> task;
  bool stop_passed = false;
  // Set by a Start since the Stop was passed, cleared by a later Stop: what follows the end.
  bool restart = false;
  // The Stops that wait for the iteration's end.
  std::vector<runtime::Ack> stop_acks;
  runtime::Clock::time_point started = runtime::Clock::now();
};

struct Waiting {
  Waiting(runtime::OneshotReceiver<std::monostate> end, runtime::AbortOnDrop<void> child)
      : over(std::move(end)), task(std::move(child)) {}
  runtime::OneshotReceiver<std::monostate> over;
  runtime::AbortOnDrop<void> task;
};

using Phase = std::variant<Idle, Running, Waiting>;

class DownloadActor {
 public:
  DownloadActor(std::shared_ptr<DatabaseState> state, runtime::Receiver<DownloadMessage> commands)
      : state_(std::move(state)), commands_(std::move(commands)) {}

  runtime::Task<void> run() {
    for (;;) {
      if (std::holds_alternative<Idle>(phase_)) {
        if (commands_closed_) co_return;
        std::optional<DownloadMessage> message = co_await commands_.receive();
        if (!message) co_return;  // the coordinator has gone
        co_await when_idle(std::move(*message));
      } else if (auto* running = std::get_if<Running>(&phase_)) {
        if (commands_closed_) {
          std::optional<Result<IterationEnd>> ended = co_await running->ended.receive();
          iteration_ended(std::move(ended));
          continue;
        }
        auto chosen = co_await runtime::select(runtime::SelectOrder::kRandom, commands_, running->ended);
        if (chosen.index() == 0) {
          co_await when_running(std::move(std::get<0>(chosen)));
        } else {
          iteration_ended(std::move(std::get<1>(chosen)));
        }
      } else {
        auto& waiting = std::get<Waiting>(phase_);
        auto chosen = co_await runtime::select(runtime::SelectOrder::kRandom, commands_, waiting.over);
        if (chosen.index() == 0) {
          when_waiting(std::move(std::get<0>(chosen)));
        } else {
          start_iteration();
        }
      }
    }
  }

 private:
  runtime::Task<void> when_idle(DownloadMessage message) {
    if (auto* start = std::get_if<StartDownload>(&message.command)) {
      take_options(std::move(start->options));
      start_iteration();
    } else if (std::holds_alternative<ResolveOfflineState>(message.command)) {
      co_await resolve_offline_status(state_);
    }
    // Stop, UpdateSubscriptions (every start reads the registry afresh) and CompletedUpload need
    // nothing while no iteration runs.
    message.ack.complete();
  }

  runtime::Task<void> when_running(std::optional<DownloadMessage> message) {
    auto& running = std::get<Running>(phase_);
    if (!message) {
      commands_closed_ = true;
      co_await pass_stop(running);
      co_return;
    }
    DownloadActorCommand& command = message->command;
    if (auto* start = std::get_if<StartDownload>(&command)) {
      take_options(std::move(start->options));
      running.restart = true;
      message->ack.complete();
      co_await pass_stop(running);
    } else if (std::holds_alternative<StopDownload>(command)) {
      running.restart = false;
      running.stop_acks.push_back(std::move(message->ack));
      co_await pass_stop(running);
    } else if (auto* update = std::get_if<UpdateSubscriptions>(&command)) {
      // An iteration being stopped has no use for it; the next start reads the registry afresh.
      if (!running.stop_passed) {
        SyncEvent event = sync_event::UpdateSubscriptions{std::move(update->keys)};
        co_await pass(running, std::move(event));
      }
      message->ack.complete();
    } else if (std::holds_alternative<CompletedUpload>(command)) {
      if (!running.stop_passed) {
        SyncEvent event = sync_event::CompletedUpload{};
        co_await pass(running, std::move(event));
      }
      message->ack.complete();
    } else {
      message->ack.complete();  // ResolveOfflineState: the iteration keeps the status itself
    }
  }

  void when_waiting(std::optional<DownloadMessage> message) {
    if (!message) {
      commands_closed_ = true;
      phase_ = Idle{};
      return;
    }
    if (auto* start = std::get_if<StartDownload>(&message->command)) {
      take_options(std::move(start->options));
      start_iteration();
    } else if (std::holds_alternative<StopDownload>(message->command)) {
      phase_ = Idle{};
    }
    message->ack.complete();
  }

  // Waits while the iteration's channel is full; an iteration that has ended meanwhile refuses the
  // event, and its end is then waiting in the oneshot.
  static runtime::Task<void> pass(Running& running, SyncEvent event) {
    auto sent = co_await running.events.send(std::move(event));
    (void)sent;
  }

  static runtime::Task<void> pass_stop(Running& running) {
    if (running.stop_passed) co_return;
    running.stop_passed = true;
    SyncEvent stop = sync_event::Stop{};
    co_await pass(running, std::move(stop));
  }

  // A missing result (the task went without reporting) is taken as an end without a request to
  // hide it.
  void iteration_ended(std::optional<Result<IterationEnd>> ended) {
    Running running = std::move(std::get<Running>(phase_));
    phase_ = Idle{};
    Result<IterationEnd> result = ended ? std::move(*ended) : Result<IterationEnd>(IterationEnd{});
    if (runtime::Clock::now() - running.started >= state_->retry_delay().value_or(std::chrono::nanoseconds::zero())) {
      expiry_reconnect_spent_ = false;
    }
    if (!result) {
      warn("Sync iteration failed, ", result.error());
      state_->status.download_failed(result.error());
    }
    if (running.stop_passed) {
      if (running.restart && !commands_closed_) start_iteration();
      for (runtime::Ack& ack : running.stop_acks) ack.complete();
    } else if (result && at_once(*result)) {
      start_iteration();
    } else {
      wait_for_retry();
    }
    // `running` goes here: the finished task, its channel and its oneshot.
  }

  // The engine asks for the next iteration at once with hide_disconnect. After an expired token the
  // next stream, which fetches credentials of its own, could follow at once too; but a sync service
  // that finds every token expired (its clock runs ahead, or the tokens live for moments) would then
  // be asked for a token and a stream in a tight loop. So only one expiry is followed at once until an
  // iteration has lasted the retry delay: its stream stayed up that long (or its credentials took that
  // long), so that the requests come no faster than the delay.
  bool at_once(const IterationEnd& end) {
    if (end.hide_disconnect) return true;
    if (!end.token_expired || expiry_reconnect_spent_) return false;
    expiry_reconnect_spent_ = true;
    return true;
  }

  void take_options(SyncOptions options) {
    stored_options_ = std::move(options);
    expiry_reconnect_spent_ = false;
  }

  void start_iteration() {
    auto [sender, receiver] = runtime::channel<SyncEvent>(1);
    const SyncOptions& options = *stored_options_;
    SyncEvent start =
        sync_event::Start{StartDownloadIteration{json::Value(json::Object()), state_->schema, options.include_defaults,
                                                 registered_stream_keys(state_->streams)}};
    if (!sender.try_send(std::move(start))) fatal("should send start message");
    auto [done, ended] = runtime::oneshot<Result<IterationEnd>>();
    runtime::Task<void> task = run_iteration(state_, options, std::move(receiver), std::move(done));
    // The state that is left (a delay, or an ended iteration) goes before the new task starts.
    phase_ = Idle{};
    phase_.emplace<Running>(std::move(sender), std::move(ended),
                            runtime::AbortOnDrop<void>(runtime::spawn(std::move(task))));
  }

  void wait_for_retry() {
    auto [done, over] = runtime::oneshot<std::monostate>();
    runtime::Task<void> task = run_retry_wait(state_, std::move(done));
    phase_.emplace<Waiting>(std::move(over), runtime::AbortOnDrop<void>(runtime::spawn(std::move(task))));
  }

  std::shared_ptr<DatabaseState> state_;
  runtime::Receiver<DownloadMessage> commands_;
  bool commands_closed_ = false;
  // From the first Start on; every Start replaces them.
  std::optional<SyncOptions> stored_options_;
  // An expiry has been followed at once, and no iteration has lasted the retry delay since.
  bool expiry_reconnect_spent_ = false;
  Phase phase_;
};

runtime::Task<void> run_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<DownloadMessage> commands) {
  DownloadActor actor(std::move(state), std::move(commands));
  co_await actor.run();
}

}  // namespace

runtime::Task<void> download_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<DownloadMessage> commands) {
  return run_actor(std::move(state), std::move(commands));
}

}  // namespace ostrel::client
