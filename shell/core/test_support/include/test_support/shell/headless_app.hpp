// The application core without a window, for tests of plugins.
//
// A HeadlessApp is the shell's application core with the given plugins, started with a context
// whose permission table admits the named commands to the main window's own page. It has its own
// main thread, which runs the main-thread queue's jobs in the order they were posted (what
// AppHandle::run_on_main_thread and AppHandle::emit from other threads post), so a test on its own
// thread can block waiting for a reply that a plugin gives later, from anywhere. What the page
// would see is captured instead: the outcome of each invocation, and each emission that reached a
// document's listeners.
//
//   test_support::HeadlessApp app({make_counter_plugin()}, {.commands = {"plugin:counter|count"}});
//   auto outcome = app.invoke("doc-1", "plugin:counter|count", R"({"by":2})");
//   ASSERT_TRUE(outcome && outcome->ok);
//   ASSERT_TRUE(app.listen("doc-1", "counted"));
//   ...
//   auto seen = app.wait_for_emissions(1);             // [{"counted", "doc-1", "2"}]
//   app.retire("doc-1");                               // as when the page reloads
//
// A document is a page-generation tag: any text the test chooses, sent with each invocation as the
// page-side script sends its own. Every member may be called from any thread but the harness's own
// main thread (where the blocking ones would wait for themselves).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"
#include "shell/reply.hpp"

namespace test_support {

// How long the blocking members wait unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultWait{10'000};

// One emission as the page would have received it: one per document with listeners of the event.
struct Emission {
  std::string event;
  std::string document;
  std::string payload_json;  // the payload's JSON text, as the emitter gave it
  friend bool operator==(const Emission&, const Emission&) = default;
};

// The answer to one invocation, which may come later, from any thread.
class PendingReply {
 public:
  // Waits until the reply is answered or `limit` has passed; nullopt when not answered by then.
  // May be called again, and from several threads.
  std::optional<shell::Reply::Outcome> wait(std::chrono::milliseconds limit = kDefaultWait) const;
  // Whether the answer has come (without waiting).
  bool answered() const;

 private:
  friend class HeadlessApp;
  struct State;
  explicit PendingReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct HeadlessOptions {
  // Plugin commands the main window's page may invoke, as permission keys ("plugin:ostrel|ostrel").
  // The event plugin's listen and unlisten are always admitted (listen() needs them).
  std::vector<std::string> commands;
  // The identity of the application; its identifier names the data folder (base folder 14).
  shell::Identity identity{"Quorvel Till", shell::SemVer{0, 1, 0}, "com.quorvelhq.till"};
};

class HeadlessApp {
 public:
  // Builds the core, adds `plugins` in order after the shell's own, and starts it on the harness's
  // main thread (the plugins' set-up hooks have run when this returns). Fatal for a plugin the
  // core refuses (a reserved or repeated name).
  explicit HeadlessApp(std::vector<shell::Plugin> plugins, HeadlessOptions options = {});
  // Runs the jobs already queued, then stops the main thread. Jobs posted later are dropped
  // unrun, and replies answered later go nowhere.
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  shell::AppHandle app() const;

  // Invokes `command` with the argument record `args_json` as the main window's page showing
  // `document` would, on the main thread, and returns at once; the reply is answered whenever the
  // handler answers it.
  PendingReply start_invoke(std::string document, std::string command, std::string args_json = "{}");
  // start_invoke, then waits up to `limit`; nullopt when no answer came by then.
  std::optional<shell::Reply::Outcome> invoke(std::string document, std::string command, std::string args_json = "{}",
                                              std::chrono::milliseconds limit = kDefaultWait);

  // Registers a page listener of `event` for `document`, through the event plugin as the page
  // does; the listener's id, or the refusal's text. A listener of a retired document gets an id but
  // hears nothing.
  std::expected<std::uint64_t, std::string> listen(std::string document, std::string event);

  // Every emission captured so far, in the order the page would have received them.
  std::vector<Emission> emissions() const;
  // Waits until at least `count` emissions have been captured or `limit` has passed; returns all
  // captured by then (fewer than `count` when the time ran out).
  std::vector<Emission> wait_for_emissions(std::size_t count, std::chrono::milliseconds limit = kDefaultWait) const;

  // As when the main frame commits another document: `document` counts as seen (unless it retired
  // already), then every document seen so far retires. The plugins' document_retired hooks run on
  // the main thread before this returns; returns the tags that retired, in the order the hooks
  // heard them.
  std::vector<std::string> retire(std::string document);
  // As when the web process ends: every document seen so far retires, the same way. No page is
  // reloaded (there is none).
  std::vector<std::string> end_web_process();

  // Runs `job` on the main thread after every job posted before it, and returns when it has run.
  void run_on_main_thread(std::function<void()> job);
  // Returns when every job posted to the main thread before the call has run.
  void settle() {
    run_on_main_thread([] {});
  }

 private:
  class Loop;
  struct Captured;

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Captured> captured_;
  shell::AppHandle app_;
  std::atomic<std::uint32_t> next_handler_{1};
};

}  // namespace test_support
