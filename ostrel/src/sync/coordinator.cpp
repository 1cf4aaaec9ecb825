/*
 * Hands commands to the download and upload actors and suspends the caller until they are
 * acknowledged. Installing an actor leaves the sending end of a new channel in the coordinator and
 * returns the receiving end for the actor to read. Each send copies that sender out, so
 * installation has to come first: an empty slot is fatal.
 */
#include "sync/coordinator.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "db/state.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

template <class Message>
runtime::Receiver<Message> install(std::shared_mutex& lock, std::optional<runtime::Sender<Message>>& slot) {
  // Held from the check to the assignment, so of two concurrent installs one fills the slot and
  // the other is fatal.
  std::unique_lock exclusive(lock);
  if (slot) fatal("Actor already installed");
  auto [sender, receiver] = runtime::channel<Message>(1);
  slot = std::move(sender);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

template <class Message>
runtime::Sender<Message> sender_of(std::shared_mutex& lock, const std::optional<runtime::Sender<Message>>& slot) {
  std::shared_lock shared(lock);
  if (!slot) fatal("Actor has not been registered");
  // Returns a copy, so the lock is released before the caller suspends on a full channel.
  return *slot;
}

// The view is read after a suspension, so its text must outlive the send; both callers pass string
// literals.
template <class Message, class Command>
runtime::Task<void> send(runtime::Sender<Message> sender, Command command, std::string_view closed_text) {
  auto [ack, done] = runtime::make_ack();
  Message message(std::move(command), std::move(ack));
  auto sent = co_await sender.send(std::move(message));
  if (!sent) fatal(closed_text);
  co_await done.wait();
}

}  // namespace

runtime::Receiver<DownloadMessage> SyncCoordinator::install_download_actor() {
  return install(download_lock_, download_);
}

runtime::Receiver<UploadMessage> SyncCoordinator::install_upload_actor() { return install(upload_lock_, upload_); }

runtime::Task<void> send_to_download_actor(std::shared_ptr<SyncCoordinator> coordinator, DownloadActorCommand command) {
  runtime::Sender<DownloadMessage> sender = sender_of(coordinator->download_lock_, coordinator->download_);
  co_await send<DownloadMessage>(std::move(sender), std::move(command),
                                 "Download actor not running, start it with download_actor()");
}

runtime::Task<void> send_to_upload_actor(std::shared_ptr<SyncCoordinator> coordinator, UploadActorCommand command) {
  runtime::Sender<UploadMessage> sender = sender_of(coordinator->upload_lock_, coordinator->upload_);
  co_await send<UploadMessage>(std::move(sender), std::move(command),
                               "Upload actor not running, start it with upload_actor()");
}

runtime::Task<void> trigger_upload(std::shared_ptr<DatabaseState> state) {
  std::shared_ptr<SyncCoordinator> coordinator = state->coordinator.lock();
  if (!coordinator) co_return;
  UploadActorCommand command = TriggerUpload{};
  co_await send_to_upload_actor(std::move(coordinator), std::move(command));
}

// A running iteration gets this as an event unless Stop was passed to it; otherwise the download
// actor merely acknowledges it.
runtime::Task<void> completed_upload(std::shared_ptr<DatabaseState> state) {
  std::shared_ptr<SyncCoordinator> coordinator = state->coordinator.lock();
  if (!coordinator) co_return;
  DownloadActorCommand command = CompletedUpload{};
  co_await send_to_download_actor(std::move(coordinator), std::move(command));
}

}  // namespace ostrel::client
