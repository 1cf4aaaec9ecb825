// The URL pattern reader against the web-platform-tests' URL Pattern suite (url_test/wpt_suite.hpp).
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "shell/url_pattern.hpp"
#include "url/url.hpp"
#include "url_test/printable.hpp"
#include "url_test/wpt_suite.hpp"

namespace {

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
// a wildcard (shell/url_pattern.hpp) and the input's component differs.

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
  const json::Value* list = url_test::member(c, "exactly_empty_components");
  if (list == nullptr) return false;
  for (const json::Value& item : list->array()) {
    if (item.string() == component) return true;
  }
  return false;
}

// Whether the subset's wildcard reading of "/" or of an empty component decides this input.
std::optional<std::string> wildcard_reading_differs(const json::Value& c, const url::Url& input) {
  const json::Value* object = url_test::member(c, "expected_obj");
  const json::Value* pathname = object != nullptr ? url_test::member(*object, "pathname") : nullptr;
  const bool root_path = url_test::is_string(pathname) && pathname->string() == "/";
  if ((root_path && input.path != "/") || (exactly_empty(c, "pathname") && !input.path.empty())) {
    return "a pathname of \"/\" or none is a wildcard in the subset";
  }
  if (exactly_empty(c, "search") && input.query && !input.query->empty()) {
    return "an empty search is a wildcard in the subset";
  }
  return std::nullopt;
}

TEST(UrlPatternConformance, ConstructorStrings) {
  const auto suite = url_test::load_suite("urlpatterntestdata.json");
  if (!suite) return;
  int refused_errors = 0;
  int read_patterns = 0;
  int matched_inputs = 0;
  int refused_outside = 0;
  std::map<std::string, int> skipped;
  for (const json::Value& c : suite->array()) {
    const json::Value& pattern_args = *url_test::member(c, "pattern");
    if (pattern_args.array().size() != 1 || !url_test::is_string(&pattern_args.array()[0])) {
      const bool dictionary = !pattern_args.array().empty() && !url_test::is_string(&pattern_args.array()[0]);
      ++skipped[dictionary ? "the pattern is a dictionary" : "the pattern has a base URL or options"];
      continue;
    }
    const std::string& text = pattern_args.array()[0].string();
    SCOPED_TRACE("pattern \"" + url_test::printable(text) + "\"");
    const auto pattern = shell::UrlPattern::parse(text);
    const json::Value* expected_obj = url_test::member(c, "expected_obj");
    if (url_test::is_string(expected_obj) && expected_obj->string() == "error") {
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
    const json::Value* inputs = url_test::member(c, "inputs");
    if (inputs == nullptr) continue;
    if (inputs->array().size() != 1 || !url_test::is_string(&inputs->array()[0])) {
      ++skipped["the input is a dictionary or has a base URL"];
      continue;
    }
    const std::string& input = inputs->array()[0].string();
    SCOPED_TRACE("input \"" + url_test::printable(input) + "\"");
    const auto url = url::parse_url(input);
    if (url) {
      if (const auto why = wildcard_reading_differs(c, *url)) {
        ++skipped[*why];
        continue;
      }
    }
    ++matched_inputs;
    const bool expected = !url_test::member(c, "expected_match")->is_null();
    EXPECT_EQ(url.has_value() && pattern->matches(*url), expected);
  }
  std::cout << "[ COUNTED  ] urlpatterntestdata.json: " << refused_errors << " refused as URL Pattern refuses them, "
            << read_patterns << " read (" << matched_inputs << " inputs matched), " << refused_outside
            << " refused as outside the subset\n";
  url_test::print_skips("urlpatterntestdata.json", skipped);
  EXPECT_GT(read_patterns, 0);
  EXPECT_GT(matched_inputs, 0);
}

}  // namespace
