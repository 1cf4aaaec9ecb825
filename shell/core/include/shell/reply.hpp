// The answer to one invocation from the page.
//
// Every invocation gets exactly one answer: a JSON value, or an error value that the page's promise
// is rejected with as it is (a plain string for a text error, never an Error object). A Reply may be
// answered on any thread; the shell carries the answer to the main loop. Answering consumes the
// Reply, so a command that works asynchronously moves it into its task:
//
//   bool handle(shell::Invocation& call) {
//     if (call.command != "count") return false;
//     runtime::spawn_detached(count_task(std::move(call.reply)));  // answered later, anywhere
//     return true;
//   }
//   ...
//   std::move(reply).resolve("42");
//   std::move(reply).reject("printer not reachable");   // the page sees "printer not reachable"
//
// A Reply that goes away unanswered rejects with "Command {command} ended without a reply", so the
// page's promise never hangs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

class Reply {
 public:
  // What reaches the page: `ok` with the JSON text of the value, or not with the JSON text of the
  // error value.
  struct Outcome {
    bool ok = false;
    std::string json;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };
  // Receives the one outcome, on the thread that answered (or dropped) the reply.
  using Sink = std::move_only_function<void(Outcome)>;

  Reply() = default;  // answers nothing; for moved-into slots
  // `command` is only used for the text of a dropped reply.
  Reply(std::string command, Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  ~Reply();

  // True until answered or moved from.
  bool pending() const { return impl_ != nullptr; }

  // REQUIRES: pending(); answering a Reply twice (or after moving from it) is fatal.
  // `json` must be one well-formed JSON value.
  void resolve(std::string json) &&;
  void resolve_string(std::string_view text) &&;
  void resolve_null() &&;
  // The page's promise is rejected with `message` as a plain string.
  void reject(std::string_view message) &&;
  // The page's promise is rejected with this JSON value.
  void reject_json(std::string json) &&;

 private:
  struct Impl;
  void answer(Outcome outcome);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
