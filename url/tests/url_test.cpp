#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "url_test/printable.hpp"

namespace {

struct ParseCase {
  std::string_view input;
  std::string_view serialized;
  std::optional<std::string_view> host;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << url_test::printable(c.input) << '"'; }
};

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, ReadsTheWayBrowsersDo) {
  const ParseCase& c = GetParam();
  const auto url = url::parse_url(c.input);
  ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().text;
  EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  EXPECT_EQ(url->host, c.host) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        // Scheme and host in lower case; default ports dropped; a missing path is "/".
        ParseCase{"HTTPS://API.Example.COM/orders?where=1#x", "https://api.example.com/orders?where=1#x",
                  "api.example.com"},
        ParseCase{"https://api.example.com:443/", "https://api.example.com/", "api.example.com"},
        ParseCase{"http://localhost:80/x", "http://localhost/x", "localhost"},
        ParseCase{"http://localhost:3011", "http://localhost:3011/", "localhost"},
        ParseCase{"http://localhost:03011/a", "http://localhost:3011/a", "localhost"},
        ParseCase{"http://localhost:/a", "http://localhost/a", "localhost"},
        // User information: the host is what follows the last "@"; a backslash ends the authority.
        ParseCase{"https://user:pa%20ss@api.example.com/", "https://user:pa%20ss@api.example.com/", "api.example.com"},
        ParseCase{"https://a@b@api.example.com/", "https://a%40b@api.example.com/", "api.example.com"},
        ParseCase{"https://api.example.com@evil.example/", "https://api.example.com@evil.example/", "evil.example"},
        ParseCase{"https://api.example.com\\@evil.example/", "https://api.example.com/@evil.example/",
                  "api.example.com"},
        ParseCase{"https://api.example.com#@evil.example/", "https://api.example.com/#@evil.example/",
                  "api.example.com"},
        // IPv6 literals, written back in their shortest form.
        ParseCase{"http://[::1]:3011/", "http://[::1]:3011/", "[::1]"},
        ParseCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
        ParseCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        ParseCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
        ParseCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
        // Hosts that end in a number are IPv4 addresses in any of their spellings.
        ParseCase{"http://127.1:3011/", "http://127.0.0.1:3011/", "127.0.0.1"},
        ParseCase{"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
        ParseCase{"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
        ParseCase{"http://0177.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
        // International names are mapped to their ASCII form, whatever their spelling.
        ParseCase{"https://b\xC3\xBC"
                  "cher.example/",
                  "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        ParseCase{"https://B\xC3\x9C"
                  "CHER.example/",
                  "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        ParseCase{"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        // Percent-escapes in the host are decoded; a trailing dot stays.
        ParseCase{"https://%61pi.example.com/", "https://api.example.com/", "api.example.com"},
        ParseCase{"https://api.example.com./", "https://api.example.com./", "api.example.com."},
        // Paths: dot segments resolved (escaped ones too), unsafe bytes escaped, backslashes as slashes.
        ParseCase{"https://api.example.com/a/./b/../c", "https://api.example.com/a/c", "api.example.com"},
        ParseCase{"https://api.example.com/a/%2e%2E/c", "https://api.example.com/c", "api.example.com"},
        ParseCase{"http://localhost:3011/../../etc", "http://localhost:3011/etc", "localhost"},
        ParseCase{"https://api.example.com/a/..", "https://api.example.com/", "api.example.com"},
        ParseCase{"https://api.example.com/a b", "https://api.example.com/a%20b", "api.example.com"},
        ParseCase{"https://api.example.com/caf\xC3\xA9", "https://api.example.com/caf%C3%A9", "api.example.com"},
        ParseCase{"https://api.example.com/%zz", "https://api.example.com/%zz", "api.example.com"},
        ParseCase{"https:api.example.com/x", "https://api.example.com/x", "api.example.com"},
        ParseCase{"https:\\\\api.example.com\\x", "https://api.example.com/x", "api.example.com"},
        ParseCase{" \thttps://api.exa\nmple.com/ \n", "https://api.example.com/", "api.example.com"},
        // Query and fragment keep their own escaping rules.
        ParseCase{"https://api.example.com/x?q=a b'c#f g", "https://api.example.com/x?q=a%20b%27c#f%20g",
                  "api.example.com"},
        ParseCase{"https://api.example.com?where[a]=1", "https://api.example.com/?where[a]=1", "api.example.com"},
        // Other schemes.
        ParseCase{"mailto:shop@example.com", "mailto:shop@example.com", std::nullopt},
        ParseCase{"file:///etc/passwd", "file:///etc/passwd", ""}, ParseCase{"file://localhost/etc", "file:///etc", ""},
        ParseCase{"foo://Host/x", "foo://Host/x", "Host"},
        // Spaces at the end of an opaque path go when a query or fragment follows.
        ParseCase{"mailto:shop@example.com  ?subject=x", "mailto:shop@example.com?subject=x", std::nullopt},
        ParseCase{"mailto:a  b#x", "mailto:a  b#x", std::nullopt}));

struct RelativeCase {
  std::string_view base;
  std::string_view input;
  std::optional<std::string_view> serialized;  // none when it does not parse
  friend void PrintTo(const RelativeCase& c, std::ostream* os) {
    *os << '"' << url_test::printable(c.input) << "\" against " << c.base;
  }
};

class UrlRelative : public testing::TestWithParam<RelativeCase> {};

TEST_P(UrlRelative, ResolvesAgainstTheBase) {
  const RelativeCase& c = GetParam();
  const auto base = url::parse_url(c.base);
  ASSERT_TRUE(base.has_value()) << base.error().text;
  const auto url = url::parse_url(c.input, *base);
  ASSERT_EQ(url.has_value(), c.serialized.has_value()) << (url ? url->serialize() : url.error().text);
  if (url) {
    EXPECT_EQ(url->serialize(), *c.serialized);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRelative,
    testing::Values(
        RelativeCase{"https://api.example.com/api/orders/1?x=1#f", "", "https://api.example.com/api/orders/1?x=1"},
        RelativeCase{"https://api.example.com/api/orders/1", "2", "https://api.example.com/api/orders/2"},
        RelativeCase{"https://api.example.com/api/orders/1", "../users", "https://api.example.com/api/users"},
        RelativeCase{"https://api.example.com/api/orders/1", "/../../x", "https://api.example.com/x"},
        RelativeCase{"https://api.example.com/api/orders/1", "?page=2", "https://api.example.com/api/orders/1?page=2"},
        RelativeCase{"https://api.example.com/api/orders/1", "#top", "https://api.example.com/api/orders/1#top"},
        RelativeCase{"https://u:p@api.example.com:8443/a", "b", "https://u:p@api.example.com:8443/b"},
        // A new authority replaces the base's, credentials and port too.
        RelativeCase{"https://u:p@api.example.com:8443/a", "//evil.example/x", "https://evil.example/x"},
        RelativeCase{"https://api.example.com/a", "\\\\evil.example\\x", "https://evil.example/x"},
        RelativeCase{"https://api.example.com/a", "https:b", "https://api.example.com/b"},
        RelativeCase{"https://api.example.com/a", "http:b", "http://b/"},
        RelativeCase{"https://api.example.com/a", "mailto:shop@example.com", "mailto:shop@example.com"},
        // Non-special bases: backslashes are plain characters; an opaque path takes only fragments.
        RelativeCase{"sc://host/a/b", "c\\d", "sc://host/a/c\\d"},
        RelativeCase{"mailto:shop@example.com", "#x", "mailto:shop@example.com#x"},
        RelativeCase{"mailto:shop@example.com", "x", std::nullopt},
        // File URLs keep a drive letter at the root.
        RelativeCase{"file:///C:/a/b", "../../..", "file:///C:/"},
        RelativeCase{"file:///C:/a/b", "/d", "file:///C:/d"}));

struct RefusedCase {
  std::string_view input;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << '"' << url_test::printable(c.input) << '"'; }
};

class UrlRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(UrlRefused, DoesNotParse) {
  const auto url = url::parse_url(GetParam().input);
  EXPECT_FALSE(url.has_value()) << GetParam().input << " read as " << url->serialize();
}

std::vector<RefusedCase> refused_cases() {
  std::vector<RefusedCase> cases;
  for (std::string_view input :
       {"", "/relative", "api.example.com/x", "1http://x", "https://", "https://:443/", "https://user@/",
        "http://localhost:99999/", "http://localhost:65536/", "http://localhost:30a1/", "http://[::1/",
        "http://[::1]x/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[::1.2.3]/",
        "http://[::01.2.3.4]/", "http://ex ample.com/", "http://exa%20mple.com/", "http://256.0.0.1/",
        "http://1.2.3.4.5/", "http://0x100000000/", "https://a<b/", "https://a%/",
        // "xn--" labels must be valid Punycode of a valid name that is not ASCII.
        "https://xn--/", "http://a.b.c.xn--pokxncvks/", "http://10.0.0.XN--pokxncvks/", "https://xn--a.xn--zca/",
        "https://xn--api-.example/", "https://xn--1ug.example/",
        "https://xn--xn---yna.example/",  // decodes to "xn--\xC3\x9F"
        // Names that mapping leaves empty, or turns into a forbidden code point.
        "https://\xC2\xAD/",
        "https://a\xE2\xA9\xB4"
        "80/",
        // A name that maps to a number must be a valid IPv4 address.
        "http://\xF0\x9F\x92\xA9.123/"}) {
    cases.push_back(RefusedCase{input});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlRefused, testing::ValuesIn(refused_cases()));

// Callers answer some reasons their own way (the sync client names each in its endpoint error), so
// every reason is told by its kind, wherever in the parse it arises.
TEST(UrlRefused, TellsTheReasonByKind) {
  using url::ErrorKind;
  const struct {
    std::string_view input;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::kRelativeWithoutBase},
      {"sync.example.com/x", ErrorKind::kRelativeWithoutBase},
      {"https://", ErrorKind::kMissingHost},
      {"https://user@/", ErrorKind::kMissingHost},
      {"https://:443/", ErrorKind::kMissingHost},
      {"https://\xC2\xAD/", ErrorKind::kMissingHost},  // mapped to nothing
      {"http://localhost:65536/", ErrorKind::kInvalidPort},
      {"http://localhost:30a1/", ErrorKind::kInvalidPort},
      {"http://256.0.0.1/", ErrorKind::kInvalidIpv4},
      {"http://0x100000000/", ErrorKind::kInvalidIpv4},
      {"http://[::1/", ErrorKind::kInvalidIpv6},
      {"http://[1::2::3]/", ErrorKind::kInvalidIpv6},
      {"http://ex ample.com/", ErrorKind::kForbiddenHostCodePoint},
      {"sc://a<b/", ErrorKind::kForbiddenHostCodePoint},
      {"https://xn--/", ErrorKind::kInvalidDomain},
      {"file://xn--/x", ErrorKind::kInvalidDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(url_test::printable(c.input));
    const auto parsed = url::parse_url(c.input);
    ASSERT_FALSE(parsed.has_value()) << parsed->serialize();
    EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().text;
  }
}

TEST(UrlPorts, DefaultPortsBelongToTheirScheme) {
  EXPECT_EQ(url::default_port("http"), 80);
  EXPECT_EQ(url::default_port("https"), 443);
  EXPECT_EQ(url::default_port("mailto"), std::nullopt);
  // 443 is only the default of https: on http it is kept.
  EXPECT_EQ(url::parse_url("http://localhost:443/")->port, 443);
  EXPECT_EQ(url::parse_url("https://localhost:443/")->port, std::nullopt);
}

}  // namespace
