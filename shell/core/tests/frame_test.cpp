// The wire form between the page-side script and the shell.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "frame.hpp"

namespace shell::internal {
namespace {

TEST(Frame, AWellFormedFrameKeepsTheArgumentsExactlyAsSent) {
  struct Case {
    std::string text;
    std::string command;
    std::string args;
  };
  const Case cases[] = {
      {R"(["k","t","plugin:app|version",{}])", "plugin:app|version", "{}"},
      {R"(["k","t","print_receipt",{"lines":[["a",1,2.5,2.5]],"printerPort":9100}])", "print_receipt",
       R"({"lines":[["a",1,2.5,2.5]],"printerPort":9100})"},
      {" [ \"k\" , \"t\" , \"c\\u00e9\" ,  {\"a\" : 1 } ] ", "c\xc3\xa9", R"({"a" : 1 })"},
      {R"(["k","t","c",null])", "c", "null"},
  };
  for (const Case& c : cases) {
    auto frame = parse_frame(c.text);
    ASSERT_TRUE(frame) << c.text << ": " << frame.error();
    EXPECT_EQ(frame->key, "k");
    EXPECT_EQ(frame->tag, "t");
    EXPECT_EQ(frame->command, c.command);
    EXPECT_EQ(frame->args, c.args);
  }
}

// The cases cover a wrong outer type, too few or too many elements, a command that is no string, a
// missing bracket, text after the end and a trailing comma inside the arguments.
TEST(Frame, AnythingElseIsRefusedWithoutQuotingTheArguments) {
  const std::string cases[] = {
      "",
      "{}",
      R"(["k","t","c"])",
      R"(["k","t",5,{}])",
      R"(["k","t","c",{"secret":"1234"},1])",
      R"(["k","t","c",{"secret":"1234"])",
      R"(["k","t","c",{"secret":"1234"}] x)",
      R"(["k","t","c",{"secret":1234,}])",
  };
  for (const std::string& text : cases) {
    auto frame = parse_frame(text);
    ASSERT_FALSE(frame) << text;
    EXPECT_TRUE(frame.error().starts_with("malformed invocation: ")) << frame.error();
    // Arguments may hold secrets such as a PIN, so the error text must not repeat their values.
    EXPECT_EQ(frame.error().find("1234"), std::string::npos) << frame.error();
  }
}

// The flag is a single character with no separator, so the JSON starts at the second one: "0.1.10"
// in quotes becomes 1"0.1.10".
TEST(Frame, OutcomesAreFlaggedAndCarryTheirJson) {
  EXPECT_EQ(encode_outcome({true, R"("0.1.10")"}), R"(1"0.1.10")");
  EXPECT_EQ(encode_outcome({false, R"("Command x not found")"}), R"(0"Command x not found")");
  EXPECT_EQ(encode_outcome({true, "null"}), "1null");
}

// The copying form and the one that reuses the outcome's buffer give the same wire text, also for
// a reply long enough to live outside the string itself.
TEST(Frame, OutcomesEncodeTheSameWhenTheirBufferIsReused) {
  const std::string long_json = "[" + std::string(5000, '1') + "]";
  for (const Reply::Outcome& outcome :
       {Reply::Outcome{true, "null"}, Reply::Outcome{false, R"("x")"}, Reply::Outcome{true, long_json}}) {
    const std::string copied = encode_outcome(outcome);
    EXPECT_EQ(copied, (outcome.ok ? "1" : "0") + outcome.json);
    // The move needs an object of its own, since `outcome` is const and moving from it would pick
    // the copying form again.
    Reply::Outcome owned = outcome;
    EXPECT_EQ(encode_outcome(std::move(owned)), copied);
  }
}

}  // namespace
}  // namespace shell::internal
