// The sync client's HTTP adapter against loopback servers: what it refuses before connecting, what
// reaches the wire, the response head it reports, and a body that breaks off or is let go.
#include "ostrel/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "http/testing/loopback_server.hpp"
#include "http_helpers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::bytes;
using testing::direct_client;

// A stalled client fails the test in seconds instead of hanging it.
template <class T>
T run(runtime::Task<T> task) {
  // The task is driven on the calling thread, and an empty result means that the 8 seconds ran
  // out. Waits inside a test's task or server handler have to stay below that limit to be of use.
  auto result = runtime::block_on(runtime::with_timeout(std::move(task), 8s));
  if (!result) throw std::runtime_error("the test's task did not finish in time");
  return std::move(*result);
}

std::string text(const http::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything a body stream gave, read to its end and then asked twice more.
struct Drained {
  std::string data;
  std::vector<OstrelError> errors;
  // Stays 0 for a stream that keeps reporting its end once it has reached it.
  int items_after_end = 0;
};

// The body is taken by reference, so its owner must live until this task is done. In exchange that
// owner is the response held in the awaiting coroutine.
runtime::Task<Drained> drain_body(HttpBodyStream& body) {
  Drained out;
  // Only an empty item ends the loop. An error item does not, so data or further errors coming
  // after it would be collected too and would show up in the tests' counts.
  while (auto item = co_await body.next()) {
    // Two layers: the outer optional says whether there was an item at all, the inner result
    // whether that item is data or an error.
    if (*item) {
      out.data += text(**item);
    } else {
      out.errors.push_back(item->error());
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (co_await body.next()) ++out.items_after_end;
  }
  co_return out;
}

// Holds the head's values and the drained body together, so a test can compare them after the
// response itself is gone.
struct Exchange {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  Drained body;
};

// Client and request are taken by value because a coroutine keeps its parameters in its own frame.
// With references, a task that is awaited later could outlive the caller's objects.
runtime::Task<Result<Exchange>> exchange(std::shared_ptr<HttpClient> client, HttpRequest request) {
  Result<HttpResponse> response = co_await client->send_request(std::move(request));
  // A failure before the head makes the whole exchange an error. A failure after it lands in
  // body.errors of a successful exchange, which is how the tests tell the two apart.
  if (!response) co_return std::unexpected(response.error());
  Drained body = co_await drain_body(*response->body);
  Exchange result;
  result.status = response->status;
  result.content_type = response->content_type;
  result.content_length = response->content_length;
  result.body = std::move(body);
  co_return result;
}

// Gives null for every kind other than Http. The pointer leads into what the error holds, so the
// error has to stay alive while it is used.
const http::Error* http_inner(const OstrelError& error) {
  const auto* kind = std::get_if<Http>(&error.kind());
  return kind ? &kind->inner : nullptr;
}

TEST(HttpClientAdapter, AnyStatusIsAResponseAndItsHeadIsReadAsText) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint16_t status;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    std::string body;
  };
  // An absent content type or length must be reported as absent, not as empty text or 0. The
  // chunked reply has no length, yet the 204 without a Content-Length header is expected to report
  // 0. In the row with two content types the unreadable first one is not replaced by the good
  // second one.
  const std::vector<Case> table = {
      {"a 500 with its body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\noops", 500,
       "text/plain", 4, "oops"},
      {"a chunked 401 has no length",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json;\tq=1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           http::testing::chunk("ab") + http::testing::chunk("cd") + http::testing::chunk(""),
       401, "application/json;\tq=1", std::nullopt, "abcd"},
      {"a content type with a byte above 0x7E",
       "HTTP/1.1 200 OK\r\nContent-Type: text/caf\xC3\xA9\r\nContent-Length: 2\r\n\r\nok", 200, std::nullopt, 2, "ok"},
      {"only the first content type counts",
       "HTTP/1.1 200 OK\r\nContent-Type: text/\xFF\r\nContent-Type: text/plain\r\n"
       "Content-Length: 0\r\n\r\n",
       200, std::nullopt, 0, ""},
      {"no content type", "HTTP/1.1 204 No Content\r\n\r\n", 204, std::nullopt, 0, ""},
  };
  // The replies are passed in table order, and the request path below carries the row's index,
  // such as "/2" for the third row.
  std::vector<std::string> wires;
  for (const Case& c : table) wires.push_back(c.wire);
  LoopbackServer server(http::testing::serve_table(std::move(wires)), table.size() + 2);
  const auto client = direct_client();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    auto result = run(exchange(client, HttpRequest("GET", server.url("/" + std::to_string(i)))));
    // Even the 401 and the 500 must arrive as a value here: the status alone does not turn a
    // response into an error.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, table[i].status);
    EXPECT_EQ(result->content_type, table[i].content_type);
    EXPECT_EQ(result->content_length, table[i].content_length);
    EXPECT_EQ(result->body.data, table[i].body);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(result->body.errors.empty()) << result->body.errors.front().display();
    EXPECT_EQ(result->body.items_after_end, 0);
  }
}

TEST(HttpClientAdapter, ABodyCutShortGivesItsDataThenOneHttpErrorThenTheEnd) {
  using http::testing::chunk;
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
  };
  // The first reply announces 10 bytes and brings 4. The second brings chunks of 3 and 2 bytes but
  // no empty chunk to mark the end.
  const std::vector<Case> table = {
      {"fewer bytes than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abc") + chunk("de"), "abcde"},
  };
  std::vector<std::string> wires;
  for (const Case& c : table) wires.push_back(c.wire);
  LoopbackServer server(http::testing::serve_table(std::move(wires)), table.size() + 2);
  const auto client = direct_client();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    auto result = run(exchange(client, HttpRequest("GET", server.url("/" + std::to_string(i)))));
    // The head arrives whole, so the request itself succeeds and the break may appear only while
    // the body is read.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Bytes received before the break are handed over and not held back by the error that follows.
    EXPECT_EQ(result->body.data, table[i].data);
    // An assertion rather than an expectation, because the next line takes the first element.
    ASSERT_EQ(result->body.errors.size(), 1u);
    const http::Error* inner = http_inner(result->body.errors[0]);
    ASSERT_NE(inner, nullptr) << result->body.errors[0].debug();
    // A broken body has a kind of its own, distinct from the kTransport of a failure before the
    // head.
    EXPECT_EQ(inner->kind(), http::ErrorKind::kBody);
    EXPECT_EQ(result->body.items_after_end, 0);
  }
}

TEST(HttpClientAdapter, FailuresBeforeTheHeadAreHttpErrors) {
  http::testing::RefusingPort refusing;
  // The handler takes the request and returns without sending a byte, so here the connection is
  // made but no head ever comes.
  LoopbackServer hangs_up([](ServerConnection& c) { c.read_request(); });
  const auto client = direct_client();
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/x", hangs_up.url("/x")}) {
    SCOPED_TRACE(url);
    auto result = run(exchange(client, HttpRequest("GET", url)));
    ASSERT_FALSE(result.has_value());
    const http::Error* inner = http_inner(result.error());
    ASSERT_NE(inner, nullptr) << result.error().debug();
    // Both cases give the same kind: it does not tell a refused connection from a lost reply.
    EXPECT_EQ(inner->kind(), http::ErrorKind::kTransport);
  }
}

// A server that answers every request on a connection with an empty 200.
LoopbackServer::Handler answer_all() {
  // Serves several requests on one connection, until no further request comes or a send fails. The
  // length of 0 tells the client that the reply is complete while the connection stays open.
  return [](ServerConnection& c) {
    while (c.read_request()) {
      if (!c.send(http::testing::response(200, {{"Content-Length", "0"}}))) return;
    }
  };
}

TEST(HttpClientAdapter, RefusedRequestsNeverConnect) {
  LoopbackServer server(answer_all());
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Headers headers;
    const char* desc;
  };
  const std::string url = server.url("/x");
  // All rows but the last point at the running server, the ftp one through its port, so a request
  // that slipped through would be counted below. The row with a good header first shows that one
  // valid header does not let the next one pass.
  const std::vector<Case> table = {
      {"a blank in the method", "GE T", url, {}, "Invalid HTTP verb"},
      {"an empty method", "", url, {}, "Invalid HTTP verb"},
      {"a line break ending the method", "GET\n", url, {}, "Invalid HTTP verb"},
      {"a line feed in a value", "GET", url, {{"X-A", "one\ntwo"}}, "Invalid header value"},
      {"a carriage return in a value", "GET", url, {{"X-A", "one\rtwo"}}, "Invalid header value"},
      {"DEL in a value, after a good header", "GET", url, {{"X-Ok", "1"}, {"X-A", "\x7F"}}, "Invalid header value"},
      {"a blank in a header name", "GET", url, {{"X A", "1"}}, "Invalid header name"},
      {"a scheme other than http", "GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {}, "Invalid URL"},
      {"no URL at all", "GET", "not a url", {}, "Invalid URL"},
  };
  const auto client = direct_client();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto result = run(exchange(client, HttpRequest(c.method, c.url, c.headers)));
    ASSERT_FALSE(result.has_value());
    const auto* argument = std::get_if<ArgumentError>(&result.error().kind());
    // A refusal is an ArgumentError and not an Http error, which is how a caller can tell bad
    // input from a failed exchange.
    ASSERT_NE(argument, nullptr) << result.error().debug();
    EXPECT_EQ(argument->desc, c.desc);
  }
  // Checked once after the loop, so the count covers all the rows.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpClientAdapter, WhatPassesGoesOutAsGiven) {
  LoopbackServer server(answer_all());
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    std::optional<std::string> body;
    // Headers the server must see exactly once with this value; absent: not at all.
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  };
  const std::vector<Case> table = {
      {"a lower-case method goes out as it is", "get", {}, std::nullopt, {}},
      {"a name given twice in other letter cases sends the last value",
       "GET",
       {{"Authorization", "Token one"}, {"X-Other", "o"}, {"AUTHORIZATION", "Token two"}},
       std::nullopt,
       {{"authorization", "Token two"}, {"x-other", "o"}}},
      {"tab and bytes from 0x80 up are sent unchanged",
       "GET",
       {{"X-Text", "caf\xC3\xA9\tbar"}},
       std::nullopt,
       {{"X-Text", "caf\xC3\xA9\tbar"}}},
      {"a body with the caller's content type",
       "POST",
       {{"Content-Type", "application/json"}},
       "{\"a\":1}",
       {{"Content-Type", "application/json"}}},
      {"a body and no content type of the adapter's own", "PUT", {}, "raw", {{"Content-Type", std::nullopt}}},
  };
  const auto client = direct_client();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // One server collects the requests of all rows, so the number before each row is kept, and
    // exactly one more is expected afterwards.
    const std::size_t before = server.requests().size();
    std::optional<http::Bytes> body;
    // A row without a body passes none at all, which differs from passing an empty one.
    if (c.body) body = bytes(*c.body);
    auto result = run(exchange(client, HttpRequest(c.method, server.url("/x"), c.headers, std::move(body))));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, 200);
    // A copy of the list, kept in a variable because seen below refers into it.
    const auto received = server.requests();
    ASSERT_EQ(received.size(), before + 1);
    const http::testing::ReceivedRequest& seen = received.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    for (const auto& [name, value] : c.seen) {
      // Counting also catches a header sent twice: the two spellings of Authorization must reach
      // the server as one header, and an adapter that added a content type would give 1 instead of
      // 0.
      EXPECT_EQ(seen.count(name), value ? 1u : 0u) << name;
      // Guards the comparison when the header is missing or not expected. The count above has
      // already reported such a mismatch.
      if (const std::string* got = seen.header(name); got && value) {
        EXPECT_EQ(*got, *value) << name;
      }
    }
  }
}

TEST(HttpClientAdapter, NothingIsSentBeforeTheTaskIsAwaited) {
  LoopbackServer server(answer_all());
  auto client = direct_client();
  // Calling the coroutine only stores its arguments, so neither of these two tasks has run any of
  // its body yet.
  runtime::Task<Result<Exchange>> dropped = exchange(client, HttpRequest("GET", server.url("/dropped")));
  runtime::Task<Result<Exchange>> kept = exchange(client, HttpRequest("GET", server.url("/kept")));
  // The tasks hold what they need: the caller's pointer may go first.
  client.reset();
  { auto gone = std::move(dropped); }
  // Gives a request that had started too early the time to reach the server, so the zero below
  // means something for both tasks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.connections_accepted(), 0u);

  // The task runs from here on with the client pointer it copied when it was made.
  auto result = run(std::move(kept));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->status, 200);
  const auto received = server.requests();
  // A single request, and that one for /kept, shows that destroying the other task sent nothing.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/kept");
}

// Two samples of the server's flag, one from each side of the drop. The first shows that the
// second is not true for some earlier reason.
struct HeldOpen {
  std::string first;
  bool closed_while_held = false;
  bool closed_after_drop = false;
};

// The flag is a plain pointer and must outlive the task. The test owns it and blocks in run until
// the task is done.
runtime::Task<Result<HeldOpen>> read_one_chunk_and_drop(std::shared_ptr<HttpClient> client, std::string url,
                                                        const std::atomic<bool>* closed) {
  HttpRequest request("GET", std::move(url));
  Result<HttpResponse> response = co_await client->send_request(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  HeldOpen out;
  auto first = co_await response->body->next();
  // A missing or failed first item leaves the text empty, which the test's comparison then
  // reports.
  if (first && *first) out.first = text(**first);
  // Holds the body without reading on, so a connection that closes by itself would be noticed
  // before the drop.
  co_await runtime::sleep(200ms);
  out.closed_while_held = closed->load();
  // The server has not sent a last chunk, so the body is still unfinished when its stream is
  // destroyed here.
  response->body.reset();
  // Polls for up to 100 times 10 ms, about a second, and stops as soon as the server has seen the
  // close.
  for (int i = 0; i < 100 && !closed->load(); ++i) co_await runtime::sleep(10ms);
  out.closed_after_drop = closed->load();
  co_return out;
}

TEST(HttpClientAdapter, DroppingTheBodyMidwayClosesTheConnection) {
  // Declared before the server so that it is destroyed after it, since the server's handler writes
  // to it.
  std::atomic<bool> closed{false};
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    c.send(http::testing::response(200, {{"Transfer-Encoding", "chunked"}}) + http::testing::chunk("first"));
    // The 4 seconds are longer than the client's 200 ms hold and one second of polling together,
    // and shorter than the 8 seconds of run. Without a close the flag stays false.
    if (c.wait_peer_closed(4s)) closed = true;
  });
  auto result = run(read_one_chunk_and_drop(direct_client(), server.url("/stream"), &closed));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->first, "first");
  EXPECT_FALSE(result->closed_while_held);
  EXPECT_TRUE(result->closed_after_drop);
}

}  // namespace
}  // namespace ostrel::client
