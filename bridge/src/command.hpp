// Carrying out one bridge command.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/error.hpp"
#include "bridge/records.hpp"
#include "runtime/executor.hpp"
#include "shell/app_handle.hpp"
#include "state.hpp"

namespace bridge::internal {

struct CommandContext {
  shell::AppHandle app;
  OstrelState* state = nullptr;        // REQUIRES: outlives the command
  std::filesystem::path app_data_dir;  // where file databases may lie
  std::string document;                // the calling document's page-generation tag
};

// One command, as a runtime task. Openings and statements run on the runtime's blocking pool, awaited
// here (a statement while this task holds its lease's lock).
runtime::Task<BridgeResult<Response>> run_bridge_command(CommandContext context, Command command);

}  // namespace bridge::internal
