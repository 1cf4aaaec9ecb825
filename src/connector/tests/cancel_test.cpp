// A connector task dropped at each point where it waits: the queue stays as it was, no lease is kept
// and no transaction is left open, and the next call works.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.hpp"
#include "runtime/task.hpp"
#include "test_support/eventually.hpp"

namespace quorvel::connector::testing {
namespace {

using namespace std::chrono_literals;

// This has to match the pool's size. With a smaller number the upload would still find a free
// reader and not wait; with a larger one the loops below would wait for a lease that nobody gives
// back.
constexpr int kReaders = 5;  // the pool of a database file

// An order with one line and a stock movement, its ids ending in `n` (a digit).
std::string order_and_movement(char n = '1') {
  const std::string order = std::string("cccccccc-0000-4000-8000-00000000000") + n;
  // The tests count on these three rows forming one transaction that gives two requests, since the
  // line item travels inside its order: a single upload then empties the queue.
  return "INSERT INTO orders(id, tenant_id, store_id, terminal, terminal_name, cashier_id, tax_total, "
         "discount_total, total, tender_type, payment_status, status, created_offline) VALUES ('" +
         order +
         "', 1, 1, 't', 'T', 3, 0, 0, 10, 'cash', 'paid', 'completed', 0);"
         "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, quantity, unit_price, discount) "
         "VALUES ('l" +
         n + "', '" + order +
         "', 0, 12, 1, 10, 0);"
         "INSERT INTO stock_movements(id, tenant_id, store_id, product_id, quantity_delta, reason) VALUES ('m" +
         n + "', 1, 1, 12, -1, 'sale')";
}

class CancelTest : public ConnectorTest {
 protected:
  // Whether every armed fault has been taken, within the limit.
  bool faults_taken() {
    // A fault leaves the list when a request takes it, so an empty list means that the hanging
    // request has reached the back end. A reply of any other shape counts as "not yet" and is
    // polled again.
    return test_support::eventually(
        [&] {
          json::Value reply = control("GET", "/faults");
          const json::Value* faults =
              reply.kind() == json::ValueKind::kObject ? reply.object().find("faults") : nullptr;
          return faults != nullptr && faults->kind() == json::ValueKind::kArray && faults->array().empty();
        },
        10s, test_support::kBackendPoll);
  }

  // Drops a running call and waits until it has unwound.
  template <class T>
  void drop(runtime::JoinHandle<T>& call) {
    // abort() only asks for the end; join() waits for it, so the checks that follow see the state
    // after unwinding. A call that finished by itself would have an outcome, and the test would
    // then have proved nothing about dropping.
    call.abort();
    runtime::JoinResult<T> outcome = runtime::block_on(call.join());
    EXPECT_FALSE(outcome) << "the call ended before it was dropped";
  }

  // The pool is whole: every reader can be leased at once, and the writer, outside any transaction.
  void expect_pool_free() {
    // The leases are kept in the vector so that all readers are out at the same time. Taking them
    // one after another and giving each back would not reveal a lease that a dropped call had
    // kept.
    std::vector<client::ConnectionLease> readers;
    for (int i = 0; i < kReaders; ++i) {
      client::Result<client::ConnectionLease> reader = runtime::block_on(client::acquire_connection(database(), false));
      ASSERT_TRUE(reader) << reader.error().display();
      readers.push_back(std::move(*reader));
    }
    client::Result<client::ConnectionLease> writer = runtime::block_on(client::acquire_connection(database(), true));
    ASSERT_TRUE(writer) << writer.error().display();
    // SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK, so a nonzero result
    // means that no transaction is open on the writer.
    EXPECT_TRUE(sqlite3_get_autocommit(writer->connection())) << "a transaction was left open";
  }
};

// The first round hangs on the first POST, the second on the movement after its order has been
// accepted. Even then the order stays queued. `n` gives each round its own ids, since both write
// to the same database.
TEST_F(CancelTest, DroppedWhileAPostHangs) {
  char n = '0';
  for (const std::string path : {"/api/sync/orders", "/api/sync/stock-movements"}) {
    SCOPED_TRACE(path);
    auto state = make_state();
    write_local(order_and_movement(++n));
    const std::vector<std::string> queued = queue_ids();
    // Completion would replace this 7 with the maximum, so finding it unchanged shows that the
    // dropped call never got that far.
    store_target(7);
    api_fault(R"("kind":"hang","path":")" + path + "\"");

    runtime::JoinHandle<client::Status> call = runtime::spawn(make_store_connector(state)->upload_data());
    ASSERT_TRUE(faults_taken());
    drop(call);
    EXPECT_EQ(queue_ids(), queued);
    EXPECT_EQ(stored_target(), 7);
    ASSERT_NO_FATAL_FAILURE(expect_pool_free());

    // The dropped call has used up the fault, so the same entries go through this time.
    client::Status again = upload(state);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(queue_length(), 0);
  }
}

// With every reader leased the upload cannot read the queue, so it has to stop before its first
// request; the empty log confirms it.
TEST_F(CancelTest, DroppedWhileWaitingForAReader) {
  auto state = make_state();
  write_local(order_and_movement());
  const std::vector<std::string> queued = queue_ids();
  const std::int64_t mark = log_mark();
  {
    std::vector<client::ConnectionLease> readers;
    for (int i = 0; i < kReaders; ++i) {
      client::Result<client::ConnectionLease> reader = runtime::block_on(client::acquire_connection(database(), false));
      ASSERT_TRUE(reader) << reader.error().display();
      readers.push_back(std::move(*reader));
    }
    runtime::JoinHandle<client::Status> call = runtime::spawn(make_store_connector(state)->upload_data());
    // The pause gives a call that wrongly does not wait enough time to finish and be noticed.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(call.is_finished()) << "the upload did not wait for a reader";
    // The call is dropped while the readers are still held. They go back at the closing brace,
    // before expect_pool_free leases them all again.
    drop(call);
  }
  EXPECT_TRUE(api_requests_since(mark).empty());
  EXPECT_EQ(queue_ids(), queued);
  ASSERT_NO_FATAL_FAILURE(expect_pool_free());
}

// Holding the writer blocks only the completion: the queue is read and both POSTs are sent without
// it. This is the latest wait, when the back end has everything but the queue does not know it.
TEST_F(CancelTest, DroppedWhileWaitingForTheWriterAfterEveryRequest) {
  auto state = make_state();
  write_local(order_and_movement());
  const std::vector<std::string> queued = queue_ids();
  store_target(7);
  const std::int64_t mark = log_mark();
  {
    client::Result<client::ConnectionLease> writer = runtime::block_on(client::acquire_connection(database(), true));
    ASSERT_TRUE(writer) << writer.error().display();
    runtime::JoinHandle<client::Status> call = runtime::spawn(make_store_connector(state)->upload_data());
    ASSERT_TRUE(test_support::eventually([&] { return api_requests_since(mark).size() == 2; }, 10s,
                                         test_support::kBackendPoll));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(call.is_finished()) << "the completion did not wait for the writer";
    drop(call);
  }
  EXPECT_EQ(queue_ids(), queued);
  EXPECT_EQ(stored_target(), 7);
  ASSERT_NO_FATAL_FAILURE(expect_pool_free());

  client::Status again = upload(state);
  ASSERT_TRUE(again) << again.error().display();
  // `mark` is still the one from before the first call: two requests from the dropped upload and
  // two from this one, which sends the same entries again.
  EXPECT_EQ(api_requests_since(mark).size(), 4u);
  EXPECT_EQ(queue_length(), 0);
  EXPECT_EQ(stored_target(), 9223372036854775807);
}

// Dropping the fetch must leave the state usable: the next fetch succeeds, and the token held is
// still the one from the sign-in.
TEST_F(CancelTest, CredentialsDroppedWhileTheTokenRequestHangs) {
  auto state = make_state();
  api_fault(R"("kind":"hang","path":"/api/ostrel/token")");
  runtime::JoinHandle<client::Result<client::SyncCredentials>> call =
      runtime::spawn(make_store_connector(state)->fetch_sync_credentials());
  ASSERT_TRUE(faults_taken());
  drop(call);
  client::Result<client::SyncCredentials> again = fetch(state);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(current_token(*state), signed_in_token());
}

}  // namespace
}  // namespace quorvel::connector::testing
