// The development back end started from a C++ test: a fault armed through its control API is what a
// plain request meets, and the child is gone once the test has stopped it.
#include "test_support/dev_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <string>

#include "http/client.hpp"
#include "json/convert.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace test_support {
namespace {

// What plain_get hands back: a copy that outlives the response. Status 0 stands for a request that
// failed.
struct Plain {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
};

runtime::Task<std::expected<Plain, http::Error>> fetch(http::Client client, http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await http::read_all(response->take_body());
  if (!body) co_return std::unexpected(body.error());
  Plain plain;
  plain.status = response->status();
  plain.headers = response->headers();
  plain.body.assign(body->begin(), body->end());
  co_return plain;
}

// A GET with the project's client, no proxy, bounded in time.
Plain plain_get(const std::string& url) {
  auto client = http::Client::create({.proxy = http::ProxySettings{}});
  if (!client) ADD_FAILURE() << client.error().message();
  auto result =
      runtime::block_on(runtime::with_timeout(fetch(*client, http::Request("GET", url)), std::chrono::seconds(10)));
  // The outer level is empty on a timeout, the inner one holds a client error. Either marks the
  // test as failed and lets it go on with an empty reply.
  if (!result || !*result) {
    ADD_FAILURE() << "GET " << url << ": " << (result ? (*result).error().message() : "no answer in time");
    return {};
  }
  return std::move(**result);
}

std::string header(const Plain& reply, std::string_view name) {
  for (const http::Header& h : reply.headers) {
    // HTTP header names ignore case. The sizes are compared first because strncasecmp looks at
    // only name.size() characters, so "Retry-After-X" would otherwise match "Retry-After".
    if (h.name.size() == name.size() && strncasecmp(h.name.c_str(), name.data(), name.size()) == 0) return h.value;
  }
  return "(none)";
}

// Signal 0 is not delivered; it only asks whether the pid exists, and an error such as EPERM still
// means that it does. An exited child that nobody has reaped counts as alive, so a false result
// also shows that stop() reaped it.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(DevBackendTest, AFaultArmedThroughTheControlApiIsWhatAPlainRequestMeets) {
  auto backend = DevBackend::start({.seed = "empty"});
  ASSERT_TRUE(backend) << backend.error();
  const DevBackendPorts& ports = backend->ports();
  EXPECT_NE(ports.api, ports.control);
  ASSERT_TRUE(ports.printer.has_value());
  EXPECT_EQ(backend->api_url(), "http://127.0.0.1:" + std::to_string(ports.api));

  auto armed = backend->control(
      "POST", "/faults",
      R"({"server":"api","kind":"status","status":503,"headers":{"Retry-After":"7"},"body":"down for now"})");
  ASSERT_TRUE(armed) << armed.error();
  ASSERT_EQ(armed->status, 200) << armed->body;
  auto id = armed->json();
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_NE(id->object().find("id"), nullptr) << armed->body;

  Plain faulted = plain_get(backend->api_url() + "/v1/products?page=1");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(header(faulted, "Retry-After"), "7");
  EXPECT_EQ(faulted.body, "down for now");
  // The fault was for one request.
  EXPECT_NE(plain_get(backend->api_url() + "/v1/products?page=1").status, 503);

  auto log = backend->control("GET", "/log?type=request&server=api&wait=2000");
  ASSERT_TRUE(log) << log.error();
  auto entries = log->json();
  ASSERT_TRUE(entries) << entries.error().display();
  const json::Value* list = entries->object().find("entries");
  ASSERT_NE(list, nullptr);
  // The two plain GETs, the faulted one first. The control requests are not among them, as the
  // query asks for the api server only.
  ASSERT_EQ(list->array().size(), 2u) << log->body;
  EXPECT_EQ(list->array()[0].object().find("path")->string(), "/v1/products?page=1");
  EXPECT_EQ(json::get_int<int>(*list->array()[0].object().find("status")).value_or(0), 503);

  // Taken now because stop() sets the object's pid to -1.
  pid_t pid = backend->pid();
  ASSERT_TRUE(alive(pid));
  auto exit = backend->stop();
  ASSERT_TRUE(exit) << exit.error();
  // Status 0 shows that the child ended by itself when its input closed; a kill would have given
  // 137.
  EXPECT_EQ(*exit, 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(backend->pid(), -1);
  // The second call finds no child and returns the remembered status; value_or(-1) turns an error
  // into a mismatch.
  EXPECT_EQ(backend->stop().value_or(-1), 0);
}

TEST(DevBackendTest, ControlRepliesCarryTheirStatus) {
  // The child is given the base with its last slash, while sync_url() drops it.
  auto backend = DevBackend::start({.seed = "empty", .sync_base = "/svc/"});
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_EQ(backend->sync_url(), "http://127.0.0.1:" + std::to_string(backend->ports().sync) + "/svc");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::uint16_t status;
  };
  // The cases run in order on one back end. Replies of 400, 404 and 408 still count as replies, so
  // control() succeeds for them and the status is compared. The 408 comes from the server's own 50
  // ms timeout, not from control()'s limit.
  const Case cases[] = {
      {"GET", "/state/summary", "", 200},
      {"PATCH", "/settings", R"({"opsPerLine":5})", 200},
      {"PATCH", "/settings", R"({"opsPerLine":0})", 400},
      {"POST", "/faults", "{not json", 400},
      {"GET", "/no/such/route", "", 404},
      {"GET", "/streams/wait?count=1&timeout=50", "", 408},
  };
  for (const Case& c : cases) {
    auto reply = backend->control(c.method, c.path, c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << ": " << reply->body;
    EXPECT_TRUE(reply->json()) << reply->body;
  }
}

TEST(DevBackendTest, TheChildEndsWithItsOwner) {
  pid_t pid = -1;
  {
    auto backend = DevBackend::start({.seed = "empty"});
    ASSERT_TRUE(backend) << backend.error();
    // Both objects die at the end of this block. Only moved still holds the pid, so its destructor
    // stops the child and the emptied one does nothing.
    DevBackend moved = std::move(*backend);
    EXPECT_EQ(backend->pid(), -1);
    pid = moved.pid();
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

TEST(DevBackendTest, ABackEndThatCannotStartSaysWhy) {
  // The child refuses the option and exits without printing a line, so start() sees its output
  // end.
  auto backend = DevBackend::start({.extra_args = {"--no-such-option"}});
  ASSERT_FALSE(backend);
  EXPECT_NE(backend.error().find("before it gave its ports"), std::string::npos) << backend.error();
  // start() stops the child before it builds its message, which is how the exit status gets into
  // the text.
  EXPECT_NE(backend.error().find("exit status 2"), std::string::npos) << backend.error();
}

}  // namespace
}  // namespace test_support
