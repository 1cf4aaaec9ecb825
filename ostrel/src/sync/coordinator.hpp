// The commands of the two actors, the channels they travel through and the sends that wait for
// their acknowledgement.
//
// Each actor has one channel with room for one message; a message is a command and an
// acknowledgement the actor completes once it has dealt with the command (a message dropped
// unhandled counts as acknowledged). A sender therefore waits for its actor and one sender's commands
// are handled in the order sent.
#pragma once
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"
#include "ostrel/streams.hpp"
#include "runtime/ack.hpp"
#include "runtime/channel.hpp"

namespace ostrel::client {

struct StartDownload {
  SyncOptions options;
};
struct StopDownload {};
struct ResolveOfflineState {};
struct UpdateSubscriptions {
  std::vector<StreamKey> keys;
};
struct CompletedUpload {};
using DownloadActorCommand =
    std::variant<StartDownload, StopDownload, ResolveOfflineState, UpdateSubscriptions, CompletedUpload>;

struct StartUpload {
  std::shared_ptr<BackendConnector> connector;
};
struct TriggerUpload {};
struct StopUpload {};
using UploadActorCommand = std::variant<StartUpload, TriggerUpload, StopUpload>;

template <class Command>
struct ActorMessage {
  ActorMessage(Command c, runtime::Ack a) : command(std::move(c)), ack(std::move(a)) {}
  Command command;
  runtime::Ack ack;
};
using DownloadMessage = ActorMessage<DownloadActorCommand>;
using UploadMessage = ActorMessage<UploadActorCommand>;

class SyncCoordinator {
 public:
  // Makes the actor's channel and keeps its sender; fatal when the slot is already filled.
  runtime::Receiver<DownloadMessage> install_download_actor();
  runtime::Receiver<UploadMessage> install_upload_actor();

 private:
  friend runtime::Task<void> send_to_download_actor(std::shared_ptr<SyncCoordinator>, DownloadActorCommand);
  friend runtime::Task<void> send_to_upload_actor(std::shared_ptr<SyncCoordinator>, UploadActorCommand);

  mutable std::shared_mutex download_lock_;
  std::optional<runtime::Sender<DownloadMessage>> download_;
  mutable std::shared_mutex upload_lock_;
  std::optional<runtime::Sender<UploadMessage>> upload_;
};

// Complete after the actor's acknowledgement. Cancelled before the message went into the channel,
// the message is dropped; cancelled while waiting for the acknowledgement, the actor still deals
// with it. Fatal before the actors were installed and after an actor has ended.
runtime::Task<void> send_to_download_actor(std::shared_ptr<SyncCoordinator> coordinator, DownloadActorCommand command);
runtime::Task<void> send_to_upload_actor(std::shared_ptr<SyncCoordinator> coordinator, UploadActorCommand command);

// One actor addressing the other through the state's weak reference: nothing when the coordinator
// has gone.
runtime::Task<void> trigger_upload(std::shared_ptr<DatabaseState> state);
runtime::Task<void> completed_upload(std::shared_ptr<DatabaseState> state);

}  // namespace ostrel::client
