// Listeners, their documents, and the scripts that deliver an emission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events.hpp"

namespace shell::internal {
namespace {

// Builds the expected script. Tag and event are put between quotes without escaping, so callers
// pass plain names; pairs and payload go in as raw JSON. The `&&` makes the script do nothing in a
// page that lacks the global.
std::string delivery(std::string_view tag, std::string_view event, std::string_view pairs, std::string_view payload) {
  return "window.__QUORVEL_SHELL__&&window.__QUORVEL_SHELL__.deliver(\"" + std::string(tag) + "\",\"" +
         std::string(event) + "\"," + std::string(pairs) + "," + std::string(payload) + ");";
}

// Ids are counted across all events, so the listener of the other event takes 2 and the pairs read
// [[1,11],[3,13]], each an id followed by the number given to listen. Two listeners in one
// document share one script.
TEST(EventHub, AnEmissionReachesEveryListenerOfItsNameInOrder) {
  EventHub hub;
  auto a = hub.listen("doc1", "sync-status:1", 11);
  auto b = hub.listen("doc1", "table-updates:1", 12);
  auto c = hub.listen("doc1", "sync-status:1", 13);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 2u);
  EXPECT_EQ(*c, 3u);
  EXPECT_EQ(hub.delivery_scripts("sync-status:1", R"({"connected":true})"),
            std::vector<std::string>{delivery("doc1", "sync-status:1", "[[1,11],[3,13]]", R"({"connected":true})")});
  EXPECT_TRUE(hub.delivery_scripts("nobody-listens", "null").empty());
}

TEST(EventHub, UnlistenRemovesOnlyTheNamedListenerOfThatEvent) {
  EventHub hub;
  auto a = hub.listen("doc", "e", 1);
  auto b = hub.listen("doc", "e", 2);
  hub.unlisten("other-event", *a);  // wrong event: nothing happens
  hub.unlisten("e", 999);           // unknown id: no failure
  EXPECT_EQ(hub.listener_count(), 2u);
  hub.unlisten("e", *a);
  // The literal [[2,2]] below relies on this id; its second 2 is the number passed to listen.
  ASSERT_EQ(*b, 2u);
  EXPECT_EQ(hub.delivery_scripts("e", "1"), std::vector<std::string>{delivery("doc", "e", "[[2,2]]", "1")});
}

TEST(EventHub, ListenersOfADocumentThatWentAwayAreDropped) {
  EventHub hub;
  ASSERT_TRUE(hub.listen("old", "e", 1));
  // Replacing returns the tags of the documents that went away. Their tags stay refused, which is
  // why note_document("old") is false further down.
  EXPECT_EQ(hub.document_replaced(), std::vector<std::string>{"old"});
  EXPECT_EQ(hub.listener_count(), 0u);
  EXPECT_TRUE(hub.delivery_scripts("e", "null").empty());

  // A listen from the old document still in flight gets an id but registers nothing.
  auto late = hub.listen("old", "e", 2);
  ASSERT_TRUE(late);
  EXPECT_EQ(hub.listener_count(), 0u);
  EXPECT_FALSE(hub.note_document("old"));

  // The new document listens as usual, and its ids go on from the old ones.
  auto fresh = hub.listen("new", "e", 3);
  ASSERT_TRUE(fresh);
  // The late listen used up an id too, so ids are compared by order and not by a fixed number.
  EXPECT_GT(*fresh, *late);
  EXPECT_EQ(hub.delivery_scripts("e", "null"),
            std::vector<std::string>{delivery("new", "e", "[[" + std::to_string(*fresh) + ",3]]", "null")});
}

// A name lands inside a quoted string of the delivery script, so a quote, backslash or newline in
// it could break the script. Refused names must leave no listener behind.
TEST(EventHub, EventNamesAreCheckedAndNeverReachTheScriptUnescaped) {
  const char* valid[] = {"sync-status:0", "table-updates:12", "a/b_c", "X9"};
  const char* invalid[] = {"", "a b", "a\"b", "a\\b", "e\n", "a.b", "\xc3\xa9"};
  for (const char* name : valid) EXPECT_TRUE(valid_event_name(name)) << name;
  EventHub hub;
  for (const char* name : invalid) {
    EXPECT_FALSE(valid_event_name(name)) << name;
    auto id = hub.listen("doc", name, 1);
    ASSERT_FALSE(id) << name;
    EXPECT_EQ(id.error(), "invalid event name: only ASCII letters, digits, `-`, `/`, `:` and `_` are allowed");
  }
  EXPECT_EQ(hub.listener_count(), 0u);
}

}  // namespace
}  // namespace shell::internal
