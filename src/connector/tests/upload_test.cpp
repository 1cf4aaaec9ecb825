// upload_data against the development back end, called directly: what the back end receives, what
// goes to standard error, and what is left in the queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connector_fixture.hpp"
#include "credentials.hpp"

namespace quorvel::connector::testing {
namespace {

using UploadTest = ConnectorTest;

// Fills the local queue, table ot_crud, with plain SQL, runs one upload call per transaction and
// compares what came out. Writes to the local views queue entries through their triggers; an
// upload takes the oldest transaction, posts its orders and stock movements, and deletes its
// entries once every post has succeeded. A log mark has to be taken before the upload, because
// requests are read back from that point on, and a fault has to be set before the call it is meant
// for. The queue and the stored target are then checked together, since a completion changes both
// and a failure neither.
constexpr const char* kOrderId = "0f8e4c1a-5b2d-4e6f-9a7b-3c1d2e4f5a6b";

// One sale as the page writes it: the order, its two lines (queued in the reverse of their order),
// a stock movement, an update of the order and a row of a table that nothing uploads.
const std::string kSale =
    std::string(
        "INSERT INTO orders(id, tenant_id, store_id, terminal, terminal_name, cashier_id, customer_id, "
        "tax_total, discount_total, total, tender_type, payment_status, status, created_offline, "
        "settled_at, created_at) VALUES ('") +
    kOrderId +
    "', 1, 1, 'till-0a0a0001', 'Kilele Till \"1\"', 3, '0042', 16.0, 0, 116.5, 'cash', 'paid', 'completed', 1, "
    "NULL, '2026-12-16T09:30:00.000Z');"
    "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, variant, quantity, unit_price, discount) "
    "VALUES ('line-b', '" +
    kOrderId +
    "', 1, 13, NULL, 0.5, 33.0, 0);"
    "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, variant, quantity, unit_price, discount) "
    "VALUES ('line-a', '" +
    kOrderId +
    "', 0, '12', '1kg', 2, 50.0, 0.25);"
    "INSERT INTO stock_movements(id, tenant_id, store_id, product_id, quantity_delta, reason, client_timestamp, "
    "source_terminal) VALUES ('mv-1', 1, 1, '14', -3.0, 'adjustment', '2026-12-16T09:31:00.000Z', 'till-0a0a0001');"
    "UPDATE orders SET status = 'voided' WHERE id = '" +
    kOrderId +
    "';"
    "INSERT INTO customers(id, name) VALUES ('cust-1', 'Amina')";

// An order with one line and two stock movements: three requests.
std::string three_requests(const std::string& suffix) {
  // The suffix must be two characters: the last group of the id has ten zeros and needs twelve
  // digits. It also goes into the line and movement ids, so calls with different suffixes never
  // share a row.
  const std::string order = "aaaaaaaa-0000-4000-8000-0000000000" + suffix;
  return "INSERT INTO orders(id, tenant_id, store_id, terminal, terminal_name, cashier_id, tax_total, "
         "discount_total, total, tender_type, payment_status, status, created_offline) VALUES ('" +
         order +
         "', 1, 1, 't', 'T', 3, 0, 0, 10, 'cash', 'paid', 'completed', 0);"
         "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, quantity, unit_price, discount) "
         "VALUES ('l-" +
         suffix + "', '" + order +
         "', 0, 12, 1, 10, 0);"
         "INSERT INTO stock_movements(id, tenant_id, store_id, product_id, quantity_delta, reason) VALUES ('m1-" +
         suffix +
         "', 1, 1, 12, -1, 'sale');"
         "INSERT INTO stock_movements(id, tenant_id, store_id, product_id, quantity_delta, reason) VALUES ('m2-" +
         suffix + "', 1, 1, 12, -1, 'sale')";
}

// `actual` against the golden file `name`; QUORVEL_REWRITE_CASES=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(QUORVEL_CONNECTOR_GOLDEN_DIR) + "/" + name;
  // A variable that is set but empty counts as unset, so the comparison still runs.
  if (const char* rewrite = std::getenv("QUORVEL_REWRITE_CASES"); rewrite != nullptr && *rewrite != '\0') {
    // Binary mode keeps the bytes as they are on every platform, and the temporary stream is
    // closed at the end of the statement. A rewriting run compares nothing, so it passes whatever
    // the body holds.
    std::ofstream(path, std::ios::binary) << actual << '\n';
    return;
  }
  EXPECT_EQ(actual + '\n', read_file(path)) << "golden file " << path;
}

// Joining method and path lets one vector comparison check the number of requests, their order and
// their targets.
std::vector<std::string> paths_of(const std::vector<ApiRequest>& requests) {
  std::vector<std::string> out;
  for (const ApiRequest& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

TEST_F(UploadTest, OneSaleGoesAsTwoPostsWithTheirBodiesAndLeavesTheQueue) {
  auto state = make_state();
  write_local(kSale);
  // Any value that a completion would not write will do here; 7 makes a changed target visible
  // afterwards.
  store_target(7);
  // One entry per statement of kSale: the order, two lines, the movement, the update and the
  // customer.
  ASSERT_EQ(queue_length(), 6);
  const std::int64_t mark = log_mark();

  ::testing::internal::CaptureStderr();
  // The result is asserted only after the capture has ended. A failing ASSERT returns from the
  // test at once, and would otherwise leave stderr captured.
  client::Status uploaded = upload(state);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(uploaded) << uploaded.error().display();

  std::vector<ApiRequest> sent = api_requests_since(mark);
  // Six entries become two requests: the lines travel inside the order's body, and the update and
  // the customer are not sent. This has to be an ASSERT, because sent[0] and sent[1] are read
  // below.
  ASSERT_EQ(paths_of(sent), (std::vector<std::string>{"POST /api/sync/orders", "POST /api/sync/stock-movements"}));
  for (const ApiRequest& r : sent) {
    EXPECT_EQ(r.header("Authorization"), "JWT " + signed_in_token());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // The comparison is on the exact text, so it also pins member order, number forms such as 16.0,
  // and the order of the two lines, which were queued with _order 1 before 0.
  expect_golden("order_body.json", sent[0].body);
  expect_golden("stock_movement_body.json", sent[1].body);
  // Skipped entries are reported in queue order and do not fail the upload. The 'voided' status
  // therefore never reaches the back end.
  EXPECT_EQ(stderr_text, std::string("[connector] ignoring non-insert change on orders id=") + kOrderId +
                             "\n[connector] no upload handler for table 'customers' (id=cust-1), dropping\n");
  EXPECT_EQ(queue_length(), 0);
  // Completing a transaction replaces the 7 with the largest 64-bit signed integer.
  EXPECT_EQ(stored_target(), 9223372036854775807);
  EXPECT_NE(remote_row("orders", kOrderId), "");
}

TEST_F(UploadTest, AnEmptyQueueSendsNothingAndChangesNothing) {
  auto state = make_state();
  store_target(7);
  const std::int64_t mark = log_mark();
  client::Status uploaded = upload(state);
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_TRUE(api_requests_since(mark).empty());
  // An empty queue is a success without a completion: had one run, the target would now be the
  // largest 64-bit integer.
  EXPECT_EQ(stored_target(), 7);
}

TEST_F(UploadTest, TransactionsWithNothingToSendAreCompletedOneAtATime) {
  auto state = make_state();
  // A line item whose order is in another transaction is never sent; it goes with its own.
  write_local(
      "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, quantity, unit_price, discount) "
      "VALUES ('orphan', 'some-order', 0, 12, 1, 10, 0)");
  // Two entries from one write form one transaction, so a single call drops both.
  write_local("INSERT INTO customers(id, name) VALUES ('c1', 'A'); INSERT INTO users(id, name) VALUES ('u1', 'B')");
  // Written straight into the queue to control the operation and the shared tx_id, which makes the
  // three entries one transaction. The DELETE entries have no row data, and that is no error here:
  // only a PUT is required to have it.
  write_local(
      "INSERT INTO ot_crud(tx_id, data) VALUES "
      "(77, '{\"op\":\"DELETE\",\"type\":\"stock_movements\",\"id\":\"m-x\"}'),"
      "(77, '{\"op\":\"PATCH\",\"type\":\"stock_movements\",\"id\":\"m-y\",\"data\":{\"reason\":\"r\"}}'),"
      "(77, '{\"op\":\"DELETE\",\"type\":\"orders\",\"id\":\"o-z\"}')");
  // This transaction could be sent, and waits behind the three others. A call that went on past
  // its own transaction would post it and shorten the queue.
  write_local(three_requests("01"));
  const std::int64_t mark = log_mark();

  ::testing::internal::CaptureStderr();
  client::Status first = upload(state);
  client::Status second = upload(state);
  client::Status third = upload(state);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_TRUE(api_requests_since(mark).empty());
  // The first call prints nothing: a line item without its order is passed over silently, unlike a
  // row of a table that has no handler.
  EXPECT_EQ(stderr_text,
            "[connector] no upload handler for table 'customers' (id=c1), dropping\n"
            "[connector] no upload handler for table 'users' (id=u1), dropping\n"
            "[connector] ignoring non-insert change on stock_movements id=m-x\n"
            "[connector] ignoring non-insert change on stock_movements id=m-y\n"
            "[connector] ignoring non-insert change on orders id=o-z\n");
  EXPECT_EQ(queue_length(), 4);  // the last transaction's entries
}

TEST_F(UploadTest, SuccessfulStatusesPassUnread) {
  auto state = make_state();
  for (const std::uint16_t status : {200, 201, 204}) {
    SCOPED_TRACE(status);
    // Dropping the first digit gives the suffixes 00, 01 and 04, so each round writes new ids.
    write_local(three_requests(std::to_string(status).substr(1)));
    // A count of 3 covers the order and both movements. The body is not JSON, so an upload that
    // parsed successful replies would fail here.
    api_fault(R"("kind":"status","count":3,"status":)" + std::to_string(status) + R"(,"body":"not json at all")");
    client::Status uploaded = upload(state);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(queue_length(), 0);
  }
}

TEST_F(UploadTest, ARefusedThirdRequestKeepsTheWholeTransactionForTheNextCall) {
  auto state = make_state();
  write_local(three_requests("03"));
  // The ids are kept rather than the length, so that entries deleted and queued anew would be
  // noticed.
  const std::vector<std::string> queued = queue_ids();
  store_target(7);
  // Two faults on one path are used up in the order they were set. The first lets movement m1-03
  // through with 201, so that the 500 meets m2-03, the third request.
  api_fault(R"("kind":"status","status":201,"path":"/api/sync/stock-movements")");
  api_fault(R"("kind":"status","status":500,"path":"/api/sync/stock-movements","body":"boom")");
  const std::int64_t mark = log_mark();

  client::Status failed = upload(state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Error in upload_data: HTTP 500 calling " + backend_->api_url() + "/api/sync/stock-movements: boom");
  // The order and the first movement had been accepted by then, yet their entries stay: the queue
  // is shortened by whole transactions, not by requests.
  EXPECT_EQ(queue_ids(), queued);
  EXPECT_EQ(stored_target(), 7);

  client::Status again = upload(state);
  ASSERT_TRUE(again) << again.error().display();
  std::vector<ApiRequest> sent = api_requests_since(mark);
  const std::vector<std::string> three = {"POST /api/sync/orders", "POST /api/sync/stock-movements",
                                          "POST /api/sync/stock-movements"};
  // Three requests from the failed call, then the same three from the repeat, which starts again
  // at the order and not at the request that failed.
  std::vector<std::string> both = three;
  both.insert(both.end(), three.begin(), three.end());
  EXPECT_EQ(paths_of(sent), both);
  ASSERT_EQ(sent.size(), 6u);
  // Request i of the first call is paired with i + 3 of the second. A repeat has to be byte for
  // byte the same, with nothing in it that depends on the time of sending.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].body, sent[i + 3].body);
  EXPECT_EQ(sent[3].status, 200);  // the order was known already
  EXPECT_EQ(queue_length(), 0);
}

TEST_F(UploadTest, FailuresLeaveTheQueueAsItWas) {
  struct Case {
    std::string name;
    std::string sql;
    std::string fault;    // on the store server, or none
    std::string display;  // "{api}" stands for the back end's URL; empty: the Http kind
    // Requests that reached the back end, the failing one included: the dropped connection counts
    // 2, the accepted order and the movement that got no answer.
    std::size_t requests;
  };
  const std::string no_lines_order =
      "INSERT INTO orders(id, tenant_id, store_id, terminal, terminal_name, cashier_id, tax_total, discount_total, "
      "total, tender_type, payment_status, status, created_offline) VALUES "
      "('bbbbbbbb-0000-4000-8000-000000000001', 1, 1, 't', 'T', 3, 0, 0, 10, 'cash', 'paid', 'completed', 0)";
  // The order of the suffixes means nothing, but they must differ, because the local rows of
  // earlier cases remain. The two cases without row data show when that is noticed: 3 requests go
  // out before the bare movement at the end is reached, and none when the bare entry comes first.
  const std::vector<Case> cases = {
      {"400 from the back end", no_lines_order, "",
       "Error in upload_data: HTTP 400 calling {api}/api/sync/orders: "
       R"({"errors":[{"message":"lineItems must hold at least one line"}]})",
       1},
      {"409", three_requests("09"), R"("kind":"status","status":409,"body":"{\"error\":\"conflict\"}")",
       R"(Error in upload_data: HTTP 409 calling {api}/api/sync/orders: {"error":"conflict"})", 1},
      // Past 1 MiB the body is not read on, and not carried in the error.
      {"an error body past 1 MiB", three_requests("14"),
       R"("kind":"status","status":500,"chunked":true,"body":")" + std::string(kMaxReplyBytes + 1, 'x') + "\"",
       "Error in upload_data: HTTP 500 calling {api}/api/sync/orders: error body larger than 1 MiB", 1},
      // Each answer closes its connection (below), so the HTTP layer has no kept-alive connection whose
      // loss it would retry on a fresh one.
      {"dropped connection", three_requests("10"), R"("kind":"drop","path":"/api/sync/stock-movements")", "", 2},
      {"a PUT without data after an order",
       three_requests("11") + "; INSERT INTO ot_crud(tx_id, data) SELECT max(tx_id), "
                              "'{\"op\":\"PUT\",\"type\":\"stock_movements\",\"id\":\"bare\"}' FROM ot_crud",
       "", "Error in upload_data: local CRUD entry for table 'stock_movements' is missing its row data", 3},
      {"an order PUT without data",
       "INSERT INTO ot_crud(tx_id, data) VALUES (1, "
       "'{\"op\":\"PUT\",\"type\":\"orders\",\"id\":\"bare\"}')",
       "", "Error in upload_data: local CRUD entry for table 'orders' is missing its row data", 0},
  };
  auto state = make_state();
  settings(R"({"keepAlive":false})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed upload keeps its transaction, which would otherwise be the oldest one again and be
    // sent in place of this case's.
    write_local("DELETE FROM ot_crud");
    write_local(c.sql);
    const std::vector<std::string> queued = queue_ids();
    // With nothing queued the upload would succeed, and comparing two empty lists would prove
    // nothing.
    ASSERT_FALSE(queued.empty());
    if (!c.fault.empty()) api_fault(c.fault);
    const std::int64_t mark = log_mark();
    client::Status failed = upload(state);
    ASSERT_FALSE(failed);
    if (c.display.empty()) {
      EXPECT_TRUE(std::holds_alternative<client::Http>(failed.error().kind())) << failed.error().debug();
    } else {
      std::string expected = c.display;
      // The back end's URL is known only at run time. The 5 is the length of "{api}", and only its
      // first occurrence is replaced.
      if (auto at = expected.find("{api}"); at != std::string::npos) expected.replace(at, 5, backend_->api_url());
      EXPECT_EQ(failed.error().display(), expected);
      EXPECT_TRUE(std::holds_alternative<client::UploadError>(failed.error().kind()));
    }
    EXPECT_EQ(api_requests_since(mark).size(), c.requests);
    EXPECT_EQ(queue_ids(), queued);
  }
}

TEST_F(UploadTest, ARefusedCompletionRollsBackAndTheTransactionIsSentAgain) {
  auto state = make_state();
  write_local(three_requests("12"));
  const std::vector<std::string> queued = queue_ids();
  store_target(7);
  {
    client::ConnectionLease writer = raw_writer();
    // A TEMP trigger exists only on the connection that made it, so it has to be created on the
    // writer that the completion uses. The block ends the lease before the upload needs that
    // connection.
    ASSERT_TRUE(client::run_sql(writer.connection(),
                                "CREATE TEMP TRIGGER keep_queue BEFORE DELETE ON ot_crud "
                                "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  }
  const std::int64_t mark = log_mark();
  client::Status failed = upload(state);
  ASSERT_FALSE(failed);
  // The three posts had succeeded, so the error comes from the completion and has no "Error in
  // upload_data" prefix.
  EXPECT_EQ(failed.error().display(),
            "SQLite: Stepping through DELETE FROM ot_crud WHERE id <= ? failed with CONSTRAINT");
  EXPECT_EQ(queue_ids(), queued);
  EXPECT_EQ(stored_target(), 7);
  {
    client::ConnectionLease writer = raw_writer();
    // SQLite reports autocommit as off while a transaction is open, so a zero here would mean that
    // the failed completion was not rolled back.
    EXPECT_TRUE(sqlite3_get_autocommit(writer.connection())) << "the completion left a transaction open";
    ASSERT_TRUE(client::run_sql(writer.connection(), "DROP TRIGGER keep_queue"));
  }
  client::Status again = upload(state);
  ASSERT_TRUE(again) << again.error().display();
  // Three requests from each call: the back end had accepted the first three, but the queue had no
  // record of that.
  EXPECT_EQ(api_requests_since(mark).size(), 6u);
  EXPECT_EQ(queue_length(), 0);
  EXPECT_EQ(stored_target(), 9223372036854775807);
}

TEST_F(UploadTest, TwoPutsOfOneOrderSendItTwiceWithItsLines) {
  auto state = make_state();
  write_local(three_requests("13"));
  // A second PUT of the order in the same transaction, as a repeated write would queue it.
  write_local("INSERT INTO ot_crud(tx_id, data) SELECT tx_id, data FROM ot_crud WHERE data->>'type' = 'orders'");
  // All five entries now share one tx_id, so one call takes them. The copied order has the highest
  // id and is therefore sent last, after the movements.
  write_local("UPDATE ot_crud SET tx_id = (SELECT min(tx_id) FROM ot_crud)");
  const std::int64_t mark = log_mark();
  client::Status uploaded = upload(state);
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  std::vector<ApiRequest> sent = api_requests_since(mark);
  ASSERT_EQ(paths_of(sent), (std::vector<std::string>{"POST /api/sync/orders", "POST /api/sync/stock-movements",
                                                      "POST /api/sync/stock-movements", "POST /api/sync/orders"}));
  EXPECT_EQ(sent[0].body, sent[3].body);
  // Equal bodies could both lack the line, so its presence is checked as well; one search serves
  // for both.
  EXPECT_NE(sent[0].body.find(R"("lineItems":[{"discount":0.0,"product":12,)"), std::string::npos) << sent[0].body;
  EXPECT_EQ(queue_length(), 0);
}

TEST_F(UploadTest, TheConnectorDoesNotKeepItsDatabaseOpen) {
  auto state = make_state();
  std::shared_ptr<client::BackendConnector> connector = make_store_connector(state);
  close();  // fails when the pool outlives the database
  client::Status uploaded = runtime::block_on(connector->upload_data());
  // Nothing is queued here, which on an open database would be a success, so the error can only
  // come from the closed database.
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().display(), "invalid argument: the connector's database has been closed");
  // Credentials need no database.
  client::Result<client::SyncCredentials> credentials = runtime::block_on(connector->fetch_sync_credentials());
  EXPECT_TRUE(credentials) << credentials.error().display();
}

// What the views' triggers queue for a value of each kind, which is what the bodies copy. A REAL
// column turns a whole number into a float; nothing else is converted (a numeric text stays text,
// whatever the column's type, which is why the bodies coerce the ids that the back end wants as
// integers); a NULL column is left out of the row data, so the body sends it as null.
TEST_F(UploadTest, TheViewsQueueValuesAsTheirTriggersStoreThem) {
  struct Case {
    std::string table;
    std::string column;
    // Pasted into the INSERT as it stands, so the quotes belong to the value: 16 is a number and
    // '16.5' a text.
    std::string literal;
    std::optional<std::string> queued;  // the member's JSON text in the queued row data; none: absent
  };
  const std::vector<Case> cases = {
      {"orders", "tax_total", "16", "16.0"},  // REAL
      {"orders", "total", "116.5", "116.5"},
      {"orders", "total", "'16.5'", R"("16.5")"},
      {"orders", "discount_total", "'none'", R"("none")"},
      {"orders", "customer_id", "42", "42"},  // INTEGER
      {"orders", "customer_id", "'0042'", R"("0042")"},
      {"orders", "customer_id", "'4.2'", R"("4.2")"},
      {"orders", "customer_id", "'9223372036854775808'", R"("9223372036854775808")"},
      {"orders", "created_offline", "1", "1"},
      {"orders", "created_offline", "1.0", "1.0"},
      {"orders", "created_offline", "'1'", R"("1")"},
      {"orders", "created_offline", "true", "1"},
      {"orders", "terminal", "5", "5"},  // TEXT
      {"orders", "status", "NULL", std::nullopt},
      {"orders_line_items", "_order", "2", "2"},
      {"orders_line_items", "_order", "2.0", "2.0"},
      {"orders_line_items", "quantity", "2", "2.0"},
      {"orders_line_items", "product_id", "'12'", R"("12")"},
      {"stock_movements", "quantity_delta", "-3", "-3.0"},
      {"stock_movements", "product_id", "14", "14"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column + " = " + c.literal);
    // Only the queue is emptied between cases; the rows stay in their tables, so every case needs
    // a new id.
    const std::string id = "row-" + std::to_string(++n);
    write_local("DELETE FROM ot_crud; INSERT INTO " + c.table + "(id, " + c.column + ") VALUES ('" + id + "', " +
                c.literal + ")");
    client::CrudCursor cursor(database());
    client::Result<std::optional<client::CrudTransaction>> tx =
        runtime::block_on(client::next_crud_transaction(cursor));
    // Tells a failed read from an empty queue, which is a success holding no transaction.
    ASSERT_TRUE(tx && *tx) << (tx ? "nothing queued" : tx.error().display());
    const client::CrudEntry& queued = (*tx)->entries().back();
    ASSERT_TRUE(queued.data);
    const json::Value* value = queued.data->find(c.column);
    // Comparing JSON text keeps 16 apart from 16.0 and 12 from "12". An absent member gives
    // nullopt, while a member holding null would give the text null and fail the NULL case.
    EXPECT_EQ(value ? std::optional<std::string>(json::to_json(*value)) : std::nullopt, c.queued);
  }
}

}  // namespace
}  // namespace quorvel::connector::testing
