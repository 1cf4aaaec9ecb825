// The sync status store: the page's JSON of a snapshot, what each change keeps and drops, the
// offline status read from the engine, and the watcher stream.
#include "ostrel/status.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_core/extension.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

// Builds status snapshots by hand or through a store and compares what comes out with what went
// in. The changes tried here install a new snapshot and mark the one before as superseded, so
// tests take current() before and after a change and compare the two. Errors and cores are
// compared by identity where it matters whether they were kept or rebuilt. The offline tests swap
// the engine's SQL function for their own to make the read fail at different points. The stream
// tests drive coroutines with block_on, with time limits where a lost wake-up would otherwise
// hang.
std::string json_of(const SyncStatusData& status) {
  std::string out;
  write_sync_status_json(status, out);
  return out;
}

// Puts a status together without a store, so a JSON case can combine an upload state, a core and a
// download error directly instead of finding a sequence of changes that leads there.
SyncStatusData snapshot(UploadState upload, DownloadSyncStatus core, std::optional<OstrelError> download_error = {}) {
  return SyncStatusData(std::move(upload), std::make_shared<const DownloadSyncStatus>(std::move(core)),
                        std::move(download_error));
}

// The parameters are raw JSON text, not a decoded value; no value at all is written as null. The
// flags are fixed, so the cases differ only in what is passed in.
ActiveStreamSubscription stream(std::string name, std::optional<std::string> parameters,
                                std::optional<Timestamp> expires, std::optional<Timestamp> synced,
                                ProgressCounters progress) {
  ActiveStreamSubscription s;
  s.name = std::move(name);
  s.parameters = std::move(parameters);
  s.active = true;
  s.is_default = false;
  s.has_explicit_subscription = true;
  s.expires_at = expires;
  s.last_synced_at = synced;
  s.progress = progress;
  return s;
}

// The downloading flag shows in the JSON as an object with empty buckets when true and as null
// when false.
DownloadSyncStatus connected_with(std::vector<ActiveStreamSubscription> streams, bool downloading = false) {
  DownloadSyncStatus core;
  core.connected = true;
  core.streams = std::move(streams);
  core.downloading = downloading;
  return core;
}

const OstrelError kQuoted(ArgumentError{"till \"front\"\\desk\n\x01"});

TEST(SyncStatusJson, WritesTheStatusObjectThePageReads) {
  struct Case {
    const char* name;
    // A function rather than a finished string, so the status is built and written inside the
    // loop, when its case is checked.
    std::function<std::string()> json;
    std::string expected;
  };
  // The output is compared as text, so key order and spacing count as much as the values. An
  // SQLite error without a context leaves two spaces in its message, as in "SQLite:  failed with
  // BUSY".
  const std::vector<Case> cases = {
      {"fresh store", [] { return json_of(*SyncStatusStore().current()); },
       R"({"core":{"connected":false,"connecting":false,"priority_status":[],"downloading":null,"streams":[]},)"
       R"("dataFlow":{"uploading":false,"downloadError":null,"uploadError":null}})"},
      {"streams in order, parameters as read",
       [] {
         return json_of(snapshot(Uploading{},
                                 connected_with({stream("orders \"main\"", R"({"store": "n\u00f6rd", "ids": [1, 2]})",
                                                        std::nullopt, Timestamp{-1700000000123}, {12, 5}),
                                                 stream("menu", std::nullopt, Timestamp{42}, std::nullopt, {0, 0})})));
       },
       R"({"core":{"connected":true,"connecting":false,"priority_status":[],"downloading":null,"streams":[)"
       R"({"name":"orders \"main\"","parameters":{"store": "n\u00f6rd", "ids": [1, 2]},"active":true,)"
       R"("is_default":false,"has_explicit_subscription":true,"expires_at":null,"last_synced_at":-1700000000123,)"
       R"("progress":{"total":12,"downloaded":5}},)"
       R"({"name":"menu","parameters":null,"active":true,"is_default":false,"has_explicit_subscription":true,)"
       R"("expires_at":42,"last_synced_at":null,"progress":{"total":0,"downloaded":0}}]},)"
       R"("dataFlow":{"uploading":true,"downloadError":null,"uploadError":null}})"},
      {"downloading has no progress", [] { return json_of(snapshot(UploadIdle{}, connected_with({}, true))); },
       R"({"core":{"connected":true,"connecting":false,"priority_status":[],"downloading":{"buckets":{}},"streams":[]},)"
       R"("dataFlow":{"uploading":false,"downloadError":null,"uploadError":null}})"},
      {"both errors",
       [] { return json_of(snapshot(UploadFailed{raw_sqlite_error(SQLITE_BUSY)}, DownloadSyncStatus{}, kQuoted)); },
       R"({"core":{"connected":false,"connecting":false,"priority_status":[],"downloading":null,"streams":[]},)"
       R"("dataFlow":{"uploading":false,)"
       R"("downloadError":{"name":"OstrelNativeError","message":"invalid argument: till \"front\"\\desk\n\u0001"},)"
       R"("uploadError":{"name":"OstrelNativeError","message":"SQLite:  failed with BUSY"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json(), c.expected) << c.name;
}

TEST(SyncStatusJson, AppendsToWhatTheBufferHolds) {
  std::string out = "sync-status:";
  // The temporary store and the snapshot it returns both live until the end of this statement, so
  // the reference passed in stays valid for the whole call.
  write_sync_status_json(*SyncStatusStore().current(), out);
  EXPECT_TRUE(out.starts_with(R"(sync-status:{"core":{"connected":false,)")) << out;
  EXPECT_TRUE(out.ends_with(R"("uploadError":null}})")) << out;
}

// What a snapshot shows of the upload and download side, in a form a table can hold.
struct Shown {
  // The order must match the alternatives of UploadState, because the test compares this value
  // with the variant's index: 0 idle, 1 uploading, 2 failed.
  enum Upload { kIdle, kUploading, kFailed } upload = kIdle;
  // A null pointer means that no error is expected. The others point at the constants below, which
  // outlive every table that uses them.
  const OstrelError* upload_error = nullptr;
  const OstrelError* download_error = nullptr;
  bool connected = false;
};

// The store is handed these very objects, so same_record can tell that an error was carried along
// rather than replaced by one that merely reads the same.
const OstrelError kUploadError(UnexpectedStatusCode{503});
const OstrelError kDownloadError(InvalidCredentials{});
const OstrelError kLaterDownloadError(SyncServiceResponseParsing{"no checkpoint"});

using Change = std::function<void(SyncStatusStore&)>;
const Change kStartUpload = [](SyncStatusStore& s) { s.upload_started(); };
const Change kFailUpload = [](SyncStatusStore& s) { s.upload_failed(kUploadError); };
const Change kClearUpload = [](SyncStatusStore& s) { s.clear_upload_state(); };
// The only change in this list that brings a core of its own, so a case shows connected exactly
// when it includes this one.
const Change kSetConnected = [](SyncStatusStore& s) { s.set_download_status(connected_with({})); };
const Change kCompleteDownload = [](SyncStatusStore& s) { s.download_completed(); };
const Change kFailDownload = [](SyncStatusStore& s) { s.download_failed(kDownloadError); };
const Change kFailDownloadLater = [](SyncStatusStore& s) { s.download_failed(kLaterDownloadError); };

TEST(SyncStatusStore, EachChangeKeepsOrDropsWhatItShould) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    Shown shown;
  };
  // Fields left out of a Shown keep their defaults, so {} means idle, no errors, not connected.
  // Two rules run through the rows: an upload failure is dropped by any later download change or
  // new upload, while a download failure goes only with a completed download or gives way to a
  // later failure. For example, fail, set connected, complete ends without an error but still
  // connected, as completing keeps the core.
  const std::vector<Case> cases = {
      {"upload started", {kStartUpload}, {Shown::kUploading}},
      {"uploading ends with a download status", {kStartUpload, kSetConnected}, {Shown::kIdle, nullptr, nullptr, true}},
      {"uploading ends with a completed download", {kStartUpload, kCompleteDownload}, {}},
      {"upload failure shows", {kStartUpload, kFailUpload}, {Shown::kFailed, &kUploadError}},
      {"upload failure gone after clearing", {kFailUpload, kClearUpload}, {}},
      {"upload failure gone after a download status",
       {kFailUpload, kSetConnected},
       {Shown::kIdle, nullptr, nullptr, true}},
      {"upload failure gone after a completed download", {kFailUpload, kCompleteDownload}, {}},
      {"upload failure gone after a failed download",
       {kFailUpload, kFailDownload},
       {Shown::kIdle, nullptr, &kDownloadError}},
      {"upload failure gone after a new upload", {kFailUpload, kStartUpload}, {Shown::kUploading}},
      {"download failure shows", {kFailDownload}, {Shown::kIdle, nullptr, &kDownloadError}},
      {"download failure kept by a download status",
       {kFailDownload, kSetConnected},
       {Shown::kIdle, nullptr, &kDownloadError, true}},
      {"download failure kept through an upload",
       {kFailDownload, kStartUpload, kFailUpload},
       {Shown::kFailed, &kUploadError, &kDownloadError}},
      {"download failure kept by clearing the upload",
       {kFailDownload, kClearUpload},
       {Shown::kIdle, nullptr, &kDownloadError}},
      {"download failure removed by a completed download",
       {kFailDownload, kSetConnected, kCompleteDownload},
       {Shown::kIdle, nullptr, nullptr, true}},
      {"the later download failure wins",
       {kFailDownload, kFailDownloadLater},
       {Shown::kIdle, nullptr, &kLaterDownloadError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncStatusStore store;
    for (const Change& change : c.changes) {
      // Holding the old snapshot keeps its memory in use, so the new one cannot get the same
      // address and the comparison below means something. It also allows asking the old one
      // whether it was superseded.
      SyncStatusSnapshot before = store.current();
      change(store);
      SyncStatusSnapshot after = store.current();
      // Holds even for a change that alters nothing visible, such as clearing the upload when it
      // is already idle after a failed download.
      EXPECT_NE(after, before);
      EXPECT_TRUE(before->is_superseded());
      EXPECT_FALSE(after->is_superseded());
    }
    const SyncStatusSnapshot now = store.current();
    const UploadState& upload = now->upload_state();
    EXPECT_EQ(static_cast<int>(upload.index()), static_cast<int>(c.shown.upload));
    if (const auto* failed = std::get_if<UploadFailed>(&upload)) {
      // Stops here on a case that expected no failure, since the next line dereferences the
      // pointer.
      ASSERT_NE(c.shown.upload_error, nullptr);
      EXPECT_TRUE(failed->error.same_record(*c.shown.upload_error));
    }
    // Fatal on a mismatch, so the block below can read the optional knowing that it holds an
    // error.
    ASSERT_EQ(now->download_error().has_value(), c.shown.download_error != nullptr);
    if (c.shown.download_error) {
      EXPECT_TRUE(now->download_error()->same_record(*c.shown.download_error));
    }
    EXPECT_EQ(now->core().connected, c.shown.connected);
  }
}

TEST(SyncStatusStore, ChangesThatKeepTheCoreShareIt) {
  SyncStatusStore store;
  store.set_download_status(connected_with({stream("orders", "{}", std::nullopt, std::nullopt, {1, 1})}));
  // A copy of the pointer, not of the core: equality below means the same object, and holding it
  // keeps the address from being reused.
  const auto core = store.current()->shared_core();
  // Setting a download status is left out, as that change replaces the core by design.
  for (const Change& change : {kStartUpload, kFailUpload, kClearUpload, kFailDownload, kCompleteDownload}) {
    change(store);
    EXPECT_EQ(store.current()->shared_core(), core);
  }
}

// Puts a function of our own in place of the engine's; none at all removes it.
void replace_offline_status(sqlite3* db, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  // SQLite replaces a function only when the name, argument count and text encoding all match; a
  // different count would add an overload beside the engine's.
  ASSERT_EQ(sqlite3_create_function(db, "ostrel_offline_sync_status", 0, SQLITE_UTF8, nullptr, fn, nullptr, nullptr),
            SQLITE_OK);
}

// A connection of its own with the engine, as the database object's writer has it.
class OfflineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before open(): nothing is loaded into the connection by hand, yet init_engine()
    // expects ostrel_init() to be there. It runs before each test of the fixture, so a repeated
    // call must succeed too.
    ASSERT_EQ(ostrel::core::register_core_extension(), SQLITE_OK);
    open();
  }
  // Can be called again to start over: each :memory: connection has a database of its own, so
  // neither tables nor replaced functions carry over.
  void open() {
    auto opened = open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }
  void init_engine() {
    Status ran = run_sql(db_.get(), "BEGIN; SELECT ostrel_init(); COMMIT;");
    // display() gives only the context and the code's name, so SQLite's own message is added to
    // tell why the start failed.
    ASSERT_TRUE(ran) << ran.error().display() << " " << sqlite3_errmsg(db_.get());
  }
  Connection db_;
};

TEST_F(OfflineStatusTest, TheEngineStatusBecomesTheCore) {
  init_engine();
  SyncStatusStore store;
  // Everything set here differs from a fresh engine's status, so the equality with a default core
  // below can only come from a real replacement.
  store.set_download_status(connected_with({stream("orders", "{}", std::nullopt, std::nullopt, {1, 1})}, true));
  store.download_failed(kDownloadError);
  store.upload_started();
  const SyncStatusSnapshot before = store.current();

  ASSERT_TRUE(store.apply_offline_status(db_.get()));
  const SyncStatusSnapshot now = store.current();
  EXPECT_TRUE(before->is_superseded());
  EXPECT_EQ(now->core(), DownloadSyncStatus{});  // a fresh engine: offline, nothing subscribed
  // Applying the offline status treats the rest as an ordinary download status does: the upload
  // state goes back to idle and the download error stays.
  EXPECT_TRUE(std::holds_alternative<UploadIdle>(now->upload_state()));
  ASSERT_TRUE(now->download_error());
  EXPECT_TRUE(now->download_error()->same_record(kDownloadError));
}

TEST_F(OfflineStatusTest, AFailedReadStillReplacesTheSnapshotWithTheOldCore) {
  struct Case {
    const char* name;
    std::function<void(sqlite3*)> setup;
    std::function<bool(const OstrelErrorKind&)> expected;
    std::string display;
  };
  // Each case breaks the read one stage later: preparing the statement, running it, getting a
  // value, and decoding the JSON. Only the prepare error names the SQL; the later SQLite errors
  // have no context and show two spaces instead. The last text is valid JSON but has only one of
  // the core's fields, so it fails as a conversion and not as an SQLite error.
  const std::vector<Case> cases = {
      {"function gone", [](sqlite3* db) { replace_offline_status(db, nullptr); },
       [](const OstrelErrorKind& k) { return std::get<RawSqlite>(k).code == SQLITE_ERROR; },
       "SQLite: Could not prepare SELECT ostrel_offline_sync_status() failed with ERROR"},
      {"function fails",
       [](sqlite3* db) {
         // The lambda captures nothing, so it converts to the plain function pointer SQLite wants;
         // -1 makes SQLite measure the message itself.
         replace_offline_status(
             db, [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_error(ctx, "no", -1); });
       },
       [](const OstrelErrorKind& k) { return std::get<RawSqlite>(k).code == SQLITE_ERROR; },
       "SQLite:  failed with ERROR"},
      {"SQL NULL",
       [](sqlite3* db) {
         replace_offline_status(db, [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); });
       },
       [](const OstrelErrorKind& k) { return std::get<RawSqlite>(k).code == 5000; }, "SQLite:  failed with NULL"},
      {"no status",
       [](sqlite3* db) {
         replace_offline_status(db, [](sqlite3_context* ctx, int, sqlite3_value**) {
           // SQLITE_STATIC tells SQLite not to copy or free the text, which is right for a literal
           // that lives as long as the program.
           sqlite3_result_text(ctx, R"({"connected":true})", -1, SQLITE_STATIC);
         });
       },
       [](const OstrelErrorKind& k) { return std::holds_alternative<JsonConversion>(k); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, so that the function replaced by the one before is gone;
    // the engine must be initialised before setup replaces its function.
    open();
    init_engine();
    c.setup(db_.get());
    SyncStatusStore store;
    store.set_download_status(connected_with({}));
    store.upload_failed(kUploadError);
    const SyncStatusSnapshot before = store.current();

    Status applied = store.apply_offline_status(db_.get());
    ASSERT_FALSE(applied);
    const OstrelErrorKind& kind = applied.error().kind();
    // Where a check uses std::get, an error of another kind throws, which also fails the test.
    EXPECT_TRUE(c.expected(kind)) << applied.error().debug();
    // A case without a display text is checked by its kind alone.
    if (!c.display.empty()) {
      EXPECT_EQ(applied.error().display(), c.display);
    }
    const SyncStatusSnapshot now = store.current();
    EXPECT_NE(now, before);
    EXPECT_TRUE(before->is_superseded());
    // The same object, not an equal copy: a failed read leaves the core as it was.
    EXPECT_EQ(now->shared_core(), before->shared_core());
    // The upload failure set above is cleared although the read failed, so callers cannot take an
    // error result to mean that nothing changed.
    EXPECT_TRUE(std::holds_alternative<UploadIdle>(now->upload_state()));
  }
}

// The first item at once, then the newest snapshot after the changes since.
TEST(SyncStatusStream, ABusyWatcherGetsThreeChangesAsTheNewestOne) {
  auto store = std::make_shared<SyncStatusStore>();
  SyncStatusStream watcher(store);
  EXPECT_EQ(runtime::block_on(watcher.next()), store->current());

  // Nobody reads between these three changes, so the next read must skip the first two and return
  // the snapshot that carries all of them.
  store->upload_started();
  store->download_failed(kDownloadError);
  store->set_download_status(connected_with({}));
  const SyncStatusSnapshot newest = store->current();
  EXPECT_EQ(runtime::block_on(watcher.next()), newest);
  EXPECT_TRUE(newest->core().connected);

  // Nothing newer: the read waits (and a read given up on leaves the stream usable).
  auto waited = runtime::block_on(runtime::with_timeout(watcher.next(), 30ms));
  EXPECT_FALSE(waited);
  store->download_completed();
  // The limit turns a lost wake-up into a failed assertion instead of a test that never ends.
  auto woken = runtime::block_on(runtime::with_timeout(watcher.next(), 5s));
  ASSERT_TRUE(woken) << "the change after a given-up read was missed";
  EXPECT_EQ(*woken, store->current());
}

// What a busy watcher never sees, a test's observer does: every snapshot, in the order installed.
TEST(SyncStatusStore, AnObserverForTestsSeesEverySnapshotInOrder) {
  SyncStatusStore store;
  std::vector<std::string> seen;
  store.observe_for_testing([&](const SyncStatusData& status) {
    if (std::holds_alternative<Uploading>(status.upload_state())) seen.push_back("uploading");
    if (const auto* failed = std::get_if<UploadFailed>(&status.upload_state())) seen.push_back(failed->error.display());
    if (std::holds_alternative<UploadIdle>(status.upload_state()))
      seen.push_back(status.core().connected ? "idle, connected" : "idle");
  });
  store.upload_started();
  store.upload_failed(kUploadError);
  store.set_download_status(connected_with({}));
  // Removing the observer ends the recording, so the clearing below must not add a fourth entry.
  store.observe_for_testing(nullptr);
  store.clear_upload_state();
  // The list starts with "uploading": the idle snapshot in place when the observer was set is not
  // reported, only those installed afterwards.
  EXPECT_EQ(seen, (std::vector<std::string>{"uploading", kUploadError.display(), "idle, connected"}));
}

TEST(SyncStatusStream, AWaitingWatcherWakesOnAChange) {
  auto store = std::make_shared<SyncStatusStore>();
  SyncStatusStream watcher(store);
  const SyncStatusSnapshot first = runtime::block_on(watcher.next());
  runtime::JoinHandle<SyncStatusSnapshot> reading = runtime::spawn(watcher.next());
  // Gives the spawned read time to find nothing new and start waiting. Without the pause the
  // change could come first, and the read would return at once without ever being woken.
  runtime::block_on(runtime::sleep(20ms));
  EXPECT_FALSE(reading.is_finished());
  store->upload_started();
  auto got = runtime::block_on(runtime::with_timeout(reading.join(), 5s));
  // Two layers to check: the outer one is empty on a timeout, the inner one when the task gave no
  // result. Only then is **got the snapshot.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, store->current());
  EXPECT_NE(**got, first);
}

TEST(SyncStatusStream, AChangeBetweenTheTwoLooksIsNotMissed) {
  auto store = std::make_shared<SyncStatusStore>();
  SyncStatusStream watcher(store);
  (void)runtime::block_on(watcher.next());
  // The hook is set after the first read, which has used up the initial snapshot, so the next read
  // finds nothing new at its first look.
  int calls = 0;
  watcher.between_looks_for_testing = [&] {
    ++calls;
    // The change lands while the stream is not yet waiting. A stream that went to sleep without
    // looking again would miss it and run into the time limit.
    store->upload_started();
  };
  auto got = runtime::block_on(runtime::with_timeout(watcher.next(), 5s));
  ASSERT_TRUE(got);
  // One call shows that the second look was enough and the read did not go round again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*got, store->current());
  EXPECT_TRUE(std::holds_alternative<Uploading>((*got)->upload_state()));
}

}  // namespace
}  // namespace ostrel::client
