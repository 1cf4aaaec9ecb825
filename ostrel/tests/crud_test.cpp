// The upload queue on a real database file: reading it one local transaction at a time, completing
// a transaction (the queue and the target checkpoint in one transaction), and the queue's small
// reads of the upload pass.
#include "ostrel/crud.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json_helpers.hpp"
#include "runtime/runtime.hpp"
#include "sync/upload.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using test_support::DatabaseTest;
using test_support::StatementTrace;
using testing::object;

// The largest 64-bit id. The completion tests expect it as the target when no checkpoint was given
// or entries are still queued.
constexpr std::int64_t kMax = 9223372036854775807;
using Id = std::optional<std::int64_t>;

// The statement a reader runs for each transaction, as written by the queue's own developer.
constexpr std::string_view kNextTransactionSql =
    "\nWITH RECURSIVE crud_entries AS (\n"
    "  SELECT id, tx_id, data FROM ot_crud WHERE id = (SELECT min(id) FROM ot_crud WHERE id > ?)\n"
    "  UNION ALL\n"
    "  SELECT ot_crud.id, ot_crud.tx_id, ot_crud.data FROM ot_crud\n"
    "    INNER JOIN crud_entries ON crud_entries.id + 1 = rowid\n"
    "  WHERE crud_entries.tx_id = ot_crud.tx_id\n"
    ")\nSELECT * FROM crud_entries;\n";
// The trace test compares this text byte for byte, so an edit that changes its length stops the
// build here.
static_assert(kNextTransactionSql.size() == 332);

// A queued row; its data absent names the row itself ("r<id>"), and the text "NULL" queues a NULL.
struct Row {
  // The id is given, not left to SQLite, so a case can leave gaps or start late.
  std::int64_t id = 0;
  // Absent queues a NULL tx_id.
  std::optional<std::int64_t> tx_id;
  std::optional<std::string> data = std::nullopt;
};

// The row's own id goes into the entry's id, so row 3 holds "r3" and a test can tell which row an
// entry was read from.
std::string row_data(std::int64_t id) {
  return R"({"op":"PUT","type":"orders","id":"r)" + std::to_string(id) + R"("})";
}

// What a transaction read from the queue shows, compared as a whole.
struct Seen {
  std::int64_t transaction_id;
  std::vector<std::int64_t> queue_ids;
  // Lets whole lists of transactions be compared in one check.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The value of a queue read that must succeed.
std::optional<std::int64_t> got(const Result<std::optional<std::int64_t>>& read) {
  // A failed read is recorded as a test failure before none is returned, so it cannot pass for an
  // empty answer where a test expects none.
  if (!read) {
    ADD_FAILURE() << read.error().display();
    return std::nullopt;
  }
  return *read;
}

// GoogleTest finds this by argument lookup and prints a mismatch as, for example, "tx 5 ids 1 2 3"
// instead of raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "tx " << s.transaction_id << " ids";
  for (std::int64_t id : s.queue_ids) *os << ' ' << id;
}

// The helpers that touch the tables lease the writer themselves and give it back on return. A test
// that already holds the writer runs its SQL on that connection with run_sql instead of calling
// them.
class CrudTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    open();
    // The tests write to ot_crud and ot_kv directly, so initialisation has to be finished before
    // any test body runs.
    Status initialised = runtime::block_on(ensure_initialized(database()));
    ASSERT_TRUE(initialised) << initialised.error().display();
  }

  void run(const std::string& sql) {
    // The lease is a temporary that lives to the end of this statement: it covers the SQL and is
    // back before the result is checked.
    Status done = run_sql(raw_writer().connection(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  void queue(const std::vector<Row>& rows) {
    // One lease covers all the rows, so nothing else can use the writer between two inserts.
    ConnectionLease writer = raw_writer();
    for (const Row& row : rows) {
      auto stmt = prepare_statement(writer.connection(), "INSERT INTO ot_crud(id, tx_id, data) VALUES (?, ?, ?)");
      // A failed ASSERT leaves only this helper; the calling test goes on.
      ASSERT_TRUE(stmt);
      sqlite3_bind_int64(stmt->get(), 1, row.id);
      // A parameter that is never bound is NULL to SQLite, so skipping the bind is what queues a
      // NULL tx_id.
      if (row.tx_id) sqlite3_bind_int64(stmt->get(), 2, *row.tx_id);
      const std::string data = row.data.value_or(row_data(row.id));
      // The text "NULL" leaves the third parameter unbound in the same way, which no real row data
      // can be confused with.
      if (data != "NULL") sqlite3_bind_text(stmt->get(), 3, data.c_str(), -1, SQLITE_TRANSIENT);
      // Stepping takes the statement over, so the next row prepares its own.
      ASSERT_TRUE(step_until_done(std::move(*stmt)));
    }
  }

  std::vector<std::int64_t> queued_ids() {
    ConnectionLease writer = raw_writer();
    auto stmt = prepare_statement(writer.connection(), "SELECT id FROM ot_crud ORDER BY id");
    std::vector<std::int64_t> ids;
    while (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt->get(), 0));
    return ids;
  }

  // The engine's stored target, read past the code under test.
  std::optional<std::int64_t> stored_target() {
    ConnectionLease writer = raw_writer();
    auto stmt =
        prepare_statement(writer.connection(), "SELECT value FROM ot_kv WHERE key = 'target_checkpoint_request_id'");
    // No row means that no target is stored, which is kept apart from a stored 0.
    if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(stmt->get(), 0);
  }
  // Writes past the engine, so a test can plant a known value and then see whether a completion
  // replaced it or left it alone.
  void store_target(std::int64_t value) {
    run("INSERT OR REPLACE INTO ot_kv(key, value) VALUES ('target_checkpoint_request_id', " + std::to_string(value) +
        ")");
  }

  // A successful read moves the cursor past the transaction it gave, so repeated calls walk the
  // queue; a failed or empty read leaves it where it was.
  Result<std::optional<CrudTransaction>> next(CrudCursor& cursor) {
    return runtime::block_on(next_crud_transaction(cursor));
  }
  // A transaction the test needs in order to go on.
  CrudTransaction read_one(CrudCursor& cursor) {
    Result<std::optional<CrudTransaction>> tx = next(cursor);
    // ASSERT cannot be used in a function that returns a value, and there is no transaction to
    // return, so the program ends here after printing whether the queue was empty or the read
    // failed.
    if (!tx || !*tx) {
      std::fprintf(stderr, "expected a transaction, got %s\n", tx ? "none" : tx.error().display().c_str());
      std::abort();
    }
    return std::move(**tx);
  }
  // Completing uses the transaction up, so it is taken by value and moved on.
  Status finish(CrudTransaction tx, std::optional<std::int64_t> checkpoint) {
    return runtime::block_on(complete(std::move(tx), checkpoint));
  }

  // Checks that the operation before it gave back every lease, on its failure paths too. It must
  // run while the test itself holds none.
  void expect_leases_returned() {
    EXPECT_EQ(pool_->free_reader_count(), static_cast<std::size_t>(kPoolReaderCount));
    EXPECT_TRUE(pool_->writer_is_free());
  }
};

TEST_F(CrudTest, TransactionsAreRunsOfConsecutiveIdsSharingOneTxId) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Seen> expected;
  };
  // A transaction goes on while the next id is exactly one higher and has the same tx_id. Ids 1
  // and 3 with tx_id 7 therefore read as two transactions, both numbered 7. Two NULLs never
  // compare equal in SQL, so each NULL row ends its own run.
  const Case cases[] = {
      {"two transactions", {{1, 5}, {2, 5}, {3, 5}, {4, 6}, {5, 6}}, {{5, {1, 2, 3}}, {6, {4, 5}}}},
      {"a gap splits one tx_id in two", {{1, 7}, {3, 7}}, {{7, {1}}, {7, {3}}}},
      {"a NULL tx_id reads as 0 and stands alone",
       {{1, std::nullopt}, {2, std::nullopt}, {3, 4}},
       {{0, {1}}, {0, {2}}, {4, {3}}}},
      {"a queue that starts late", {{40, 2}, {41, 2}, {42, 3}}, {{2, {40, 41}}, {3, {42}}}},
      {"an empty queue", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and their fixed ids would collide with rows left by the case
    // before.
    run("DELETE FROM ot_crud");
    queue(c.rows);
    CrudCursor cursor(database());
    EXPECT_EQ(cursor.position(), std::nullopt);
    std::vector<Seen> seen;
    // Two expected transactions allow three reads, the third of which should give none. A surplus
    // transaction is recorded and fails the comparison, while the bound keeps a cursor that never
    // ends from looping for good.
    for (std::size_t i = 0; i <= c.expected.size(); ++i) {  // one read past the last
      Result<std::optional<CrudTransaction>> tx = next(cursor);
      ASSERT_TRUE(tx) << tx.error().display();
      if (!*tx) break;
      Seen s{(*tx)->transaction_id(), {}};
      for (const CrudEntry& e : (*tx)->entries()) {
        s.queue_ids.push_back(e.queue_id);
        EXPECT_EQ(e.transaction_id, s.transaction_id);
        EXPECT_EQ(e.id, "r" + std::to_string(e.queue_id));  // each entry is read from its own row
      }
      EXPECT_EQ((*tx)->last_entry_id(), s.queue_ids.back());
      // The position is the last id handed out, not the next one to read, which is why the query
      // asks for ids above it.
      EXPECT_EQ(cursor.position(), s.queue_ids.back());
      seen.push_back(std::move(s));
    }
    EXPECT_EQ(seen, c.expected);
    // Past the end, the cursor stays where the last transaction left it, and asking again gives none.
    const std::optional<std::int64_t> end =
        c.expected.empty() ? std::nullopt : std::optional<std::int64_t>(c.expected.back().queue_ids.back());
    EXPECT_EQ(cursor.position(), end);
    Result<std::optional<CrudTransaction>> again = next(cursor);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(cursor.position(), end);
    expect_leases_returned();
  }
}

TEST_F(CrudTest, EntriesCarryEveryFieldOfTheirRow) {
  // Rows come as an object with named fields or as an array with fixed places. In the third row
  // the operation, table and id come first, the two nulls read as absent, and the sixth place
  // holds the old values.
  queue({{1, 9, R"({"op":"PUT","type":"orders","id":"o1","data":{"total":120,"note":"x"}})"},
         {2, 9, R"({"op":"PATCH","type":"orders","id":"o1","data":{"total":130},"metadata":"m1","old":{"total":120}})"},
         {3, 9, R"(["DELETE","items","i7",null,null,{"name":"tea"}])"}});
  CrudCursor cursor(database());
  CrudTransaction tx = read_one(cursor);
  const std::vector<CrudEntry> expected = {
      {1, 9, UpdateType::kPut, "orders", "o1", object(R"({"total":120,"note":"x"})"), std::nullopt, std::nullopt},
      {2, 9, UpdateType::kPatch, "orders", "o1", object(R"({"total":130})"), "m1", object(R"({"total":120})")},
      {3, 9, UpdateType::kDelete, "items", "i7", std::nullopt, std::nullopt, object(R"({"name":"tea"})")},
  };
  EXPECT_EQ(tx.transaction_id(), 9);
  EXPECT_EQ(tx.entries(), expected);
  // The transaction carries the database's state with it, since complete is given no database.
  EXPECT_EQ(tx.state(), database().state());
}

TEST_F(CrudTest, WritesThroughAViewAreReadAsOneTransaction) {
  {
    // The block returns the writer before run leases it again below.
    ConnectionLease writer = raw_writer();
    // The three writes share one SQL transaction, so they must come back as one queue transaction
    // with three entries.
    ASSERT_TRUE(run_sql(writer.connection(),
                        "BEGIN; INSERT INTO orders(id, total, note) VALUES ('o1', 120, 'x');"
                        "UPDATE orders SET total = 130 WHERE id = 'o1'; DELETE FROM orders WHERE id = 'o1'; COMMIT;"));
  }
  run("INSERT INTO orders(id, total) VALUES ('o2', 5)");  // a second local transaction
  CrudCursor cursor(database());
  CrudTransaction first = read_one(cursor);
  // Stops here on a wrong count, because the lines below index into the entries.
  ASSERT_EQ(first.entries().size(), 3u);
  // The engine picks the queue and transaction ids, so the expected entries count up from the
  // first one read. The update changed only total, so its entry carries total without note.
  const std::vector<CrudEntry> expected = {
      {first.entries()[0].queue_id, first.transaction_id(), UpdateType::kPut, "orders", "o1",
       object(R"({"total":120,"note":"x"})"), std::nullopt, std::nullopt},
      {first.entries()[0].queue_id + 1, first.transaction_id(), UpdateType::kPatch, "orders", "o1",
       object(R"({"total":130})"), std::nullopt, std::nullopt},
      {first.entries()[0].queue_id + 2, first.transaction_id(), UpdateType::kDelete, "orders", "o1", std::nullopt,
       std::nullopt, std::nullopt},
  };
  EXPECT_EQ(first.entries(), expected);
  CrudTransaction second = read_one(cursor);
  // Both transactions sit on neighbouring ids, so only a different transaction id keeps them
  // apart.
  EXPECT_NE(second.transaction_id(), first.transaction_id());
  ASSERT_EQ(second.entries().size(), 1u);
  EXPECT_EQ(second.entries()[0].id, "o2");
}

TEST_F(CrudTest, ReadsWithOneStatementOnAReader) {
  queue({{1, 5}, {2, 5}});
  // Any reader of the pool may serve the cursor, so all of them are traced and their counts added
  // up.
  std::array<StatementTrace, kPoolReaderCount> readers;
  StatementTrace writer;
  {
    // Holding every lease at once makes each turn of the loop get a different reader. They all go
    // back at the end of the block, before the cursor needs one.
    std::vector<ConnectionLease> leases;
    for (StatementTrace& trace : readers) {
      leases.push_back(runtime::block_on(lease_connection(pool_, /*write=*/false)));
      trace.install(leases.back().connection());
    }
  }
  writer.install(raw_writer().connection());
  const std::size_t writer_before = writer.total();  // the release's own look at the changed tables

  CrudCursor cursor(database());
  read_one(cursor);
  std::size_t statements = 0;
  std::size_t ours = 0;
  for (StatementTrace& trace : readers) {
    statements += trace.total();
    // SQLite keeps a statement's text up to its end; the line feed after the semicolon is the tail.
    ours += trace.count(kNextTransactionSql.substr(0, kNextTransactionSql.size() - 1));
  }
  EXPECT_EQ(statements, 1u);  // no BEGIN, no second read
  EXPECT_EQ(ours, 1u);
  // An unchanged count shows that the read never went through the writer, not even to lease and
  // release it.
  EXPECT_EQ(writer.total(), writer_before);
}

TEST_F(CrudTest, AMalformedOldestRowFailsEveryReadAndStays) {
  struct Case {
    const char* name;
    std::string data;
    std::string expected;
  };
  // The columns follow from the texts: the first object closes at column 27, where the missing op
  // is noticed, and "UPSERT" ends at column 14.
  const Case cases[] = {
      {"no op", R"({"type":"orders","id":"o1"})",
       "Internal error while converting JSON: missing field `op` at line 1 column 27"},
      {"an op naming nothing", R"({"op":"UPSERT","type":"orders","id":"o1"})",
       "Internal error while converting JSON: unknown variant `UPSERT`, expected one of `PUT`, `PATCH`, `DELETE` at "
       "line 1 column 14"},
      {"NULL data", "NULL", "SQLite:  failed with NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM ot_crud");
    // Row 2 is well formed and in its own transaction, so a reader that skipped the bad row would
    // return it instead of failing.
    queue({{1, 3, c.data}, {2, 4}});
    CrudCursor cursor(database());
    // The second attempt must fail the same way; had the first one moved the cursor, it would give
    // row 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<std::optional<CrudTransaction>> tx = next(cursor);
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().display(), c.expected);
      EXPECT_EQ(cursor.position(), std::nullopt);
    }
    Result<std::optional<CrudTransaction>> failed = next(cursor);
    ASSERT_FALSE(failed);
    // A NULL fails as a column value before any JSON is parsed, so it has a different error kind
    // from the malformed texts.
    if (c.data == "NULL") {
      const auto* raw = std::get_if<RawSqlite>(&failed.error().kind());
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(raw->code, 5000);
    } else {
      EXPECT_TRUE(std::holds_alternative<JsonConversion>(failed.error().kind()));
    }
    // Reading leaves the queue as it is, even when it fails.
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1, 2}));
    expect_leases_returned();
  }
}

// A later row that is malformed does not hold up the transactions before it.
TEST_F(CrudTest, AMalformedLaterRowFailsOnlyTheReadThatReachesIt) {
  // The bad row has another tx_id. With tx_id 3 it would belong to the first transaction and make
  // that read fail.
  queue({{1, 3}, {2, 4, R"({"op":"PUT"})"}});
  CrudCursor cursor(database());
  EXPECT_EQ(read_one(cursor).last_entry_id(), 1);
  Result<std::optional<CrudTransaction>> bad = next(cursor);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<JsonConversion>(bad.error().kind()));
  // The position still names the last transaction that was handed out.
  EXPECT_EQ(cursor.position(), 1);
}

TEST_F(CrudTest, CompletingRemovesThroughTheTransactionAndSetsTheTarget) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int reads;  // transactions read; the last one read is completed
    std::optional<std::int64_t> checkpoint;
    std::vector<std::int64_t> left;
    std::int64_t target;
  };
  const std::vector<Row> two_transactions = {{1, 5}, {2, 5}, {3, 5}, {4, 6}, {5, 6}};
  // The given checkpoint becomes the target only when the completion empties the queue. With 4 and
  // 5 left, a checkpoint of 42 still gives kMax, and so does an emptied queue without a
  // checkpoint.
  const Case cases[] = {
      {"no checkpoint, later transactions queued", two_transactions, 1, std::nullopt, {4, 5}, kMax},
      {"a checkpoint on the queue it empties", {{1, 5}, {2, 5}}, 1, 42, {}, 42},
      {"a checkpoint with entries left", two_transactions, 1, 42, {4, 5}, kMax},
      {"no checkpoint on the queue it empties", {{1, 5}}, 1, std::nullopt, {}, kMax},
      {"a later transaction takes the earlier ones along", two_transactions, 2, 42, {}, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM ot_crud");
    // A planted 7 matches no expected target, so a completion that stored nothing would be
    // noticed.
    store_target(7);
    queue(c.rows);
    CrudCursor cursor(database());
    std::optional<CrudTransaction> tx;
    // Each read replaces the one before without completing it. After two reads tx holds ids 4 and
    // 5, and completing it deletes everything up to 5, so 1 to 3 go as well.
    for (int i = 0; i < c.reads; ++i) tx.emplace(read_one(cursor));
    Status done = finish(std::move(*tx), c.checkpoint);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(queued_ids(), c.left);
    EXPECT_EQ(stored_target(), c.target);
    expect_leases_returned();
  }
}

TEST_F(CrudTest, CompletingEntriesAlreadyGoneRemovesNothingAndSetsTheTargetAgain) {
  queue({{1, 5}, {2, 5}, {3, 6}});
  CrudCursor first(database());
  CrudCursor second(database());
  // Read before the first cursor's completion, so this copy still names entries 1 and 2 after they
  // are gone.
  CrudTransaction copy = read_one(second);
  ASSERT_TRUE(finish(read_one(first), std::nullopt));
  EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3}));

  // Replaces the target set by the first completion, so the check below sees what the second one
  // stores.
  store_target(7);
  Status again = finish(std::move(copy), 42);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(stored_target(), kMax);  // entry 3 is still queued

  // The first cursor goes on after what it handed out, whatever was completed meanwhile.
  EXPECT_EQ(read_one(first).last_entry_id(), 3);
}

TEST_F(CrudTest, AFailedCompletionLeavesTheQueueAndTheTargetAsTheyWere) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::int64_t> checkpoint;
    const char* expected;
  };
  // Each case breaks a different step of the completion: the commit, the delete, or the storing of
  // the target. The -1 reaches the engine because completing both rows empties the queue, and only
  // then is the given checkpoint used.
  const Case cases[] = {
      // The deferred constraint is checked only at COMMIT, which fails with the transaction still open.
      {"COMMIT refused",
       "PRAGMA foreign_keys = ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER refuse AFTER DELETE ON ot_crud BEGIN INSERT INTO child VALUES (99); END;",
       42, "SQLite: Could not run COMMIT failed with CONSTRAINT"},
      {"DELETE refused", "CREATE TRIGGER refuse BEFORE DELETE ON ot_crud BEGIN SELECT RAISE(ABORT, 'kept'); END;",
       std::nullopt, "SQLite: Stepping through DELETE FROM ot_crud WHERE id <= ? failed with CONSTRAINT"},
      {"the engine refuses the target", "", -1, "SQLite:  failed with CONSTRAINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own file, so the triggers and tables of one setup cannot affect the
    // next.
    open(schema_from_json(test_support::kOrdersSchema), true, std::string(c.name) + ".db");
    ASSERT_TRUE(runtime::block_on(ensure_initialized(database())));
    run(c.setup);
    // The triggers fire on DELETE alone, so queuing rows after the setup still works.
    queue({{1, 5}, {2, 5}});
    store_target(7);
    CrudCursor cursor(database());
    Status done = finish(read_one(cursor), c.checkpoint);
    ASSERT_FALSE(done);
    // The message tells which step failed: it names the COMMIT or the DELETE, and has no context
    // when the engine refused the target.
    EXPECT_EQ(done.error().display(), c.expected);
    EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{1, 2}));
    // The planted 7 shows that a target stored before the failure was rolled back together with
    // the delete.
    EXPECT_EQ(stored_target(), 7);
    EXPECT_NE(sqlite3_get_autocommit(raw_writer().connection()), 0);  // no transaction left open
    expect_leases_returned();
  }
}

TEST_F(CrudTest, TheQueueReadsOfTheUploadPass) {
  // The lease is held for the whole test, so the statements below use run_sql on db instead of the
  // fixture's helpers.
  ConnectionLease writer = raw_writer();
  sqlite3* db = writer.connection();
  auto first = [&] { return read_first_crud_id(db); };
  auto sequence = [&] { return read_crud_sequence(db); };

  // No row was ever queued: sqlite_sequence holds none for ot_crud.
  EXPECT_EQ(got(first()), Id());
  EXPECT_EQ(got(sequence()), Id());

  // These reads look at ids alone, so the data need not be JSON. Inserting explicit ids raises the
  // stored sequence to the largest of them, here 4.
  ASSERT_TRUE(run_sql(db, "INSERT INTO ot_crud(id, tx_id, data) VALUES (3, 1, 'a'), (4, 1, 'b')"));
  ASSERT_TRUE(run_sql(db, "DELETE FROM ot_crud WHERE id = 3"));
  // The oldest id moves from 3 to 4 with the delete, while the sequence was 4 already and does not
  // depend on which rows remain.
  EXPECT_EQ(got(first()), Id(4));
  EXPECT_EQ(got(sequence()), Id(4));

  // An emptied queue keeps its sequence: the ids it gave are never given again.
  ASSERT_TRUE(run_sql(db, "DELETE FROM ot_crud"));
  EXPECT_EQ(got(first()), Id());
  EXPECT_EQ(got(sequence()), Id(4));
}

TEST_F(CrudTest, UpdateTargetCheckpointReadsOrStoresAndGivesThePrevious) {
  ConnectionLease writer = raw_writer();
  sqlite3* db = writer.connection();
  using Target = Result<std::optional<std::int64_t>>;

  // The engine answers only inside a transaction.
  Target outside = update_target_checkpoint(db, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(std::holds_alternative<RawSqlite>(outside.error().kind()));

  // The calls from here to the COMMIT share this transaction, so each one sees what the one before
  // stored.
  ASSERT_TRUE(run_sql(db, "BEGIN"));
  EXPECT_EQ(got(update_target_checkpoint(db, std::nullopt)), Id());  // none stored
  // Storing answers with the value it replaced, so the first store gives none and the 17 shows up
  // only in the next call.
  EXPECT_EQ(got(update_target_checkpoint(db, 17)), Id());
  EXPECT_EQ(got(update_target_checkpoint(db, std::nullopt)), Id(17));  // reading changes nothing
  EXPECT_EQ(got(update_target_checkpoint(db, std::nullopt)), Id(17));
  // The largest id has to pass through the engine unchanged; the next call gets it back as the
  // previous value.
  EXPECT_EQ(got(update_target_checkpoint(db, kMax)), Id(17));
  EXPECT_EQ(got(update_target_checkpoint(db, 23)), Id(kMax));
  EXPECT_EQ(got(update_target_checkpoint(db, std::nullopt)), Id(23));
  Target refused = update_target_checkpoint(db, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite:  failed with CONSTRAINT");
  // A refused value leaves the stored 23 in place, and the transaction stays usable, as the COMMIT
  // below confirms.
  EXPECT_EQ(got(update_target_checkpoint(db, std::nullopt)), Id(23));
  ASSERT_TRUE(run_sql(db, "COMMIT"));
}

// Only an integer answer is a target; a conversion would take 12.5 or the text "12" for 12.
TEST_F(CrudTest, ATargetAnswerThatIsNoIntegerReadsAsNone) {
  struct Case {
    const char* name;
    int type;
    Id expected;
  };
  // Every answer but NULL would convert to 12, so only a check of the column's type can tell the
  // integer from the others.
  const Case cases[] = {
      {"integer", SQLITE_INTEGER, 12},     {"real", SQLITE_FLOAT, std::nullopt}, {"text", SQLITE_TEXT, std::nullopt},
      {"blob", SQLITE_BLOB, std::nullopt}, {"NULL", SQLITE_NULL, std::nullopt},
  };
  // The function is replaced on a separate connection, which leaves the pool's connections with
  // the engine's own.
  open_connection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in for the engine's function on this one connection, answering a value of the case's type.
    ASSERT_EQ(sqlite3_create_function(
                  db_.get(), "ostrel_control", 2, SQLITE_UTF8, const_cast<int*>(&c.type),
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    // The user data points at the type inside cases, which outlives every call
                    // made in the loop. Each turn registers the function again and so replaces the
                    // pointer from the case before.
                    switch (*static_cast<const int*>(sqlite3_user_data(ctx))) {
                      case SQLITE_INTEGER: return sqlite3_result_int64(ctx, 12);
                      case SQLITE_FLOAT: return sqlite3_result_double(ctx, 12.5);
                      case SQLITE_TEXT: return sqlite3_result_text(ctx, "12", -1, SQLITE_STATIC);
                      case SQLITE_BLOB: return sqlite3_result_blob(ctx, "12", 2, SQLITE_STATIC);
                      default: return sqlite3_result_null(ctx);
                    }
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    // The replaced function ignores its arguments, so getting 12 and not 3 shows that the result
    // is the engine's answer, not the value passed in.
    EXPECT_EQ(got(update_target_checkpoint(db_.get(), 3)), c.expected);
  }
}

}  // namespace
}  // namespace ostrel::client
