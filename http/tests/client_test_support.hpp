// What the client's tests share: a client that ignores the machine's proxy settings, and short ways
// to run a request and look at what came back.

#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace http::testing {

// Runs a test's task on the runtime with a time limit, so that a client that stalls fails the test
// in seconds instead of hanging it. The task is cancelled when the limit passes.
template <class T>
T run_bounded(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  auto result = runtime::block_on(runtime::with_timeout(std::move(task), limit));
  if (!result) throw std::runtime_error("the test's task did not finish in time");
  return std::move(*result);
}

// A client with no proxy, whatever the environment of the test run says.
inline Client make_client(std::size_t body_buffer_limit = ClientOptions{}.body_buffer_limit) {
  auto client = Client::create({.proxy = ProxySettings{}, .body_buffer_limit = body_buffer_limit});
  if (!client) throw std::runtime_error("Client::create: " + client.error().message());
  return std::move(*client);
}

// "/<index>": the path by which a table's server tells its cases apart.
inline std::string case_path(std::size_t index) {
  std::string path = "/";
  path += std::to_string(index);
  return path;
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Everything a body stream gave, read to its end.
struct BodyOutcome {
  std::vector<std::string> chunks;
  std::optional<Error> error;
  // Items that came after the error or after the end; must be none.
  int extra_items = 0;

  std::string data() const {
    std::string all;
    for (const std::string& c : chunks) all += c;
    return all;
  }
};

inline runtime::Task<BodyOutcome> drain(BodyStream body) {
  BodyOutcome outcome;
  while (auto item = co_await body.next()) {
    if (!*item) {
      outcome.error = item->error();
      break;
    }
    outcome.chunks.push_back(text(**item));
  }
  // Once ended, a stream stays ended.
  for (int i = 0; i < 2; ++i) {
    if (co_await body.next()) ++outcome.extra_items;
  }
  co_return outcome;
}

// A request's head and its whole body.
struct Exchange {
  ResponseHead head;
  BodyOutcome body;
};

inline runtime::Task<std::expected<Exchange, Error>> exchange(Client client, Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Not `Exchange{head, co_await ...}`: g++ 12 mishandles aggregates built around a co_await.
  BodyOutcome body = co_await drain(response->take_body());
  Exchange result{response->head(), std::move(body)};
  co_return result;
}

inline std::expected<Exchange, Error> run_exchange(const Client& client, Request request) {
  return run_bounded(exchange(client, std::move(request)));
}

}  // namespace http::testing
