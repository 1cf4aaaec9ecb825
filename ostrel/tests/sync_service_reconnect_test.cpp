// When the download actor opens, replaces and closes its stream, seen from the development back end:
// a subscription change, a token that expires and a second connect each replace the stream at once
// (the retry delay is 30 s, so any wait for it shows), tokens that are always expired are asked for
// no faster than the retry delay, a disconnect leaves nothing open and nothing asked, and a
// credentials fetch that hangs keeps no page write waiting for the writer.
//
// What the back end can tell: the streams it has open (GET /streams, with the user of each token),
// and in its log each connection's open and close, each line it sent, and each finished request with
// its body. A stream's request is finished, and so logged with its body, only once the stream has
// closed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json_helpers.hpp"
#include "ostrel/status.hpp"
#include "ostrel/streams.hpp"
#include "runtime/time.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using test_support::kBackendPoll;
using testing::array_member;
using testing::int_member;
using testing::json_member;
using testing::member;
using testing::text_member;

// A generated data set of two buckets and two tables: half its rows go to each table.
constexpr int kReconnectOps = 400;
constexpr int kPerTable = kReconnectOps / 2;
const std::string kReconnectDataSet = R"({"ops":)" + std::to_string(kReconnectOps) + R"(,"buckets":2,"tables":2})";

// The retry delay of the tests that show a replacement does not wait for it.
constexpr auto kLongDelay = 30s;
// A replaced stream must be open again well within this: far below kLongDelay, with room for a
// sanitizer build on a loaded machine.
constexpr auto kAtOnce = 10s;

// Sockets of this machine in the ESTABLISHED state whose far end is `port` on IPv4 loopback. The
// back end listens on 127.0.0.1 and only the client under test connects to its sync port, so these
// are the client's own ends of its sync connections (the server's ends have the port as their local
// end, and stay until the server has seen the close).
int client_sockets_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char far_end[32];
  std::snprintf(far_end, sizeof far_end, "0100007F:%04X", static_cast<unsigned>(port));
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == far_end && state == "01") ++count;
  }
  return count;
}

class SyncReconnectTest : public test_support::SyncServiceTest {
 protected:
  void connect_with(std::shared_ptr<BackendConnector> connector, std::chrono::milliseconds delay) {
    runtime::block_on(connect(database(), SyncOptions(delay, std::move(connector), true)));
  }
  // Opens the generated schema (on `file` in the test's folder when given), connects with the retry
  // delay and waits for the data set's rows.
  void sync_generated(std::chrono::milliseconds delay, const std::string& file = "") {
    open(schema_from_json(test_support::kGeneratedSchema), true, file);
    connect_now(delay);
    ASSERT_TRUE(wait_for_rows("t0", kPerTable));
    ASSERT_TRUE(wait_for_rows("t1", kPerTable));
  }

  std::vector<json::Value> open_streams() { return array_member(control("GET", "/streams"), "streams"); }
  // The one open stream once exactly one is open and it passes `pred`.
  std::optional<json::Value> wait_for_stream(std::function<bool(const json::Value&)> pred,
                                             std::chrono::milliseconds limit = kAtOnce) {
    std::optional<json::Value> found;
    eventually(
        [&] {
          std::vector<json::Value> streams = open_streams();
          if (streams.size() == 1 && pred(streams[0])) found = streams[0];
          return found.has_value();
        },
        limit, kBackendPoll);
    return found;
  }
  std::optional<json::Value> wait_for_stream_other_than(std::int64_t id) {
    return wait_for_stream([&](const json::Value& s) { return int_member(s, "id") != id; });
  }

  // The log's entries on `server` of `type` after `after`, waiting up to `wait_ms` for the first.
  std::vector<json::Value> log_of(std::string_view server, std::string_view type, std::int64_t after, int wait_ms = 0) {
    json::Value reply = control("GET", "/log?server=" + std::string(server) + "&type=" + std::string(type) +
                                           "&after=" + std::to_string(after) + "&wait=" + std::to_string(wait_ms));
    return array_member(reply, "entries");
  }
  // The entry of `type` on the sync server after `after` that passes `pred`, long-polling up to `limit`.
  std::optional<json::Value> wait_for_entry(std::string_view type, std::int64_t after,
                                            std::function<bool(const json::Value&)> pred,
                                            std::chrono::milliseconds limit = 2s) {
    const auto end = Clock::now() + limit;
    std::int64_t seen = after;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      for (const json::Value& entry : log_of("sync", type, seen, static_cast<int>(left))) {
        if (pred(entry)) return entry;
        seen = std::max(seen, int_member(entry, "seq"));
      }
    }
  }
  // The close of the sync connection `connection`, logged after `after`.
  std::optional<json::Value> wait_for_close(std::int64_t after, std::int64_t connection) {
    return wait_for_entry("connection", after, [&](const json::Value& e) {
      return text_member(e, "event") == "close" && int_member(e, "connection") == connection;
    });
  }
  // The finished stream requests after `after`, oldest first.
  std::vector<json::Value> stream_requests(std::int64_t after) {
    std::vector<json::Value> out;
    for (json::Value& entry : log_of("sync", "request", after)) {
      if (text_member(entry, "path") == "/sync/stream") out.push_back(std::move(entry));
    }
    return out;
  }
  // The connection a stream's request came on, from its request entry (logged once the stream closed).
  std::optional<std::int64_t> connection_of_stream(std::int64_t after, std::int64_t started_at) {
    std::optional<json::Value> request = wait_for_entry("request", after, [&](const json::Value& e) {
      return text_member(e, "path") == "/sync/stream" && int_member(e, "startedAt") <= started_at &&
             int_member(e, "endedAt") >= started_at;
    });
    if (!request) return std::nullopt;
    return int_member(*request, "connection");
  }

  std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  }
};

// The subscriptions a stream request's body names, as "name params" texts.
std::vector<std::string> subscriptions_in(const json::Value& request) {
  std::vector<std::string> out;
  json::Result<json::Value> body = json::parse_value(text_member(request, "body"));
  EXPECT_TRUE(body) << "the stream request's body is not JSON";
  if (!body) return out;
  const json::Value* streams = member(*body, "streams");
  if (!streams) return out;
  for (const json::Value& s : array_member(*streams, "subscriptions")) {
    const json::Value* params = member(s, "parameters");
    out.push_back(text_member(s, "stream") + " " + (params ? json::to_json(*params) : std::string("?")));
  }
  return out;
}

TEST_F(SyncReconnectTest, ASubscriptionChangeReplacesTheStreamWithoutTheRetryDelay) {
  generate(kReconnectDataSet);
  ASSERT_NO_FATAL_FAILURE(sync_generated(kLongDelay));
  std::optional<json::Value> first = wait_for_stream([](const json::Value&) { return true; });
  ASSERT_TRUE(first);
  const std::int64_t mark = log_mark();

  // As the bridge does it: the engine's table first, then the registry, then the running iteration.
  StreamKey key = make_stream_key("extra", R"({"x":1})");
  Status subscribed =
      runtime::block_on(change_stream_subscription(database(), SubscribeChange{key, 60s, std::nullopt}));
  ASSERT_TRUE(subscribed) << subscribed.error().display();
  StreamRegistration registration = register_stream_subscription(database(), key);
  ASSERT_TRUE(registration.keys);
  const auto asked = Clock::now();
  runtime::block_on(update_subscriptions(database(), *registration.keys));

  std::optional<json::Value> second = wait_for_stream_other_than(int_member(*first, "id"));
  ASSERT_TRUE(second) << "no new stream within " << kAtOnce.count() << " s";
  const std::int64_t took = elapsed_ms(asked);
  std::optional<std::int64_t> old_connection = connection_of_stream(mark, int_member(*first, "startedAt"));
  ASSERT_TRUE(old_connection) << "the old stream's request is not logged as finished";
  EXPECT_TRUE(wait_for_close(mark, *old_connection)) << "the old stream's connection stays open";
  RecordProperty("replaced_after_ms", std::to_string(took));

  // The new stream's request is logged with its body once it has closed too.
  disconnect_now();
  ASSERT_TRUE(wait_for_entry("request", mark, [&](const json::Value& e) {
    return text_member(e, "path") == "/sync/stream" && int_member(e, "connection") != *old_connection;
  }));
  std::vector<json::Value> requests = stream_requests(mark);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(subscriptions_in(requests[0]), std::vector<std::string>{});
  EXPECT_EQ(subscriptions_in(requests[1]), std::vector<std::string>{R"(extra {"x":1})"});
}

// A token_expires_in line of 0 ends the stream; the client is to fetch new credentials and stream
// again at once. Once from a line the test asks for while synced, once from a token that really runs
// out (two seconds, the lines every half second).
TEST_F(SyncReconnectTest, AnExpiredTokenIsReplacedAndStreamedWithAtOnce) {
  struct Case {
    const char* name;
    const char* file;
    const char* before_connect;  // settings
    const char* once_synced;     // settings, or null
  };
  const Case cases[] = {
      {"an expiry line of 0", "line.db", R"({"syncTokenLifetime":3600,"tokenExpiresEvery":0.3})",
       R"({"nextTokenExpiresIn":0})"},
      {"a token that runs out", "runs-out.db", R"({"syncTokenLifetime":2,"tokenExpiresEvery":0.5})", nullptr},
  };
  generate(kReconnectDataSet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.before_connect);
    // Before the connect: a short-lived token may have ended the stream by the time it is seen.
    const std::int64_t mark = log_mark();
    ASSERT_NO_FATAL_FAILURE(sync_generated(kLongDelay, c.file));
    std::optional<json::Value> first = wait_for_stream([](const json::Value&) { return true; });
    ASSERT_TRUE(first);
    const int calls = connector_->calls();
    const std::string token = connector_->last_token();
    if (c.once_synced) settings(c.once_synced);

    std::optional<json::Value> second = wait_for_stream_other_than(int_member(*first, "id"));
    ASSERT_TRUE(second) << "no new stream within " << kAtOnce.count() << " s";
    // The old stream's last line was the expiry that ended it.
    std::optional<json::Value> last;
    for (json::Value& line : log_of("sync", "line", mark)) {
      if (int_member(line, "stream") == int_member(*first, "id")) last = std::move(line);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(text_member(*last, "kind"), "token_expires_in");
    const std::int64_t gap = int_member(*second, "startedAt") - int_member(*last, "at");
    EXPECT_LT(gap, std::chrono::duration_cast<std::chrono::milliseconds>(kAtOnce).count());
    RecordProperty(std::string(c.file) + "_reopened_after_ms", std::to_string(gap));
    EXPECT_GT(connector_->calls(), calls);
    EXPECT_NE(connector_->last_token(), token);
    disconnect_now();
  }
}

// A sync service whose clock runs ahead finds every token expired: each stream ends with a
// token_expires_in line of 0 right after its first checkpoint. The first expiry is followed by a new
// token and stream at once, every later one by the retry delay first; counted from the back end's log
// over three retry delays. Without that brake the client asks for a token and a stream as fast as the
// two servers answer.
TEST_F(SyncReconnectTest, TokensThatAreAlwaysExpiredAreAskedForAtTheRetryDelay) {
  constexpr auto kDelay = 1s;
  constexpr std::int64_t kDelayMs = 1000;
  constexpr std::int64_t kWindowMs = 3 * kDelayMs;
  // The log's times are whole milliseconds, each taken a moment apart from the event it marks.
  constexpr std::int64_t kSlackMs = 50;
  generate(kReconnectDataSet);
  settings(R"({"tokenExpiresEvery":0.05,"tokenExpiresIn":0})");
  const std::int64_t mark = log_mark();
  open(schema_from_json(test_support::kGeneratedSchema), true);
  connect_with(connector_, kDelay);
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
  disconnect_now();

  std::vector<std::int64_t> tokens;  // when each token request came
  for (const json::Value& entry : log_of("api", "request", mark)) {
    if (text_member(entry, "path").starts_with("/api/ostrel/token")) tokens.push_back(int_member(entry, "startedAt"));
  }
  std::vector<std::int64_t> expiries;  // when each stream's expiry line went
  for (const json::Value& line : log_of("sync", "line", mark)) {
    if (text_member(line, "kind") == "token_expires_in") expiries.push_back(int_member(line, "at"));
  }
  // A slow machine gets fewer requests in, never more: the first two are all that must come.
  ASSERT_GE(tokens.size(), 2u);
  ASSERT_GE(expiries.size(), tokens.size() - 1);
  EXPECT_LE(tokens.size(), 2 + kWindowMs / kDelayMs);
  RecordProperty("token_requests_in_window", std::to_string(tokens.size()));
  EXPECT_LT(tokens[1] - expiries[0], kDelayMs) << "the first expiry was not followed at once";
  std::int64_t shortest_wait = kWindowMs;  // from an expiry after the first to the next token request
  for (std::size_t k = 2; k < tokens.size(); ++k) shortest_wait = std::min(shortest_wait, tokens[k] - expiries[k - 1]);
  EXPECT_GE(shortest_wait, kDelayMs - kSlackMs);
}

// A second connect, with the connector of another cashier of the same branch, streams at once with
// that cashier's token, whether a stream is open or the actor is inside a retry delay after a
// failure; the stream the first connector's token opened is closed. The back end tells the two
// streams apart by their tokens' user.
TEST_F(SyncReconnectTest, ASecondConnectStreamsAtOnceWithTheNewToken) {
  generate(kReconnectDataSet);
  struct Case {
    const char* file;
    bool failing;  // the first connect's stream is refused, so the actor waits its retry delay
  };
  std::string first_user;
  std::string second_user;
  // "running" goes first: it learns both users from the streams it sees.
  std::shared_ptr<test_support::DevBackendConnector> first = connector_;
  auto second = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url(),
                                                           test_support::DevBackendAccount{"0711000203", "2222"});
  ASSERT_TRUE(second) << second.error();
  for (const Case& c : {Case{"running.db", false}, Case{"waiting.db", true}}) {
    SCOPED_TRACE(c.file);
    const int first_calls = first->calls();
    const int second_calls = (*second)->calls();
    open(schema_from_json(test_support::kGeneratedSchema), true, c.file);
    const std::int64_t mark = log_mark();
    std::optional<json::Value> old;
    if (c.failing) {
      fault(R"({"server":"sync","path":"/sync/stream","kind":"status","status":503,"body":"busy"})");
      connect_with(first, kLongDelay);
      ASSERT_TRUE(wait_for_download_error([](const OstrelError&) { return true; }, kAtOnce));
      std::vector<json::Value> refused = stream_requests(mark);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(int_member(refused[0], "status"), 503);
      EXPECT_TRUE(open_streams().empty());
    } else {
      connect_with(first, kLongDelay);
      ASSERT_TRUE(wait_for_rows("t0", kPerTable));
      old = wait_for_stream([](const json::Value&) { return true; });
      ASSERT_TRUE(old);
      first_user = json_member(*old, "user");
    }
    ASSERT_EQ(first->calls(), first_calls + 1);

    const auto asked = Clock::now();
    connect_with(*second, kLongDelay);
    std::optional<json::Value> now =
        wait_for_stream([&](const json::Value& s) { return !old || int_member(s, "id") != int_member(*old, "id"); });
    ASSERT_TRUE(now) << "no new stream within " << kAtOnce.count() << " s";
    RecordProperty(std::string(c.file) + "_streamed_after_ms", std::to_string(elapsed_ms(asked)));
    EXPECT_EQ((*second)->calls(), second_calls + 1);
    EXPECT_EQ(first->calls(), first_calls + 1);
    if (!c.failing) second_user = json_member(*now, "user");
    EXPECT_FALSE(second_user.empty());
    EXPECT_EQ(json_member(*now, "user"), second_user);
    EXPECT_NE(json_member(*now, "user"), first_user);
    if (old) {
      std::optional<std::int64_t> connection = connection_of_stream(mark, int_member(*old, "startedAt"));
      ASSERT_TRUE(connection) << "the old stream's request is not logged as finished";
      EXPECT_TRUE(wait_for_close(mark, *connection));
    }
    ASSERT_TRUE(wait_for_rows("t1", kPerTable));
    disconnect_now();
  }
}

// disconnect returns once the iteration has ended, and the iteration ends only after it has told the
// engine, on the writer, and dropped its response. To see the order from outside, a page write holds
// the writer while disconnect is asked: the call must not return before the write has let go, and by
// its return the status is no longer connected. The socket is another matter: the HTTP client
// closes an aborted transfer's socket on its own agent thread, so the client's end of the connection
// (read from the kernel's table) may outlive the call by that hand-over, and the back end logs the
// close once it has read it. Both are awaited with a bound; what the socket was at the return is
// printed. Then the client is quiet until it is told to connect again.
TEST_F(SyncReconnectTest, DisconnectReturnsWithTheStreamClosedAndNothingFollows) {
  constexpr auto kDelay = 200ms;
  generate(kReconnectDataSet);
  ASSERT_NO_FATAL_FAILURE(sync_generated(kDelay));
  std::optional<json::Value> stream = wait_for_stream([](const json::Value&) { return true; });
  ASSERT_TRUE(stream);
  ASSERT_EQ(client_sockets_to(backend_->ports().sync), 1);
  const int calls = connector_->calls();
  const std::int64_t mark = log_mark();

  constexpr auto kWrite = 300ms;
  std::atomic<bool> writing{false};
  Clock::time_point write_ended;
  std::thread page([&] {
    Result<ConnectionLease> writer = runtime::block_on(acquire_connection(database(), true));
    ASSERT_TRUE(writer) << writer.error().display();
    writing = true;
    std::this_thread::sleep_for(kWrite);
    write_ended = Clock::now();  // the lease goes just after
  });
  ASSERT_TRUE(eventually([&] { return writing.load(); }, kAtOnce, kBackendPoll));
  disconnect_now();
  const auto returned = Clock::now();
  const int open_at_return = client_sockets_to(backend_->ports().sync);
  EXPECT_FALSE(current_sync_status(database())->core().connected);
  page.join();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(returned - write_ended).count(), 0)
      << "disconnect returned (us after the write) while the iteration still waited for the writer";
  EXPECT_TRUE(eventually([&] { return client_sockets_to(backend_->ports().sync) == 0; }, 2s, kBackendPoll))
      << "the client's connection stays open";
  std::printf("[ disconnect ] client sockets open at the return: %d, closed %lld ms after it\n", open_at_return,
              static_cast<long long>(elapsed_ms(returned)));
  RecordProperty("open_at_return", open_at_return);
  std::optional<std::int64_t> connection = connection_of_stream(mark, int_member(*stream, "startedAt"));
  ASSERT_TRUE(connection) << "the stream's request is not logged as finished";
  EXPECT_TRUE(wait_for_close(mark, *connection));
  EXPECT_TRUE(open_streams().empty());

  // Nothing asked for two retry delays (and more): no request, no new connection, no token.
  const std::int64_t quiet = log_mark();
  std::this_thread::sleep_for(2 * kDelay + 100ms);
  for (const char* server : {"sync", "api"}) {
    SCOPED_TRACE(server);
    EXPECT_TRUE(log_of(server, "request", quiet).empty());
    for (const json::Value& entry : log_of(server, "connection", quiet)) {
      EXPECT_NE(text_member(entry, "event"), "open");
    }
  }
  EXPECT_EQ(connector_->calls(), calls);

  // A connect right after syncs: the rows added now arrive.
  connect_now(kDelay);
  control("POST", "/dataset/rows",
          R"({"put":[{"bucket":"bucket0","table":"t0","id":"added-0","data":{"n":5000,"text":"after"}},)"
          R"({"bucket":"bucket1","table":"t0","id":"added-1","data":{"n":5001,"text":"after"}}]})");
  EXPECT_TRUE(wait_for_rows("t0", kPerTable + 2));
  EXPECT_EQ(connector_->calls(), calls + 1);
}

// While the credentials fetch hangs the writer is free: the iteration hands its event to the engine
// under the writer lease and gives the lease back before it carries out the engine's answer.
TEST_F(SyncReconnectTest, APageWriteGetsTheWriterWhileTheTokenFetchHangs) {
  constexpr auto kDelay = 200ms;
  constexpr auto kWriteLimit = 50ms;  // the goal for a page write to have the writer
  generate(kReconnectDataSet);
  struct Case {
    const char* name;
    const char* file;
    std::function<void()> hang;
    std::function<void()> lift;
  };
  const Case cases[] = {
      {"the connector hangs", "hang-connector.db", [&] { connector_->set_hang(true); },
       [&] { connector_->set_hang(false); }},
      // The hung request is held until its connection breaks (the client sets no time-out), so the
      // api server is restarted, which drops it; the iteration fails and the retry fetches anew.
      {"the token route hangs", "hang-route.db",
       [&] { fault(R"({"server":"api","path":"/api/ostrel/token","kind":"hang"})"); },
       [&] {
         control("POST", "/servers/stop", R"({"servers":["api"]})");
         control("POST", "/servers/start", R"({"servers":["api"]})");
       }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(schema_from_json(test_support::kGeneratedSchema), true, c.file);
    ASSERT_TRUE(runtime::block_on(ensure_initialized(database())));
    const int calls = connector_->calls();
    const std::int64_t mark = log_mark();
    c.hang();
    connect_now(kDelay);
    ASSERT_TRUE(eventually([&] { return connector_->calls() == calls + 1; }, kAtOnce, kBackendPoll));
    std::this_thread::sleep_for(50ms);  // well into the fetch

    std::vector<std::int64_t> leased_us;
    std::vector<std::int64_t> committed_us;
    for (int i = 0; i < 10; ++i) {
      const auto asked = Clock::now();
      // Bounded, so that a writer held through the fetch fails the test rather than hanging it.
      runtime::TimeoutResult<Result<ConnectionLease>> writer =
          runtime::block_on(runtime::with_timeout(acquire_connection(database(), true), 5s));
      const auto leased = Clock::now();
      ASSERT_TRUE(writer) << "no writer within 5 s";
      ASSERT_TRUE(*writer) << writer->error().display();
      const std::string insert = "INSERT INTO t0 (id, n, text) VALUES ('local-" + std::to_string(row++) + "', " +
                                 std::to_string(i) + ", 'written while the fetch hangs')";
      for (const std::string& sql : {std::string("BEGIN"), insert, std::string("COMMIT")}) {
        sqlite3* db = (*writer)->connection();
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db);
      }
      const auto committed = Clock::now();
      leased_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(leased - asked).count());
      committed_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(committed - asked).count());
    }
    EXPECT_EQ(connector_->calls(), calls + 1) << "the fetch did not hang throughout";
    EXPECT_TRUE(stream_requests(mark).empty());
    EXPECT_TRUE(open_streams().empty());
    std::string leased_text, committed_text;
    for (std::size_t i = 0; i < leased_us.size(); ++i) {
      leased_text += std::to_string(leased_us[i]) + " ";
      committed_text += std::to_string(committed_us[i]) + " ";
    }
    RecordProperty(std::string(c.name) + " leased_us", leased_text);
    RecordProperty(std::string(c.name) + " committed_us", committed_text);
    std::printf("[ %s ] lease after (us): %s\n[ %s ] committed after (us): %s\n", c.name, leased_text.c_str(), c.name,
                committed_text.c_str());
    // The goal is for the writer: the statements after it are the engine's and the disk's work,
    // printed beside it.
    for (std::int64_t us : leased_us) {
      EXPECT_LT(us, std::chrono::duration_cast<std::chrono::microseconds>(kWriteLimit).count());
    }

    // Lifted, the sync goes on: a stream opens and the data set's operations reach the client. They
    // are not applied to the tables while the local rows wait for an upload, which the connector of
    // these tests never makes, so the check counts the operations the client has stored.
    c.lift();
    EXPECT_TRUE(wait_for_stream([](const json::Value&) { return true; }));
    EXPECT_TRUE(wait_for_rows("ot_oplog", kReconnectOps));
    EXPECT_EQ(rows("t0"), 10);
    disconnect_now();
  }
}

}  // namespace
}  // namespace ostrel::client
