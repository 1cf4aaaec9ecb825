// The case-file format: what a file reads as, and writing one back with new expected texts (what
// the rewriting of the SQL cases relies on: any printed output reads back as it was).
#include "test_support/ostrel_core/case_file.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {
namespace {

// One parsed case cut down to the texts the tables compare. Positions in the file are left out
// here and checked by KnowsWhereEachCaseIs.
struct Read {
  std::string name;
  std::string input;
  std::string expected;
};

std::vector<Read> read(std::string_view text) {
  std::vector<Read> out;
  for (const TextCase& c : parse_case_file(text).cases) out.push_back({c.name, c.input, c.expected});
  return out;
}

// One file text with the cases it should parse into. The label in what is printed on failure,
// since the texts themselves are hard to tell apart.
struct ReadCase {
  const char* what;
  const char* text;
  std::vector<Read> cases;
};

// Each expected line keeps its own line feed, so no output ("") and one empty line ("\n") stay
// distinct. One blank line before the next case is a separator and is dropped. After "out"
// followed by two blank lines, the first blank line therefore remains as output, giving "out\n\n".
const ReadCase kReadCases[] = {
    {"lines above the first case are not read",
     "# about the file\n\nstray text\n=== a\nin\n---\nout\n",
     {{"a", "in", "out\n"}}},
    {"the blank line and comments between cases are left out",
     "=== a\nin\n---\nout\n\n# about b\n# more\n=== b\n---\nx\n",
     {{"a", "in", "out\n"}, {"b", "", "x\n"}}},
    {"a second blank line is an empty last line",
     "=== a\n---\nout\n\n\n=== b\n---\n",
     {{"a", "", "out\n\n"}, {"b", "", ""}}},
    {"no output, and one empty line",
     "=== none\n---\n\n=== empty\n---\n\n\n=== end\n---\n",
     {{"none", "", ""}, {"empty", "", "\n"}, {"end", "", ""}}},
    {"comment-like lines inside the output are output",
     "=== a\n---\n# one\nx\n#two\n\n# about b\n=== b\n---\n#\n\n=== c\n---\n",
     {{"a", "", "# one\nx\n#two\n"}, {"b", "", "#\n"}, {"c", "", ""}}},
    {"without the blank line the output runs up to the comments",
     "=== a\n---\nout\n# about b\n=== b\n---\n",
     {{"a", "", "out\n"}, {"b", "", ""}}},
    {"at the end of the file one blank line is left out", "=== a\n---\nout\n\n", {{"a", "", "out\n"}}},
    {"at the end of the file a second one is an empty line", "=== a\n---\nout\n\n\n", {{"a", "", "out\n\n"}}},
    {"at the end of the file comment-like lines are output", "=== a\n---\nout\n\n# x\n", {{"a", "", "out\n\n# x\n"}}},
    {"a missing final line feed", "=== a\n---\nout", {{"a", "", "out\n"}}},
    {"inputs are lines joined, with a final line feed only for +lf",
     "=== a +lf\none\n\n# in\n---\n=== b\ntwo\n---\n",
     {{"a", "one\n\n# in\n", ""}, {"b", "two", ""}}},
    {"\"---\" divides once; later ones are output", "=== a\nin\n---\n---\nout\n", {{"a", "in", "---\nout\n"}}},
    {"a case without \"---\" has only an input", "=== a\nin\n\n=== b\n---\nx\n", {{"a", "in\n", ""}, {"b", "", "x\n"}}},
};

TEST(CaseFile, Reads) {
  for (const ReadCase& c : kReadCases) {
    const std::vector<Read> got = read(c.text);
    // This has to stop the test on a mismatch, because the loop below uses positions of got to
    // index c.cases.
    ASSERT_EQ(got.size(), c.cases.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.cases[i].name) << c.what << ", case " << i;
      EXPECT_EQ(got[i].input, c.cases[i].input) << c.what << ", case " << i;
      EXPECT_EQ(got[i].expected, c.cases[i].expected) << c.what << ", case " << i;
    }
  }
}

// line counts from 1: "# top" is 1, "=== a" is 2, and the divider, "x", the blank line and "#
// about b" bring "=== b" to 7. head is instead an index into file.lines, and points at the comment
// that belongs to the case rather than at its "===" line.
TEST(CaseFile, KnowsWhereEachCaseIs) {
  const CaseFile file = parse_case_file("# top\n=== a\n---\nx\n\n# about b\n=== b\nin\n");
  ASSERT_EQ(file.cases.size(), 2u);
  EXPECT_EQ(file.cases[0].line, 2);
  EXPECT_EQ(file.cases[1].line, 7);
  EXPECT_EQ(file.lines[file.cases[1].head], "# about b");
}

// The files kept in the tree are in the form the writer gives: writing one back with its own
// expected texts changes nothing.
TEST(CaseFile, TheKeptFilesWriteBackAsTheyAre) {
  int files = 0;
  for (const char* dir : {"/schema", "/sql"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(OSTREL_TEST_DATA_DIR) + dir)) {
      if (entry.path().extension() != ".txt") continue;
      ++files;
      const auto file = read_case_file(entry.path().string());
      ASSERT_TRUE(file) << file.error();
      std::vector<std::string> outputs;
      std::string text;
      for (const TextCase& c : file->cases) outputs.push_back(c.expected);
      // The text to compare with is put together from the parsed lines, each ended by a line feed,
      // and not from a second read of the file.
      for (const std::string& line : file->lines) text += line + "\n";
      const auto written = write_case_file(*file, outputs);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, text) << entry.path();
    }
  }
  // Without this count the test would pass with nothing compared if the directories held no .txt
  // files. It covers both directories together.
  EXPECT_GT(files, 2);
}

// Outputs that sit close to the format's own marks, each tried in every position of a file whose
// cases have comments between them.
TEST(CaseFile, AnyOutputReadsBackAsItWasWritten) {
  // Each output is either empty or ends in a line feed, as the writer demands. Some imitate the
  // end of a case: "x\n\n# c\n" looks like a separator followed by the comments of the next case,
  // yet must come back as output.
  const std::vector<std::string> outputs = {
      "", "\n", "\n\n", "x\n", "x\n\n", "# c\n", "x\n\n# c\n", "# c\n\n", "---\n", "a\n---\n\nb\n", " \n",
  };
  // The three cases differ in what surrounds the output: a has a commented case after it, b has no
  // input lines and no old output, and c ends the file, where different rules apply to trailing
  // lines.
  const CaseFile file =
      parse_case_file("# top\n\n=== a\nSELECT 1;\n---\nold\n\n# about b\n=== b +lf\n---\n\n=== c\n---\nold\n");
  for (const std::string& output : outputs) {
    for (std::size_t at = 0; at < file.cases.size(); ++at) {
      // The other cases get a plain output, so an output that spills into a neighbour shows up
      // there as well.
      std::vector<std::string> written_outputs(file.cases.size(), "x\n");
      written_outputs[at] = output;
      const auto written = write_case_file(file, written_outputs);
      ASSERT_TRUE(written) << written.error();
      const CaseFile again = parse_case_file(*written);
      ASSERT_EQ(again.cases.size(), file.cases.size()) << *written;
      for (std::size_t i = 0; i < again.cases.size(); ++i) {
        EXPECT_EQ(again.cases[i].name, file.cases[i].name) << *written;
        EXPECT_EQ(again.cases[i].input, file.cases[i].input) << *written;
        EXPECT_EQ(again.cases[i].expected, written_outputs[i]) << *written;
      }
      // Text outside the cases must survive the rewriting: the top comment stays first, and "#
      // about b" stays directly above its case whatever output was written before it.
      EXPECT_TRUE(written->starts_with("# top\n\n=== a\n")) << *written;
      EXPECT_NE(written->find("\n# about b\n=== b +lf\n"), std::string::npos) << *written;
    }
  }
}

// Without a divider the output would read back as more input, so the writer adds "---" after the
// last input line.
TEST(CaseFile, WritesTheDividerACaseLacks) {
  const CaseFile file = parse_case_file("=== a\nin\n");
  const auto written = write_case_file(file, {"out\n"});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "=== a\nin\n---\nout\n");
}

// For a file of two cases, these fail in turn because the output lacks its final line feed ("x"
// would read back as "x\n"), because a line starting with "=== " would open a new case, in the
// first or the last output, and because the number of outputs is one or three.
TEST(CaseFile, RefusesOutputsThatWouldReadBackOtherwise) {
  const CaseFile file = parse_case_file("=== a\n---\n\n=== b\n---\n");
  const std::vector<std::vector<std::string>> refused = {
      {"x", ""}, {"x\n=== y\n", ""}, {"", "=== y\n"}, {"x\n"}, {"x\n", "", ""},
  };
  for (const std::vector<std::string>& outputs : refused) {
    EXPECT_FALSE(write_case_file(file, outputs)) << outputs.front();
  }
  // Only "=== " at the very start of a line is a mark. A fourth "=" or a leading space makes it
  // ordinary output.
  EXPECT_TRUE(write_case_file(file, {"x\n==== y\n", " === y\n"}));
}

TEST(CaseFile, AnUnreadableFileIsAnError) {
  const auto file = read_case_file(std::string(OSTREL_TEST_DATA_DIR) + "/no such file.txt");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("no such file.txt"), std::string::npos);
}

}  // namespace
}  // namespace test_support
