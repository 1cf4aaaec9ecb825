// The sync client against the development back end: the stream in both framings.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ostrel/status.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::SyncServiceTest;

class SyncFramingTest : public SyncServiceTest {
 protected:
  // Every synced row of both tables and the stored bucket positions, as one text.
  std::string synced_state() {
    Result<ConnectionLease> reader = runtime::block_on(acquire_connection(database(), false));
    EXPECT_TRUE(reader) << reader.error().display();
    if (!reader) return "";
    std::string out;
    for (const char* sql : {"SELECT id, n, text FROM t0 ORDER BY id", "SELECT id, n, text FROM t1 ORDER BY id",
                            "SELECT name, last_op FROM ot_buckets ORDER BY name"}) {
      auto stmt = prepare_statement(reader->connection(), sql);
      EXPECT_TRUE(stmt) << stmt.error().display();
      if (!stmt) return "";
      while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt->get(), i);
          out += text ? reinterpret_cast<const char*>(text) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  }
  // The stored status, its times left out.
  std::string status_without_times() {
    std::string json;
    write_sync_status_json(*current_sync_status(database()), json);
    return std::regex_replace(json, std::regex(R"("last_synced_at":[^,}]*)"), R"("last_synced_at":_)");
  }
};

TEST_F(SyncFramingTest, NdjsonAndBsonDeliverTheSameRowsAndStatus) {
  generate(R"({"ops":2000,"buckets":4,"tables":2,"rowSize":200,"perLine":100,"perCheckpoint":500})");
  std::string states[2];
  std::string statuses[2];
  const char* framings[2] = {"ndjson", "bson"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(framings[i]);
    settings(std::string(R"({"framing":")") + framings[i] + R"("})");
    open(schema_from_json(test_support::kGeneratedSchema), true, std::string(framings[i]) + ".db");
    connect_now();
    ASSERT_TRUE(wait_for_rows("t0", 1000));
    ASSERT_TRUE(wait_for_rows("t1", 1000));
    ASSERT_TRUE(test_support::eventually(
        [&] {
          return current_sync_status(database())->core().connected &&
                 !current_sync_status(database())->core().downloading;
        },
        10s, test_support::kBackendPoll));
    json::Value streams = control("GET", "/streams");
    ASSERT_EQ(streams.object().find("streams")->array().size(), 1u);
    EXPECT_EQ(streams.object().find("streams")->array()[0].object().find("framing")->string(), framings[i]);
    states[i] = synced_state();
    statuses[i] = status_without_times();
    EXPECT_FALSE(download_error()) << download_error()->display();
    disconnect_now();
  }
  EXPECT_EQ(states[0], states[1]);
  EXPECT_NE(states[0].find("\n1999|"), std::string::npos) << "the last row is missing";
  EXPECT_EQ(statuses[0], statuses[1]);
}

// The back end's token route never answers: a disconnect still returns at once, dropping the
// request, and so does a connect that replaces the options; the next connect syncs.
TEST_F(SyncServiceTest, AHangingCredentialsRequestHoldsUpNoDisconnectOrConnect) {
  generate(R"({"ops":400,"buckets":4,"tables":2})");
  open(schema_from_json(test_support::kGeneratedSchema));
  fault(R"({"server":"api","path":"/api/ostrel/token","kind":"hang","count":2})");
  // A fetch counts as begun before its request reaches the back end; the hang is in place only once
  // the back end has taken the fault for it.
  const auto hangs_left = [&] {
    json::Value armed = control("GET", "/faults");
    std::size_t left = 0;
    for (const json::Value& fault : armed.object().find("faults")->array()) {
      left += json::get_int<std::size_t>(*fault.object().find("remaining")).value_or(0);
    }
    return left;
  };
  const auto elapsed = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };

  connect_now();
  ASSERT_TRUE(test_support::eventually([&] { return connector_->calls() == 1 && hangs_left() == 1; }, 10s,
                                       test_support::kBackendPoll));
  EXPECT_LT(elapsed([&] { disconnect_now(); }), 2s);
  EXPECT_TRUE(test_support::eventually([&] { return connector_->cancelled() == 1; }, 5s, test_support::kBackendPoll));

  connect_now();
  ASSERT_TRUE(test_support::eventually([&] { return connector_->calls() == 2 && hangs_left() == 0; }, 10s,
                                       test_support::kBackendPoll));
  auto second = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
  ASSERT_TRUE(second) << second.error();
  EXPECT_LT(elapsed([&] { runtime::block_on(connect(database(), SyncOptions(200ms, *second, true))); }), 2s);
  EXPECT_TRUE(test_support::eventually([&] { return connector_->cancelled() == 2; }, 5s, test_support::kBackendPoll));
  EXPECT_TRUE(wait_for_rows("t0", 200));
  EXPECT_EQ((*second)->calls(), 1);
  EXPECT_FALSE(download_error());
}

}  // namespace
}  // namespace ostrel::client
