// The HTTP plugin against a real server on the loopback interface: what the page asks for is what
// goes on the wire, bodies come back chunk by chunk with their flag byte, scopes refuse before
// anything is sent, and cancellation answers and hangs up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app_core.hpp"
#include "http/testing/loopback_server.hpp"
#include "json/convert.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/http_plugin.hpp"
#include "test_support/held_queue.hpp"

namespace shell::internal {
namespace {

using namespace std::chrono_literals;
using http::testing::chunk;
using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::Signal;
using Outcome = Reply::Outcome;

// Tests call start() once their server is listening, then drive the plugin through send() and
// call() as the page would. The server is a local of the test, so it is destroyed before core_,
// which belongs to the fixture.
class HttpPluginTest : public ::testing::Test {
 protected:
  // The page may reach `server` only (its exact origin).
  void start(const LoopbackServer& server) {
    Context context;
    context.identity.identifier = "com.quorvelhq.till";
    std::uint64_t id = 1;
    for (const char* command : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}) {
      // Ids run from 1 to 5, one per command, and tie the permission to the scope stored under the
      // same id below. All five scopes hold the same single entry, the server's origin with a
      // wildcard path.
      context.acl.allowed_commands[std::string("plugin:http|") + command].push_back(
          ResolvedCommand{ExecutionContext::Local, {"main"}, {}, id});
      context.acl.command_scopes[id] = ResolvedScope{{ScopeEntry{server.url("/*")}}, {}};
      ++id;
    }
    core_->add_plugin(http_plugin());
    core_->start(std::move(context));
  }

  // Returns without waiting, so a test can cancel a request while its answer is still due. The
  // promise is shared with the callback because the answer may arrive after this function has
  // returned; a second answer would make set_value throw.
  std::future<Outcome> send(const std::string& command, const std::string& args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    core_->invoke(Caller{"main", "main", true}, "doc", "plugin:http|" + command, args,
                  Reply(command, [promise](Outcome o) { promise->set_value(std::move(o)); }));
    return future;
  }

  // Waits at most 10 s, so a lost answer becomes a test failure instead of a hang. The default
  // Outcome returned then lets the caller's own checks run and fail too.
  Outcome call(const std::string& command, const std::string& args) {
    std::future<Outcome> future = send(command, args);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return future.get();
  }

  // `config` is raw JSON, pasted in unquoted. The answer's JSON text is returned as it stands,
  // ready for rid(); after a refusal that text is the error, and the test goes on because EXPECT
  // does not stop it.
  std::string fetch_id(const std::string& config) {
    Outcome id = call("fetch", R"({"clientConfig":)" + config + "}");
    EXPECT_TRUE(id.ok) << id.json;
    return id.json;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Text that does not
  // parse yields a default Value.
  static json::Value parsed(const Outcome& outcome) {
    auto value = json::parse_value(outcome.json);
    EXPECT_TRUE(value) << outcome.json;
    return value ? *value : json::Value();
  }

  // No handle to the queue is kept, so these tests cannot run jobs posted to it. The answers they
  // wait for have to arrive without the main thread's help.
  std::shared_ptr<AppCore> core_ = AppCore::create(std::make_shared<test_support::HeldQueue>());
};

// The id goes in as JSON, not as a quoted string: rid("3") gives {"rid":3}.
std::string rid(const std::string& id) { return R"({"rid":)" + id + "}"; }

// The form of a body read's answer: the bytes as numbers, then the flag, so "hi" with flag 0 gives
// [104,105,0]. Going through unsigned char keeps bytes above 127 from turning negative.
std::string bytes_json(std::string_view text, int flag) {
  std::string json = "[";
  for (unsigned char c : text) json += std::to_string(c) + ",";
  return json + std::to_string(flag) + "]";
}

TEST_F(HttpPluginTest, TheRequestGoesOutAsWrittenAndItsBodyComesBackChunkByChunk) {
  // Declared before the server because the handler refers to it: locals are destroyed in reverse
  // order, so the signal outlives the server.
  Signal first_chunk_read;
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    c.send(response(201, {{"Transfer-Encoding", "chunked"}, {"X-Till", "yes"}}) + chunk("hello "));
    // Holds "world" back until the test has read "hello ". Sent together, the two chunks could
    // arrive as one piece and the reads below would not be predictable. The limit lets the handler
    // finish if the test stops early.
    first_chunk_read.wait_for(5s);
    c.send(chunk("world") + chunk(""));
  });
  start(server);
  // The data bytes 123 and 125 are "{" and "}", hence the body "{}" expected at the end.
  std::string id =
      fetch_id(R"({"method":"POST","url":")" + server.url("/orders?where=1") +
               R"(","headers":[["Content-Type","application/json"],["X-Terminal","7"]],"data":[123,125]})");

  Outcome head = call("fetch_send", rid(id));
  ASSERT_TRUE(head.ok) << head.json;
  json::Value value = parsed(head);
  const json::Object& fields = value.object();
  EXPECT_EQ(fields.find("status")->number().unsigned_value(), 201u);
  EXPECT_EQ(fields.find("statusText")->string(), "Created");
  EXPECT_EQ(fields.find("url")->string(), server.url("/orders?where=1"));
  EXPECT_THAT(json::to_json(*fields.find("headers")), ::testing::HasSubstr(R"(["X-Till","yes"])"));
  std::string body = json::to_json(*fields.find("rid"));
  // The body gets an id of its own; the request's id does not serve for reading it.
  EXPECT_NE(body, id);

  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{true, bytes_json("hello ", 0)}));
  // Must follow the first read, since it releases the second chunk.
  first_chunk_read.post();
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{true, bytes_json("world", 0)}));
  // The end is an answer of its own, with no bytes and flag 1.
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{true, "[1]"}));
  // The body is gone once it has ended.
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{false, "\"no response body " + body + "\""}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/orders?where=1");
  ASSERT_NE(requests[0].header("X-Terminal"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Terminal"), "7");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{}");
}

// The refusal comes from `fetch` itself, so no request id is ever handed out. The URLs differ from
// the allowed origin in port, in scheme, and in host name.
TEST_F(HttpPluginTest, AUrlOutsideTheScopeIsRefusedBeforeAnythingIsSent) {
  LoopbackServer server([](ServerConnection& c) { (void)c.read_request(); });
  start(server);
  const std::string other_port = "http://127.0.0.1:" + std::to_string(server.port() + 1) + "/x";
  const std::string other_scheme = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  for (const std::string& url : {other_port, other_scheme, std::string("http://localhost:3011/x")}) {
    Outcome refused =
        call("fetch", R"({"clientConfig":{"method":"GET","url":")" + url + R"(","headers":[],"data":null}})");
    EXPECT_EQ(refused, (Outcome{false, "\"url not allowed on the configured scope: " + url + "\""}));
  }
  // Counts connections rather than requests, so even a connection opened and left silent would
  // fail the test.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpPluginTest, ThePagesDangerAndProxyOptionsAreIgnored) {
  LoopbackServer server([](ServerConnection& c) {
    if (c.read_request()) c.send(response(200, {{"Content-Length", "0"}}));
  });
  start(server);
  // Were the page's proxy used, the request would go to port 1 instead of the server and leave no
  // request there to count.
  std::string id =
      fetch_id(R"({"method":"GET","url":")" + server.url("/") +
               R"(","headers":[],"data":null,"danger":{"acceptInvalidCerts":true,"acceptInvalidHostnames":true},)"
               R"("proxy":{"all":"http://127.0.0.1:1"},"maxRedirections":5,"connectTimeout":1})");
  Outcome head = call("fetch_send", rid(id));
  ASSERT_TRUE(head.ok) << head.json;  // went straight to the server, not to the page's proxy
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpPluginTest, AResponseWithoutABodyByRuleKeepsNothing) {
  LoopbackServer server([](ServerConnection& c) {
    if (c.read_request()) c.send(response(204, {}));
  });
  start(server);
  // The config leaves out `headers` and `data`, which `fetch` accepts.
  Outcome head = call("fetch_send", rid(fetch_id(R"({"method":"DELETE","url":")" + server.url("/held/1") + R"("})")));
  ASSERT_TRUE(head.ok) << head.json;
  json::Value value = parsed(head);
  EXPECT_EQ(value.object().find("statusText")->string(), "No Content");
  // The head still carries a rid for a 204, but reading it gives the same error as a body that has
  // already ended.
  std::string body = json::to_json(*value.object().find("rid"));
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{false, "\"no response body " + body + "\""}));
}

TEST_F(HttpPluginTest, CancellingARequestNotYetSentDropsIt) {
  LoopbackServer server([](ServerConnection& c) { (void)c.read_request(); });
  start(server);
  std::string id = fetch_id(R"({"method":"GET","url":")" + server.url("/") + R"("})");
  EXPECT_EQ(call("fetch_cancel", rid(id)), (Outcome{true, "null"}));
  // Cancelling forgets the id, so sending it later fails just as an unknown id would.
  EXPECT_EQ(call("fetch_send", rid(id)), (Outcome{false, "\"no request " + id + " waits to be sent\""}));
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpPluginTest, CancellingARequestBeingSentAnswersItAndHangsUp) {
  Signal received;
  // Atomic because the server's handler writes it while the test polls it.
  std::atomic<bool> peer_closed = false;
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    received.post();
    peer_closed = c.wait_peer_closed(8s);  // never answers
  });
  start(server);
  std::string id = fetch_id(R"({"method":"GET","url":")" + server.url("/slow") + R"("})");
  // Uses send(), as call() would block on an answer that comes only with the cancellation.
  std::future<Outcome> sending = send("fetch_send", rid(id));
  // Cancelling before the server has the request could hit it while still unsent, which is the
  // previous test's case.
  ASSERT_TRUE(received.wait_for(5s));
  EXPECT_EQ(call("fetch_cancel", rid(id)), (Outcome{true, "null"}));
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sending.get(), (Outcome{false, "\"Request cancelled\""}));
  // The server notices the hang-up some time after the page has its answer, so this polls for up
  // to 5 s (100 times 50 ms).
  for (int i = 0; i < 100 && !peer_closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer_closed);
}

TEST_F(HttpPluginTest, CancellingABodyAnswersItsReadAndHangsUp) {
  Signal head_sent;
  std::atomic<bool> peer_closed = false;
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    // Promises 100000 bytes but sends 5, so the body stays open and the second read has to wait.
    c.send(response(200, {{"Content-Length", "100000"}}, "start"));
    peer_closed = c.wait_peer_closed(8s);
  });
  start(server);
  Outcome head = call("fetch_send", rid(fetch_id(R"({"method":"GET","url":")" + server.url("/big") + R"("})")));
  ASSERT_TRUE(head.ok);
  std::string body = json::to_json(*parsed(head).object().find("rid"));
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{true, bytes_json("start", 0)}));
  std::future<Outcome> waiting = send("fetch_read_body", rid(body));  // nothing more will come
  EXPECT_EQ(call("fetch_cancel_body", rid(body)), (Outcome{true, "null"}));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (Outcome{false, "\"Request cancelled\""}));
  // The cancelled body is forgotten as well, so a later read finds nothing instead of waiting.
  EXPECT_EQ(call("fetch_read_body", rid(body)), (Outcome{false, "\"no response body " + body + "\""}));
  for (int i = 0; i < 100 && !peer_closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer_closed);
}

TEST_F(HttpPluginTest, ABadClientConfigNamesWhatIsWrong) {
  LoopbackServer server([](ServerConnection&) {});
  start(server);
  const std::string url = server.url("/");
  // An empty `error` means that the refusal is checked but its wording is not, as for the method
  // "G T", whose space makes it invalid.
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {R"({"method":"GET"})", "invalid args `clientConfig` for command `fetch`: missing field `url`"},
      {R"({"method":"GET","url":")" + url + R"(","headers":[["a"]]})",
       "invalid args `clientConfig` for command `fetch`: a header must be a pair of texts [name, value]"},
      {R"({"method":"GET","url":")" + url + R"(","data":[256]})",
       "invalid args `clientConfig` for command `fetch`: invalid value: integer `256`, expected a byte"},
      {R"({"method":"G T","url":")" + url + R"("})", ""},
  };
  for (const Case& c : cases) {
    Outcome refused = call("fetch", R"({"clientConfig":)" + c.config + "}");
    EXPECT_FALSE(refused.ok) << c.config;
    if (!c.error.empty()) {
      EXPECT_EQ(refused.json, "\"" + c.error + "\"") << c.config;
    }
  }
  // Without the key altogether, the message names the missing key rather than a field inside the
  // config.
  EXPECT_EQ(
      call("fetch", "{}"),
      (Outcome{
          false,
          "\"invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig\""}));
}

}  // namespace
}  // namespace shell::internal
