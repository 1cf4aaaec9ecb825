#include "startup/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app_context/context.hpp"
#include "app_context/endpoints.hpp"
#include "shell/fatal.hpp"
#include "shell/http_plugin.hpp"
#include "shell/opener_plugin.hpp"
#include "shell/test_probes.hpp"

namespace quorvel::startup {

namespace {

using ContextResult = std::expected<shell::Context, std::string>;

struct ContextJob {
  std::function<ContextResult()> build;
  std::optional<ContextResult> result;  // set once the build has run
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), kStartupThreadName);
  job->result.emplace(job->build());
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
ContextResult build_on_startup_thread(std::function<ContextResult()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failure = pthread_attr_setstacksize(&attributes, kStartupStackSize);
  pthread_t thread;
  if (failure == 0) failure = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (failure != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failure));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

void run_with(StartupSteps steps) {
  shell::Builder builder;
  builder.plugin(shell::opener_plugin({.intercept_links = true}));
  builder.plugin(shell::http_plugin());
  builder.plugin(steps.build_bridge_plugin());
  steps.manage_state(builder);
  builder.invoke_handler(std::move(steps.command_handler));
  // A build for the development back end is the one the journeys drive: they read the page's
  // console in the program's output.
  builder.page_console_to_stdout(app_context::endpoints::kDevelopmentBuild);

  // The failure's own text stays out of the line: the line is what a user and a supervisor see.
  ContextResult context = build_on_startup_thread(std::move(steps.build_context));
  if (!context) shell::fatal(app_context::kContextFailureLine);
  shell::mark_startup(shell::StartupStage::kContextBuilt);

  shell::RunError error = std::move(builder).run(std::move(*context));
  shell::fatal("running the application failed: " + error.message);
}

}  // namespace quorvel::startup
