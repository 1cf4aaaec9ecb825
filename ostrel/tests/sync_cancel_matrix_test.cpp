// Every place the sync client can be parked, ended in every way a caller can end it: a disconnect, a
// connect with a new connector, and the release of the last SyncDatabase. Each cell first shows that
// the client really waits where the row says (the back end's faults taken, its log, the connector's
// counters), then acts, then checks what must hold after any ending: the sockets of what was in
// flight closed at once, the writer free at once, no connection left inside a transaction, no hold
// on the pool left behind, and a following connect that syncs.
//
// Two acknowledgements between the actors are not rows here:
// - TriggerUpload: the upload actor acknowledges it at once in every state, with no await between
//   taking the command and completing it, so the download iteration never stays parked on it.
// - CompletedUpload: the download actor leaves it pending while it waits to hand the iteration an
//   event the iteration is too busy to take: its one-event channel full (an UpdateSubscriptions)
//   while it waits for the writer over a stream line. A pass gets there without the writer when a new
//   stream's trigger finds the queue empty and no target pending, which the test can hold back by
//   leasing every reader. Nothing outside the two actors shows that the acknowledgement is then the
//   one pending, rather than the pass still on its way to it, so that cell could not be confirmed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json_helpers.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client::testing {
namespace {

using namespace std::chrono_literals;
using test_support::count_rows;
using test_support::DevBackendConnector;
using test_support::SyncServiceTest;
using test_support::UploadMode;

enum class Park {
  kInitialisation,   // the one-time initialisation waits for the writer the test holds
  kWriterLease,      // the iteration's first event waits for the writer the test holds
  kCredentials,      // the token route never answers
  kResponseHead,     // the sync stream never answers
  kBody,             // the sync stream sends its head, then nothing
  kRetrySleep,       // the stream failed; the retry delay is long
  kUploadData,       // the connector's upload never ends
  kWriteCheckpoint,  // the write checkpoint's request never answers
};

enum class Action { kDisconnect, kConnect, kRelease };

std::string park_name(Park park) {
  switch (park) {
    case Park::kInitialisation: return "Initialisation";
    case Park::kWriterLease: return "WriterLease";
    case Park::kCredentials: return "Credentials";
    case Park::kResponseHead: return "ResponseHead";
    case Park::kBody: return "Body";
    case Park::kRetrySleep: return "RetrySleep";
    case Park::kUploadData: return "UploadData";
    case Park::kWriteCheckpoint: return "WriteCheckpoint";
  }
  return "?";
}

std::string action_name(Action action) {
  switch (action) {
    case Action::kDisconnect: return "disconnect";
    case Action::kConnect: return "connect";
    case Action::kRelease: return "release";
  }
  return "?";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A request that was in flight when the cell acted: its server, where its path starts, and the fault
// that parked it (none for the sync stream that was open meanwhile). Requests that a following
// connect makes to the same route are told apart by that fault, or by still being open.
struct InFlight {
  std::string server;
  std::string path;
  std::string fault;
};

class CancelMatrixTest : public SyncServiceTest, public ::testing::WithParamInterface<std::tuple<Park, Action>> {
 protected:
  static constexpr auto kRetryDelay = 150ms;

  void SetUp() override {
    SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    generate(R"({"ops":200,"buckets":2,"tables":2})");
    open_generated();
    connector_->set_database(database());
    pool_baseline_ = pool_.use_count();
  }
  void TearDown() override {
    held_.reset();
    SyncServiceTest::TearDown();
  }

  // The back end's log entries of one server and type after `after`.
  std::vector<json::Value> entries(std::string_view server, std::string_view type, std::int64_t after) {
    json::Value reply = control(
        "GET", "/log?server=" + std::string(server) + "&type=" + std::string(type) + "&after=" + std::to_string(after));
    const json::Value* list = reply.kind() == json::ValueKind::kObject ? reply.object().find("entries") : nullptr;
    return list && list->kind() == json::ValueKind::kArray ? list->array() : std::vector<json::Value>{};
  }
  std::size_t requests(std::string_view server, std::string_view path, std::int64_t after) {
    std::size_t count = 0;
    for (const json::Value& entry : entries(server, "request", after)) {
      if (text_member(entry, "path").starts_with(path)) ++count;
    }
    return count;
  }
  std::size_t armed_faults() {
    json::Value reply = control("GET", "/faults");
    const json::Value* list = reply.kind() == json::ValueKind::kObject ? reply.object().find("faults") : nullptr;
    return list && list->kind() == json::ValueKind::kArray ? list->array().size() : 0;
  }
  bool fault_taken() {
    return test_support::eventually([&] { return armed_faults() == 0; }, 10s, test_support::kBackendPoll);
  }

  void connect_with(std::shared_ptr<DevBackendConnector> connector, std::chrono::nanoseconds delay = kRetryDelay) {
    runtime::block_on(connect(database(), SyncOptions(delay, std::move(connector), true)));
  }

  // Parks the client at the row's await point and shows that it waits there. Fills `in_flight_`
  // with the requests whose sockets must close once the cell acts.
  void park(Park row) {
    mark_ = log_mark();
    switch (row) {
      case Park::kInitialisation:
        held_.emplace(raw_writer());
        connect_with(connector_);
        // The iteration's first event waits for the initialisation, which waits for the writer.
        std::this_thread::sleep_for(2 * kRetryDelay);
        EXPECT_EQ(connector_->calls(), 0);
        EXPECT_EQ(state().initialisation.state(), SharedFuture::kRunning);
        break;
      case Park::kWriterLease: {
        Result<ConnectionLease> writer = runtime::block_on(acquire_connection(database(), true));
        ASSERT_TRUE(writer) << writer.error().display();
        held_.emplace(std::move(*writer));
        connect_with(connector_);
        std::this_thread::sleep_for(2 * kRetryDelay);
        EXPECT_EQ(connector_->calls(), 0);
        break;
      }
      case Park::kCredentials:
        fault(R"({"server":"api","path":"/api/ostrel/token","kind":"hang"})");
        connect_with(connector_);
        ASSERT_TRUE(fault_taken());
        EXPECT_EQ(connector_->calls(), 1);
        in_flight_.push_back({"api", "/api/ostrel/token", "hang"});
        break;
      case Park::kResponseHead:
      case Park::kBody:
        fault(row == Park::kBody ? R"({"server":"sync","path":"/sync/stream","kind":"silence"})"
                                 : R"({"server":"sync","path":"/sync/stream","kind":"hang"})");
        connect_with(connector_);
        ASSERT_TRUE(fault_taken());
        in_flight_.push_back({"sync", "/sync/stream", row == Park::kBody ? "silence" : "hang"});
        break;
      case Park::kRetrySleep:
        fault(R"({"server":"sync","path":"/sync/stream","kind":"status","status":503})");
        connect_with(connector_, 30s);
        ASSERT_TRUE(wait_for_download_error([](const OstrelError&) { return true; }));
        std::this_thread::sleep_for(2 * kRetryDelay);
        EXPECT_EQ(requests("sync", "/sync/stream", mark_), 1u);
        break;
      case Park::kUploadData:
        connector_->set_upload_mode(UploadMode::hang());
        connect_with(connector_);
        ASSERT_TRUE(wait_for_rows("t0", 100));
        write_local("INSERT INTO t0 (id, n, text) VALUES ('local', 1, 'parked')");
        ASSERT_TRUE(
            test_support::eventually([&] { return connector_->upload_calls() == 1; }, 10s, test_support::kBackendPoll));
        in_flight_.push_back({"sync", "/sync/stream", ""});
        break;
      case Park::kWriteCheckpoint:
        fault(R"({"server":"sync","path":"/write-checkpoint2.json","kind":"hang"})");
        connect_with(connector_);
        ASSERT_TRUE(wait_for_rows("t0", 100));
        write_local("INSERT INTO t0 (id, n, text) VALUES ('local', 1, 'parked')");
        ASSERT_TRUE(fault_taken());
        EXPECT_EQ(connector_->posted_bodies().size(), 1u);
        in_flight_.push_back({"sync", "/sync/stream", ""});
        in_flight_.push_back({"sync", "/write-checkpoint2.json", "hang"});
        break;
    }
  }

  // Ends the park by the column's action; the test's own leases go once the action has begun, since
  // an event that has the writer's turn is carried through before a stop is seen.
  void act(Action action) {
    std::shared_ptr<DevBackendConnector> fresh;
    if (action == Action::kConnect) {
      auto signed_in = DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
      ASSERT_TRUE(signed_in) << signed_in.error();
      fresh = *signed_in;
      fresh->set_database(database());
    }
    // Counted from the action itself, on the thread that carries it out: starting that thread is no
    // part of the client's ending, and under the thread sanitizer on a busy machine it takes a while.
    std::future<void> done = std::async(std::launch::async, [&] {
      acted_at_ = now_ms();
      switch (action) {
        case Action::kDisconnect: runtime::block_on(disconnect(database())); break;
        case Action::kConnect: connect_with(fresh); break;
        case Action::kRelease: database_.reset(); break;
      }
    });
    held_.reset();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the action never returned";
    if (action == Action::kConnect) connector_ = fresh;
  }

  // Every request the row had in flight was logged as ended, and its connection closed, within
  // 200 ms of the action.
  void expect_sockets_closed() {
    for (const InFlight& request : in_flight_) {
      std::optional<std::int64_t> connection;
      ASSERT_TRUE(test_support::eventually(
          [&] {
            for (const json::Value& entry : entries(request.server, "request", mark_)) {
              if (text_member(entry, "path").starts_with(request.path) &&
                  text_member(entry, "fault") == request.fault) {
                connection = int_member(entry, "connection");
              }
            }
            return connection.has_value();
          },
          5s, test_support::kBackendPoll))
          << request.server << " " << request.path << " never ended";
      std::optional<std::int64_t> closed_at;
      ASSERT_TRUE(test_support::eventually(
          [&] {
            for (const json::Value& entry : entries(request.server, "connection", mark_)) {
              if (int_member(entry, "connection") == *connection && text_member(entry, "event") == "close") {
                closed_at = int_member(entry, "at");
              }
            }
            return closed_at.has_value();
          },
          5s, test_support::kBackendPoll))
          << request.server << " " << request.path << ": its connection never closed";
      EXPECT_LE(*closed_at - acted_at_, 200) << request.server << " " << request.path;
    }
  }

  // The writer at once, and no connection inside a transaction.
  void expect_pool_idle() {
    const auto asked = std::chrono::steady_clock::now();
    ConnectionLease writer = runtime::block_on(lease_connection(pool_, true));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms) << "the writer was not free";
    EXPECT_NE(sqlite3_get_autocommit(writer.connection()), 0) << "the writer is inside a transaction";
    writer.release();
    std::vector<ConnectionLease> readers;
    for (int i = 0; i < kPoolReaderCount; ++i) readers.push_back(runtime::block_on(lease_connection(pool_, false)));
    for (const ConnectionLease& reader : readers) {
      EXPECT_NE(sqlite3_get_autocommit(reader.connection()), 0) << "a reader is inside a transaction";
    }
  }

  // A row put on the back end after the cell reaches the local table.
  void expect_syncs(const std::string& id) {
    control("POST", "/dataset/rows",
            R"({"put":[{"bucket":"bucket0","table":"t0","id":")" + id + R"(","data":{"n":-1,"text":"after"}}]})");
    EXPECT_TRUE(test_support::eventually(
        [&] {
          Result<ConnectionLease> reader = runtime::block_on(acquire_connection(database(), false));
          return reader && count_rows(reader->connection(), "SELECT count(*) FROM t0 WHERE id = '" + id + "'") == 1;
        },
        30s, test_support::kBackendPoll))
        << "the following connect did not sync";
  }

  std::optional<ConnectionLease> held_;
  std::vector<InFlight> in_flight_;
  std::int64_t mark_ = 0;
  std::int64_t acted_at_ = 0;
  long pool_baseline_ = 0;
};

TEST_P(CancelMatrixTest, EndsWhereParked) {
  const auto [row, action] = GetParam();
  ASSERT_NO_FATAL_FAILURE(park(row));
  ASSERT_NO_FATAL_FAILURE(act(action));
  ASSERT_NO_FATAL_FAILURE(expect_sockets_closed());

  switch (action) {
    case Action::kDisconnect:
      expect_pool_idle();
      EXPECT_TRUE(
          test_support::eventually([&] { return pool_.use_count() == pool_baseline_; }, 5s, test_support::kBackendPoll))
          << "something still holds the pool: " << pool_.use_count();
      connector_->set_upload_mode(UploadMode::complete());
      connect_with(connector_);
      expect_syncs("after-disconnect");
      break;
    case Action::kConnect:
      expect_syncs("after-connect");
      expect_pool_idle();
      EXPECT_TRUE(
          test_support::eventually([&] { return pool_.use_count() == pool_baseline_; }, 5s, test_support::kBackendPoll))
          << "something still holds the pool: " << pool_.use_count();
      break;
    case Action::kRelease:
      EXPECT_TRUE(test_support::eventually([&] { return pool_.use_count() == 1; }, 5s, test_support::kBackendPoll))
          << "the released database's pool is still held: " << pool_.use_count();
      expect_pool_idle();
      open_generated();
      connector_->set_upload_mode(UploadMode::complete());
      connector_->set_database(database());
      connect_with(connector_);
      expect_syncs("after-release");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, CancelMatrixTest,
                         ::testing::Combine(::testing::Values(Park::kInitialisation, Park::kWriterLease,
                                                              Park::kCredentials, Park::kResponseHead, Park::kBody,
                                                              Park::kRetrySleep, Park::kUploadData,
                                                              Park::kWriteCheckpoint),
                                            ::testing::Values(Action::kDisconnect, Action::kConnect, Action::kRelease)),
                         [](const ::testing::TestParamInfo<std::tuple<Park, Action>>& cell) {
                           return park_name(std::get<0>(cell.param)) + "_" + action_name(std::get<1>(cell.param));
                         });

}  // namespace
}  // namespace ostrel::client::testing
