// The seam between the sync iteration and the handling of sync lines.
//
// A line event reaches the iteration's dispatch (sync/iteration.cpp), which hands it here and then
// acts on the answer: continue (the status is emitted if it changed), end with hide_disconnect, or
// an error, which ends the iteration, unless its SQLite code is 5 or 6 (busy, locked): then the
// call reports it and the iteration waits for the next event.
//
// handle_received_line owns, in this order: decoding the line (text as JSON, binary as BSON),
// marking the status connected (IterationState::status.mark_connected()), and handling the
// decoded line with the target checkpoint it keeps. retry_pending_checkpoint runs for a completed
// upload and applies a checkpoint that local data blocked.
#pragma once

#include <variant>

#include "error.hpp"
#include "sync/iteration.hpp"

namespace ostrel::core {

struct LineContinue {};
struct LineEnd {
  bool hide_disconnect = false;
};
using LineFlow = std::variant<LineContinue, LineEnd>;

using LineEvent = std::variant<TextLine, BinaryLine>;

CoreResult<LineFlow> handle_received_line(IterationState& state, EventCell& cell, const LineEvent& line);
CoreResult<void> retry_pending_checkpoint(IterationState& state, EventCell& cell);

}  // namespace ostrel::core
