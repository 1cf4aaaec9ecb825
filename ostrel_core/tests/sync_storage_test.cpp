// What the sync engine does below ostrel_control: instruction and status JSON, status change
// detection, the bucket and subscription statements, and the subscription expiry arithmetic.
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/instructions.hpp"
#include "sync/stream_rows.hpp"
#include "sync/sync_status.hpp"
#include "test_db.hpp"

namespace ostrel::core {
namespace {

using testing::Db;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Compares whole strings, so key order, spacing and escapes are all pinned, as is which absent
// fields are left out and which are written as null.
TEST(SyncInstructionJson, EveryKindByteForByte) {
  SyncStreamRequest request;
  request.buckets = {{"b1", "0"}, {"b\"2", "-5"}};
  request.client_id = "c";
  // The keys are given out of order here; the expected text has them sorted, a before b and y
  // before z.
  request.parameters = json::parse_value(R"({"b":{"z":1,"y":[2]},"a":null})")->object();
  auto streams = std::make_shared<StreamSubscriptionsRequest>();
  streams->include_defaults = false;
  // Subscription parameters are raw JSON text and come out with their own spacing, as app_metadata
  // does below. The second subscription has neither parameters nor priority, and both are written
  // as null.
  streams->subscriptions = {{"s1", std::string(R"({"k": 1})"), 2}, {"s2", std::nullopt, std::nullopt}};
  request.streams = streams;
  request.app_metadata = R"({ "v" : [1] })";

  struct Case {
    Instruction instruction;
    const char* json;
  };
  // The first case covers escaping: the quote, tab, backslash and control byte 1 are escaped,
  // while the slash and the UTF-8 é pass unchanged. BucketProgress lists at_last, since_last,
  // target_count and priority in that order, but the JSON puts the priority first. The applied
  // checkpoint request id is a number here, while the id inside checkpoint_request is a string.
  const Case cases[] = {
      {{LogLine{LogSeverity::kDebug, "a\"b\tc\x01/\xc3\xa9\\"}},
       R"({"LogLine":{"severity":"DEBUG","line":"a\"b\tc\u0001/é\\"}})"},
      {{LogLine{LogSeverity::kInfo, ""}}, R"({"LogLine":{"severity":"INFO","line":""}})"},
      {{LogLine{LogSeverity::kWarning, "w"}}, R"({"LogLine":{"severity":"WARNING","line":"w"}})"},
      {{FetchCredentials{true}}, R"({"FetchCredentials":{"did_expire":true}})"},
      {{CloseSyncStream{false}}, R"({"CloseSyncStream":{"hide_disconnect":false}})"},
      {{DidCompleteSync{}}, R"({"DidCompleteSync":{}})"},
      {{DidCompleteSync{42}}, R"({"DidCompleteSync":{"applied_checkpoint_request_id":42}})"},
      {{EstablishSyncStream{request, CheckpointRequest{"c", 9}}},
       R"({"EstablishSyncStream":{"request":{"buckets":[{"name":"b1","after":"0"},)"
       R"({"name":"b\"2","after":"-5"}],"include_checksum":true,"raw_data":true,)"
       R"("binary_data":true,"client_id":"c","parameters":{"a":null,"b":{"y":[2],"z":1}},)"
       R"("streams":{"include_defaults":false,"subscriptions":[{"stream":"s1",)"
       R"("parameters":{"k": 1},"override_priority":2},{"stream":"s2","parameters":null,)"
       R"("override_priority":null}]},"app_metadata":{ "v" : [1] }},)"
       R"("checkpoint_request":{"client_id":"c","checkpoint_request_id":"9"}}})"},
      {{HandleDiagnostics{BucketStateChange{{{"b", BucketProgress{1, 2, 3, 4}}}, true}}},
       R"({"HandleDiagnostics":{"BucketStateChange":{"changes":[{"name":"b","progress":)"
       R"({"priority":4,"at_last":1,"since_last":2,"target_count":3}}],"incremental":true}}})"},
      {{HandleDiagnostics{SchemaChange{"t", "c", ColumnValueType::kReal}}},
       R"({"HandleDiagnostics":{"SchemaChange":{"table":"t","column":"c","value_type":"Real"}}})"},
  };
  // Joins the single results by hand, so that the array of all instructions is checked for its
  // commas as well as its elements.
  std::string all = "[";
  std::vector<Instruction> list;
  for (const Case& c : cases) {
    EXPECT_EQ(write_instruction_array({c.instruction}), std::string("[") + c.json + "]");
    if (list.size() > 0) all += ",";
    all += c.json;
    list.push_back(c.instruction);
  }
  EXPECT_EQ(write_instruction_array(list), all + "]");
  EXPECT_EQ(write_instruction_array({}), "[]");
  // Without a checkpoint request, app metadata or parameters.
  SyncStreamRequest bare;
  // A missing checkpoint request or app_metadata leaves its key out, but missing parameters are
  // written as null. Streams that were never set come out as the defaults switched on with no
  // subscriptions.
  bare.client_id = "c";
  EXPECT_EQ(write_instruction_array({Instruction{EstablishSyncStream{bare, std::nullopt}}}),
            R"([{"EstablishSyncStream":{"request":{"buckets":[],"include_checksum":true,)"
            R"("raw_data":true,"binary_data":true,"client_id":"c","parameters":null,)"
            R"("streams":{"include_defaults":true,"subscriptions":[]}}}}])");
}

// The JSON folds buckets into one entry per priority and takes what was there at the last sync out
// of the target. Buckets a and b share priority 1: (10 - 4) + (5 - 0) = 11 to load, 1 loaded.
// Bucket c alone makes priority 0: 7 - 2 = 5 to load, 3 loaded. That is why at_last reads 0 in the
// output.
TEST(SyncStatusJson, ProgressFoldedByPriorityAndStreamsSummedOverTheirBuckets) {
  DownloadSyncStatus status;
  status.connected = true;
  status.priority_status = {{1, 10, true}, {3, std::nullopt, std::nullopt}};
  status.downloading.emplace();
  (*status.downloading)["a"] = {4, 1, 10, 1};
  (*status.downloading)["b"] = {0, 0, 5, 1};
  (*status.downloading)["c"] = {2, 3, 7, 0};
  ActiveStreamSubscription both;
  both.name = "both";
  both.parameters = R"({"x" :1})";
  both.priority = 1;
  // A stream sums over its own buckets, whatever their priority: a and c give 6 + 5 = 11 in total
  // and 1 + 3 = 4 downloaded. A bucket without progress is skipped.
  both.buckets = {"a", "c", "missing"};
  both.active = true;
  both.expires_at = 99;
  ActiveStreamSubscription none;
  none.name = "none";
  // With no known bucket at all, the stream still reports progress, as 0 of 0.
  none.buckets = {"missing"};
  none.is_default = true;
  none.has_explicit_subscription = true;
  status.streams = {both, none};
  // Written as a string in the status, and left out when unset, as the empty status below shows.
  status.internal_last_applied_checkpoint_request_id = 42;
  EXPECT_EQ(download_sync_status_json(status),
            R"({"connected":true,"connecting":false,"priority_status":[)"
            R"({"priority":1,"last_synced_at":10,"has_synced":true},)"
            R"({"priority":3,"last_synced_at":null,"has_synced":null}],)"
            R"("downloading":{"buckets":{)"
            R"("prio_0":{"priority":0,"at_last":0,"since_last":3,"target_count":5},)"
            R"("prio_1":{"priority":1,"at_last":0,"since_last":1,"target_count":11}}},)"
            R"("streams":[{"name":"both","parameters":{"x" :1},"priority":1,"active":true,)"
            R"("is_default":false,"has_explicit_subscription":false,"expires_at":99,)"
            R"("last_synced_at":null,"progress":{"total":11,"downloaded":4}},)"
            R"({"name":"none","parameters":null,"priority":null,"active":false,)"
            R"("is_default":true,"has_explicit_subscription":true,"expires_at":null,)"
            R"("last_synced_at":null,"progress":{"total":0,"downloaded":0}}],)"
            R"("internal_last_applied_checkpoint_request_id":"42"})");

  DownloadSyncStatus empty;
  // Progress that is present but has no buckets is written as an empty object; unset progress is
  // written as null.
  empty.downloading.emplace();
  EXPECT_EQ(download_sync_status_json(empty), R"({"connected":false,"connecting":false,"priority_status":[],)"
                                              R"("downloading":{"buckets":{}},"streams":[]})");
}

TEST(SyncStatusCell, EmitsOnlyWhenTheStatusChanged) {
  SyncStatusCell cell;
  std::vector<Instruction> out;
  // The first call emits even though the status is still the default one, because nothing was
  // emitted before it. The second finds no change and adds nothing.
  cell.emit_status_if_changed(out);
  cell.emit_status_if_changed(out);
  ASSERT_EQ(out.size(), 1u);
  cell.mark_connected();
  cell.emit_status_if_changed(out);
  cell.emit_status_if_changed(out);
  EXPECT_EQ(out.size(), 2u);
  // A stream's bucket set is not written but still counts as a change.
  ActiveStreamSubscription s;
  s.name = "s";
  // Adding the stream and then a bucket to it are two changes, which takes the count from 2 to 4.
  cell.status().streams.push_back(s);
  cell.emit_status_if_changed(out);
  cell.status().streams[0].buckets.insert("b");
  cell.emit_status_if_changed(out);
  EXPECT_EQ(out.size(), 4u);
  // Every instruction of one answer shows the status as the call left it.
  cell.status().connected = false;
  const std::string text = write_instruction_array(out);
  EXPECT_EQ(text.find(R"("connected":true)"), std::string::npos) << text;
  // Fields that change the hash, one at a time.
  const auto changed = [](auto&& change) {
    // Both statuses start out equal, with one default stream and empty progress, so a difference
    // in the hash can come from nothing but the change applied to b.
    DownloadSyncStatus a;
    a.streams.resize(1);
    a.downloading.emplace();
    DownloadSyncStatus b = a;
    change(b);
    return status_hash(a) != status_hash(b);
  };
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.connecting = true; }));
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.priority_status.push_back({}); }));
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { (*d.downloading)["b"].since_last = 1; }));
  // Unset progress must hash differently from progress without buckets, because the JSON differs
  // too.
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.downloading.reset(); }));
  // Zero is a value and must not hash like an unset field; the same goes for the checkpoint
  // request id below.
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.streams[0].expires_at = 0; }));
  // The text null and unset parameters look the same in the JSON, yet the hash tells them apart.
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.streams[0].parameters = "null"; }));
  EXPECT_TRUE(changed([](DownloadSyncStatus& d) { d.internal_last_applied_checkpoint_request_id = 0; }));
  // The row id of a subscription takes no part in the hash, so a new id alone does not cause an
  // update.
  EXPECT_FALSE(changed([](DownloadSyncStatus& d) { d.streams[0].id = 7; }));
}

// The expiry is now plus ttl times 1,000,000, that is, a ttl in seconds added to a time in
// microseconds. Where the product or the sum does not fit a signed 64-bit integer, the result is
// held at the largest value instead of wrapping into the past.
TEST(SyncSubscriptionExpiry, CheckedAndClamped) {
  struct Case {
    std::int64_t now;
    std::uint64_t ttl;
    std::int64_t expected;
  };
  // The cases sit on both sides of each limit. 9,223,372,036,854 is the largest ttl whose product
  // still fits; one more overflows. From kMax - 999,999, a ttl of 1 adds 1,000,000 and passes the
  // limit by one. The last case shows that a negative time gets plain arithmetic: -5,000,000 +
  // 2,000,000 = -3,000,000.
  const Case cases[] = {
      {1'700'000'000'000'000, 0, 1'700'000'000'000'000},
      {1'700'000'000'000'000, 86400, 1'700'086'400'000'000},
      {0, 9'223'372'036'854, 9'223'372'036'854'000'000},
      {1, 9'223'372'036'854, 9'223'372'036'854'000'001},
      {kMax - 999'999, 0, kMax - 999'999},
      {kMax - 999'999, 1, kMax},     // the sum overflows
      {0, 9'223'372'036'855, kMax},  // the product overflows
      {0, static_cast<std::uint64_t>(kMax), kMax},
      {0, static_cast<std::uint64_t>(kMax) + 1, kMax},  // beyond the signed range
      {0, std::numeric_limits<std::uint64_t>::max(), kMax},
      {-5'000'000, 2, -3'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subscription_expiry(c.now, c.ttl), c.expected) << c.now << " + " << c.ttl;
  }
}

// Gives each test its own initialised database inside an open transaction, with the bucket storage
// prepared on the same connection. Tests change rows through db_ and then call the engine's
// functions, which see those changes because they share the connection.
class SyncStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("BEGIN; SELECT ostrel_init();");
    auto storage = prepare_bucket_storage(db_.get());
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use storage_
    // without checking it.
    ASSERT_TRUE(storage.has_value()) << storage.error().display();
    storage_ = std::move(*storage);
  }
  void TearDown() override {
    // The storage was prepared on this connection, so it is let go before the transaction ends and
    // the connection closes.
    storage_.reset();
    db_.exec("COMMIT");
  }

  Db db_;
  std::shared_ptr<BucketStorage> storage_;
};

// Deleting a bucket also deletes its operations, and with them the knowledge of which rows they
// touched. The test checks that those rows are noted in ot_updated_rows.
TEST_F(SyncStorage, DeletingBucketsRecordsTheRowsTheirOperationsTouched) {
  db_.exec(
      "INSERT INTO ot_buckets(id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "INSERT INTO ot_oplog(bucket, op_id, row_type, row_id, data, hash) VALUES"
      "  (1, 1, 't', 'r1', '{}', 0), (1, 2, 't', 'r2', '{}', 0), (2, 3, 't', 'r3', '{}', 0),"
      "  (3, 4, 't', 'r4', '{}', 0);");
  // An unknown name is no error and records nothing. The function is called with a vector here and
  // a set below, so it has to accept both.
  ASSERT_TRUE(delete_buckets(db_.get(), std::vector<std::string>{"none"}).has_value());
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM ot_updated_rows"), "0");
  // The missing name must not stop a and b from being deleted. Their operations touched r1, r2 and
  // r3; r4 belongs to c, which stays along with its operation.
  auto r = delete_buckets(db_.get(), std::set<std::string>{"b", "a", "missing"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(db_.rows("SELECT row_id FROM ot_updated_rows ORDER BY row_id"),
            (std::vector<std::vector<std::string>>{{"r1"}, {"r2"}, {"r3"}}));
  EXPECT_EQ(db_.rows("SELECT bucket FROM ot_oplog"), (std::vector<std::vector<std::string>>{{"3"}}));
  EXPECT_EQ(db_.rows("SELECT name FROM ot_buckets"), (std::vector<std::vector<std::string>>{{"c"}}));
}

TEST_F(SyncStorage, BucketRowsAndCounters) {
  auto first = upsert_bucket(*storage_, "a");
  ASSERT_TRUE(first.has_value());
  db_.exec(
      "UPDATE ot_buckets SET last_applied_op = 7, last_op = 9, count_at_last = 3, "
      "count_since_last = 4 WHERE name = 'a'");
  // The bucket exists by now, so the call must return the same id and add no second row. The other
  // value is last_applied_op, 7, not last_op, 9.
  auto again = upsert_bucket(*storage_, "a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first, first->first);
  EXPECT_EQ(again->second, 7);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM ot_buckets"), "1");
  // Clears the two counts and nothing else: last_op keeps its 9.
  ASSERT_TRUE(reset_bucket_counters(db_.get()).has_value());
  EXPECT_EQ(db_.rows("SELECT count_at_last, count_since_last, last_op FROM ot_buckets"),
            (std::vector<std::vector<std::string>>{{"0", "0", "9"}}));
}

TEST_F(SyncStorage, SubscriptionRowsRoundTrip) {
  // The returned row already carries its id and flags, so it can be edited and written back
  // without another read.
  auto row = insert_default_stream(db_.get(), "d");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  EXPECT_EQ(row->stream_name, "d");
  EXPECT_TRUE(row->active);
  EXPECT_TRUE(row->is_default);
  EXPECT_FALSE(row->local_params.has_value());
  row->active = false;
  // Setting the ttl does not work out an expiry: expires_at is still NULL after the update.
  row->ttl = 5;
  row->last_synced_at = 77;
  ASSERT_TRUE(update_stream_subscription(*storage_, *row).has_value());
  EXPECT_EQ(db_.rows("SELECT active, is_default, ttl, expires_at, last_synced_at FROM "
                     "ot_stream_subscriptions"),
            (std::vector<std::vector<std::string>>{{"0", "1", "5", "NULL", "77"}}));
  // 2147483646 is the highest priority value accepted. The spaces around the parameters are there
  // to show that loading trims them, so the text comes back as {}.
  db_.exec(
      "INSERT INTO ot_stream_subscriptions(stream_name, local_params, local_priority) "
      "VALUES ('p', ' {} ', 2146483646)");
  auto rows = load_stream_subscriptions(db_.get());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].local_params, std::optional<std::string>("{}"));
  ASSERT_TRUE(delete_stream_subscription(*storage_, row->id).has_value());
  EXPECT_EQ(db_.scalar("SELECT group_concat(stream_name) FROM ot_stream_subscriptions"), "p");
  // Rows the engine cannot use fail every read of them.
  struct Bad {
    const char* update;
    const char* display;
  };
  // The first two values lie just outside the range at either end; the third is JSON that stops
  // after its opening brace.
  const Bad bad[] = {
      {"local_priority = 2147483647", "invalid argument: Invalid bucket priority value. cause: unknown"},
      {"local_priority = -1", "invalid argument: Invalid bucket priority value. cause: unknown"},
      {"local_params = '{'", "invalid argument: . cause: EOF while parsing an object at line 1 column 1"},
  };
  for (const Bad& b : bad) {
    // The UPDATE needs no WHERE, since p is the one row left. The savepoint keeps each bad value
    // apart from the next; ROLLBACK TO undoes the change but leaves the savepoint open, hence the
    // RELEASE after it.
    db_.exec("SAVEPOINT s; UPDATE ot_stream_subscriptions SET " + std::string(b.update));
    auto failed = load_stream_subscriptions(db_.get());
    ASSERT_FALSE(failed.has_value()) << b.update;
    EXPECT_EQ(failed.error().display(), b.display);
    db_.exec("ROLLBACK TO s; RELEASE s");
  }
}

TEST_F(SyncStorage, StatementRunnerReportsTheFailingStep) {
  auto stmt = prepare(db_.get(), "INSERT INTO ot_kv(key, value) VALUES ('client_id', 1)");
  ASSERT_TRUE(stmt.has_value());
  // The mask reduces an extended result code to its primary one: 1555, a primary key conflict,
  // becomes 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(step_to_end(stmt->get()) & 0xff, SQLITE_CONSTRAINT);
  auto ok = prepare(db_.get(), "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(ok.has_value());
  // Running through both rows to the end is reported as SQLITE_OK, not SQLITE_DONE, so callers
  // have one value to test for success.
  EXPECT_EQ(step_to_end(ok->get()), SQLITE_OK);
  EXPECT_EQ(step_to_end(ok->get()), SQLITE_OK);  // reset: it runs again
}

}  // namespace
}  // namespace ostrel::core

namespace ostrel::core {
namespace {

// The iteration holds the connection's shared statements; closing the connection (which refuses
// while any statement is left) must discard it, with everything it holds.
TEST(SyncIterationHolderLifetime, ClosingWithARunningIterationLeavesNothing) {
  testing::Db db;
  db.exec("BEGIN; SELECT ostrel_init();");
  EXPECT_EQ(db.scalar("SELECT json_array_length(ostrel_control('start', NULL))"), "2");
  // The stream is marked as established and never stopped, so the iteration is still running when
  // the connection closes.
  EXPECT_EQ(db.scalar("SELECT ostrel_control('connection', 'established') IS NOT NULL"), "1");
  // SQLite answers SQLITE_BUSY here if a statement is still open. The transaction may stay open,
  // because closing rolls it back.
  EXPECT_EQ(db.close(), SQLITE_OK);
}

}  // namespace
}  // namespace ostrel::core

namespace ostrel::core {
namespace {

TEST(SyncStatusCell, AppliedCheckpointsAndDownloadedOperations) {
  SyncStatusCell cell;
  cell.status().priority_status = {{0, 1, true}, {2, 2, true}};
  // A partial checkpoint at priority 1 also covers the lower number 0, so that entry goes and a
  // new one for 1 takes its place. The entry for 2 is not covered and keeps its time.
  cell.record_partial_applied(1, 50);
  EXPECT_EQ(download_sync_status_json(cell.status()),
            R"({"connected":false,"connecting":false,"priority_status":[)"
            R"({"priority":1,"last_synced_at":50,"has_synced":true},)"
            R"({"priority":2,"last_synced_at":2,"has_synced":true}],"downloading":null,"streams":[]})");

  // Data lines count only towards buckets of the progress.
  cell.add_downloaded_operations("a", 5);  // no progress yet
  ActiveStreamSubscription s;
  s.name = "s";
  s.buckets = {"a"};
  // Progress starts at since_last 1. The 2 operations below bring it to 3, so the 5 counted before
  // there was any progress have left no trace, and the unknown bucket is not added to the map.
  cell.set_checkpoint_progress({{"a", BucketProgress{0, 1, 10, 3}}}, {s});
  cell.add_downloaded_operations("a", 2);
  cell.add_downloaded_operations("other", 100);
  // The test never calls mark_connected; the calls above have set the flag by themselves.
  EXPECT_TRUE(cell.status().connected);
  EXPECT_EQ(cell.status().downloading->at("a").since_last, 3);
  EXPECT_EQ(cell.status().downloading->size(), 1u);

  // A full checkpoint replaces the priority entries with a single one at 2147483647, a value no
  // bucket may have. It also ends the download, so the stream stays listed but its progress falls
  // to 0 of 0.
  cell.record_checkpoint_applied(60, 42);
  EXPECT_EQ(download_sync_status_json(cell.status()),
            R"({"connected":true,"connecting":false,"priority_status":[)"
            R"({"priority":2147483647,"last_synced_at":60,"has_synced":true}],"downloading":null,)"
            R"("streams":[{"name":"s","parameters":null,"priority":null,"active":false,)"
            R"("is_default":false,"has_explicit_subscription":false,"expires_at":null,)"
            R"("last_synced_at":null,"progress":{"total":0,"downloaded":0}}],)"
            R"("internal_last_applied_checkpoint_request_id":"42"})");
  // Applying a checkpoint without a request id clears the 42 instead of keeping it.
  cell.record_checkpoint_applied(61, std::nullopt);
  EXPECT_FALSE(cell.status().internal_last_applied_checkpoint_request_id.has_value());

  std::vector<Instruction> out;
  // Puts the status change into the list itself, so no separate emit call is needed.
  cell.mark_disconnected(out);
  EXPECT_FALSE(cell.status().connected);
  EXPECT_EQ(cell.status().priority_status.size(), 1u);  // kept
  EXPECT_EQ(cell.status().streams.size(), 1u);          // kept
  EXPECT_EQ(out.size(), 1u);
}

// Accepts 0 to 2147483646. The top 32-bit value is refused because it marks the entry for a full
// checkpoint in the status.
TEST(SyncBucketPriority, RangeCheck) {
  for (std::int32_t ok : {0, 3, 2147483646}) EXPECT_EQ(check_bucket_priority(ok).value(), ok);
  for (std::int32_t bad : {-1, std::numeric_limits<std::int32_t>::min(), 2147483647}) {
    auto r = check_bucket_priority(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "invalid argument: Invalid bucket priority value. cause: unknown");
  }
}

TEST_F(SyncStorage, ProgressFromTheStoredCounters) {
  db_.exec(
      "INSERT INTO ot_buckets(name, count_at_last, count_since_last) VALUES"
      "  ('a', 4, 1), ('b', 0, 0), ('unrelated', 100, 100)");
  // Each entry is a name, an announced operation count and a priority. With the stored counts, a
  // has 10 - 4 = 6 to load and b has 5, which makes 11 with 1 loaded. The new bucket has neither a
  // row nor a count and becomes zeros. The unrelated row is not asked for and must not show up.
  auto progress = compute_bucket_progress({{"a", 10, 1}, {"b", 5, 1}, {"new", std::nullopt, 2}}, *storage_);
  ASSERT_TRUE(progress.has_value()) << progress.error().display();
  EXPECT_FALSE(progress->inconsistent);
  DownloadSyncStatus status;
  status.downloading = progress->buckets;
  EXPECT_EQ(download_sync_status_json(status),
            R"({"connected":false,"connecting":false,"priority_status":[],"downloading":)"
            R"({"buckets":{"prio_1":{"priority":1,"at_last":0,"since_last":1,"target_count":11},)"
            R"("prio_2":{"priority":2,"at_last":0,"since_last":0,"target_count":0}}},"streams":[]})");

  // A checkpoint announcing fewer operations than the counters hold zeroes every bucket.
  db_.exec("UPDATE ot_buckets SET count_at_last = 2, count_since_last = 2 WHERE name = 'b'");
  // Bucket b now holds 2 + 2 = 4 operations, but the checkpoint announces 3. Bucket a would fit
  // with 4 + 1 out of 10, yet its counts are zeroed as well. The targets keep their announced
  // values.
  auto stale = compute_bucket_progress({{"a", 10, 1}, {"b", 3, 1}}, *storage_);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->inconsistent);
  for (const auto& [name, p] : stale->buckets) {
    EXPECT_EQ(p.at_last, 0) << name;
    EXPECT_EQ(p.since_last, 0) << name;
  }
  EXPECT_EQ(stale->buckets.at("b").target_count, 3);
  // The cached statement is reset for its next use.
  EXPECT_TRUE(compute_bucket_progress({{"a", 10, 1}}, *storage_).has_value());
}

}  // namespace
}  // namespace ostrel::core
