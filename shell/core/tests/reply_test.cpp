// Replies are answered exactly once, whichever way they are answered, and a dropped reply rejects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/reply.hpp"

namespace shell {
namespace {

using Outcome = Reply::Outcome;

// Appends whatever the reply answers, so the vector's size tells how often it was answered. `into`
// is held by reference and must outlive the reply, because destroying an unanswered reply also
// calls back; tests therefore declare the vector first.
Reply capturing(std::string command, std::vector<Outcome>& into) {
  return Reply(std::move(command), [&into](Outcome outcome) { into.push_back(std::move(outcome)); });
}

TEST(Reply, EachWayOfAnsweringReachesThePageAsItsJson) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*answer)(Reply&&);
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"value", [](Reply&& r) { std::move(r).resolve(R"({"a":[1,2]})"); }, true, R"({"a":[1,2]})"},
      {"text", [](Reply&& r) { std::move(r).resolve_string("say \"hi\"\n"); }, true, R"("say \"hi\"\n")"},
      {"null", [](Reply&& r) { std::move(r).resolve_null(); }, true, "null"},
      {"error text", [](Reply&& r) { std::move(r).reject("printer not reachable"); }, false,
       R"("printer not reachable")"},
      {"error value", [](Reply&& r) { std::move(r).reject_json(R"({"code":7})"); }, false, R"({"code":7})"},
  };
  for (const Case& c : cases) {
    std::vector<Outcome> outcomes;
    Reply reply = capturing("cmd", outcomes);
    c.answer(std::move(reply));
    // Answering leaves the object alive but no longer pending, so its destructor has nothing left
    // to reject.
    EXPECT_FALSE(reply.pending()) << c.name;
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].ok, c.ok) << c.name;
    EXPECT_EQ(outcomes[0].json, c.json) << c.name;
  }
}

TEST(Reply, AReplyDroppedUnansweredRejectsOnce) {
  std::vector<Outcome> outcomes;
  { Reply reply = capturing("print_receipt", outcomes); }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].json, R"("Command print_receipt ended without a reply")");
}

TEST(Reply, MovingHandsOverTheOneAnswer) {
  std::vector<Outcome> first;
  std::vector<Outcome> second;
  Reply a = capturing("a", first);
  Reply b = capturing("b", second);
  // The assignment rejects b's call at once, into `second`, and then b carries a's answer, which
  // lands in `first`.
  b = std::move(a);  // b's own call must still be answered
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].json, R"("Command b ended without a reply")");
  std::move(b).resolve_null();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ok);
  // The moved-from reply owes nothing, so its destruction adds no second answer.
  EXPECT_FALSE(a.pending());
}

TEST(ReplyDeathTest, AnsweringTwiceIsFatal) {
  // In this style the child process runs the test binary afresh up to the statement below. The
  // exit happens in that child, and both its code and its stderr text must match.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<Outcome> outcomes;
        Reply reply = capturing("x", outcomes);
        std::move(reply).resolve_null();
        std::move(reply).resolve_null();
      },
      ::testing::ExitedWithCode(101), "a reply was answered twice");
}

}  // namespace
}  // namespace shell
