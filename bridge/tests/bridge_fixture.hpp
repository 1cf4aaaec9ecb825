// What the bridge's tests share: a fresh application data folder per test, the application core
// without a window (its main thread is the test's thread), a main-thread queue that can hold the
// threads that post to it, and the deliveries the page would have received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "db/state.hpp"
#include "json/value.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/pool.hpp"
#include "shell/app_handle.hpp"
#include "test_support/eventually.hpp"
#include "test_support/held_queue.hpp"
#include "test_support/orders_schema.hpp"
#include "test_support/scratch_dir.hpp"

namespace bridge::testing {

using test_support::kOrdersSchema;

struct Delivery {
  std::string event;
  std::string payload;  // the JSON text as the page receives it
};

// The payload of a table-updates delivery: its names, sorted.
inline std::vector<std::string> table_names(const Delivery& delivery) {
  std::vector<std::string> names;
  auto parsed = json::parse_value(delivery.payload);
  const bool array = parsed && parsed->kind() == json::ValueKind::kArray;
  EXPECT_TRUE(array) << delivery.payload;
  if (!array) return names;
  for (const json::Value& name : parsed->array()) {
    EXPECT_EQ(name.kind(), json::ValueKind::kString) << delivery.payload;
    if (name.kind() == json::ValueKind::kString) names.push_back(name.string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::client::load_core_extension());
    core_ = shell::internal::AppCore::create(queue_);
    core_->start(shell::Context{});
    core_->set_evaluator([this](const std::string& script) { deliveries_.push_back(parse_delivery(script)); });
  }

  // The actors end on a runtime thread once the last SyncDatabase has gone, and the connections
  // close with the database's state; the folder goes only after that.
  void TearDown() override {
    queue_->close();
    for (const auto& pool : pools_) {
      EXPECT_TRUE(test_support::eventually([&] { return pool.expired(); })) << "a pool outlived the test";
    }
    // A pool expires as its destruction begins, while the last connection may still be taking
    // its write-ahead log away.
    std::error_code failed;
    EXPECT_TRUE(test_support::eventually([&] {
      failed = folder_.remove();
      return !failed;
    })) << failed.message();
  }

  // Makes TearDown wait for the database's connections to close.
  void track(const ostrel::client::SyncDatabase& database) { pools_.push_back(database.state()->environment.pool); }

  shell::AppHandle app() { return core_->handle(); }
  std::string file(std::string_view name) const { return (folder_ / name).string(); }

  // The page listens to both events of every key below `keys`.
  void listen_to_keys(int keys) {
    for (int key = 0; key < keys; ++key) {
      for (const char* prefix : {"table-updates:", "sync-status:"}) {
        ASSERT_TRUE(core_->events().listen("doc", prefix + std::to_string(key), 1));
      }
    }
  }

  // Runs queued jobs until `done` holds of what was delivered.
  template <class Done>
  bool deliver_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test_support::eventually(
        [&] {
          queue_->run_held();
          return done();
        },
        limit);
  }

  std::vector<Delivery> delivered(std::string_view prefix) const {
    std::vector<Delivery> out;
    for (const Delivery& d : deliveries_) {
      if (d.event.starts_with(prefix)) out.push_back(d);
    }
    return out;
  }

  static Delivery parse_delivery(const std::string& script) {
    // window.X&&window.X.deliver("tag","event",[[id,handler],...],PAYLOAD);
    const std::size_t open = script.find(".deliver(\"");
    const std::size_t tag_end = script.find("\",\"", open);
    const std::size_t event_end = script.find("\",[[", tag_end + 3);
    const std::size_t pairs_end = script.find("]],", event_end);
    EXPECT_TRUE(open != std::string::npos && tag_end != std::string::npos && event_end != std::string::npos &&
                pairs_end != std::string::npos && script.ends_with(");"))
        << script;
    if (pairs_end == std::string::npos) return {};
    return Delivery{script.substr(tag_end + 3, event_end - tag_end - 3),
                    script.substr(pairs_end + 3, script.size() - pairs_end - 5)};
  }

  // A folder of its own for every run, so that a repeated test never meets the connections of its
  // previous run closing.
  test_support::ScratchDir folder_{"bridge"};
  std::shared_ptr<test_support::HeldQueue> queue_ = std::make_shared<test_support::HeldQueue>();
  std::shared_ptr<shell::internal::AppCore> core_;
  std::vector<Delivery> deliveries_;
  std::vector<std::weak_ptr<ostrel::client::ConnectionPool>> pools_;
};

}  // namespace bridge::testing
