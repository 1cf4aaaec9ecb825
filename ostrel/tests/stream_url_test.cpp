// Endpoint resolution over the URL parser: the reasons it gives in the endpoint errors' words, what of
// the endpoint and of the reference reaches the request, and which hosts count as loopback. (The
// table in stream_test.cpp holds the common cases; these are the ones the parser's own reasoning
// decides.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "sync/stream.hpp"

namespace ostrel::client {
namespace {

constexpr const char* kOnlyHttps =
    "Invalid Ostrel endpoint: only https endpoints are accepted (http on a loopback host)";
constexpr const char* kEmptyHost = "Invalid Ostrel endpoint: empty host";
constexpr const char* kInternational = "Invalid Ostrel endpoint: international host names are not accepted";

TEST(ResolveServiceUrl, NamesTheParsersReasonsAndKeepsOnlyTheReferencesQuery) {
  const struct {
    const char* endpoint;
    const char* relative;
    const char* expected;  // the URL, or the error's display
  } cases[] = {
      // Every way of leaving the host out is an empty host.
      {"https://user@/", "sync/stream", kEmptyHost},
      {"https://:443/", "sync/stream", kEmptyHost},
      {"https://user:pw@:443/", "sync/stream", kEmptyHost},
      // International names stay refused in each spelling, and so does a malformed "xn--" label.
      {"https://xn--bcher-kva.example/", "sync/stream", kInternational},
      {"https://sync.XN--BCHER-KVA.example/", "sync/stream", kInternational},
      {"https://b%C3%BCcher.example/", "sync/stream", kInternational},
      {"https://xn--/", "sync/stream", kInternational},
      // The endpoint's query and fragment never reach the request; the reference's query does, its
      // fragment does not.
      {"https://s.example.com/a/b?x=1#f", "", "https://s.example.com/a/b"},
      {"https://s.example.com/a/b?x=1#f", "?page=2", "https://s.example.com/a/b?page=2"},
      {"https://s.example.com/a/b?x=1", "c#f?x=2", "https://s.example.com/a/c"},
      {"https://s.example.com/a/b", "c?q=1#f", "https://s.example.com/a/c?q=1"},
      {"https://s.example.com/a/b", "?", "https://s.example.com/a/b?"},
      // Loopback is decided on the canonical host.
      {"http://127.0.0.1.:8080/", "sync/stream", "http://127.0.0.1:8080/sync/stream"},
      {"http://127.1/", "sync/stream", "http://127.0.0.1/sync/stream"},
      {"http://%31%32%37.0.0.1/", "sync/stream", "http://127.0.0.1/sync/stream"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "sync/stream", "http://[::1]/sync/stream"},
      {"http://localhost./", "sync/stream", kOnlyHttps},
      {"http://127.example.com/", "sync/stream", kOnlyHttps},
      {"http://[::127.0.0.1]/", "sync/stream", kOnlyHttps},
      // A reference with a scheme of its own is held to the same rules as the endpoint.
      {"https://s.example.com/", "ftp://s.example.com/x", kOnlyHttps},
      {"http://localhost/", "http://s.example.com/x", kOnlyHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " + " + c.relative);
    const Result<std::string> url = resolve_service_url(c.endpoint, c.relative);
    EXPECT_EQ(url ? *url : url.error().display(), c.expected);
    if (!url) {
      EXPECT_TRUE(std::holds_alternative<InvalidOstrelEndpoint>(url.error().kind())) << url.error().debug();
    }
  }
}

}  // namespace
}  // namespace ostrel::client
