// The client as its callers meet it: failures before a head, bodies sent as given, connections
// reused, transfers side by side from many tasks, and a client that lives as long as its responses.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "http/testing/loopback_server.hpp"
#include "http/testing/tls_server.hpp"
#include "runtime/task.hpp"

namespace http::testing {
namespace {

// No row delivers a complete, valid response head, so the exchange as a whole must fail with a
// transport error rather than return a response with a broken body.
TEST(Client, FailuresBeforeTheHeadAreTransportErrorsWithCurlsText) {
  struct Case {
    const char* name;
    std::string wire;  // what the server answers before it closes
    bool https = false;
    // curl reports no error for this one; the client names it itself.
    const char* own_text = nullptr;
  };
  const std::vector<Case> table = {
      {"the server closes without answering", ""},
      {"the connection lost inside the head", "HTTP/1.1 200 OK\r\nContent-Le", false,
       "The connection closed before the response head was complete"},
      {"the server answers with garbage", "HELLO THERE\r\n\r\n"},
      {"a status line without a code", "HTTP/1.1 OK\r\n\r\n"},
      {"TLS to a server that speaks plain HTTP", response(200, {{"Content-Length", "0"}}), true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](ServerConnection& conn) {
      if (c.https) {
        // A TLS ClientHello is not a request; answer it with plain text anyway.
        conn.send(c.wire);
        // Lets the client hang up first: closing with its ClientHello still unread could reset the
        // connection and discard the plain-text answer before the client reads it.
        conn.wait_peer_closed(2s);
        return;
      }
      // For the empty reply nothing goes out, and returning from the handler leaves the client
      // without a single byte of a head.
      if (conn.read_request()) conn.send(c.wire);
    });
    std::string url = c.https ? "https://127.0.0.1:" : "http://127.0.0.1:";
    url += std::to_string(server.port());
    url += '/';
    auto result = run_exchange(make_client(), Request("GET", url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(kind_name(result.error().kind()), kind_name(ErrorKind::kTransport));
    // Rows without a text of their own must carry curl's non-zero code and some message; the
    // wording is left open because it belongs to curl.
    if (c.own_text) {
      EXPECT_EQ(result.error().message(), c.own_text);
    } else {
      EXPECT_NE(result.error().curl_code(), 0);
      EXPECT_FALSE(result.error().message().empty());
    }
  }
}

// The server's certificate is signed by itself, so with verification on the client must break off
// during the handshake.
TEST(Client, RefusesAServerWhoseCertificateNoTrustedAuthoritySigned) {
  SelfSignedTlsServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto result = run_exchange(make_client(), Request("GET", url));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(kind_name(result.error().kind()), kind_name(ErrorKind::kTransport));
  EXPECT_EQ(result.error().curl_code(), 60);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_NE(result.error().message().find("certificate"), std::string::npos) << result.error().message();
  // Together these two place the failure: the TCP connection was made, but the handshake never
  // finished, so no HTTP request can have gone out over it.
  EXPECT_TRUE(server.connected());
  EXPECT_FALSE(server.handshake_completed());
}

// Address and port are looked for separately, which leaves the rest of curl's wording free to
// differ.
TEST(Client, ARefusedConnectionNamesTheAddress) {
  RefusingPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/";
  auto result = run_exchange(make_client(), Request("GET", url));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(kind_name(result.error().kind()), kind_name(ErrorKind::kTransport));
  EXPECT_EQ(result.error().curl_code(), 7);  // CURLE_COULDNT_CONNECT
  EXPECT_NE(result.error().message().find("127.0.0.1"), std::string::npos) << result.error().message();
  EXPECT_NE(result.error().message().find(std::to_string(port.port())), std::string::npos) << result.error().message();
}

// Left to itself curl adds headers such as Accept, a form Content-Type for a POST body and Expect
// for a large one. The rows check that none of these appear and that method, body and length
// arrive unchanged.
TEST(Client, BodiesGoOutAsGivenWithNothingAdded) {
  struct Case {
    const char* name;
    std::string method;
    // std::nullopt and an empty string are different cases: the first must send no Content-Length,
    // the second must send a length of 0.
    std::optional<std::string> body;
    Headers headers;
  };
  // The explicit length is needed because the first byte is NUL; built from the bare literal the
  // string would be empty.
  std::string binary("\x00\x01\xFF\r\n\xC3\xA9 body", 10);
  const std::vector<Case> table = {
      {"a POST with a binary body", "POST", binary, {}},
      // Past 1 MiB curl would ask for 100 Continue before sending, and wait for it.
      {"a POST with a body over 1 MiB", "POST", std::string((1u << 20) + 4096, 'b'), {}},
      {"a PUT with a body", "PUT", "put body", {}},
      {"a lower-case method with a body", "patch", "p", {}},
      {"an empty body is sent with its length", "POST", std::string(), {}},
      {"no body: no length", "DELETE", std::nullopt, {}},
      {"the caller's own Content-Type is kept", "POST", "{}", {{"Content-Type", "application/json"}}},
  };
  LoopbackServer server([](ServerConnection& c) {
    // Keeps answering on the same connection until reading fails, so successive rows may share it.
    while (c.read_request()) {
      if (!c.send(response(200, {{"Content-Length", "0"}}))) return;
    }
  });
  const Client client = make_client();
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Request request(c.method, server.url("/upload"), c.headers);
    // An empty string still sets the body; only std::nullopt leaves the request without one.
    if (c.body) request.body = bytes(*c.body);
    auto result = run_exchange(client, std::move(request));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The requests run one after another, so the newest entry belongs to this row.
    const ReceivedRequest seen = server.requests().back();
    // Compared exactly, so "patch" must reach the server without being upper-cased.
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.count("Expect"), 0u);
    EXPECT_EQ(seen.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(seen.count("Accept"), 0u);
    // Content-Type is the only header any row passes, so a non-empty list means exactly one is
    // due; a count of 2 would mean a default was added beside the caller's.
    EXPECT_EQ(seen.count("Content-Type"), c.headers.empty() ? 0u : 1u);
    if (!c.headers.empty()) {
      EXPECT_EQ(*seen.header("Content-Type"), "application/json");
    }
    if (c.body) {
      // Has to be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(seen.header("Content-Length"), nullptr);
      EXPECT_EQ(*seen.header("Content-Length"), std::to_string(c.body->size()));
    } else {
      EXPECT_EQ(seen.count("Content-Length"), 0u);
    }
  }
}

// Each reply is read to its end before the next request starts, so the connection is idle again
// and should be used for all three.
TEST(Client, SuccessiveRequestsReuseTheConnection) {
  LoopbackServer server([](ServerConnection& c) {
    while (auto request = c.read_request()) {
      const std::string body = "reply to " + request->target;
      // Content-Length tells the client where the body ends without a close, and that is what
      // allows the connection to be kept.
      if (!c.send(response(200, {{"Content-Length", std::to_string(body.size())}}, body))) return;
    }
  });
  const Client client = make_client();
  for (const char* target : {"/one", "/two", "/three"}) {
    auto result = run_exchange(client, Request("GET", server.url(target)));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body.data(), std::string("reply to ") + target);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const ReceivedRequest& r : requests) EXPECT_EQ(r.connection, 0u) << r.target;
  // Also rules out a second connection that was opened but carried no request, which the
  // per-request check above would not show.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// What each stream and the short requests returned, in order of arrival, with one entry per round.
struct SideBySide {
  std::vector<std::string> a;
  std::vector<std::string> b;
  std::vector<std::string> short_replies;
};

// Opens both streams before reading either, then in each round reads one chunk from a, one from b,
// and completes a whole short request while both are still open. The signals are borrowed and must
// outlive the task.
runtime::Task<std::expected<SideBySide, Error>> two_streams_and_short_requests(Client client, std::string base,
                                                                               Signal* got_a, Signal* got_b) {
  auto a = co_await client.send(Request("GET", base + "/a"));
  if (!a) co_return std::unexpected(a.error());
  auto b = co_await client.send(Request("GET", base + "/b"));
  if (!b) co_return std::unexpected(b.error());
  BodyStream stream_a = a->take_body();
  BodyStream stream_b = b->take_body();
  SideBySide result;
  // Each server sends its next chunk only when its previous one was seen, so the two streams can
  // only advance together, and the short requests in between can only finish beside them.
  for (int round = 0; round < 3; ++round) {
    auto item_a = co_await stream_a.next();
    // Covers both an early end of the body (no item) and an error item; either one is reported
    // under the stream's name.
    if (!item_a || !*item_a) co_return std::unexpected(Error(ErrorKind::kBody, "stream a ended early"));
    result.a.push_back(text(**item_a));
    got_a->post();
    auto item_b = co_await stream_b.next();
    if (!item_b || !*item_b) co_return std::unexpected(Error(ErrorKind::kBody, "stream b ended early"));
    result.b.push_back(text(**item_b));
    // After the third round this releases the server's terminating chunk, which is never read:
    // both streams are dropped when the coroutine returns.
    got_b->post();
    auto reply = co_await exchange(client, Request("GET", base + "/short"));
    if (!reply) co_return std::unexpected(reply.error());
    result.short_replies.push_back(reply->body.data());
  }
  co_return result;
}

// A client that ran one transfer at a time would stall here, because the second request has to
// finish its head while the first stream is still open.
TEST(Client, LongStreamsRunBesideShortRequests) {
  Signal got_a;
  Signal got_b;
  LoopbackServer server(
      [&](ServerConnection& c) {
        auto request = c.read_request();
        if (!request) return;
        if (request->target == "/short") {
          // Closing after each reply keeps this handler from waiting for another request, so every
          // short request needs a connection of its own: three, besides the two that carry the
          // streams.
          c.send(response(200, {{"Content-Length", "5"}, {"Connection", "close"}}, "brief"));
          return;
        }
        Signal& seen = request->target == "/a" ? got_a : got_b;
        c.send(response(200, {{"Transfer-Encoding", "chunked"}}));
        for (int i = 0; i < 3; ++i) {
          // Dropping the leading slash turns "/a" into "a", giving the chunks "a0", "a1" and "a2".
          c.send(chunk(request->target.substr(1) + std::to_string(i)));
          // Without a confirmation the handler leaves the body unfinished, so a stuck stream ends
          // in an error instead of blocking the test.
          if (!seen.wait_for(2s)) return;
        }
        c.send(chunk(""));
      },
      8);
  const Client client = make_client();
  auto result = run_bounded(two_streams_and_short_requests(client, server.url(""), &got_a, &got_b));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->a, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(result->b, (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(result->short_replies, (std::vector<std::string>{"brief", "brief", "brief"}));
}

// Runs its requests one after another and counts the correct replies. The server echoes the
// target, which is built from both the task and the request number, so a reply handed to the wrong
// task is not counted.
runtime::Task<int> fetch_many(Client client, std::string base, int task, int count) {
  int right = 0;
  for (int i = 0; i < count; ++i) {
    std::string target = case_path(static_cast<std::size_t>(task));
    target += case_path(static_cast<std::size_t>(i));
    auto reply = co_await exchange(client, Request("GET", base + target));
    if (reply && reply->body.data() == target && !reply->body.error) ++right;
  }
  co_return right;
}

runtime::Task<std::vector<int>> fetch_from_many_tasks(Client client, std::string base, int tasks, int count) {
  std::vector<runtime::JoinHandle<int>> handles;
  // Every task is spawned before the first join, so they overlap; each gets its own copy of the
  // client.
  for (int t = 0; t < tasks; ++t) handles.push_back(runtime::spawn(fetch_many(client, base, t, count)));
  std::vector<int> right;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    // A task that yields no value counts as -1, which no real count can equal.
    right.push_back(joined.value_or(-1));
  }
  co_return right;
}

// Eight tasks with six requests each make 48 requests through one client.
TEST(Client, ManyTasksShareOneClient) {
  constexpr int kTasks = 8;
  constexpr int kEach = 6;
  LoopbackServer server(
      [](ServerConnection& c) {
        while (auto request = c.read_request()) {
          const std::string& body = request->target;
          if (!c.send(response(200, {{"Content-Length", std::to_string(body.size())}}, body))) return;
        }
      },
      64);
  const Client client = make_client();
  const auto right = run_bounded(fetch_from_many_tasks(client, server.url(""), kTasks, kEach));
  // The parentheses build eight elements of value 6, one full count for each task.
  EXPECT_EQ(right, std::vector<int>(kTasks, kEach));
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kTasks * kEach));
  // Kept-alive connections were handed from one request to the next. (Not exactly one per task:
  // curl may open a spare when a request starts while a connection is still being handed back.)
  EXPECT_LT(server.connections_accepted(), static_cast<std::size_t>(kTasks * kEach / 2));
}

// Destroys the client between head and body. The body can still arrive because the transfer's
// handle shares ownership of the agent, which keeps its thread running.
runtime::Task<std::expected<std::string, Error>> read_after_client_is_gone(std::string url) {
  // Held in an optional so that it can be destroyed midway, while the coroutine and the response
  // live on.
  std::optional<Client> client = make_client();
  auto response = co_await client->send(Request("GET", std::move(url)));
  client.reset();
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await read_all(response->take_body());
  if (!body) co_return std::unexpected(body.error());
  co_return text(*body);
}

TEST(Client, AResponseOutlivesItsClient) {
  Signal client_gone;
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    c.send(response(200, {{"Transfer-Encoding", "chunked"}}) + chunk("still "));
    // Holds back the rest of the body so that the client is gone by the time it is sent; otherwise
    // everything might already be buffered before the reset.
    std::this_thread::sleep_for(100ms);
    c.send(chunk("here") + chunk(""));
  });
  auto body = run_bounded(read_after_client_is_gone(server.url("/")));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "still here");
}

}  // namespace
}  // namespace http::testing
