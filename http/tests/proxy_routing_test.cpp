// Requests reach the proxy the settings name, in the form a proxy expects, and bypass it where
// no_proxy says so; a request to this machine's loopback never goes through a proxy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "http/testing/loopback_server.hpp"

namespace http::testing {
namespace {

// The target answers "direct"; the proxy answers "proxied" to a forwarded request and refuses a
// tunnel (CONNECT), so an https request through it fails after the proxy has seen it.
struct Network {
  LoopbackServer target{[](ServerConnection& c) {
    while (c.read_request()) {
      if (!c.send(response(200, {{"Content-Length", "6"}}, "direct"))) return;
    }
  }};
  LoopbackServer proxy{[](ServerConnection& c) {
    while (auto request = c.read_request()) {
      if (request->method == "CONNECT") {
        c.send(response(403, {{"Content-Length", "0"}}));
        return;
      }
      if (!c.send(response(200, {{"Content-Length", "7"}}, "proxied"))) return;
    }
  }};

  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy.port()); }
  // 0.0.0.0 is no loopback address, so the proxy rules apply to it, but Linux connects a socket to it
  // on this machine: the direct route still reaches the target, which listens on 127.0.0.1.
  std::string target_authority() const { return "0.0.0.0:" + std::to_string(target.port()); }
};

enum class Route { kDirect, kForwarded, kTunnelled };

struct Outcome {
  Route route;
  std::string proxy_saw;  // the request line's method and target at the proxy, if it saw one
};

Outcome send_through(const Network& net, const Client& client, const std::string& url) {
  const std::size_t proxied_before = net.proxy.requests().size();
  auto result = run_exchange(client, Request("GET", url));
  const auto proxied = net.proxy.requests();
  if (proxied.size() == proxied_before) {
    EXPECT_TRUE(result.has_value() && result->body.data() == "direct");
    return {Route::kDirect, ""};
  }
  const ReceivedRequest& seen = proxied.back();
  const std::string saw = seen.method + " " + seen.target;
  if (seen.method == "CONNECT") {
    EXPECT_FALSE(result.has_value()) << "a refused tunnel must fail the request";
    return {Route::kTunnelled, saw};
  }
  EXPECT_TRUE(result.has_value() && result->body.data() == "proxied");
  return {Route::kForwarded, saw};
}

TEST(ProxyRouting, EachSchemeGoesWhereTheSettingsSay) {
  Network net;
  const std::string proxy = net.proxy_url();
  const std::string http_url = "http://" + net.target_authority() + "/path?q=1";
  const std::string https_url = "https://" + net.target_authority() + "/secure";
  struct Case {
    const char* name;
    ProxySettings settings;
    std::string url;
    Route route;
    std::string proxy_saw;
  };
  const std::vector<Case> table = {
      {"no proxy: direct", {}, http_url, Route::kDirect, ""},
      {"an http proxy gets the absolute-form request", {.http = proxy}, http_url, Route::kForwarded, "GET " + http_url},
      {"an https proxy is not used for http", {.https = proxy}, http_url, Route::kDirect, ""},
      {"an https URL is tunnelled through the https proxy",
       {.https = proxy},
       https_url,
       Route::kTunnelled,
       "CONNECT " + net.target_authority()},
      {"no_proxy naming the host bypasses the proxy",
       {.http = proxy, .no_proxy = "0.0.0.0"},
       http_url,
       Route::kDirect,
       ""},
      {"no_proxy in a list bypasses the proxy",
       {.http = proxy, .no_proxy = "example.invalid, 0.0.0.0"},
       http_url,
       Route::kDirect,
       ""},
      {"no_proxy * bypasses every proxy", {.http = proxy, .no_proxy = "*"}, http_url, Route::kDirect, ""},
      {"no_proxy naming another host keeps the proxy",
       {.http = proxy, .no_proxy = "example.invalid"},
       http_url,
       Route::kForwarded,
       "GET " + http_url},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    auto client = Client::create({.proxy = c.settings});
    ASSERT_TRUE(client.has_value());
    const Outcome outcome = send_through(net, *client, c.url);
    EXPECT_EQ(static_cast<int>(outcome.route), static_cast<int>(c.route));
    EXPECT_EQ(outcome.proxy_saw, c.proxy_saw);
  }
}

// Sets proxy variables for one scope and puts back what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      else saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyRouting, AClientTakesItsProxyFromTheEnvironment) {
  Network net;
  const std::string url = "http://" + net.target_authority() + "/env";
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<ProxySettings> given;  // settings handed to the client instead
    Route route;
  };
  const std::vector<Case> table = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", net.proxy_url()}}, {}, Route::kForwarded},
      {"lower-case http_proxy", {{"http_proxy", net.proxy_url()}}, {}, Route::kForwarded},
      {"ALL_PROXY", {{"ALL_PROXY", net.proxy_url()}}, {}, Route::kForwarded},
      {"lower case wins over upper case (here it names the target itself)",
       {{"http_proxy", "http://127.0.0.1:" + std::to_string(net.target.port())}, {"HTTP_PROXY", net.proxy_url()}},
       {},
       Route::kDirect},
      {"NO_PROXY", {{"HTTP_PROXY", net.proxy_url()}, {"NO_PROXY", "0.0.0.0"}}, {}, Route::kDirect},
      {"nothing set", {}, {}, Route::kDirect},
      // curl would read http_proxy itself if the client left its proxy unset.
      {"settings given to the client win over the environment",
       {{"http_proxy", net.proxy_url()}, {"all_proxy", net.proxy_url()}},
       ProxySettings{},
       Route::kDirect},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment environment(c.environment);
    auto client = Client::create({.proxy = c.given});
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(static_cast<int>(send_through(net, *client, url).route), static_cast<int>(c.route));
  }
}

// The development back end and the tests' servers take tokens over plain http on loopback, which is
// safe only while the request stays on this machine: a proxy from the environment must not see them,
// even without a no_proxy. Every spelling that curl's URL parser reads as a loopback host goes direct;
// where nothing listens (another address of 127.0.0.0/8, or ::1) the request fails on its own, and
// still the proxy, listening, is never even connected to: neither forwarded to nor tunnelled through.
TEST(ProxyRouting, ALoopbackHostNeverGoesThroughAProxy) {
  Network net;
  const std::string port = std::to_string(net.target.port());
  ProxyEnvironment environment({{"http_proxy", net.proxy_url()}, {"HTTPS_PROXY", net.proxy_url()}});
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());
  struct Case {
    std::string url;
    bool reaches_target;
  };
  const std::vector<Case> table = {
      {"http://127.0.0.1:" + port + "/", true},
      {"http://localhost:" + port + "/", true},
      {"http://LocalHost:" + port + "/", true},
      {"http://127.1:" + port + "/", true},       // the parser writes it 127.0.0.1
      {"http://0x7f.0.0.1:" + port + "/", true},  // and this
      {"http://[::ffff:127.0.0.1]:" + port + "/", true},
      {"http://127.0.0.2:" + port + "/", false},
      {"http://127.255.255.254:" + port + "/", false},
      {"http://[::1]:" + port + "/", false},
      {"http://[0:0:0:0:0:0:0:1]:" + port + "/", false},
      {"https://127.0.0.2:" + port + "/", false},
      {"https://[::1]:" + port + "/", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.url);
    auto result = run_exchange(*client, Request("GET", c.url));
    if (c.reaches_target) {
      EXPECT_TRUE(result.has_value() && result->body.data() == "direct");
    } else {
      EXPECT_FALSE(result.has_value());
    }
    EXPECT_EQ(net.proxy.connections_accepted(), 0u);
  }
  // The same client sends a host that is not loopback to the proxy: the environment was in effect.
  const auto proxied = run_exchange(*client, Request("GET", "http://" + net.target_authority() + "/"));
  EXPECT_TRUE(proxied.has_value() && proxied->body.data() == "proxied");
  EXPECT_EQ(net.proxy.connections_accepted(), 1u);
}

}  // namespace
}  // namespace http::testing
