// Placeholder of the line handling: the sync-line records, their readers and the line handler
// come next. Until then a line ends the iteration with an internal error, so that nothing is
// stored from a line this build cannot read.
#include "sync/line_handling.hpp"

namespace ostrel::core {

CoreResult<LineFlow> handle_received_line(IterationState& /*state*/, EventCell& /*cell*/,
                                          const ReceivedLine& /*line*/) {
  return fail(CoreError::internal(ErrorCause::unspecified()));
}

CoreResult<void> retry_pending_checkpoint(IterationState& /*state*/, EventCell& /*cell*/) {
  // Only the line handler keeps a checkpoint that waits for an upload; without it none is pending.
  return {};
}

}  // namespace ostrel::core
