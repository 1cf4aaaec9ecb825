// The upload actor with the pass it runs given at its construction, so that what it does between
// passes can be driven by a pass of the caller's choosing; upload_actor() in db/state.hpp is this
// actor running upload_iteration.
#pragma once

#include <functional>
#include <memory>

#include "db/state.hpp"
#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "sync/coordinator.hpp"
#include "sync/upload.hpp"

namespace ostrel::client {

// Holds the connector and the queue's watcher while it runs and gives them back when it completes.
using UploadPass = std::function<runtime::Task<UploadPassParts>(UploadPassParts, std::shared_ptr<DatabaseState>)>;

runtime::Task<void> upload_actor_with_pass(std::shared_ptr<DatabaseState> state,
                                           runtime::Receiver<UploadMessage> commands, UploadPass pass);

}  // namespace ostrel::client
