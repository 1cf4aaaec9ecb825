// Stream subscriptions from the page reaching a running sync client: the sync client connected to
// the development back end, the database opened through the plugin. What the download side asks
// for shows in the bodies of the stream requests the back end logs once each request has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "ostrel/database.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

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

class BridgeSyncTest : public test_support::SyncServiceTest, protected PageCalls {
 protected:
  // The page's calls, not the sync client fixture's own database.
  using PageCalls::close;
  using PageCalls::open;
  using PageCalls::state;

  void SetUp() override {
    SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_page(dir_.path()));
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
    test_support::eventually(
        [&] {
          json::Value reply = control("GET", "/streams");
          const json::Value* streams = member(reply, "streams");
          if (!streams || streams->kind() != json::ValueKind::kArray || streams->array().size() != 1) return false;
          found = int_member(streams->array()[0], "id");
          return found && found != old;
        },
        10s, test_support::kBackendPoll);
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

TEST_F(BridgeSyncTest, OnlyTheFirstSubscriptionOfANewKeyMakesTheDownloadSideAskAgain) {
  const HandleId database = open(file("till.db"));
  auto sync_database = database_by_handle(app_->app().state<Ostrel>(), database);
  ASSERT_TRUE(sync_database);
  synced_ = *sync_database;
  runtime::block_on(client::connect(*synced_, client::SyncOptions(200ms, connector_, true)));
  std::optional<std::int64_t> first = open_stream_other_than(std::nullopt);
  ASSERT_TRUE(first) << "no stream opened";
  const std::int64_t mark = log_mark();

  auto subscribe = [&](std::string_view name) {
    return send(R"({"SubscribeToStream":{"database":)" + std::to_string(database) + R"(,"name":")" + std::string(name) +
                R"(","parameters":{"x":1}}})");
  };
  auto unsubscribe = [&](std::string_view name) {
    return send(R"({"UnsubscribeAll":{"database":)" + std::to_string(database) + R"(,"name":")" + std::string(name) +
                R"(","parameters":{"x":1}}})");
  };
  // Each new key replaces the stream with one that names every key.
  std::optional<std::int64_t> stream = first;
  for (const char* name : {"probe", "other"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(created(subscribe(name)));
    stream = open_stream_other_than(stream);
    ASSERT_TRUE(stream) << "the first subscription of a key asked for no new stream";
  }
  // Neither a removal nor a second subscription of a live key is the download side's business,
  // though the registry now lists fewer keys than the running stream names.
  EXPECT_EQ(unsubscribe("probe"), answered(R"("Void")"));
  ASSERT_TRUE(created(subscribe("other")));
  // Another new key does ask; a request those two had caused would have ended before this one.
  ASSERT_TRUE(created(subscribe("third")));
  ASSERT_TRUE(open_stream_other_than(stream)) << "the first subscription of a key asked for no new stream";
  runtime::block_on(client::disconnect(*synced_));

  std::vector<json::Value> requests;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        requests = ended_stream_requests(mark);
        return requests.size() >= 4;
      },
      10s, test_support::kBackendPoll));
  std::vector<std::vector<std::string>> named;
  for (const json::Value& request : requests) {
    named.push_back(subscriptions_in(request));
    std::sort(named.back().begin(), named.back().end());
  }
  const std::vector<std::vector<std::string>> expected = {
      {},
      {R"(probe {"x":1})"},
      {R"(other {"x":1})", R"(probe {"x":1})"},
      {R"(other {"x":1})", R"(third {"x":1})"},
  };
  EXPECT_EQ(named, expected);
}

}  // namespace
}  // namespace bridge::testing
