// The synchronisation commands with the real connector against the development back end on free
// loopback ports: a database the page opened through the bridge with the back end's schema, the
// token of a demo cashier's PIN sign-in, and what the back end saw (its request log, its open
// streams, its rows). (The connector fixture's own database stays unconnected here.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "sync_commands_fixture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scratch_dir.hpp"

namespace quorvel::connector::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kBackendPoll;

// Fixed, so that a test can look up the same order in the local database and in the back end's
// rows.
constexpr const char* kOrderId = "3f0c8a52-9d1e-4b7a-8c55-2e6f7a9b1c0d";

// Yields null for a value that is not an object, so lookups can be chained with a null check at
// each step. The pointer refers into the value passed in, which must outlive it; callers therefore
// keep a parsed reply in a local while they use its members.
const json::Value* member(const json::Value& value, std::string_view name) {
  return value.kind() == json::ValueKind::kObject ? value.object().find(name) : nullptr;
}

// Joins two fixtures: ConnectorTest supplies the back end, its control calls and its logs, and
// SyncCommandsPage supplies the page that issues commands and bridge calls. Tests act through the
// page and check the result in the local database, in the logs, or in both.
class SyncCommandsBackendTest : public ConnectorTest, protected SyncCommandsPage {
 protected:
  using SyncCommandsPage::call;
  using SyncCommandsPage::open;

  void SetUp() override {
    ConnectorTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before a page is started without a back end.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_page());
    schema_ = read_file(QUORVEL_APP_SCHEMA_FILE);
  }
  void TearDown() override {
    // The page goes first, so that its connector is no longer talking to the back end when that is
    // shut down.
    stop_page();
    ConnectorTest::TearDown();
  }

  // The returned handle names the database both in the connector commands and in the bridge calls.
  std::uint64_t open_till() { return open("till.db", schema_); }
  std::string connect(std::uint64_t handle, std::string_view token, std::string_view store_id = "null") {
    // An answer of "null" says that the command was accepted, not that a stream is up: connecting
    // with a token the back end does not know gets the same answer. Tests must wait for the effect
    // they need.
    return call("ostrel_connect", connect_args(handle, backend_->api_url(), backend_->sync_url(), token, store_id));
  }
  std::string disconnect(std::uint64_t handle) {
    return call("ostrel_disconnect", R"({"nativeHandle":)" + std::to_string(handle) + "}");
  }

  // The rows of `sql` on a reader lease of the page's database.
  std::vector<json::Value> query(std::uint64_t database, std::string_view sql, std::string_view params = "[]") {
    // Each query takes its own lease and gives it back before the answer is parsed, so a malformed
    // answer cannot leave a reader held.
    const std::uint64_t reader = lease(database, false);
    const std::string answer = bridge_call(R"({"ExecuteSql":{"connection":)" + std::to_string(reader) + R"(,"sql":)" +
                                           json_string(sql) + R"(,"params":)" + std::string(params) + "}}");
    (void)bridge_call(R"({"CloseHandle":)" + std::to_string(reader) + "}");
    auto value = json::parse_value(answer);
    const json::Value* result = value ? member(*value, "ExecuteSqlResult") : nullptr;
    const json::Value* rows = result ? member(*result, "rows") : nullptr;
    // Not fatal, because a function with a return value cannot use ASSERT. The failure is recorded
    // and the caller goes on with no rows.
    EXPECT_TRUE(rows) << sql << ": " << answer;
    return rows ? rows->array() : std::vector<json::Value>{};
  }
  // Gives the first column of the first row as JSON text, which is what callers compare with: a
  // count is 1 without quotes, a string keeps its quotes, SQL NULL is null, and an empty result is
  // (no row).
  std::string cell(std::uint64_t database, std::string_view sql, std::string_view params = "[]") {
    std::vector<json::Value> rows = query(database, sql, params);
    if (rows.empty() || rows[0].array().empty()) return "(no row)";
    return json::to_json(rows[0].array()[0]);
  }
  // The `core.connected` of the database's sync status, as the page reads it.
  bool connected(std::uint64_t database) {
    // Any absent level, or a flag that is not a boolean, counts as not connected, so this can be
    // polled before a status exists.
    auto value = json::parse_value(bridge_call(R"({"GetSyncStatus":)" + std::to_string(database) + "}"));
    const json::Value* status = value ? member(*value, "SyncStatus") : nullptr;
    const json::Value* core = status ? member(*status, "core") : nullptr;
    const json::Value* flag = core ? member(*core, "connected") : nullptr;
    return flag && flag->kind() == json::ValueKind::kBool && flag->boolean();
  }

  // Statements in one transaction on a write lease, each with its parameters (a JSON array).
  void write(std::uint64_t database, const std::vector<std::pair<std::string, std::string>>& statements) {
    // One lease serves the whole transaction, since BEGIN and COMMIT must run on the same
    // connection as the statements between them.
    const std::uint64_t writer = lease(database, true);
    auto run = [&](std::string_view sql, std::string_view params) {
      const std::string answer = bridge_call(R"({"ExecuteSql":{"connection":)" + std::to_string(writer) + R"(,"sql":)" +
                                             json_string(sql) + R"(,"params":)" + std::string(params) + "}}");
      // Recorded without stopping, so that COMMIT and the closing of the lease still run after a
      // statement has failed.
      EXPECT_FALSE(answer.starts_with("ERR")) << sql << ": " << answer;
    };
    run("BEGIN", "[]");
    for (const auto& [sql, params] : statements) run(sql, params);
    run("COMMIT", "[]");
    (void)bridge_call(R"({"CloseHandle":)" + std::to_string(writer) + "}");
  }
  // A cash sale of one product by the signed-in cashier, as the page writes it (no created_at:
  // that comes from the back end).
  void write_order(std::uint64_t database) {
    const std::string user = "SELECT id, tenant_id, store_id FROM users WHERE phone = '0711000202'";
    std::vector<json::Value> cashier = query(database, user);
    // Exactly one row is needed because its tenant, store and id are used below. ASSERT leaves
    // this helper but not the calling test, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE when they must stop.
    ASSERT_EQ(cashier.size(), 1u) << "the cashier has not synced down";
    // The ids stay JSON text so that they can be spliced unchanged into the parameter arrays
    // below.
    const std::string cashier_id = json::to_json(cashier[0].array()[0]);
    const std::string tenant = json::to_json(cashier[0].array()[1]);
    const std::string store = json::to_json(cashier[0].array()[2]);
    std::string product;
    ASSERT_TRUE(eventually(
        [&] {
          // Products may arrive later than the cashier's row, hence the wait. ORDER BY with LIMIT
          // 1 makes the choice repeatable, and the CAST gives an integer that goes into the
          // parameters without quotes.
          product = cell(database, "SELECT CAST(id AS INTEGER) FROM products WHERE tenant_id = ? ORDER BY id LIMIT 1",
                         "[" + tenant + "]");
          return product != "(no row)";
        },
        30s, kBackendPoll))
        << "no product of the cashier's tenant has synced down";
    // The order and its line item go in together, so the upload queue gains two entries. The
    // amounts agree: one unit at 116.0 with no discount makes the total of 116.0. The line's id is
    // the order's id with :0 added.
    write(
        database,
        {{"INSERT INTO orders (id, tenant_id, store_id, terminal, terminal_name, cashier_id, customer_id, tax_total, "
          "discount_total, total, tender_type, payment_status, status, created_offline) "
          "VALUES (?, ?, ?, 'till-test-1', 'Test Till', CAST(? AS INTEGER), NULL, 16.0, 0.0, 116.0, 'cash', 'paid', "
          "'completed', 0)",
          "[" + json_string(kOrderId) + "," + tenant + "," + store + "," + cashier_id + "]"},
         {"INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount) "
          "VALUES (?, ?, 0, ?, NULL, 1.0, 116.0, 0.0)",
          "[" + json_string(std::string(kOrderId) + ":0") + "," + json_string(kOrderId) + "," + product + "]"}});
  }

  // Requests the store server logged after `mark` for `path` (a prefix, with the query).
  std::vector<ApiRequest> api_requests(std::int64_t mark, std::string_view path) {
    std::vector<ApiRequest> out;
    for (ApiRequest& r : api_requests_since(mark)) {
      // A prefix match, so /api/ostrel/token also finds /api/ostrel/token?storeId=1. The test on
      // starts_with comes before the move, so skipped entries are left alone.
      if (r.path.starts_with(path)) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<json::Value> open_streams() {
    json::Value reply = control("GET", "/streams");
    const json::Value* streams = member(reply, "streams");
    return streams && streams->kind() == json::ValueKind::kArray ? streams->array() : std::vector<json::Value>{};
  }
  std::optional<std::int64_t> only_stream_id() {
    std::vector<json::Value> streams = open_streams();
    // No stream and several streams both give nullopt, so a wait on this passes once exactly one
    // is open, not while an old and a new one overlap. A lone stream without a readable id gives
    // -1, which still counts as present.
    if (streams.size() != 1) return std::nullopt;
    const json::Value* id = member(streams[0], "id");
    return id ? json::get_int<std::int64_t>(*id).value_or(-1) : -1;
  }
  // The Authorization values of the stream requests the sync service logged after `mark` (each is
  // logged once it has ended), in the order they ended; `include_defaults` gets what each body's
  // streams.include_defaults held ("absent" when nothing).
  std::vector<std::string> ended_stream_authorizations(std::int64_t mark,
                                                       std::vector<std::string>* include_defaults = nullptr) {
    std::vector<std::string> out;
    // Entries appear when a stream has ended, so a stream that is still open is not in the result.
    // Tests disconnect first when they need the last one.
    for (const json::Value& entry : log("request", mark)) {
      const json::Value* path = member(entry, "path");
      if (!path || path->kind() != json::ValueKind::kString || path->string() != "/sync/stream") continue;
      std::string value;
      if (const json::Value* headers = member(entry, "headers");
          headers && headers->kind() == json::ValueKind::kArray) {
        for (const json::Value& pair : headers->array()) {
          std::string name = pair.array()[0].string();
          // Header names are case-insensitive, so they are lowered before the comparison. The cast
          // to unsigned char is needed because tolower is undefined for negative values other than
          // EOF.
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == "authorization") value = pair.array()[1].string();
        }
      }
      // Pushed even when no Authorization header was found, as an empty string, so that this list
      // and include_defaults stay in step by index.
      out.push_back(value);
      if (include_defaults) {
        const json::Value* body = member(entry, "body");
        // A body that is absent or not a string is replaced by a null JSON value, which has no
        // members and so ends up as "absent" below.
        auto parsed = body && body->kind() == json::ValueKind::kString ? json::parse_value(body->string())
                                                                       : json::Result<json::Value>(json::Value());
        const json::Value* streams = parsed ? member(*parsed, "streams") : nullptr;
        const json::Value* flag = streams ? member(*streams, "include_defaults") : nullptr;
        include_defaults->push_back(flag ? json::to_json(*flag) : "absent");
      }
    }
    return out;
  }
  // When the store server finished each request of `path` (with the query) after `mark`, in ms.
  std::vector<std::int64_t> api_request_times(std::int64_t mark, std::string_view path) {
    // Reads the log directly because the time of each entry is needed. Unlike api_requests, the
    // path must match in full, query included.
    json::Value reply = control("GET", "/log?server=api&type=request&after=" + std::to_string(mark));
    const json::Value* entries = member(reply, "entries");
    std::vector<std::int64_t> out;
    if (!entries || entries->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& entry : entries->array()) {
      const json::Value* at = member(entry, "at");
      const json::Value* entry_path = member(entry, "path");
      if (at && entry_path && entry_path->kind() == json::ValueKind::kString && entry_path->string() == path) {
        out.push_back(json::get_int<std::int64_t>(*at).value_or(0));
      }
    }
    return out;
  }

  std::string schema_;
};

TEST_F(SyncCommandsBackendTest, AConnectBringsTheSeedDownAndReportsConnected) {
  const std::uint64_t database = open_till();
  // Subscribed before the connect, so that an early status event is not missed.
  ASSERT_TRUE(app_->listen(kDoc, "sync-status:" + std::to_string(event_key_)));
  // Proves that the database starts empty, so products found later must have come through the
  // sync.
  EXPECT_EQ(cell(database, "SELECT count(*) FROM products"), "0");
  ASSERT_EQ(connect(database, signed_in_token()), "null");
  EXPECT_TRUE(
      eventually([&] { return cell(database, "SELECT count(*) FROM products WHERE name = 'Thermos Flask 1L'") == "1"; },
                 30s, kBackendPoll))
      << "the seed's products did not come down";
  EXPECT_TRUE(eventually([&] { return connected(database); }, 10s, kBackendPoll));
  bool heard = false;
  for (const test_support::Emission& e : app_->emissions()) {
    auto payload = json::parse_value(e.payload_json);
    const json::Value* core = payload ? member(*payload, "core") : nullptr;
    const json::Value* flag = core ? member(*core, "connected") : nullptr;
    // Any one event that says connected is enough; events before or after it may say otherwise.
    heard = heard || (flag && flag->kind() == json::ValueKind::kBool && flag->boolean());
  }
  EXPECT_TRUE(heard) << "no sync-status event said connected";
  // The connector asked for its credentials with the sign-in's token.
  std::vector<ApiRequest> fetches = api_requests(0, "/api/ostrel/token");
  // Mark 0 takes in the whole log. The check is fatal because front() on an empty vector is
  // undefined.
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches.front().path, "/api/ostrel/token");
  EXPECT_EQ(fetches.front().header("authorization"), "JWT " + signed_in_token());
}

// Follows one database through a connect, a silent period after the disconnect, and a second
// connect under another account. The order written while disconnected has to wait in the queue and
// then go up with the new account's token.
TEST_F(SyncCommandsBackendTest, ADisconnectEndsTheStreamAndTheRequestsAndANewConnectStartsAfresh) {
  const std::uint64_t database = open_till();
  ASSERT_EQ(connect(database, signed_in_token()), "null");
  ASSERT_TRUE(eventually([&] { return only_stream_id().has_value(); }, 20s, kBackendPoll)) << "no stream opened";
  // This row and the product below must be here before the disconnect: the second connect reads
  // its store id from this user, and write_order needs a product, and neither can arrive while
  // disconnected.
  ASSERT_TRUE(eventually([&] { return cell(database, "SELECT count(*) FROM users WHERE phone = '0711000201'") == "1"; },
                         30s, kBackendPoll));
  ASSERT_TRUE(
      eventually([&] { return cell(database, "SELECT count(*) FROM products WHERE name = 'Thermos Flask 1L'") == "1"; },
                 30s, kBackendPoll));
  ASSERT_EQ(disconnect(database), "null");
  EXPECT_TRUE(eventually([&] { return open_streams().empty(); }, 5s, kBackendPoll))
      << "the stream outlived the disconnect";

  // Neither a local change nor the retry delay brings a request now.
  const std::int64_t mark = log_mark();
  write_order(database);
  // Longer than the five-second retry delay, so a retry timer that survived the disconnect would
  // have fired within the wait.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(api_requests_since(mark).size(), 0u);
  EXPECT_TRUE(log("request", mark).empty());
  // The order and its line item, both still queued.
  EXPECT_EQ(cell(database, "SELECT count(*) FROM ot_crud"), "2");

  // Another account's token and a store id: the next requests carry them.
  auto manager = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url(),
                                                            {.phone = "0711000201", .pin = "1357"});
  ASSERT_TRUE(manager) << manager.error();
  const std::string store = cell(database, "SELECT store_id FROM users WHERE phone = '0711000201'");
  ASSERT_EQ(connect(database, (*manager)->api_token(), store), "null");
  // The mark from before the silent period can be used again, because no request was logged in
  // between. The first entry found is therefore the new connect's.
  ASSERT_TRUE(eventually([&] { return !api_requests(mark, "/api/ostrel/token").empty(); }, 10s, kBackendPoll));
  const ApiRequest fetch = api_requests(mark, "/api/ostrel/token").front();
  EXPECT_EQ(fetch.path, "/api/ostrel/token?storeId=" + store);
  EXPECT_EQ(fetch.header("authorization"), "JWT " + (*manager)->api_token());
  ASSERT_TRUE(eventually([&] { return !api_requests(mark, "/api/sync/orders").empty(); }, 20s, kBackendPoll))
      << "the queue was not sent";
  EXPECT_EQ(api_requests(mark, "/api/sync/orders").front().header("authorization"), "JWT " + (*manager)->api_token());
}

// The service first announces 30 seconds of remaining life, which must leave the stream alone, and
// then 0, which must bring a fetch of new credentials and a second stream.
TEST_F(SyncCommandsBackendTest, ATokenExpiringOnTheStreamBringsNewCredentialsAndANewStream) {
  settings(R"({"tokenExpiresEvery":1,"nextTokenExpiresIn":30})");
  const std::uint64_t database = open_till();
  const std::int64_t mark = log_mark();
  ASSERT_EQ(connect(database, signed_in_token()), "null");
  std::optional<std::int64_t> first;
  ASSERT_TRUE(eventually([&] { return (first = only_stream_id()).has_value(); }, 20s, kBackendPoll));
  // The 30 has gone out once the setting is back to none; then the service says 0.
  ASSERT_TRUE(eventually([&] { return member(control("GET", "/settings"), "nextTokenExpiresIn")->is_null(); }, 10s,
                         kBackendPoll));
  // Counted before the expiry is announced, so that any later growth belongs to the replacement.
  const std::size_t fetched = api_requests(mark, "/api/ostrel/token").size();
  EXPECT_EQ(only_stream_id(), first) << "a token with 30 s left already replaced the stream";
  settings(R"({"nextTokenExpiresIn":0})");

  std::optional<std::int64_t> second;
  // Comparing with the first id matters, because the old stream may still be the single open one
  // when the polling starts.
  ASSERT_TRUE(eventually([&] { return (second = only_stream_id()).has_value() && second != first; }, 20s, kBackendPoll))
      << "no new stream after the token expired";
  EXPECT_GT(api_requests(mark, "/api/ostrel/token").size(), fetched) << "the new stream came without new credentials";
  // Ends the second stream too, without which its request would not be in the log read below.
  ASSERT_EQ(disconnect(database), "null");
  std::vector<std::string> tokens;
  std::vector<std::string> include_defaults;
  ASSERT_TRUE(eventually(
      [&] {
        // The helper appends to the vector it is given, so without clearing, each further poll
        // would add the same entries again.
        include_defaults.clear();
        return (tokens = ended_stream_authorizations(mark, &include_defaults)).size() >= 2;
      },
      10s, kBackendPoll));
  EXPECT_TRUE(tokens[0].starts_with("Token ")) << tokens[0];
  // Stream requests carry the fetched sync token and not the sign-in token. Two different values
  // show that the new credentials were really used.
  EXPECT_NE(tokens[0], tokens[1]) << "the new stream used the old sync token";
  // The connect asked for the default streams.
  EXPECT_EQ(include_defaults, std::vector<std::string>(include_defaults.size(), "true"));
}

TEST_F(SyncCommandsBackendTest, ARefusedAttemptIsMadeAgainFiveSecondsLater) {
  const std::uint64_t database = open_till();
  const std::int64_t mark = log_mark();
  ASSERT_EQ(connect(database, "not-a-token"), "null");
  std::vector<std::int64_t> times;
  // Two finished requests are needed to measure one gap. The assignment inside the condition keeps
  // the list from the poll that succeeded.
  ASSERT_TRUE(
      eventually([&] { return (times = api_request_times(mark, "/api/ostrel/token")).size() >= 2; }, 15s, kBackendPoll))
      << "the refused credentials were not asked for again";
  // The times are those at which the server finished each request, so the bounds leave room around
  // five seconds: 1000 and 6050 give 5050, which passes, while an immediate retry falls far below
  // 4500.
  EXPECT_GE(times[1] - times[0], 4500) << "tried again before the retry delay";
  EXPECT_LT(times[1] - times[0], 8000) << "tried again long after the retry delay";
  for (const ApiRequest& fetch : api_requests(mark, "/api/ostrel/token")) EXPECT_EQ(fetch.status, 401);
  EXPECT_FALSE(connected(database));
}

// An upload is held open by the back end while the page disconnects. The disconnect must return
// promptly, keep the queued entries and release the write connection, and a later connect must
// still deliver the order.
TEST_F(SyncCommandsBackendTest, AHangingUploadDroppedByADisconnectLeavesTheQueueAndTheWriter) {
  const std::uint64_t database = open_till();
  ASSERT_EQ(connect(database, signed_in_token()), "null");
  ASSERT_TRUE(eventually([&] { return cell(database, "SELECT count(*) FROM users WHERE phone = '0711000202'") == "1"; },
                         30s, kBackendPoll));
  // Armed before the order is written, since the upload may start as soon as the rows are
  // committed.
  fault(R"({"server":"api","method":"POST","path":"/api/sync/orders","kind":"hang"})");
  ASSERT_NO_FATAL_FAILURE(write_order(database));
  // The queue's ids as one text, compared again after the disconnect. The hanging request keeps
  // the entries from being completed in the meantime.
  const std::string queue = cell(database, "SELECT group_concat(id) FROM ot_crud");
  ASSERT_TRUE(eventually(
      [&] {
        // The list of armed faults empties when a request takes the fault, which is the sign that
        // the upload has reached the back end and is now hanging.
        json::Value armed = control("GET", "/faults");
        const json::Value* faults = member(armed, "faults");
        return faults && faults->array().empty();
      },
      20s, kBackendPoll))
      << "the upload never reached the back end";

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(disconnect(database), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the disconnect waited for the hanging request";
  EXPECT_EQ(cell(database, "SELECT group_concat(id) FROM ot_crud"), queue);
  // The back end supplies created_at, so NULL shows that the row is still the page's own.
  EXPECT_EQ(cell(database, "SELECT count(*) FROM orders WHERE created_at IS NULL"), "1");
  // The writer is free: a lease with no wait gets it.
  const std::string writer =
      bridge_call(R"({"AcquireConnection":{"database":)" + std::to_string(database) + R"(,"write":true,"timeout":0}})");
  EXPECT_TRUE(number_in(writer, "CreatedHandle")) << writer;
  // Released again so that the test does not hold the writer while the next connect applies its
  // changes.
  if (auto id = number_in(writer, "CreatedHandle")) (void)bridge_call(R"({"CloseHandle":)" + std::to_string(*id) + "}");

  // Connected again, the order goes up and comes back down with the back end's time of creation.
  ASSERT_EQ(connect(database, signed_in_token()), "null");
  std::string created_at;
  ASSERT_TRUE(eventually(
      [&] {
        created_at = cell(database, "SELECT created_at FROM orders WHERE id = ?", "[" + json_string(kOrderId) + "]");
        // Both other answers mean keep waiting: null is the local row before the back end's copy
        // has arrived, and (no row) covers a moment when the order is not in the table.
        return created_at != "null" && created_at != "(no row)";
      },
      30s, kBackendPoll))
      << "the order did not come back down";
  auto remote = json::parse_value(remote_row("orders", kOrderId));
  ASSERT_TRUE(remote);
  // Both sides are JSON text, so the timestamps must agree character for character.
  EXPECT_EQ(created_at, json::to_json(*member(*remote, "created_at")));
  EXPECT_EQ(cell(database, "SELECT count(*) FROM ot_crud"), "0");
}

// Replaces the token many times on a running connector without connecting again. It also runs the
// updates alongside the connector's own reads of the token.
TEST_F(SyncCommandsBackendTest, ATokenUpdatedWhileConnectedServesTheNextRequests) {
  const std::uint64_t database = open_till();
  const std::int64_t mark = log_mark();
  ASSERT_EQ(connect(database, "not-a-token"), "null");
  // Waits until the original token has been used once, so that the first fetch checked below is
  // known to carry it.
  ASSERT_TRUE(eventually([&] { return !api_requests(mark, "/api/ostrel/token").empty(); }, 10s, kBackendPoll));
  // Updates on this thread while the actors run theirs; the last one is the token that serves.
  const std::string update = R"({"nativeHandle":)" + std::to_string(database) + R"(,"payloadToken":)";
  // Each update has a distinct token and none of them is valid, so the stream can come up only
  // with the token set after the loop.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(call("ostrel_update_token", update + json_string("not-a-token-" + std::to_string(i)) + "}"), "null");
  }
  ASSERT_EQ(call("ostrel_update_token", update + json_string(signed_in_token()) + "}"), "null");
  // Fifteen seconds leaves room for a full five-second retry delay before the next fetch picks up
  // the new token.
  EXPECT_TRUE(eventually([&] { return connected(database); }, 15s, kBackendPoll))
      << "the updated token did not get the stream";
  std::vector<ApiRequest> fetches = api_requests(mark, "/api/ostrel/token");
  ASSERT_GE(fetches.size(), 2u);
  // Only the first and the last fetch are checked. Which of the 200 tokens a fetch in between
  // carries depends on timing.
  EXPECT_EQ(fetches.front().header("authorization"), "JWT not-a-token");
  EXPECT_EQ(fetches.back().header("authorization"), "JWT " + signed_in_token());
  EXPECT_EQ(fetches.back().status, 200);
}

// Standard error of the whole process (the back end's too: it inherits it) goes to a file for the
// test, from before the back end starts.
class SyncCommandsSecretsTest : public SyncCommandsBackendTest {
 protected:
  void SetUp() override {
    // Flushed before the descriptor is switched, so that text already buffered goes to the
    // original destination and not into the capture.
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    capture_ = capture_dir_ / "stderr.txt";
    // The leading colons are needed: inside this class a plain open would find the page fixture's
    // member function.
    const int file = ::open(capture_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // Comes after the redirection because a child process inherits the descriptors that are open
    // when it starts.
    SyncCommandsBackendTest::SetUp();
  }
  void TearDown() override {
    // The back end is shut down while the capture is still in place, so its last output goes to
    // the file as well.
    SyncCommandsBackendTest::TearDown();
    restore();
  }
  void restore() {
    // Makes a second call harmless: the test restores by itself before its checks, and TearDown
    // then calls this again.
    if (saved_stderr_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
  }
  std::string captured() {
    std::fflush(stderr);
    return read_file(capture_.string());
  }

  // The back end's token of an e-mail and password sign-in.
  std::string password_sign_in(std::string_view email, std::string_view password) {
    auto http = http::Client::create();
    EXPECT_TRUE(http);
    std::string body = R"({"email":)" + json_string(email) + R"(,"password":)" + json_string(password) + "}";
    http::Request request("POST", backend_->api_url() + "/api/users/login", {{"Content-Type", "application/json"}},
                          http::Bytes(body.begin(), body.end()));
    // The client and the request are parameters, not captures. A coroutine keeps its parameters in
    // its own frame, while captures would live in the lambda object, which is a temporary here.
    // Both failures return an empty string, which then fails to parse as JSON.
    auto sent = runtime::block_on([](http::Client client, http::Request r) -> runtime::Task<std::string> {
      auto response = co_await client.send(std::move(r));
      if (!response) co_return std::string();
      auto text = co_await http::read_all(response->take_body());
      co_return text ? std::string(text->begin(), text->end()) : std::string();
    }(*http, std::move(request)));
    auto value = json::parse_value(sent);
    const json::Value* token = value ? member(*value, "token") : nullptr;
    EXPECT_TRUE(token) << sent;
    return token ? token->string() : std::string();
  }

  test_support::ScratchDir capture_dir_{"sync-secrets"};
  std::filesystem::path capture_;
  // -1 means that standard error is not redirected.
  int saved_stderr_ = -1;
};

// Drives the connector through failures and successes with five distinct secrets and a PIN in use,
// then searches everything the process and the back end wrote to standard error. The breadth
// matters, because a leak on a path that was not run would go unnoticed.
TEST_F(SyncCommandsSecretsTest, NoTokenPinOrPasswordReachesStandardError) {
  const std::string password = "kilele-cashier-1";
  const std::string pin = "1111";  // the fixture's PIN sign-in, as the account has it
  const std::string password_token = password_sign_in("zawadi@nyota-duka.test", password);
  const std::string pin_token = signed_in_token();
  // Long, unusual strings, so that finding one in the output cannot be a coincidence.
  const std::string made_up = "tok-Zq7XvW3pLk9Rm2Yt";
  const std::string updated = "tok-Hb4NcT8sJe6Ua1Qo";
  const std::uint64_t database = open_till();

  // Failures: a refused URL, an update with no connector, and a token the back end does not know,
  // whose refusals reach the sync status and the upload's error text.
  EXPECT_TRUE(call("ostrel_connect", connect_args(database, "http://store.example", backend_->sync_url(), made_up))
                  .starts_with("ERR"));
  // No connector exists yet, as the connect above was refused, so the update must fail, and its
  // error must not carry the token to standard error.
  EXPECT_TRUE(call("ostrel_update_token", R"({"nativeHandle":)" + std::to_string(database) + R"(,"payloadToken":)" +
                                              json_string(updated) + "}")
                  .starts_with("ERR"));
  ASSERT_EQ(connect(database, made_up), "null");
  ASSERT_TRUE(eventually([&] { return api_requests(0, "/api/ostrel/token").size() >= 1; }, 10s, kBackendPoll));
  // Success: the real token brings the seed down, an order goes up, the token is replaced.
  ASSERT_EQ(connect(database, pin_token), "null");
  ASSERT_TRUE(eventually([&] { return cell(database, "SELECT count(*) FROM users WHERE phone = '0711000202'") == "1"; },
                         30s, kBackendPoll));
  ASSERT_NO_FATAL_FAILURE(write_order(database));
  // An empty queue shows that the order went up under the PIN token before that token is replaced.
  ASSERT_TRUE(eventually([&] { return cell(database, "SELECT count(*) FROM ot_crud") == "0"; }, 30s, kBackendPoll));
  EXPECT_EQ(call("ostrel_update_token", R"({"nativeHandle":)" + std::to_string(database) + R"(,"payloadToken":)" +
                                            json_string(password_token) + "}"),
            "null");
  // A refused upload with the replaced token revoked.
  control("POST", "/tokens/revoke", R"({"token":)" + json_string(password_token) + "}");
  // A row of a table the connector has no handler for is dropped with a line on standard error.
  write(database, {{"INSERT INTO customers (id, name) VALUES ('c-secret-1', 'Amina')", "[]"},
                   {"INSERT INTO stock_movements (id, tenant_id, store_id, product_id, quantity_delta, reason) "
                    "VALUES ('m-secret-1', 1, 1, 1, 2.0, 'restock')",
                    "[]"}});
  // The stock movement is written after the customer row, and waiting for its request makes sure
  // that an upload with the revoked token was attempted before the capture is read.
  ASSERT_TRUE(eventually([&] { return !api_requests(0, "/api/sync/stock-movements").empty(); }, 20s, kBackendPoll));
  ASSERT_EQ(disconnect(database), "null");

  // Read before restore, and restored before the checks, so that an early return from a failed
  // ASSERT does not leave standard error redirected.
  const std::string text = captured();
  restore();
  for (const std::string& secret : {password, password_token, pin_token, made_up, updated}) {
    // Searching for an empty string succeeds at position 0, so an empty secret would be reported
    // as a leak. This stops with the real cause instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << "standard error holds a secret: " << secret;
  }
  // Four digits may be part of a port number; the PIN is looked for everywhere else.
  std::string without_ports = text;
  for (std::size_t at = without_ports.find(':'); at != std::string::npos; at = without_ports.find(':', at + 1)) {
    std::size_t end = at + 1;
    while (end < without_ports.size() && std::isdigit(static_cast<unsigned char>(without_ports[end]))) ++end;
    without_ports.erase(at + 1, end - at - 1);
  }
  EXPECT_EQ(without_ports.find(pin), std::string::npos) << "standard error holds the PIN";
  // The run did write to standard error, so the capture saw it.
  EXPECT_NE(text.find("[connector]"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel::connector::testing
