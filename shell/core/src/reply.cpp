/*
 * Hands the outcome of one command to a sink, as a success flag with JSON text. The resolve and
 * reject calls build that text and end in answer(), which gives up impl_, so a null impl_ means
 * answered or moved from. The destructor takes the same path when impl_ is still held.
 */
#include "shell/reply.hpp"

#include <utility>

#include "json/writer.hpp"
#include "shell/fatal.hpp"

namespace shell {

struct Reply::Impl {
  std::string command;
  Sink sink;
};

namespace {

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

}  // namespace

Reply::Reply(std::string command, Sink sink)
    : impl_(std::make_unique<Impl>(Impl{std::move(command), std::move(sink)})) {}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The reply being replaced must still get its one answer.
    Reply dropped(std::move(*this));
    // The old sink runs at the end of this block, once the new impl_ is in place.
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Reply::~Reply() {
  if (impl_) {
    std::string text = "Command " + impl_->command + " ended without a reply";
    answer({false, json_string(text)});
  }
}

void Reply::answer(Outcome outcome) {
  if (!impl_) fatal("shell: a reply was answered twice or after it was moved");
  // Taken out first: the sink may run anything, including code that looks at this Reply.
  std::unique_ptr<Impl> impl = std::move(impl_);
  impl->sink(std::move(outcome));
}

// The text goes out as given and must already be JSON; resolve_string encodes its own.
void Reply::resolve(std::string json) && { answer({true, std::move(json)}); }
void Reply::resolve_string(std::string_view text) && { answer({true, json_string(text)}); }
void Reply::resolve_null() && { answer({true, "null"}); }
void Reply::reject(std::string_view message) && { answer({false, json_string(message)}); }
void Reply::reject_json(std::string json) && { answer({false, std::move(json)}); }

}  // namespace shell
