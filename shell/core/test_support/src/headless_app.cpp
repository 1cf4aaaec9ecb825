/*
 * Runs a real AppCore on a private thread and turns what it sends to the page into data a test can
 * wait for. Public members post work to the loop. An invocation's answer comes back through the
 * Reply callback into a shared State, and page scripts come back through the evaluator, which
 * parses them into Captured. Both blocks pair a mutex with a condition variable and are held by
 * shared_ptr in the callbacks, so a late answer still has somewhere to write. The constructor
 * starts the core on the loop before it returns, and the destructor stops the loop first.
 */
#include "test_support/shell/headless_app.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "app_core.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "main_thread_queue.hpp"
#include "shell/fatal.hpp"

namespace test_support {

using shell::Reply;
using shell::internal::AppCore;

// ---- The main thread ------------------------------------------------------------------------------

class HeadlessApp::Loop final : public shell::internal::MainThreadQueue {
 public:
  Loop() : thread_([this] { run(); }) {}
  // Destroying a joinable std::thread ends the process, so the loop is joined here even if its
  // owner did not call stop().
  ~Loop() override { stop(); }

  void post(Job job) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // dropped: `job` ends here, outside the lock
      jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake_.notify_one();
  }

  // Runs what is queued now, then ends the thread. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // A second caller returns at once and does not wait for the first caller's join.
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_one();
    // Returns once run() has drained the queue, so a slow job delays it. It must be called from
    // another thread, since a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate is tested before sleeping, so a notify sent while a job was running is not
      // lost. With stopping_ set and two jobs queued, both run before the exit below is reached.
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left from before
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so the job may itself post() without deadlocking on mutex_.
      lock.unlock();
      job();
      job = nullptr;  // whatever the job held goes on this thread, before the next one runs
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the rest is built
};

// ---- Captured emissions -----------------------------------------------------------------------------

struct HeadlessApp::Captured {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Emission> emissions;  // guarded by mutex
};

namespace {

// The core reaches the page through delivery scripts (events.hpp):
//   window.{page object}&&window.{page object}.deliver({tag},{event},{pairs},{payload});
// Tag, event and pairs are the writer's own forms, so writing them again gives the exact prefix of
// the arguments, and what follows it is the payload text as the emitter gave it.
Emission read_delivery(std::string_view script) {
  std::string head = "window." + std::string(shell::internal::kPageObject) + "&&window." +
                     std::string(shell::internal::kPageObject) + ".deliver(";
  // The checks below depend on fatal() not returning: the code after them dereferences `parsed`
  // and indexes `parts` without testing again.
  const auto broken = [&] { shell::fatal("headless app: not a delivery script: " + std::string(script)); };
  if (!script.starts_with(head) || !script.ends_with(");")) broken();
  // `head` ends in "(", so it cannot overlap the closing ");" and the length, which leaves out
  // those two characters, cannot wrap below zero.
  std::string_view args = script.substr(head.size(), script.size() - head.size() - 2);
  // Brackets turn the argument list into one JSON array, so commas inside the payload do not split
  // it: `"doc","demo",[[5,77]],42` gives four elements.
  auto parsed = json::parse_value("[" + std::string(args) + "]");
  if (!parsed || parsed->kind() != json::ValueKind::kArray || parsed->array().size() != 4) broken();
  const json::Value::Array& parts = parsed->array();
  if (parts[0].kind() != json::ValueKind::kString || parts[1].kind() != json::ValueKind::kString) broken();
  // The payload is cut from the original text because writing the parsed value again could change
  // its spacing or key order. For `"doc","demo",[[5,77]],42` the prefix is
  // `"doc","demo",[[5,77]],` and the remainder is `42`.
  json::Writer prefix;
  prefix.string(parts[0].string());
  std::string known = prefix.take() + ",";
  json::Writer event;
  event.string(parts[1].string());
  known += event.take() + "," + json::to_json(parts[2]) + ",";
  if (!args.starts_with(known)) broken();
  return Emission{parts[1].string(), parts[0].string(), std::string(args.substr(known.size()))};
}

shell::Context headless_context(const HeadlessOptions& options) {
  shell::Context context;
  context.identity = options.identity;
  std::vector<std::string> keys = options.commands;
  keys.emplace_back("plugin:event|listen");
  keys.emplace_back("plugin:event|unlisten");
  for (const std::string& key : keys) {
    auto& entries = context.acl.allowed_commands[key];
    // A key named twice, or a listen key the test also lists, still gets one entry. The entry has
    // no scope id, and its Local context and "main" pattern must agree with the Caller that
    // start_invoke builds.
    if (entries.empty()) entries.push_back(shell::ResolvedCommand{shell::ExecutionContext::Local, {"main"}, {}, {}});
  }
  return context;
}

}  // namespace

// ---- Replies ----------------------------------------------------------------------------------------

struct PendingReply::State {
  mutable std::mutex mutex;
  mutable std::condition_variable answered;
  std::optional<Reply::Outcome> outcome;  // guarded by mutex
};

std::optional<Reply::Outcome> PendingReply::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->answered.wait_for(lock, limit, [this] { return state_->outcome.has_value(); });
  // Copied rather than moved out, so later and concurrent waits see the same answer. After a
  // timeout this is the still empty optional.
  return state_->outcome;
}

bool PendingReply::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome.has_value();
}

// ---- The application --------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(std::vector<shell::Plugin> plugins, HeadlessOptions options)
    : loop_(std::make_shared<Loop>()), captured_(std::make_shared<Captured>()) {
  std::shared_ptr<AppCore> core = AppCore::create(loop_);
  app_ = core->handle();
  run_on_main_thread([&] {
    for (shell::Plugin& plugin : plugins) core->add_plugin(std::move(plugin));
    // Installed before start(), so a delivery made during start-up is captured too. It holds
    // captured_ itself rather than `this`, and parses before taking the lock.
    core->set_evaluator([captured = captured_](const std::string& script) {
      Emission emission = read_delivery(script);
      {
        std::lock_guard lock(captured->mutex);
        captured->emissions.push_back(std::move(emission));
      }
      captured->changed.notify_all();
    });
    core->start(headless_context(options));
  });
}

// Stopped explicitly because loop_ is shared with the core: another holder could keep the Loop and
// its thread alive after this object is gone.
HeadlessApp::~HeadlessApp() { loop_->stop(); }

shell::AppHandle HeadlessApp::app() const { return app_; }

void HeadlessApp::run_on_main_thread(std::function<void()> job) {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  // Capturing locals by reference works because this function does not return until `done` is set.
  // A job dropped by a stopped loop would leave it waiting for good.
  loop_->post([&] {
    job();
    // Told under the lock: the waiter may return, and take these locals with it, at once.
    std::lock_guard lock(mutex);
    done = true;
    ran.notify_one();
  });
  std::unique_lock lock(mutex);
  ran.wait(lock, [&] { return done; });
}

PendingReply HeadlessApp::start_invoke(std::string document, std::string command, std::string args_json) {
  auto state = std::make_shared<PendingReply::State>();
  // `command` is copied here because the job below moves it away.
  Reply reply(command, [state](Reply::Outcome outcome) {
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
    }
    state->answered.notify_all();
  });
  loop_->post([core = app_, document = std::move(document), command = std::move(command), args = std::move(args_json),
               reply = std::move(reply)]() mutable {
    // The labels and the local flag match the entries made by headless_context; another window
    // label would be refused.
    core.core()->invoke(shell::internal::Caller{"main", "main", true}, std::move(document), std::move(command),
                        std::move(args), std::move(reply));
  });
  return PendingReply(std::move(state));
}

std::optional<Reply::Outcome> HeadlessApp::invoke(std::string document, std::string command, std::string args_json,
                                                  std::chrono::milliseconds limit) {
  return start_invoke(std::move(document), std::move(command), std::move(args_json)).wait(limit);
}

std::expected<std::uint64_t, std::string> HeadlessApp::listen(std::string document, std::string event) {
  json::Writer args;
  args.begin_object()
      .key("event")
      .string(event)
      .key("handler")
      .unsigned_integer(next_handler_.fetch_add(1))
      .key("target")
      .begin_object()
      .key("kind")
      .string("Any")
      .end_object()
      .end_object();
  auto outcome = invoke(std::move(document), "plugin:event|listen", args.take());
  if (!outcome) return std::unexpected(std::string("listen was not answered"));
  if (!outcome->ok) return std::unexpected(outcome->json);
  auto id = json::parse_value(outcome->json);
  // A bare `5` is accepted as an id, while `"5"` or `null` is reported as an unexpected answer.
  if (!id || id->kind() != json::ValueKind::kNumber || id->number().kind() != json::Number::Kind::kUnsigned) {
    return std::unexpected("listen answered " + outcome->json);
  }
  return id->number().unsigned_value();
}

std::vector<Emission> HeadlessApp::emissions() const {
  std::lock_guard lock(captured_->mutex);
  return captured_->emissions;
}

std::vector<Emission> HeadlessApp::wait_for_emissions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(captured_->mutex);
  // The test is "at least", so a count of 0 returns at once and the result may hold more than was
  // asked for.
  captured_->changed.wait_for(lock, limit, [&] { return captured_->emissions.size() >= count; });
  return captured_->emissions;
}

std::vector<std::string> HeadlessApp::retire(std::string document) {
  std::vector<std::string> retired;
  run_on_main_thread([&] {
    AppCore& core = *app_.core();
    // Noted and retired within one job, so no queued invocation can run between the two steps.
    core.events().note_document(document);
    retired = core.retire_documents();
  });
  return retired;
}

std::vector<std::string> HeadlessApp::end_web_process() {
  std::vector<std::string> retired;
  run_on_main_thread([&] { retired = app_.core()->retire_documents(); });
  return retired;
}

}  // namespace test_support
