// The URL parser and the host parser against the web-platform-tests' URL suites (url_test/wpt_suite.hpp).
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal.hpp"
#include "json/value.hpp"
#include "url/url.hpp"
#include "url_test/printable.hpp"
#include "url_test/wpt_suite.hpp"

namespace {

using url_test::is_string;
using url_test::load_suite;
using url_test::member;
using url_test::print_skips;
using url_test::printable;

// A few expectations of the suites follow changes to the UTS #46 mapping data made in Unicode
// versions newer than the system's Unicode library may have. A case whose input holds one of these
// code points is skipped (and counted) while the library's data predates the change, and checked
// like any other from then on.
struct MappingChange {
  std::string_view code_point;  // UTF-8
  int since_major;
  int since_minor;
  std::string_view what;
};
constexpr MappingChange kMappingChanges[] = {
    {"\xE1\xBA\x9E", 15, 1, "U+1E9E maps to U+00DF, no longer to \"ss\""},
    {"\xF0\xAF\xA1\xA8", 16, 0, "U+2F868 maps to U+36FC, no longer disallowed"},
};

std::optional<std::string_view> newer_mapping_in(std::string_view input) {
  const std::string version = url::internal::idna_unicode_version();
  const std::size_t dot = version.find('.');
  const int major = std::stoi(version.substr(0, dot));
  const int minor = std::stoi(version.substr(dot + 1));
  for (const MappingChange& change : kMappingChanges) {
    const bool older = major < change.since_major || (major == change.since_major && minor < change.since_minor);
    if (older && input.find(change.code_point) != std::string_view::npos) return change.what;
  }
  return std::nullopt;
}

// ---- urltestdata.json ---------------------------------------------------------------------------

std::string port_text(const url::Url& url) { return url.port ? std::to_string(*url.port) : std::string(); }

// The parser's components as the URL API shows them.
std::map<std::string_view, std::string> components(const url::Url& url) {
  const std::string hostname = url.host.value_or("");
  const std::string port = port_text(url);
  return {
      {"href", url.serialize()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.path},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

std::expected<url::Url, url::Error> parse_against(std::string_view input, const json::Value* base) {
  if (!is_string(base)) return url::parse_url(input);
  const auto base_url = url::parse_url(base->string());
  if (!base_url) {
    return std::unexpected(url::Error{base_url.error().kind, "the base does not parse: " + base_url.error().text});
  }
  return url::parse_url(input, *base_url);
}

TEST(UrlConformance, UrlTestData) {
  const auto suite = load_suite("urltestdata.json");
  if (!suite) return;
  int cases = 0;
  int failures = 0;
  std::map<std::string, int> skipped;
  for (const json::Value& c : suite->array()) {
    if (c.kind() == json::ValueKind::kString) continue;  // a comment
    const json::Value* input_value = member(c, "input");
    ASSERT_TRUE(is_string(input_value)) << "a case without an input";
    const std::string& input = input_value->string();
    const json::Value* base = member(c, "base");
    SCOPED_TRACE("input \"" + printable(input) + "\"" + (is_string(base) ? " against " + base->string() : ""));
    if (const auto why = newer_mapping_in(input)) {
      ++skipped[std::string(*why)];
      continue;
    }
    ++cases;
    const auto url = parse_against(input, base);
    if (const json::Value* failure = member(c, "failure"); failure != nullptr && failure->boolean()) {
      ++failures;
      // A "relativeTo" member tells harnesses with an implicit base (a document's) which of these
      // inputs would resolve there; with no base given they all fail.
      EXPECT_FALSE(url.has_value()) << "read as " << url->serialize();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << url.error().text;
      continue;
    }
    for (const auto& [name, actual] : components(*url)) {
      const json::Value* expected = member(c, name);
      ASSERT_TRUE(is_string(expected)) << "no " << name;
      EXPECT_EQ(actual, expected->string()) << name;
    }
  }
  std::cout << "[ COUNTED  ] urltestdata.json: " << cases << " cases run, " << failures << " of them failures\n";
  print_skips("urltestdata.json", skipped);
  EXPECT_GT(cases, 800);
}

// ---- toascii.json -------------------------------------------------------------------------------

TEST(UrlConformance, ToAscii) {
  const auto suite = load_suite("toascii.json");
  if (!suite) return;
  int cases = 0;
  std::map<std::string, int> skipped;
  for (const json::Value& c : suite->array()) {
    if (c.kind() == json::ValueKind::kString) continue;
    const std::string& input = member(c, "input")->string();
    const json::Value* output = member(c, "output");
    SCOPED_TRACE("input \"" + printable(input) + "\"");
    if (const auto why = newer_mapping_in(input)) {
      ++skipped[std::string(*why)];
      continue;
    }
    ++cases;
    // Through the host parser, and as the host of a whole URL, as the suite's own harness does.
    const auto host = url::parse_host(input, /*special=*/true);
    const auto url = url::parse_url("https://" + input + "/x");
    if (is_string(output)) {
      EXPECT_EQ(host ? *host : "(refused: " + host.error().text + ")", output->string());
      EXPECT_EQ(url ? url->host.value_or("(none)") : "(refused: " + url.error().text + ")", output->string());
    } else {
      EXPECT_FALSE(host.has_value()) << "mapped to " << *host;
      EXPECT_FALSE(url.has_value()) << "read as " << url->serialize();
    }
  }
  std::cout << "[ COUNTED  ] toascii.json: " << cases << " cases run\n";
  print_skips("toascii.json", skipped);
  EXPECT_GT(cases, 80);
}

}  // namespace
