// The cross-thread queue runs every job on the main loop in the order each thread posted it, and
// replies answered on other threads reach the loop exactly once.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "main_queue.hpp"
#include "shell/reply.hpp"

namespace shell {
namespace {

using Outcome = Reply::Outcome;

// Runs the default main context until `done` or a deadline.
void run_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainQueue, JobsFromManyThreadsRunOnTheLoopInEachThreadsOrder) {
  auto queue = internal::MainQueue::create();
  constexpr int kThreads = 8;
  constexpr int kJobs = 2000;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::map<int, std::vector<int>> seen;  // touched on the loop thread only
  int off_loop = 0;
  std::atomic<int> remaining = kThreads * kJobs;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        queue->post([&, t, j] {
          if (std::this_thread::get_id() != loop_thread) ++off_loop;
          seen[t].push_back(j);
          remaining.fetch_sub(1);
        });
      }
    });
  }
  run_until([&] { return remaining.load() == 0; });
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(off_loop, 0);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kJobs);
    for (int j = 0; j < kJobs; ++j) expected[j] = j;
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

TEST(MainQueue, RepliesAnsweredOnOtherThreadsReachTheLoopExactlyOnce) {
  auto queue = internal::MainQueue::create();
  const std::thread::id loop_thread = std::this_thread::get_id();
  constexpr int kReplies = 1000;
  std::vector<int> answers(kReplies, 0);  // loop thread only
  std::atomic<int> delivered = 0;
  std::vector<Reply> replies;
  for (int i = 0; i < kReplies; ++i) {
    replies.emplace_back("n", [&, i](Outcome outcome) {
      // The sink marshals as the webview's does: to the loop when called elsewhere.
      queue->post([&, i, outcome = std::move(outcome)] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_EQ(outcome.json, std::to_string(i));
        ++answers[i];
        delivered.fetch_add(1);
      });
    });
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    std::vector<Reply> mine;
    for (int i = w; i < kReplies; i += 4) mine.push_back(std::move(replies[i]));
    workers.emplace_back([mine = std::move(mine), w]() mutable {
      int i = w;
      for (Reply& reply : mine) {
        std::move(reply).resolve(std::to_string(i));
        i += 4;
      }
    });
  }
  run_until([&] { return delivered.load() == kReplies; });
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(answers[i], 1) << i;
}

}  // namespace
}  // namespace shell
