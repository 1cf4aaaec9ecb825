// Stream subscriptions from the page reaching a running sync client: the sync client connected to
// the development back end, the database opened through the plugin. What the download side asks
// for shows in the bodies of the stream requests the back end logs once each request has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "ostrel/database.hpp"
#include "runtime/runtime.hpp"
#include "sync_service_fixture.hpp"

namespace bridge::testing {
namespace {

using namespace std::chrono_literals;
namespace client = ostrel::client;

const json::Value* member(const json::Value& value, std::string_view name) {
  return value.kind() == json::ValueKind::kObject ? value.object().find(name) : nullptr;
}
std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found && found->kind() == json::ValueKind::kString ? found->string() : std::string();
}
std::optional<std::int64_t> int_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  if (!found) return std::nullopt;
  auto n = json::get_int<std::int64_t>(*found);
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

// The subscriptions a stream request's body names, as "name parameters" texts.
std::vector<std::string> subscriptions_in(const json::Value& request) {
  std::vector<std::string> out;
  auto body = json::parse_value(text_member(request, "body"));
  EXPECT_TRUE(body) << "the stream request's body is not JSON";
  if (!body) return out;
  const json::Value* streams = member(*body, "streams");
  const json::Value* list = streams ? member(*streams, "subscriptions") : nullptr;
  if (!list || list->kind() != json::ValueKind::kArray) return out;
  for (const json::Value& s : list->array()) {
    const json::Value* params = member(s, "parameters");
    out.push_back(text_member(s, "stream") + " " + (params ? json::to_json(*params) : std::string("?")));
  }
  return out;
}

class BridgeSyncTest : public client::testing::SyncServiceTest, protected PageCalls {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_page(dir_));
  }
  void TearDown() override {
    if (synced_) runtime::block_on(client::disconnect(*synced_));
    synced_.reset();
    stop_page();
    SyncServiceTest::TearDown();
  }

  // The id of the one open stream once it is another than `old`.
  std::optional<std::int64_t> open_stream_other_than(std::optional<std::int64_t> old) {
    std::optional<std::int64_t> found;
    client::testing::eventually_within(10s, [&] {
      json::Value reply = control("GET", "/streams");
      const json::Value* streams = member(reply, "streams");
      if (!streams || streams->kind() != json::ValueKind::kArray || streams->array().size() != 1) return false;
      found = int_member(streams->array()[0], "id");
      return found && found != old;
    });
    return found != old ? found : std::nullopt;
  }

  // The stream requests that ended after `mark`, in the order they ended.
  std::vector<json::Value> ended_stream_requests(std::int64_t mark) {
    std::vector<json::Value> out;
    for (json::Value& entry : log("request", mark)) {
      if (text_member(entry, "path") == "/sync/stream") out.push_back(std::move(entry));
    }
    return out;
  }

  std::optional<client::SyncDatabase> synced_;
};

TEST_F(BridgeSyncTest, OnlyTheFirstSubscriptionOfAKeyMakesTheDownloadSideAskAgain) {
  const HandleId database = open(file("till.db"));
  auto sync_database = database_by_handle(app_->app().state<Ostrel>(), database);
  ASSERT_TRUE(sync_database);
  synced_ = *sync_database;
  runtime::block_on(client::connect(*synced_, client::SyncOptions(200ms, connector_, true)));
  std::optional<std::int64_t> first = open_stream_other_than(std::nullopt);
  ASSERT_TRUE(first) << "no stream opened";
  const std::int64_t mark = log_mark();

  auto subscribe = [&](std::string_view name) {
    return send(R"({"SubscribeToStream":{"database":)" + std::to_string(database) + R"(,"name":")" +
                std::string(name) + R"(","parameters":{"x":1}}})");
  };
  ASSERT_TRUE(created(subscribe("probe")));
  std::optional<std::int64_t> second = open_stream_other_than(first);
  ASSERT_TRUE(second) << "the first subscription of a key asked for no new stream";

  // The same key again, then its removal: neither is the download side's business.
  ASSERT_TRUE(created(subscribe("probe")));
  EXPECT_EQ(send(R"({"UnsubscribeAll":{"database":)" + std::to_string(database) +
                 R"(,"name":"probe","parameters":{"x":1}}})"),
            answered(R"("Void")"));
  // A new key does ask; any request those two had caused would have ended before this one.
  ASSERT_TRUE(created(subscribe("other")));
  std::optional<std::int64_t> third = open_stream_other_than(second);
  ASSERT_TRUE(third) << "the first subscription of another key asked for no new stream";
  runtime::block_on(client::disconnect(*synced_));

  std::vector<json::Value> requests;
  ASSERT_TRUE(client::testing::eventually_within(10s, [&] {
    requests = ended_stream_requests(mark);
    return requests.size() >= 3;
  }));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(subscriptions_in(requests[0]), std::vector<std::string>{});
  EXPECT_EQ(subscriptions_in(requests[1]), std::vector<std::string>{R"(probe {"x":1})"});
  EXPECT_EQ(subscriptions_in(requests[2]), std::vector<std::string>{R"(other {"x":1})"});
}

}  // namespace
}  // namespace bridge::testing
