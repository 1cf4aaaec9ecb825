// Many threads changing one status store while watchers read it: every watcher sees only newer
// snapshots and ends on the last one, however the changes and its reads interleave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/status.hpp"
#include "ostrel_core/extension.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

constexpr int kChangers = 6;
constexpr int kChangesEach = 400;
constexpr int kWatchers = 4;

// Only the last change sets `connecting`, so a watcher knows when it has seen it.
bool is_final(const SyncStatusData& s) { return s.core().connecting; }

void change(SyncStatusStore& store, int step) {
  switch (step % 6) {
    case 0: store.upload_started(); break;
    case 1: store.upload_failed(OstrelError(UnexpectedStatusCode{500})); break;
    case 2: store.clear_upload_state(); break;
    case 3: store.download_failed(OstrelError(InvalidCredentials{})); break;
    case 4: store.download_completed(); break;
    default: {
      DownloadSyncStatus core;
      core.connected = step % 2 == 0;
      store.set_download_status(std::move(core));
    }
  }
}

struct Watched {
  SyncStatusSnapshot last;
  int items = 0;
  int stale = 0;  // items that were not newer than the one before
};

runtime::Task<Watched> watch_until_final(std::shared_ptr<const SyncStatusStore> store) {
  SyncStatusStream stream(std::move(store));
  Watched w;
  for (;;) {
    SyncStatusSnapshot item = co_await stream.next();
    ++w.items;
    if (w.last && (item == w.last || !w.last->is_superseded())) ++w.stale;
    w.last = std::move(item);
    if (is_final(*w.last)) co_return w;
  }
}

TEST(SyncStatusConcurrency, WatchersEndOnTheFinalSnapshot) {
  ASSERT_EQ(ostrel::core::register_core_extension(), SQLITE_OK);
  auto store = std::make_shared<SyncStatusStore>();

  std::vector<runtime::JoinHandle<Watched>> watchers;
  for (int i = 0; i < kWatchers; ++i) watchers.push_back(runtime::spawn(watch_until_final(store)));

  std::atomic<bool> stop_readers{false};
  std::thread page([&] {
    // What the bridge does with each snapshot, racing the changes that replace it.
    std::string out;
    while (!stop_readers.load()) {
      out.clear();
      write_sync_status_json(*store->current(), out);
      ASSERT_TRUE(out.starts_with(R"({"core":{)"));
    }
  });
  std::thread offline([&] {
    // The one change that runs SQL under the store's lock, on a connection of its own.
    auto db = open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(run_sql(db->get(), "BEGIN; SELECT ostrel_init(); COMMIT;"));
    for (int i = 0; i < kChangesEach / 4; ++i) ASSERT_TRUE(store->apply_offline_status(db->get()));
  });
  std::vector<std::thread> changers;
  for (int t = 0; t < kChangers; ++t) {
    changers.emplace_back([&, t] {
      for (int i = 0; i < kChangesEach; ++i) change(*store, t + i);
    });
  }
  for (std::thread& t : changers) t.join();
  offline.join();

  DownloadSyncStatus last;
  last.connecting = true;
  store->set_download_status(last);
  const SyncStatusSnapshot final_snapshot = store->current();
  stop_readers = true;
  page.join();

  for (auto& watcher : watchers) {
    auto done = runtime::block_on(runtime::with_timeout(watcher.join(), 20s));
    ASSERT_TRUE(done && *done) << "a watcher missed the last change";
    const Watched& w = **done;
    EXPECT_EQ(w.last, final_snapshot);
    EXPECT_EQ(w.stale, 0);
    EXPECT_GE(w.items, 2);
  }
  EXPECT_FALSE(final_snapshot->is_superseded());
}

}  // namespace
}  // namespace ostrel::client
