// The client's log: nothing is written without a sink; an installed sink gets every record whole,
// from every thread, and a replaced sink gets nothing more.
#include "ostrel/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::client {
namespace {

struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](const LogRecord& r) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(level_name(r.level)) + " " + std::string(r.target) + ": " + std::string(r.text));
    };
  }
};

TEST(ClientLogTest, WithoutASinkNothingIsEnabled) {
  set_log_sink({});
  EXPECT_FALSE(log_enabled(LogLevel::kWarning));
  log(LogLevel::kError, "ostrel::sync::upload", "dropped");  // must not crash or block
}

TEST(ClientLogTest, ASinkGetsEveryRecordUntilItIsReplaced) {
  Captured first;
  Captured second;
  set_log_sink(first.sink());
  EXPECT_TRUE(log_enabled(LogLevel::kDebug));
  log(LogLevel::kInfo, "ostrel::sync::upload", "Updating target to checkpoint 42");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] { log(LogLevel::kDebug, "ostrel::sync::download", "line " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  const LogSink replaced = set_log_sink(second.sink());
  EXPECT_TRUE(static_cast<bool>(replaced));
  log(LogLevel::kWarning, "ostrel::sync::upload", "ot_crud is not empty, won't advance target");
  set_log_sink({});
  log(LogLevel::kWarning, "ostrel::sync::upload", "after");

  ASSERT_EQ(first.lines.size(), 5u);
  EXPECT_EQ(first.lines.front(), "INFO ostrel::sync::upload: Updating target to checkpoint 42");
  EXPECT_EQ(second.lines,
            std::vector<std::string>{"WARN ostrel::sync::upload: ot_crud is not empty, won't advance target"});
}

}  // namespace
}  // namespace ostrel::client
