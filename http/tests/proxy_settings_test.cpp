// Which proxy the environment selects for each scheme.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/proxy.hpp"

namespace http {
namespace {

// Feeds made-up sets of environment variables to ProxySettings::from_lookup and compares the
// settings it builds, field by field, with what each row expects. The lookup answers from the
// row's own map, so the process's real environment is neither read nor changed and the rows don't
// depend on their order. The built settings are then asked through proxy_for, which must agree
// with the field of the scheme.
struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> environment;
  ProxySettings expected;
};

// A field that a row leaves out of its expected settings keeps its default and is compared all the
// same. The HTTPS_PROXY row thus also asserts that http and no_proxy stay at their defaults.
const SettingsCase kCases[] = {
    {"nothing set", {}, {}},
    {"lower-case http_proxy", {{"http_proxy", "http://p:1"}}, {.http = "http://p:1"}},
    // curl alone would ignore this one.
    {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "http://p:2"}}, {.http = "http://p:2"}},
    {"lower case wins over upper case",
     {{"http_proxy", "http://lower:1"},
      {"HTTP_PROXY", "http://upper:1"},
      {"https_proxy", "http://lower:2"},
      {"HTTPS_PROXY", "http://upper:2"},
      {"no_proxy", "lower.example"},
      {"NO_PROXY", "upper.example"}},
     {.http = "http://lower:1", .https = "http://lower:2", .no_proxy = "lower.example"}},
    {"an empty lower-case value counts as unset",
     {{"http_proxy", ""}, {"HTTP_PROXY", "http://upper:1"}},
     {.http = "http://upper:1"}},
    {"https_proxy only serves https", {{"HTTPS_PROXY", "http://s:3"}}, {.https = "http://s:3"}},
    {"ALL_PROXY serves both schemes",
     {{"ALL_PROXY", "socks5://a:4"}},
     {.http = "socks5://a:4", .https = "socks5://a:4"}},
    {"a scheme's own variable wins over all_proxy",
     {{"all_proxy", "http://all:1"}, {"HTTPS_PROXY", "http://own:1"}},
     {.http = "http://all:1", .https = "http://own:1"}},
    {"lower-case all_proxy wins over ALL_PROXY",
     {{"all_proxy", "http://lower:9"}, {"ALL_PROXY", "http://upper:9"}},
     {.http = "http://lower:9", .https = "http://lower:9"}},
    {"upper-case NO_PROXY", {{"NO_PROXY", "*"}}, {.no_proxy = "*"}},
    {"under CGI upper-case HTTP_PROXY is the client's, not ours",
     {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://attacker:1"}, {"ALL_PROXY", "http://a:1"}},
     {.http = "http://a:1", .https = "http://a:1"}},
    {"under CGI lower-case http_proxy still counts",
     {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://ours:1"}},
     {.http = "http://ours:1"}},
};

TEST(ProxySettings, FromEnvironmentVariables) {
  for (const SettingsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A variable missing from the map gives null, while one set to nothing gives a pointer to an
    // empty string, so the row with an empty http_proxy differs from one without it. The pointers
    // refer to strings inside the row, which outlives the call.
    const ProxySettings settings = ProxySettings::from_lookup([&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(settings.http, c.expected.http);
    EXPECT_EQ(settings.https, c.expected.https);
    EXPECT_EQ(settings.no_proxy, c.expected.no_proxy);
    EXPECT_EQ(settings.proxy_for("http"), c.expected.http);
    EXPECT_EQ(settings.proxy_for("https"), c.expected.https);
  }
}

}  // namespace
}  // namespace http
