// The URL parser, the host parser and the URL pattern reader against the web-platform-tests' URL
// suites, read with the project's own JSON layer. The suites live outside the repository
// (QUORVEL_CONFORMANCE_DIR); a missing file fails its test.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "shell/url.hpp"
#include "test_names.hpp"
#include "url_internal.hpp"

namespace {

using shell_test::printable;

std::optional<json::Value> load_suite(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_CONFORMANCE_DIR) / "wpt" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "conformance suite missing: " << path
                  << " (point QUORVEL_CONFORMANCE_DIR at the folder that holds wpt/)";
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse_value(text);
  if (!value) {
    ADD_FAILURE() << path << ": " << value.error().display();
    return std::nullopt;
  }
  if (value->kind() != json::ValueKind::kArray) {
    ADD_FAILURE() << path << ": not an array of cases";
    return std::nullopt;
  }
  return std::move(*value);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.kind() == json::ValueKind::kObject ? object.object().find(key) : nullptr;
}

bool is_string(const json::Value* v) { return v != nullptr && v->kind() == json::ValueKind::kString; }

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
  const std::string version = shell::internal::idna_unicode_version();
  const std::size_t dot = version.find('.');
  const int major = std::stoi(version.substr(0, dot));
  const int minor = std::stoi(version.substr(dot + 1));
  for (const MappingChange& change : kMappingChanges) {
    const bool older = major < change.since_major || (major == change.since_major && minor < change.since_minor);
    if (older && input.find(change.code_point) != std::string_view::npos) return change.what;
  }
  return std::nullopt;
}

void print_skips(std::string_view suite, const std::map<std::string, int>& skipped) {
  for (const auto& [why, count] : skipped) {
    std::cout << "[ SKIPPED  ] " << suite << ": " << count << " case(s): " << why << "\n";
  }
}

// ---- urltestdata.json ---------------------------------------------------------------------------

std::string port_text(const shell::Url& url) { return url.port ? std::to_string(*url.port) : std::string(); }

// The parser's components as the URL API shows them.
std::map<std::string_view, std::string> components(const shell::Url& url) {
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

std::expected<shell::Url, std::string> parse_against(std::string_view input, const json::Value* base) {
  if (!is_string(base)) return shell::parse_url(input);
  const auto base_url = shell::parse_url(base->string());
  if (!base_url) return std::unexpected("the base does not parse: " + base_url.error());
  return shell::parse_url(input, *base_url);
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
      ADD_FAILURE() << url.error();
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
    const auto host = shell::internal::parse_host(input, /*special=*/true);
    const auto url = shell::parse_url("https://" + input + "/x");
    if (is_string(output)) {
      EXPECT_EQ(host ? *host : "(refused: " + host.error() + ")", output->string());
      EXPECT_EQ(url ? url->host.value_or("(none)") : "(refused: " + url.error() + ")", output->string());
    } else {
      EXPECT_FALSE(host.has_value()) << "mapped to " << *host;
      EXPECT_FALSE(url.has_value()) << "read as " << url->serialize();
    }
  }
  std::cout << "[ COUNTED  ] toascii.json: " << cases << " cases run\n";
  print_skips("toascii.json", skipped);
  EXPECT_GT(cases, 80);
}

// ---- urlpatterntestdata.json --------------------------------------------------------------------
//
// The reader takes one constructor string and matches URLs, so a case is in scope when its pattern
// is exactly one string (no base URL, no options, no dictionary). Of those:
// - a pattern that URL Pattern refuses must be refused;
// - a pattern inside the subset (below) must be read, and each input that is one URL string must
//   match exactly when the case expects a match;
// - a pattern outside the subset must be refused.
// Inputs given as dictionaries or with a base URL are skipped (and counted), and so are inputs
// where the subset reads a pathname of "/" (or none, before a search or hash) or an empty search as
// a wildcard (url.hpp) and the input's component differs.

// Outside the subset: escapes, groups, braces, modifiers, and named groups, which are a ":"
// followed by a code point that may start a name (non-ASCII ones counted as such).
bool outside_subset(std::string_view pattern) {
  if (pattern.find_first_of("\\(){}+") != std::string_view::npos) return true;
  if (pattern.find("*?") != std::string_view::npos) return true;
  for (std::size_t colon = pattern.find(':'); colon != std::string_view::npos; colon = pattern.find(':', colon + 1)) {
    if (colon + 1 >= pattern.size()) continue;
    const auto next = static_cast<unsigned char>(pattern[colon + 1]);
    const bool name_start =
        (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == '$' || next >= 0x80;
    if (name_start) return true;
  }
  return false;
}

bool exactly_empty(const json::Value& c, std::string_view component) {
  const json::Value* list = member(c, "exactly_empty_components");
  if (list == nullptr) return false;
  for (const json::Value& item : list->array()) {
    if (item.string() == component) return true;
  }
  return false;
}

// Whether the subset's wildcard reading of "/" or of an empty component decides this input.
std::optional<std::string> wildcard_reading_differs(const json::Value& c, const shell::Url& input) {
  const json::Value* object = member(c, "expected_obj");
  const json::Value* pathname = object != nullptr ? member(*object, "pathname") : nullptr;
  const bool root_path = is_string(pathname) && pathname->string() == "/";
  if ((root_path && input.path != "/") || (exactly_empty(c, "pathname") && !input.path.empty())) {
    return "a pathname of \"/\" or none is a wildcard in the subset";
  }
  if (exactly_empty(c, "search") && input.query && !input.query->empty()) {
    return "an empty search is a wildcard in the subset";
  }
  return std::nullopt;
}

TEST(UrlPatternConformance, ConstructorStrings) {
  const auto suite = load_suite("urlpatterntestdata.json");
  if (!suite) return;
  int refused_errors = 0;
  int read_patterns = 0;
  int matched_inputs = 0;
  int refused_outside = 0;
  std::map<std::string, int> skipped;
  for (const json::Value& c : suite->array()) {
    const json::Value& pattern_args = *member(c, "pattern");
    if (pattern_args.array().size() != 1 || !is_string(&pattern_args.array()[0])) {
      const bool dictionary = !pattern_args.array().empty() && !is_string(&pattern_args.array()[0]);
      ++skipped[dictionary ? "the pattern is a dictionary" : "the pattern has a base URL or options"];
      continue;
    }
    const std::string& text = pattern_args.array()[0].string();
    SCOPED_TRACE("pattern \"" + printable(text) + "\"");
    const auto pattern = shell::UrlPattern::parse(text);
    const json::Value* expected_obj = member(c, "expected_obj");
    if (is_string(expected_obj) && expected_obj->string() == "error") {
      ++refused_errors;
      EXPECT_FALSE(pattern.has_value()) << "URL Pattern refuses it";
      continue;
    }
    if (outside_subset(text)) {
      ++refused_outside;
      EXPECT_FALSE(pattern.has_value()) << "outside the subset";
      continue;
    }
    ++read_patterns;
    if (!pattern) {
      ADD_FAILURE() << pattern.error();
      continue;
    }
    const json::Value* inputs = member(c, "inputs");
    if (inputs == nullptr) continue;
    if (inputs->array().size() != 1 || !is_string(&inputs->array()[0])) {
      ++skipped["the input is a dictionary or has a base URL"];
      continue;
    }
    const std::string& input = inputs->array()[0].string();
    SCOPED_TRACE("input \"" + printable(input) + "\"");
    const auto url = shell::parse_url(input);
    if (url) {
      if (const auto why = wildcard_reading_differs(c, *url)) {
        ++skipped[*why];
        continue;
      }
    }
    ++matched_inputs;
    const bool expected = !member(c, "expected_match")->is_null();
    EXPECT_EQ(url.has_value() && pattern->matches(*url), expected);
  }
  std::cout << "[ COUNTED  ] urlpatterntestdata.json: " << refused_errors << " refused as URL Pattern refuses them, "
            << read_patterns << " read (" << matched_inputs << " inputs matched), " << refused_outside
            << " refused as outside the subset\n";
  print_skips("urlpatterntestdata.json", skipped);
  EXPECT_GT(read_patterns, 0);
  EXPECT_GT(matched_inputs, 0);
}

}  // namespace
