// The commands through the plugin, as the page calls them: time-outs, leases and their waits,
// statements under a lease's lock, closing while a statement runs, stream subscriptions, and what a
// retired document leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "ostrel/database.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace bridge::testing {
namespace {

using namespace std::chrono_literals;

// Sends JSON commands on behalf of a document and compares the reply, success or refusal, with the
// expected text. Most tests open a database, lease connections from it and run SQL on those
// leases, so the id in one reply is the input of the next command. Waiting is shown in steps:
// start a command without blocking, see that no reply comes within a short wait, release what it
// waits for, then collect the reply. A lease request with a zero time-out serves as the strict
// check that a connection is free at that moment.
class BridgeCommandTest : public CommandTest {};

// The lease taken and closed before the table makes the database initialise there, so the zero
// time-outs below are tried against a database that is ready and a writer that is free.
TEST_F(BridgeCommandTest, TimeOutsAreSecondsFromZeroToBelowTwoToThe64) {
  const HandleId database = open(file("till.db"));
  EXPECT_EQ(close(lease(database, true)), answered(R"("Void")")) << "initialised before the table";
  struct Case {
    const char* timeout;
    // When false the command names id 999, which no reply here has given out. Getting the time-out
    // text for it, and not the one for an invalid handle, fixes the order of the two checks.
    bool known_handle;
    bool accepted;
  };
  // The upper bound is tested at the precision of a double. Just below 2^64 doubles lie 2048
  // apart, so 18446744073709551615.0 becomes 2^64 itself and is refused, while 2^64 - 2048 =
  // 18446744073709549568 is exact and passes. Negative zero compares equal to zero and so is
  // within the range.
  const Case cases[] = {
      {"-1", false, false},  // refused before the (unknown) handle is looked up
      {"-1", true, false},
      {"-1e-300", true, false},
      {"1e300", true, false},
      {"18446744073709551615.0", true, false},  // rounds to 2^64
      {"18446744073709549568.0", true, true},   // the largest double below 2^64
      {"0", true, true},
      {"-0.0", true, true},
      {"0.25", true, true},
      {"1e18", true, true},
      {"null", true, true},
      {"5", true, true},  // an integer
  };
  std::vector<HandleId> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const Outcome outcome = send(lease_command(c.known_handle ? database : 999, true, c.timeout));
    if (!c.accepted) {
      EXPECT_EQ(outcome, refused(kTimeoutText));
      continue;
    }
    std::optional<HandleId> id = created(outcome);
    ASSERT_TRUE(id) << outcome.json;
    ids.push_back(*id);
    // The write lease has to go back before the next round, or the case with a time-out of zero
    // would find the writer taken.
    EXPECT_EQ(close(*id), answered(R"("Void")"));
  }
  // A refusal registers nothing: the accepted leases took consecutive ids.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

// The first lease keeps the one writer throughout the refusals, so a zero time-out fails without
// waiting and 0.2 fails after a short wait. Both must also withdraw from the queue when they give
// up.
TEST_F(BridgeCommandTest, AWriteLeaseWaitsForTheWriterAndATimedOutOneLeavesNothingQueued) {
  const HandleId database = open(file("till.db"));
  const HandleId first = lease(database, true);
  EXPECT_EQ(send(lease_command(database, true, "0")), refused(kTimedOut));
  EXPECT_EQ(send(lease_command(database, true, "0.2")), refused(kTimedOut));
  // 1e18 s cannot be added to the clock: no limit at all.
  test_support::PendingReply unlimited = start(lease_command(database, true, "1e18"));
  // A time-out that overflowed into a deadline in the past would be answered at once, and this
  // wait would then return true.
  EXPECT_FALSE(unlimited.wait(300ms)) << "answered while the writer was held";
  EXPECT_EQ(close(first), answered(R"("Void")"));
  std::optional<Outcome> got = unlimited.wait();
  ASSERT_TRUE(got && created(*got)) << (got ? got->json : "no answer");
  // The writer goes back so that the last lease can ask for it with a zero time-out. If an
  // abandoned request were still queued, it would be handed the writer first and that last lease
  // would fail.
  EXPECT_EQ(close(*created(*got)), answered(R"("Void")"));
  // The two that timed out left no waiter in the writer's queue to take it first.
  const HandleId later = lease(database, true, "0");
  EXPECT_EQ(close(later), answered(R"("Void")"));
}

TEST_F(BridgeCommandTest, AFileDatabaseHasFiveReadersAndTheSixthReadLeaseWaits) {
  const HandleId database = open(file("till.db"));
  std::vector<HandleId> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(lease(database, false));
  // The writer is still free at this point, so the refusal also shows that a read request does not
  // fall back on it.
  EXPECT_EQ(send(lease_command(database, false, "0")), refused(kTimedOut));
  // The writer is not a reader's fallback on a file database.
  const HandleId writer = lease(database, true, "0");
  test_support::PendingReply sixth = start(lease_command(database, false));
  EXPECT_FALSE(sixth.wait(300ms)) << "a sixth reader was given";
  // A reader from the middle of the five is closed, not the last one taken: the waiting request is
  // served by that connection coming back.
  EXPECT_EQ(close(readers[2]), answered(R"("Void")"));
  std::optional<Outcome> got = sixth.wait();
  ASSERT_TRUE(got && created(*got)) << (got ? got->json : "no answer");
  EXPECT_EQ(close(writer), answered(R"("Void")"));
}

// What a long run reads between sales, asked of a plugin built to answer it; one built for the page
// alone answers the page's command only.
TEST_F(BridgeCommandTest, HandleCountsFollowTheLeasesAndTheStatementsWhereTheyAreAnswered) {
  // The memory figures move with every allocation; they are taken off the reply and kept apart.
  long long sqlite_bytes = -1;
  long long heap_in_use = -1;
  long long heap_held = -1;
  // Returns the reply without its three memory members and stores those in the variables above.
  // The cut begins at the comma before sqliteBytes and the closing brace is put back, so a reply
  // ending in "statements":0,"sqliteBytes":5,"heapInUse":9,"heapHeld":12} becomes one ending in
  // "statements":0}. A refusal does not match and passes through unchanged.
  const auto counts = [&] {
    std::optional<Outcome> outcome = app_->start_invoke(kDoc, "plugin:ostrel|handle_counts", "{}").wait();
    // No reply in time becomes a failed outcome, so the comparison reports it and nothing
    // dereferences an empty optional.
    Outcome got = outcome.value_or(Outcome{false, "(no answer)"});
    std::smatch bytes;
    // The pattern is anchored at the end of the text, so it matches only when these members come
    // last. The two heap figures may carry a minus sign, because -1 stands for no reading.
    static const std::regex kBytes(R"re(,"sqliteBytes":([0-9]+),"heapInUse":(-?[0-9]+),"heapHeld":(-?[0-9]+)\}$)re");
    if (got.ok && std::regex_search(got.json, bytes, kBytes)) {
      sqlite_bytes = std::stoll(bytes[1].str());
      heap_in_use = std::stoll(bytes[2].str());
      heap_held = std::stoll(bytes[3].str());
      got.json = got.json.substr(0, static_cast<std::size_t>(bytes.position(0))) + "}";
    }
    return got;
  };
  // Builds the expected reply as text, so the order of the members counts as well as their values.
  // Subscriptions are fixed at zero because this test makes none.
  const auto held = [](int databases, int connections, int readers, int writers, int statements) {
    return answered(R"({"databases":)" + std::to_string(databases) + R"(,"connections":)" +
                    std::to_string(connections) + R"(,"subscriptions":0,"readersOut":)" + std::to_string(readers) +
                    R"(,"writersOut":)" + std::to_string(writers) + R"(,"statements":)" + std::to_string(statements) +
                    "}");
  };
  // The page the fixture started has only its own commands, so the count command is refused as
  // unknown to the shell.
  EXPECT_EQ(counts(), refused("Command plugin:ostrel|handle_counts is not supported by this shell"));

  // The choice of commands is made when a page starts, so the first page has to stop before one
  // with the counts can take its place. No handle is open yet that the restart could invalidate.
  stop_page();
  ASSERT_NO_FATAL_FAILURE(start_page(root_.path(), BridgeCommands::kPageAndCounts));
  EXPECT_EQ(counts(), held(0, 0, 0, 0, 0));
  const HandleId database = open(file("till.db"));
  const HandleId writer = lease(database, true);
  const HandleId reader = lease(database, false);
  // One database with two leases gives two connections, one reader out and one writer out. No
  // statement is running, so the last count is zero.
  EXPECT_EQ(counts(), held(1, 2, 1, 1, 0));
  EXPECT_GT(sqlite_bytes, 0) << "an open database has SQLite's memory in use";
  // SQLite allocates through malloc, which holds at least what is in use; under a sanitizer's
  // allocator there is no reading of either.
  if (heap_in_use == -1) {
    EXPECT_EQ(heap_held, -1);
  } else {
    EXPECT_GE(heap_in_use, sqlite_bytes);
    EXPECT_GE(heap_held, heap_in_use);
  }

  // A statement counts while it runs.
  Probe probe;
  // One call cannot make up so large a pair, so the statement stays inside the probe until the
  // gate opens and the count of one holds while it is read.
  probe.pair = 99;
  ASSERT_NO_FATAL_FAILURE(install_probe(writer, probe));
  test_support::PendingReply running = start(sql_command(writer, "SELECT probe()"));
  // Without this wait the counts could be read before the statement has reached the connection.
  ASSERT_TRUE(probe.wait_entered(1));
  EXPECT_EQ(counts(), held(1, 2, 1, 1, 1));
  probe.open_gate();
  ASSERT_TRUE(running.wait());

  EXPECT_EQ(close(writer), answered(R"("Void")"));
  EXPECT_EQ(close(reader), answered(R"("Void")"));
  // Closing the leases takes the connections to zero while the database stays at one, so that
  // figure follows the leases and not the open database.
  EXPECT_EQ(counts(), held(1, 0, 0, 0, 0));
}

// A memory database has one connection for both kinds of lease. The read request therefore times
// out at zero seconds, and with no such limit it queues until the write lease is closed.
TEST_F(BridgeCommandTest, OnAnInMemoryDatabaseAReadLeaseWaitsForTheWriteLease) {
  const HandleId database = open(":memory:");
  const HandleId writer = lease(database, true);
  EXPECT_EQ(send(lease_command(database, false, "0")), refused(kTimedOut));
  test_support::PendingReply reader = start(lease_command(database, false));
  EXPECT_FALSE(reader.wait(300ms)) << "a read lease shared the one connection";
  EXPECT_EQ(close(writer), answered(R"("Void")"));
  std::optional<Outcome> got = reader.wait();
  ASSERT_TRUE(got && created(*got)) << (got ? got->json : "no answer");
}

// Two read leases are used because a file database can have both out at once. The same pair of
// statements then runs first on one lease and then on two, and the probe records how many were
// inside together.
TEST_F(BridgeCommandTest, StatementsOnOneLeaseNeverOverlapWhileTwoLeasesDo) {
  const HandleId database = open(file("till.db"));
  const HandleId one = lease(database, false);
  const HandleId two = lease(database, false);
  struct Case {
    const char* name;
    HandleId second_lease;
    int most_inside;
  };
  for (const Case& c : {Case{"one lease", one, 1}, Case{"two leases", two, 2}}) {
    SCOPED_TRACE(c.name);
    // Each round has its own probe, so its counters start afresh. Both connections get the same
    // one, which lets it see an overlap between them.
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(install_probe(one, probe));
    ASSERT_NO_FATAL_FAILURE(install_probe(two, probe));
    test_support::PendingReply a = start(sql_command(one, "SELECT probe()"));
    test_support::PendingReply b = start(sql_command(c.second_lease, "SELECT probe()"));
    std::optional<Outcome> first = a.wait();
    std::optional<Outcome> second = b.wait();
    ASSERT_TRUE(first && first->ok) << (first ? first->json : "no answer");
    ASSERT_TRUE(second && second->ok) << (second ? second->json : "no answer");
    // The probe's fields are written by the threads that run the statements, so they are read
    // under its mutex.
    std::lock_guard lock(probe.mutex);
    // Both calls must have arrived. Otherwise a maximum of one could mean that a statement never
    // ran, and not that the two took turns.
    EXPECT_EQ(probe.entered, 2);
    EXPECT_EQ(probe.most, c.most_inside);
  }
}

TEST_F(BridgeCommandTest, ClosingALeaseWhileItsStatementRunsFreesTheIdAtOnceAndTheConnectionAfter) {
  const HandleId database = open(file("till.db"));
  const HandleId writer = lease(database, true);
  Probe probe;
  probe.pair = 1000;  // stays inside until the gate opens
  probe.patience = std::chrono::seconds(20);
  ASSERT_NO_FATAL_FAILURE(install_probe(writer, probe));
  test_support::PendingReply running = start(sql_command(writer, "SELECT probe()"));
  // The close below is a test of closing mid-statement only once the statement is known to be
  // inside the probe.
  ASSERT_TRUE(probe.wait_entered(1));
  // Closing drops the id at once, so a new statement and a second close are both refused. The
  // running statement keeps the connection itself until it ends, which is why the zero time-out
  // lease still fails.
  EXPECT_EQ(close(writer), answered(R"("Void")"));
  EXPECT_EQ(sql(writer, "SELECT 1"), refused("Handle " + std::to_string(writer) + " is not valid for the caller."));
  EXPECT_EQ(close(writer), refused("Handle " + std::to_string(writer) + " is not valid for the caller."));
  EXPECT_EQ(send(lease_command(database, true, "0")), refused(kTimedOut)) << "the writer went back mid-statement";
  probe.open_gate();
  std::optional<Outcome> done = running.wait();
  ASSERT_TRUE(done);
  // The statement finishes normally and returns its row although its lease was closed under it.
  EXPECT_EQ(first_cell(*done), 1) << done->json;
  // The zero time-out demands that the connection is back by the time the statement's reply has
  // been received.
  const HandleId next = lease(database, true, "0");
  EXPECT_EQ(close(next), answered(R"("Void")"));
}

TEST_F(BridgeCommandTest, HandlesOfTheWrongKindAreRefused) {
  const HandleId database = open(file("till.db"));
  const HandleId connection = lease(database, false);
  const std::string wrong = quoted("Passed handle of wrong type");
  struct Case {
    std::string command;
    Outcome expected;
  };
  const std::string db = std::to_string(database);
  const std::string conn = std::to_string(connection);
  // A database id is passed where a connection is expected, and a connection id where a database
  // is expected. Both exist, so the answer concerns their kind; 77 does not exist and gets the
  // other message.
  const Case cases[] = {
      {sql_command(database, "SELECT 1"), Outcome{false, wrong}},
      {R"({"ExecuteBatch":{"connection":)" + db + R"(,"sql":"SELECT 1","params":[]}})", Outcome{false, wrong}},
      {lease_command(connection, false), Outcome{false, wrong}},
      {R"({"Disconnect":)" + conn + "}", Outcome{false, wrong}},
      {R"({"GetSyncStatus":)" + conn + "}", Outcome{false, wrong}},
      {R"({"SubscribeToStream":{"database":)" + conn + R"(,"name":"s"}})", Outcome{false, wrong}},
      {R"({"UnsubscribeAll":{"database":)" + conn + R"(,"name":"s"}})", Outcome{false, wrong}},
      {R"({"Disconnect":77})", refused("Handle 77 is not valid for the caller.")},
      // Never connected: the stop commands are acknowledged all the same.
      {R"({"Disconnect":)" + db + "}", answered(R"("Void")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(send(c.command), c.expected);
  }
  const Outcome status = send(R"({"GetSyncStatus":)" + db + "}");
  ASSERT_TRUE(status.ok) << status.json;
  auto value = json::parse_value(status.json);
  // The kind is checked before the object is read, and only the shape of the status is tested, not
  // its contents.
  ASSERT_TRUE(value && value->kind() == json::ValueKind::kObject) << status.json;
  const json::Value* inner = value->object().find("SyncStatus");
  ASSERT_NE(inner, nullptr) << status.json;
  EXPECT_EQ(inner->kind(), json::ValueKind::kObject) << status.json;
}

TEST_F(BridgeCommandTest, TwoSubscriptionsOfOneKeyShareOneRecord) {
  const HandleId database = open(file("till.db"));
  // The text in rest is spliced in directly after the database id, so it has to begin with a
  // comma.
  auto subscribe = [&](const std::string& rest) {
    return send(R"({"SubscribeToStream":{"database":)" + std::to_string(database) + rest + "}}");
  };
  // Gives the subscription behind an id, or null when the id is unknown or belongs to another kind
  // of handle. Comparing two of these pointers tells whether two ids share one record.
  auto record = [&](HandleId id) -> std::shared_ptr<ostrel::client::StreamSubscriptionHandle> {
    auto target = state().registry.lookup_handle(id);
    if (!target) return nullptr;
    auto* handle = std::get_if<std::shared_ptr<ostrel::client::StreamSubscriptionHandle>>(&target->target);
    return handle ? *handle : nullptr;
  };
  const std::string ttl_text = "invalid argument: ttl must be a number of seconds from 0 to below 2^64";
  const std::string not_object = "invalid argument: Parameters should be a JSON object";
  struct Refusal {
    const char* rest;
    std::string text;
  };
  for (const Refusal& r :
       {Refusal{R"(,"name":"orders","parameters":[1,2])", not_object},
        Refusal{R"(,"name":"orders","parameters":5)", not_object}, Refusal{R"(,"name":"orders","ttl":-1)", ttl_text},
        Refusal{R"(,"name":"orders","ttl":1e300)", ttl_text}}) {
    SCOPED_TRACE(r.rest);
    EXPECT_EQ(subscribe(r.rest), refused(r.text));
  }
  auto sync_database = database_by_handle(app_->app().state<Ostrel>(), database);
  ASSERT_TRUE(sync_database);
  EXPECT_TRUE(ostrel::client::registered_stream_keys(*sync_database).empty())
      << "a refused subscription was registered";

  // Members in another order make the same key.
  std::optional<HandleId> first = created(subscribe(R"(,"name":"orders","parameters":{"a":1,"b":2},"ttl":60)"));
  // The first two differ in the order of their parameters, in ttl and in priority, yet they must
  // share a record: neither ttl nor priority is part of the key.
  std::optional<HandleId> second = created(subscribe(R"(,"name":"orders","parameters":{"b":2,"a":1},"priority":1)"));
  std::optional<HandleId> plain = created(subscribe(R"(,"name":"orders","parameters":null)"));
  ASSERT_TRUE(first && second && plain);
  EXPECT_NE(*first, *second);
  ASSERT_NE(record(*first), nullptr);
  EXPECT_EQ(record(*first), record(*second));
  EXPECT_NE(record(*plain), record(*first));
  // A JSON null counts as no parameters at all, which is a key of its own. Three subscriptions
  // therefore leave two registered keys.
  EXPECT_EQ(record(*plain)->key().parameters, std::nullopt);
  EXPECT_EQ(ostrel::client::registered_stream_keys(*sync_database).size(), 2u);
}

TEST_F(BridgeCommandTest, ARetiredDocumentsWriteLeaseIsRolledBackAndItsIdRefused) {
  const HandleId database = open(file("till.db"));
  const HandleId writer = lease(database, true);
  // The table is created before the transaction begins, so it outlives the rollback and the later
  // count can read it.
  ASSERT_TRUE(sql(writer, "CREATE TABLE notes(body TEXT)").ok);
  ASSERT_TRUE(sql(writer, "BEGIN IMMEDIATE").ok);
  ASSERT_TRUE(sql(writer, "INSERT INTO notes VALUES ('unsaved')").ok);
  app_->retire(kDoc);

  const std::string next = "doc-2";
  const HandleId reopened = open(file("till.db"), next);
  // The lease may wait up to five seconds, since the writer need not be back yet when retire
  // returns.
  const HandleId again = lease(reopened, true, "5", next);
  const Outcome count = sql(again, "SELECT count(*) FROM notes", next);
  EXPECT_EQ(first_cell(count), 0) << count.json;
  // The query gives no rows; only the flag in its reply matters. It shows that the next lease did
  // not inherit the open transaction.
  EXPECT_NE(sql(again, "SELECT 1 WHERE 0", next).json.find(R"("is_autocommit":true)"), std::string::npos);
  EXPECT_EQ(sql(writer, "SELECT 1", next),
            refused("Handle " + std::to_string(writer) + " is not valid for the caller."));
  // The database handle of the retired document stays.
  EXPECT_TRUE(send(R"({"GetSyncStatus":)" + std::to_string(database) + "}", next).ok);
}

TEST_F(BridgeCommandTest, ALeaseThatArrivesForARetiredDocumentIsGivenBack) {
  const HandleId database = open(file("till.db"));
  auto sync_database = database_by_handle(app_->app().state<Ostrel>(), database);
  ASSERT_TRUE(sync_database);
  // The writer held on the sync client's side, which no retirement touches.
  auto held = runtime::block_on(ostrel::client::acquire_connection(*sync_database, true));
  ASSERT_TRUE(held) << held.error().display();
  const std::string doc = "doc-2";
  // This read lease belongs to the document about to retire. Its id leaving the registry is the
  // sign that the retirement has run.
  const HandleId marker = lease(database, false, "null", doc);
  test_support::PendingReply waiting = start(lease_command(database, true), doc);
  EXPECT_FALSE(waiting.wait(200ms)) << "leased while the writer was held";
  app_->retire(doc);
  // The writer must not be released before the retirement has run, or the waiting request would be
  // granted to a document that is still alive.
  ASSERT_TRUE(test_support::eventually([&] { return !state().registry.lookup_handle(marker); }))
      << "the retirement did not run";
  held->release();
  std::optional<Outcome> late = waiting.wait();
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, refused("invalid argument: the calling document went away"));
  // Answered only after the writer went back.
  const std::string next = "doc-3";
  // A zero time-out succeeds only if the late lease was given back before its refusal was sent.
  EXPECT_EQ(send(close_command(lease(database, true, "0", next)), next), answered(R"("Void")"));
}

}  // namespace
}  // namespace bridge::testing
