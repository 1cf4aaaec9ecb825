// The streaming sync request on loopback servers: what reaches the wire, how the response status
// ends the stream, that no redirect is followed, and what is refused before or at the connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/testing/loopback_server.hpp"
#include "http/testing/tls_server.hpp"
#include "http_helpers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/stream.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using testing::direct_client;

// Each item as text ("ConnectionEstablished", "text <line>", "error <debug>"), up to the end; a
// stalled stream fails the test instead of hanging it.
std::vector<std::string> drain_request(SyncStream& stream) {
  // The stream is passed as a parameter and not captured: a coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object, which is gone after this statement,
  // before the task runs.
  auto task = [](SyncStream& s) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // An empty optional is the end of the stream; an error is an ordinary item. The loop goes on
    // after an error, so anything sent behind it would show up in the list.
    while (std::optional<Result<SyncEvent>> item = co_await s.next()) {
      if (!*item) {
        out.push_back("error " + item->error().debug());
      } else if (const auto* line = std::get_if<sync_event::TextLine>(&**item)) {
        // The debug form of a text line gives only its size, as in "TextLine { 5 bytes }", so the
        // content is written out here.
        out.push_back("text " + line->data);
      } else {
        out.push_back(debug_string(**item));
      }
    }
    co_return out;
  }(stream);
  auto result = runtime::block_on(runtime::with_timeout(std::move(task), 8s));
  // Throws because ASSERT macros cannot be used in a function that returns a value; the exception
  // fails the calling test.
  if (!result) throw std::runtime_error("the stream did not end in time");
  return std::move(*result);
}

std::string error_debug(OstrelErrorKind kind) { return "error " + OstrelError(std::move(kind)).debug(); }

// The client id ends in a two-byte UTF-8 character, so a body that was re-encoded on its way would
// no longer compare equal.
constexpr const char* kBody =
    "{\"buckets\":[],\"include_checksum\":true,\"raw_data\":true,\"client_id\":\"c\xC3\xA9\"}";

TEST(SyncStreamRequest, PostsTheBodyWithItsThreeHeadersToTheResolvedPath) {
  // The path is resolved as a relative URL is: what follows the last slash is replaced. So
  // "/base/" keeps its segment, "/base" loses it, and a query and fragment are dropped.
  const struct {
    const char* endpoint_path;
    const char* target;
  } cases[] = {
      {"/base/", "/base/sync/stream"},
      {"/base", "/sync/stream"},
      {"", "/sync/stream"},
      {"/a/b/?x=1#f", "/a/b/sync/stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint_path);
    LoopbackServer server([](ServerConnection& conn) {
      if (!conn.read_request()) return;
      conn.send(
          http::testing::response(200, {{"Content-Type", "application/x-ndjson"}, {"Content-Length", "4"}}, "a\n\nb"));
    });
    SyncStream stream(SyncCredentials(server.url(c.endpoint_path), "tok-123"), kBody, direct_client());
    // The body "a\n\nb" makes three lines: the empty one in the middle is still an item, and the
    // last one counts without a closing newline.
    const std::vector<std::string> expected = {"ConnectionEstablished", "text a", "text ", "text b"};
    EXPECT_EQ(drain_request(stream), expected);

    const std::vector<http::testing::ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const http::testing::ReceivedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, kBody);
    // Our three headers, once each and in this order; the rest is the transport's own framing.
    const std::vector<std::pair<std::string, std::string>> ours = {
        {"Content-Type", "application/json"},
        {"Authorization", "Token tok-123"},
        {"Accept", "application/vnd.ostrel.bson-stream;q=0.9,application/x-ndjson;q=0.8"},
    };
    std::vector<std::pair<std::string, std::string>> seen;
    // Host and Content-Length are skipped whatever their case, while the remaining names must
    // match in case and order. An additional header would make the lists differ.
    for (const auto& [name, value] : r.headers) {
      if (http::testing::header_names_equal(name, "Host") ||
          http::testing::header_names_equal(name, "Content-Length")) {
        continue;
      }
      seen.emplace_back(name, value);
    }
    EXPECT_EQ(seen, ours);
  }
}

TEST(SyncStreamRequest, EndsWithTheStatusErrorAfterConnectionEstablished) {
  const struct {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  } cases[] = {
      {401, {{"Content-Length", "0"}}, error_debug(InvalidCredentials{})},
      {500, {{"Content-Length", "0"}}, error_debug(UnexpectedStatusCode{500})},
      {302, {{"Location", "/elsewhere"}, {"Content-Length", "0"}}, error_debug(UnexpectedStatusCode{302})},
      {307, {{"Location", "/elsewhere"}, {"Content-Length", "0"}}, error_debug(UnexpectedStatusCode{307})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&c](ServerConnection& conn) {
      // Keeps reading on the same connection, so that a followed redirect would be recorded in
      // requests() and break the count below.
      while (auto request = conn.read_request()) {
        if (request->target != "/sync/stream") continue;  // a followed redirect would be answered by nothing
        conn.send(http::testing::response(c.status, c.headers));
      }
    });
    SyncStream stream(SyncCredentials(server.url("/"), "t"), "{}", direct_client());
    const std::vector<std::string> expected = {"ConnectionEstablished", c.error};
    EXPECT_EQ(drain_request(stream), expected);
    const std::vector<http::testing::ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);  // the Location was not asked for
    EXPECT_EQ(requests[0].target, "/sync/stream");
  }
}

TEST(SyncStreamRequest, RefusesPlainHttpBeyondLoopbackBeforeAnyConnection) {
  // Every request of this client goes to the server as its proxy, so any attempt would show there;
  // the https case shows that it does.
  LoopbackServer proxy([](ServerConnection& conn) { conn.read_request(); });
  auto client = make_http_client({.proxy = http::ProxySettings{.http = proxy.url(""), .https = proxy.url("")}});
  {
    SyncStream stream(SyncCredentials("http://sync.example.com/", "t"), "{}", client);
    const std::vector<std::string> expected = {
        "ConnectionEstablished",
        error_debug(InvalidOstrelEndpoint{
            {"only https endpoints are accepted (http on a loopback host)", "InsecureEndpoint"}})};
    // ConnectionEstablished comes first even though no connection was made, so that event does not
    // prove the server was reached.
    EXPECT_EQ(drain_request(stream), expected);
    EXPECT_EQ(proxy.connections_accepted(), 0u);
  }
  {
    SyncStream stream(SyncCredentials("https://sync.example.com/", "t"), "{}", client);
    const std::vector<std::string> items = drain_request(stream);
    ASSERT_EQ(items.size(), 2u);
    // The proxy reads the request and hangs up without an answer, so this attempt fails too. Only
    // the start of the error is compared, as the rest depends on the transport.
    EXPECT_EQ(items[1].rfind("error OstrelError { inner: Http(", 0), 0u) << items[1];
    EXPECT_EQ(proxy.connections_accepted(), 1u);
  }
}

TEST(SyncStreamRequest, RefusesAServerWhoseCertificateIsNotTrusted) {
  http::testing::SelfSignedTlsServer server;
  SyncStream stream(SyncCredentials("https://127.0.0.1:" + std::to_string(server.port()) + "/", "t"), "{}",
                    direct_client());
  const std::vector<std::string> items = drain_request(stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "ConnectionEstablished");
  EXPECT_EQ(items[1].rfind("error OstrelError { inner: Http(", 0), 0u) << items[1];
  // The word has to appear, or any other failure, such as a refused connection, would pass as
  // well.
  EXPECT_NE(items[1].find("certificate"), std::string::npos) << items[1];
  // The TCP connection was made but the TLS handshake did not finish, so the client turned back
  // before it could send the request with its token.
  EXPECT_TRUE(server.connected());
  EXPECT_FALSE(server.handshake_completed());
}

// The items of `n` next() calls, or fewer when `limit` passes first (the pending call is abandoned).
std::vector<std::string> take(SyncStream& stream, int n, std::chrono::milliseconds limit) {
  auto task = [](SyncStream& s, int count) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      std::optional<Result<SyncEvent>> item = co_await s.next();
      out.push_back(item && *item ? debug_string(**item) : "not an event");
    }
    co_return out;
  }(stream, n);
  // On a timeout the task is dropped together with its list, so the result is empty even if some
  // items had already arrived.
  auto result = runtime::block_on(runtime::with_timeout(std::move(task), limit));
  return result ? std::move(*result) : std::vector<std::string>{};
}

TEST(SyncStreamRequest, DroppingTheStreamLetsGoOfTheConnection) {
  const struct {
    const char* name;
    bool answer;  // whether the server sends a head and a first line
    std::vector<std::string> items;
  } cases[] = {
      {"while the body streams", true, {"ConnectionEstablished", "TextLine { 5 bytes }"}},
      {"while waiting for the head", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it still exists for as long as the server's handler may post
    // to it.
    http::testing::Signal closed;
    LoopbackServer server([&](ServerConnection& conn) {
      if (!conn.read_request()) return;
      if (c.answer) {
        conn.send(
            http::testing::response(200, {{"Content-Type", "application/x-ndjson"}, {"Transfer-Encoding", "chunked"}}) +
            http::testing::chunk("first\n"));
      }
      if (conn.wait_peer_closed(5000ms)) closed.post();
    });
    // The client stays, so the connection's closing is the stream's doing.
    std::shared_ptr<HttpClient> client = direct_client();
    auto stream = std::make_unique<SyncStream>(SyncCredentials(server.url("/"), "t"), "{}", client);
    // The silent case always uses up its whole limit, so that one is kept short; the answered case
    // normally returns as soon as both items are there.
    EXPECT_EQ(take(*stream, 2, c.answer ? 5000ms : 300ms), c.items);
    stream.reset();
    // Waits longer than the server's own 5 seconds, so a close noticed at the last moment still
    // counts.
    EXPECT_TRUE(closed.wait_for(6000ms));
  }
}

}  // namespace
}  // namespace ostrel::client
