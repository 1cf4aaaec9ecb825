// Tables of cases kept in text files: each case is a name, an input and the expected output.
//
//   # comment lines, above the first case or right above a case's "===" line
//   === name of the case            (add " +lf" to end the input with a line feed)
//   input, any number of lines
//   ---
//   expected output, any number of lines
//
//   === the next case, after one blank line
//
// The input is its lines joined by line feeds (no final one unless +lf). The expected text is the
// lines after "---" as they are, each ended by a line feed as a program prints them; only the "#"
// lines right above the next "===" line, and the one blank line above those, stand between the
// cases and are left out (at the end of the file, one last blank line is left out the same way).
// So an output that ends with an empty line, or has a line starting with "#", is written down as
// it is; only a line starting with "=== " cannot be, as it starts a case.
//
// write_case_file gives the file back with the expected texts replaced, to rewrite a case file from
// a run: everything else (comments, names, inputs) stays as it was. The tests do that instead of
// comparing when QUORVEL_REWRITE_CASES=1 is set (rewriting_case_files), for review in the diff.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;  // every line ended by a line feed
  int line = 0;          // of the "===" line, for messages
  // Where the case sits in CaseFile::lines, for writing the file back: its comments and "===" line
  // start at `head`, its expected lines at `body` (after the "---" line, if it has one).
  std::size_t head = 0;
  std::size_t body = 0;
  bool has_divider = false;
};

struct CaseFile {
  std::vector<std::string> lines;  // the file as read
  std::vector<TextCase> cases;
};

inline CaseFile parse_case_file(std::string_view text) {
  CaseFile file;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    file.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string>& lines = file.lines;

  enum class Section { kNone, kInput, kExpected } section = Section::kNone;
  bool trailing_lf = false;
  // Ends the current case before line `next`, a "===" line or the end of the file; returns where
  // the comments of the case at `next` start.
  const auto finish = [&](std::size_t next) {
    if (section == Section::kNone) return next;
    TextCase& c = file.cases.back();
    const std::size_t input_begin = static_cast<std::size_t>(c.line);  // c.line counts from 1
    const std::size_t input_end = c.has_divider ? c.body - 1 : c.body;
    for (std::size_t i = input_begin; i < input_end; ++i) {
      if (i > input_begin) c.input += '\n';
      c.input += lines[i];
    }
    if (trailing_lf) c.input += '\n';
    if (section != Section::kExpected) return next;
    std::size_t head = next;
    if (next < lines.size()) {
      while (head > c.body && lines[head - 1].starts_with("#")) --head;
    }
    std::size_t end = head;
    if (end > c.body && lines[end - 1].empty()) --end;
    for (std::size_t i = c.body; i < end; ++i) c.expected += lines[i] + "\n";
    return head;
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("=== ")) {
      const std::size_t head = finish(i);
      std::string name = line.substr(4);
      trailing_lf = name.ends_with(" +lf");
      if (trailing_lf) name.resize(name.size() - 4);
      file.cases.push_back(TextCase{std::move(name), {}, {}, static_cast<int>(i + 1), head, i + 1, false});
      section = Section::kInput;
    } else if (section == Section::kInput && line == "---") {
      file.cases.back().body = i + 1;
      file.cases.back().has_divider = true;
      section = Section::kExpected;
    } else if (section == Section::kInput) {
      file.cases.back().body = i + 1;
    }
  }
  finish(lines.size());
  return file;
}

inline std::expected<CaseFile, std::string> read_case_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_case_file(text);
}

// The file with the expected text of case i replaced by outputs[i], given as printed (empty, or
// lines each ended by a line feed). Fails for an output that would not read back as it is.
inline std::expected<std::string, std::string> write_case_file(const CaseFile& file,
                                                               const std::vector<std::string>& outputs) {
  if (outputs.size() != file.cases.size()) return std::unexpected("one output per case is needed");
  const std::vector<std::string>& lines = file.lines;
  std::string text;
  const auto copy = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) text += lines[i] + "\n";
  };
  copy(0, file.cases.empty() ? lines.size() : file.cases.front().head);
  for (std::size_t k = 0; k < file.cases.size(); ++k) {
    const TextCase& c = file.cases[k];
    const std::string& output = outputs[k];
    const std::string where = "case \"" + c.name + "\" (line " + std::to_string(c.line) + ")";
    if (!output.empty() && !output.ends_with('\n')) {
      return std::unexpected(where + ": the output does not end with a line feed");
    }
    for (std::size_t at = 0; at < output.size(); at = output.find('\n', at) + 1) {
      if (std::string_view(output).substr(at).starts_with("=== ")) {
        return std::unexpected(where + ": an output line starts with \"=== \", which would start a case");
      }
    }
    copy(c.head, c.body);
    if (!c.has_divider) text += "---\n";
    text += output;
    const bool last = k + 1 == file.cases.size();
    // The blank line that ends a case; the last case needs it only to keep a final empty line.
    if (!last || output == "\n" || output.ends_with("\n\n")) text += "\n";
  }
  return text;
}

inline bool rewriting_case_files() {
  const char* value = std::getenv("QUORVEL_REWRITE_CASES");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace test_support
