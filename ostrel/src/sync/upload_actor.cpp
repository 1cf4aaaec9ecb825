// The upload actor: decides when local changes are uploaded, through which connector. Until it
// uploads, it is idle whatever it is told: every command is acknowledged and nothing else happens.
#include <memory>
#include <optional>
#include <utility>

#include "db/state.hpp"
#include "sync/coordinator.hpp"

namespace ostrel::client {

runtime::Task<void> upload_actor([[maybe_unused]] std::shared_ptr<DatabaseState> state,
                                 runtime::Receiver<UploadMessage> commands) {
  for (;;) {
    std::optional<UploadMessage> message = co_await commands.receive();
    if (!message) co_return;  // the coordinator has gone
    message->ack.complete();
  }
}

}  // namespace ostrel::client
