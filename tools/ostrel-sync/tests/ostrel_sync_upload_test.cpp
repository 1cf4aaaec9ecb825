// The tool's connector uploading from a real database file, called directly: what each --upload mode
// prints and what it leaves in the queue.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "args.hpp"
#include "commands.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "output.hpp"
#include "runtime/runtime.hpp"
#include "session.hpp"
#include "test_support/scratch_dir.hpp"

namespace {

namespace client = ostrel::client;
using ostrel_sync::UploadMode;

// Runs the tool's connector inside the test process against an on-disk database with three queued
// transactions, then compares the lines it prints and the rows left in ot_crud. open() builds the
// pool, the database, its actors, the queue, the output file and the connector in that order;
// upload() drives one upload_data call to its end, and printed() and queue() read back its effect.
// open() first closes what an earlier call opened, so one test can go through several modes. The
// connector outlives close(), which lets a test upload after the database has gone.
constexpr const char* kSchema =
    R"({"tables":[{"name":"t","view_name":"t","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"n","type":"INTEGER"},{"name":"note","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":true,"include_old":true,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

// Three local transactions, one per statement.
constexpr const char* kWrites[] = {
    "INSERT INTO t (id, n, note) VALUES ('a', 1, 'x'), ('b', 2, 'z')",
    "UPDATE t SET note = 'y', _metadata = 'by hand' WHERE id = 'a'",
    "DELETE FROM t WHERE id = 'b'",
};

// What the connector prints for each of them.
const std::string kLines[] = {
    R"({"upload":[{"op":"PUT","type":"t","id":"a","data":{"n":1,"note":"x"}},)"
    R"({"op":"PUT","type":"t","id":"b","data":{"n":2,"note":"z"}}]})",
    R"({"upload":[{"op":"PATCH","type":"t","id":"a","data":{"note":"y"},"metadata":"by hand",)"
    R"("old":{"n":1,"note":"x"}}]})",
    R"({"upload":[{"op":"DELETE","type":"t","id":"b","old":{"n":2,"note":"z"}}]})",
};

class ToolUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client::load_core_extension()); }
  void TearDown() override { close(); }

  // A database opened as the tool opens one, initialised, with kWrites queued, and its connector
  // printing to a file of the test's.
  void open(const std::string& name, UploadMode mode) {
    // With nothing open this does nothing: the pool is null and fd_ is -1.
    close();
    auto pool = client::open_connection_pool((dir_ / (name + ".db")).string());
    // A failed ASSERT_ leaves only open(), so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test too.
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    database_.emplace(
        client::new_sync_database(client::SyncEnvironment(client::make_http_client(), pool_, client::runtime_timer()),
                                  client::schema_from_json(kSchema)));
    client::spawn_sync_actors(client::create_sync_actors(*database_));
    client::Status initialised = runtime::block_on(client::ensure_initialized(*database_));
    ASSERT_TRUE(initialised) << initialised.error().display();
    for (const char* sql : kWrites) {
      client::Status written = runtime::block_on(ostrel_sync::write_sql(*database_, sql));
      ASSERT_TRUE(written) << written.error().display();
    }
    printed_path_ = dir_ / (name + ".out");
    const int fd = ::open(printed_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    fd_ = fd;
    // Output gets the same descriptor twice, so printed() reads whatever goes to either one.
    connector_ = std::make_shared<ostrel_sync::StaticConnector>(
        client::SyncCredentials("http://127.0.0.1:9/", "unused"), std::move(mode), *database_,
        std::make_shared<ostrel_sync::Output>(fd_, fd_));
  }
  // The connector stays: it must not keep the database (and its pool) from closing.
  void close() {
    // Goes before the wait below, which expects the fixture's own reference to be the last one to
    // the pool.
    database_.reset();
    if (pool_) {
      // Other references to the pool may be dropped on other threads shortly after the reset, so
      // the count is polled for up to five seconds instead of being checked once.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pool_.use_count() > 1 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // EXPECT_ rather than ASSERT_, so that a failure still releases the pool and the descriptor
      // below.
      EXPECT_EQ(pool_.use_count(), 1) << "the pool outlived its database";
      pool_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    // TearDown calls close() again after a test has done so; without the -1 it would close a
    // number that may by then belong to another file.
    fd_ = -1;
  }

  std::vector<std::string> printed() {
    // Reads from the start of the file each time, so the result covers all uploads since open(),
    // not just the latest.
    std::ifstream in(printed_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string queue() {
    client::Result<std::string> rows =
        runtime::block_on(ostrel_sync::query_rows(*database_, "SELECT id, tx_id FROM ot_crud ORDER BY id"));
    // ASSERT_ cannot be used in a function that returns a value; a failed query is recorded here
    // and yields an empty string.
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : "";
  }
  client::Status upload() { return runtime::block_on(connector_->upload_data()); }

  // Declared first and so destroyed last, after the connector and the pool that use files in it.
  test_support::ScratchDir dir_{"ostrel-sync-upload"};
  std::filesystem::path printed_path_;
  int fd_ = -1;
  std::optional<client::SyncDatabase> database_;
  std::shared_ptr<client::ConnectionPool> pool_;
  std::shared_ptr<ostrel_sync::StaticConnector> connector_;
};

TEST_F(ToolUploadTest, EachModePrintsTheQueueInOrderAndCompletesOnlyWhenAsked) {
  struct Case {
    std::string name;
    UploadMode mode;
    std::vector<std::string> first_call;  // printed by the first call
    std::string failure;                  // its display text, "" for success
    bool emptied;                         // the queue empty afterwards, else as it was
  } cases[] = {
      {"complete", {UploadMode::Kind::kComplete, {}, {}, {}}, {kLines[0], kLines[1], kLines[2]}, "", true},
      {"hold", {UploadMode::Kind::kHold, {}, {}, {}}, {kLines[0], kLines[1], kLines[2]}, "", false},
      {"fail",
       {UploadMode::Kind::kFail, "the store said no", {}, {}},
       {kLines[0]},
       "Error in upload_data: the store said no",
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name also names the database file, so no case sees the queue another one left.
    ASSERT_NO_FATAL_FAILURE(open(c.name, c.mode));
    const std::string before = queue();
    // An empty queue at the start would let the "unchanged" comparison below pass without showing
    // anything.
    ASSERT_NE(before, R"({"rows":[]})");
    client::Status first = upload();
    EXPECT_EQ(first ? "" : first.error().display(), c.failure);
    EXPECT_EQ(printed(), c.first_call);
    EXPECT_EQ(queue(), c.emptied ? R"({"rows":[]})" : before);
    // A second call starts from the queue as the first left it.
    std::vector<std::string> both = c.first_call;
    // For hold the second call repeats all three lines, giving six; for fail it repeats the first,
    // giving two; for complete the queue is empty and the three lines stay as they were.
    if (!c.emptied) both.insert(both.end(), c.first_call.begin(), c.first_call.end());
    client::Status second = upload();
    EXPECT_EQ(second ? "" : second.error().display(), c.failure);
    EXPECT_EQ(printed(), both);
  }
}

TEST_F(ToolUploadTest, AnUploadAfterTheDatabaseClosedFails) {
  ASSERT_NO_FATAL_FAILURE(open("closed", UploadMode{}));
  // Besides closing, this checks that the connector still held by the fixture does not keep the
  // pool in use.
  close();
  client::Status after = upload();
  ASSERT_FALSE(after);
  EXPECT_TRUE(std::holds_alternative<client::UploadError>(after.error().kind())) << after.error().debug();
  EXPECT_EQ(after.error().display(), "Error in upload_data: the database is closed");
}

}  // namespace
