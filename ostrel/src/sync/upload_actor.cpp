// The upload actor: decides when local changes are uploaded, through which connector. It does no
// SQL and no network itself; a pass does both, as a child task, so that commands are still taken
// while it runs and a TriggerUpload from the download side is acknowledged at once in every state
// (the download iteration waits for that acknowledgement while the pass may wait for the download
// actor's own).
//
// Connected, it holds the last Start's connector and a Filtered watcher on the upload queue, and
// starts a pass when the watcher finds the queue changed or when it is triggered. The pass holds
// both and gives them back when it completes; a Start or Stop meanwhile drops it, which cancels it
// where it waits, and leaves the upload status as the pass last set it.
//
// A change is seen through a listener on the watcher's event that is registered before the
// watcher's flag is taken; it stays with the actor while the pass holds the watcher, so a change
// made during a pass (the connector's own completion deletes from the queue) is followed by one
// more pass, however many changes there were.
#include "sync/upload_actor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "db/state.hpp"
#include "ostrel/log.hpp"
#include "ostrel/watch.hpp"
#include "runtime/event.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "sync/coordinator.hpp"
#include "sync/upload.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kUploadActorTarget = "ostrel::sync::upload::actor";
constexpr const char* kQueueTable = "ot_crud";

// The parts hold a change stream, which cannot be assigned as a oneshot's value must be: they come
// back boxed.
using ReturnedParts = std::unique_ptr<UploadPassParts>;

runtime::Task<void> run_pass(UploadPass pass, UploadPassParts parts, std::shared_ptr<DatabaseState> state,
                             runtime::OneshotSender<ReturnedParts> done) {
  // Named before the await: the pass's arguments are temporaries of the call otherwise.
  runtime::Task<UploadPassParts> running = pass(std::move(parts), std::move(state));
  UploadPassParts given_back = co_await std::move(running);
  (void)done.send(std::make_unique<UploadPassParts>(std::move(given_back)));
}

// The actor's own hold on the watcher it registered. The stream that the pass holds unregisters it
// too, but a dropped pass lets go of the stream only when its frame unwinds, on its own strand and
// later; ending the registration here makes a replaced watcher see no change after the Start or
// Stop that replaced it has been acknowledged.
class Registration {
 public:
  explicit Registration(std::shared_ptr<TableWatcher> watcher) : watcher_(std::move(watcher)) {}
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (watcher_) unregister_table_watcher(*watcher_);
  }
  TableWatcher& watcher() const { return *watcher_; }

 private:
  std::shared_ptr<TableWatcher> watcher_;
};

struct Idle {};

struct Connected {
  Connected(UploadPassParts held, Registration own, runtime::EventListener change)
      : parts(std::move(held)), registration(std::move(own)), listener(std::move(change)) {}
  UploadPassParts parts;
  Registration registration;
  runtime::EventListener listener;  // notified by a change since the flag was last taken
};

struct PassRunning {
  PassRunning(Registration own, runtime::EventListener change, runtime::OneshotReceiver<ReturnedParts> end,
              runtime::AbortOnDrop<void> child)
      : registration(std::move(own)), listener(std::move(change)), completed(std::move(end)), task(std::move(child)) {}
  Registration registration;
  runtime::EventListener listener;
  runtime::OneshotReceiver<ReturnedParts> completed;
  runtime::AbortOnDrop<void> task;  // last, so that it is aborted before the rest goes
};

using Phase = std::variant<Idle, Connected, PassRunning>;

class UploadActor {
 public:
  UploadActor(std::shared_ptr<DatabaseState> state, runtime::Receiver<UploadMessage> commands, UploadPass pass)
      : state_(std::move(state)), commands_(std::move(commands)), pass_(std::move(pass)) {}

  runtime::Task<void> run() {
    for (;;) {
      if (std::holds_alternative<Idle>(phase_)) {
        std::optional<UploadMessage> message = co_await commands_.receive();
        if (!message) co_return;  // the coordinator has gone
        when_idle(std::move(*message));
      } else if (auto* connected = std::get_if<Connected>(&phase_)) {
        auto chosen = co_await runtime::select(runtime::SelectOrder::kRandom, commands_, connected->listener);
        if (chosen.index() == 1) {
          start_pass();
        } else if (!when_connected(std::move(std::get<0>(chosen)))) {
          co_return;
        }
      } else {
        auto& running = std::get<PassRunning>(phase_);
        auto chosen = co_await runtime::select(runtime::SelectOrder::kRandom, commands_, running.completed);
        if (chosen.index() == 1) {
          pass_completed(std::move(std::get<1>(chosen)));
        } else if (!when_running(std::move(std::get<0>(chosen)))) {
          co_return;
        }
      }
    }
  }

 private:
  // The new watcher is registered before the Start is acknowledged, so that a write the sender
  // makes once it returns is seen.
  void when_idle(UploadMessage message) {
    if (auto* start = std::get_if<StartUpload>(&message.command)) connect(std::move(start->connector));
    message.ack.complete();  // TriggerUpload and Stop: nothing to upload through
  }

  // False when the channel has closed.
  bool when_connected(std::optional<UploadMessage> message) {
    if (!message) return false;
    if (std::holds_alternative<TriggerUpload>(message->command)) {
      message->ack.complete();
      start_pass();
    } else if (auto* start = std::get_if<StartUpload>(&message->command)) {
      connect(std::move(start->connector));
      message->ack.complete();
    } else {
      phase_.emplace<Idle>();
      message->ack.complete();
    }
    return true;
  }

  bool when_running(std::optional<UploadMessage> message) {
    if (!message) return false;
    if (auto* start = std::get_if<StartUpload>(&message->command)) {
      connect(std::move(start->connector));  // drops the pass, its connector and its watcher
    } else if (std::holds_alternative<StopUpload>(message->command)) {
      phase_.emplace<Idle>();
    }
    // TriggerUpload: the running pass uploads whatever the queue holds.
    message->ack.complete();
    return true;
  }

  // A new watcher starts clean: registering it starts no pass. The phase left goes after the new
  // watcher is registered.
  void connect(std::shared_ptr<BackendConnector> connector) {
    std::shared_ptr<TableWatcher> watcher =
        register_table_watcher(state_->environment.pool->watchers(), Filtered{TableSet{kQueueTable}});
    runtime::EventListener listener = watcher->event().listen();
    Registration registration(watcher);
    UploadPassParts parts{std::move(connector), TableChangeStream(std::move(watcher))};
    phase_.emplace<Idle>();
    phase_.emplace<Connected>(std::move(parts), std::move(registration), std::move(listener));
  }

  // Listening before the flag is taken keeps a change that comes between the two.
  void start_pass() {
    auto& connected = std::get<Connected>(phase_);
    runtime::EventListener listener = connected.registration.watcher().event().listen();
    (void)take_table_changes(connected.registration.watcher());
    UploadPassParts parts = std::move(connected.parts);
    Registration registration = std::move(connected.registration);
    auto [done, completed] = runtime::oneshot<ReturnedParts>();
    runtime::Task<void> task = run_pass(pass_, std::move(parts), state_, std::move(done));
    phase_.emplace<Idle>();
    phase_.emplace<PassRunning>(std::move(registration), std::move(listener), std::move(completed),
                                runtime::AbortOnDrop<void>(runtime::spawn(std::move(task))));
  }

  // A pass gives nothing back only when something other than this actor ended its task (the
  // runtime shutting down): with no connector left, the actor is idle.
  void pass_completed(std::optional<ReturnedParts> parts) {
    auto& running = std::get<PassRunning>(phase_);
    if (!parts || !*parts) {
      if (log_enabled(LogLevel::kWarning)) {
        log(LogLevel::kWarning, kUploadActorTarget, "Upload pass ended without completing");
      }
      phase_.emplace<Idle>();
      return;
    }
    state_->status.clear_upload_state();
    Registration registration = std::move(running.registration);
    runtime::EventListener listener = std::move(running.listener);
    phase_.emplace<Idle>();
    phase_.emplace<Connected>(std::move(**parts), std::move(registration), std::move(listener));
  }

  std::shared_ptr<DatabaseState> state_;
  runtime::Receiver<UploadMessage> commands_;
  UploadPass pass_;
  Phase phase_;
};

runtime::Task<void> run_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<UploadMessage> commands,
                              UploadPass pass) {
  UploadActor actor(std::move(state), std::move(commands), std::move(pass));
  co_await actor.run();
}

}  // namespace

runtime::Task<void> upload_actor_with_pass(std::shared_ptr<DatabaseState> state,
                                           runtime::Receiver<UploadMessage> commands, UploadPass pass) {
  return run_actor(std::move(state), std::move(commands), std::move(pass));
}

runtime::Task<void> upload_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<UploadMessage> commands) {
  return run_actor(std::move(state), std::move(commands), upload_iteration);
}

}  // namespace ostrel::client
