/*
 * Puts a shell together from the parts it is handed and runs it until it fails. Plugins, managed
 * state and the command handler go into the builder first; only then is the context built, on a
 * thread with a stack size of its own, while the calling thread waits in a join. Builder and
 * context are then moved into the run. A missing context and a run that returns both end in
 * shell::fatal.
 */
#include "quorvel/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app_context/context.hpp"
#include "shell/fatal.hpp"
#include "shell/plugins.hpp"

namespace quorvel {

namespace {

struct ContextJob {
  std::function<shell::Context()> build;
  std::optional<shell::Context> context;  // set when the build succeeded
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), kStartupThreadName);
  try {
    job->context.emplace(job->build());
  } catch (...) {
    // Left empty: the waiting main thread reports the failure.
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::optional<shell::Context> build_on_startup_thread(std::function<shell::Context()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failure = pthread_attr_setstacksize(&attributes, kStartupStackSize);
  pthread_t thread;
  if (failure == 0) failure = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (failure != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failure));
  // The thread writes into job, which lives in this stack frame, so the join has to come before
  // job.context is read and before the function returns.
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

void run_with(StartupParts parts) {
  shell::Builder builder;
  builder.plugin(shell::opener_plugin({.intercept_links = true}));
  builder.plugin(shell::http_plugin());
  builder.plugin(parts.build_bridge_plugin());
  parts.manage_state(builder);
  builder.invoke_handler(std::move(parts.command_handler));

  std::optional<shell::Context> context = build_on_startup_thread(std::move(parts.build_context));
  if (!context) shell::fatal(kContextFailureLine);

  shell::RunError error = std::move(builder).run(std::move(*context));
  shell::fatal("running the application failed: " + error.message);
}

}  // namespace quorvel
