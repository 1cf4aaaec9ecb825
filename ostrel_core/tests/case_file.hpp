// Tables of cases kept in text files: each case is a name, an input and the expected output.
//
//   # comment
//   === name of the case            (add " +lf" to end the input with a line feed)
//   input, any number of lines
//   ---
//   expected output, any number of lines
//
// The input is its lines joined by line feeds (no final one unless +lf); the expected text is its
// lines joined by line feeds. Comment lines start with "#" outside inputs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::core::testing {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
  int line = 0;  // of the "===" line, for messages
};

inline std::vector<TextCase> read_case_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<TextCase> cases;
  enum class Part { kNone, kInput, kExpected } part = Part::kNone;
  std::vector<std::string> input;
  std::vector<std::string> expected;
  bool trailing_lf = false;
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  const auto finish = [&] {
    if (part == Part::kNone) return;
    cases.back().input = join(input) + (trailing_lf ? "\n" : "");
    cases.back().expected = join(expected);
    input.clear();
    expected.clear();
  };
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("=== ")) {
      finish();
      std::string name = line.substr(4);
      trailing_lf = name.ends_with(" +lf");
      if (trailing_lf) name.resize(name.size() - 4);
      cases.push_back(TextCase{name, {}, {}, number});
      part = Part::kInput;
    } else if (part == Part::kInput && line == "---") {
      part = Part::kExpected;
    } else if (part == Part::kInput) {
      input.push_back(line);
    } else if (part == Part::kExpected && !line.starts_with("#")) {
      expected.push_back(line);
    }
  }
  finish();
  // Blank lines between cases are not part of the expected text.
  for (TextCase& c : cases) {
    while (c.expected.ends_with("\n")) c.expected.pop_back();
  }
  return cases;
}

}  // namespace ostrel::core::testing
