// A randomized soak of the whole sync client against the development back end: connects (sometimes
// as another cashier of the branch), disconnects, stream subscriptions, page writes through the
// generated tables' views, rows appended by the service, refused tokens, cut streams, failing
// connectors and expiring tokens, chosen with weights from a seeded generator.
//
// Throughout, a watchdog holds the client to what it promises: every command is acknowledged within
// two seconds, the back end never has more than one stream of this client open, no two uploads run
// at once, and once disconnect has returned the back end sees no stream of the client within 200 ms.
// At the end one last connect settles: the upload queue empties and every table holds the back
// end's rows.
//
// The seed and the duration come from OSTREL_SOAK_SEED and OSTREL_SOAK_SECONDS; the seed is printed
// first, so a failing run is replayed with it (the actions and their order are the seed's; where
// they land in the client's own timing is not):
//
//   export OSTREL_SOAK_SEED=1234 OSTREL_SOAK_SECONDS=600
//   build-asan/ostrel/tests/ostrel_service_tests --gtest_filter='SyncSoakTest.*'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "ostrel/streams.hpp"
#include "runtime/time.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::DevBackendConnector;
using test_support::eventually;
using test_support::kBackendPoll;
using test_support::UploadMode;

constexpr int kOps = 2000;
constexpr int kBuckets = 2;
constexpr int kTables = 2;
constexpr auto kAcknowledged = 2s;
constexpr auto kClosedAfterDisconnect = 200ms;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kDefaultSeconds = 15;
constexpr auto kSettleLimit = 120s;
#else
constexpr double kDefaultSeconds = 25;
constexpr auto kSettleLimit = 60s;
#endif

std::int64_t ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Uploads running now across every connector of the run, and the most seen at once: a connect
// with another connector must not leave the old one's upload running beside the new one's. Where
// two overlap, what the first was and how long it went on is kept for the report.
struct UploadCount {
  struct Call {
    int connector;
    Clock::time_point began;
  };
  std::mutex lock;
  std::map<int, Call> running;  // by call number
  int calls = 0;
  int peak = 0;
  std::string first_overlap;           // guarded by lock
  std::optional<int> overlapped_call;  // the older call of the first overlap
  Clock::time_point overlap_began{};

  int enter(int connector) {
    std::lock_guard guard(lock);
    const int call = ++calls;
    if (!running.empty() && first_overlap.empty()) {
      const auto& [older, was] = *running.begin();
      overlapped_call = older;
      overlap_began = Clock::now();
      first_overlap = "connector " + std::to_string(connector) + "'s upload began while connector " +
                      std::to_string(was.connector) + "'s, begun " + std::to_string(ms_since(was.began)) +
                      " ms before, still ran";
    }
    running.emplace(call, Call{connector, Clock::now()});
    peak = std::max(peak, static_cast<int>(running.size()));
    return call;
  }
  void leave(int call) {
    std::lock_guard guard(lock);
    running.erase(call);
    if (overlapped_call == call) {
      first_overlap += "; it ended " + std::to_string(ms_since(overlap_began)) + " ms after the second began";
      overlapped_call.reset();
    }
  }
  int peak_now() {
    std::lock_guard guard(lock);
    return peak;
  }
  std::string overlap() {
    std::lock_guard guard(lock);
    return first_overlap;
  }
};

// The test connector with its uploads counted while they run (a dropped one stops counting when
// its frame goes).
class CountedConnector final : public BackendConnector {
 public:
  CountedConnector(std::shared_ptr<DevBackendConnector> inner, std::shared_ptr<UploadCount> count, int number)
      : inner_(std::move(inner)), count_(std::move(count)), number_(number) {}

  runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() override {
    std::shared_ptr<DevBackendConnector> inner = inner_;
    Result<SyncCredentials> credentials = co_await inner->fetch_sync_credentials();
    co_return credentials;
  }
  runtime::Task<Status> upload_data() override {
    Running running(*count_, number_);
    std::shared_ptr<DevBackendConnector> inner = inner_;
    Status outcome = co_await inner->upload_data();
    co_return outcome;
  }

  DevBackendConnector& inner() { return *inner_; }

 private:
  struct Running {
    Running(UploadCount& c, int connector) : count(c), call(c.enter(connector)) {}
    ~Running() { count.leave(call); }
    UploadCount& count;
    int call;
  };

  std::shared_ptr<DevBackendConnector> inner_;
  std::shared_ptr<UploadCount> count_;
  int number_;
};

enum class Action { kConnect, kDisconnect, kSubscribe, kUnsubscribe, kWrite, kService, kRefuse, kCut, kFail, kExpire };
struct Weighted {
  Action action;
  const char* name;
  int weight;
};
constexpr Weighted kActions[] = {
    {Action::kConnect, "connect", 10},
    {Action::kDisconnect, "disconnect", 5},
    {Action::kSubscribe, "subscribe", 4},
    {Action::kUnsubscribe, "unsubscribe", 3},
    {Action::kWrite, "write", 12},
    {Action::kService, "service", 10},
    {Action::kRefuse, "401", 3},
    {Action::kCut, "cut", 4},
    {Action::kFail, "connector-failure", 2},
    {Action::kExpire, "token-expiry", 2},
};

// Demo accounts of the Kilele branch that may sync: the fixture's cashier first.
const test_support::DevBackendAccount kAccounts[] = {
    {"0711000202", "1111"}, {"0711000203", "2222"}, {"0711000201", "1357"}};

// A row of a generated data set: its table follows from its number.
std::string generated_table(int n) { return "t" + std::to_string((n / kBuckets) % kTables); }

// Rows as "id|n|text", sorted; "-" for a missing value.
using RowTexts = std::vector<std::string>;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

class SyncSoakTest : public test_support::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    generate(R"({"ops":)" + std::to_string(kOps) + R"(,"buckets":)" + std::to_string(kBuckets) + R"(,"tables":)" +
             std::to_string(kTables) + "}");
    // Expiry lines often enough that a requested expiry of 0 is sent soon.
    settings(R"({"tokenExpiresEvery":0.5})");
    open_generated();
    ASSERT_TRUE(runtime::block_on(ensure_initialized(database())));
    client_id_ = local("SELECT ostrel_client_id()").at(0);
    uploads_ = std::make_shared<UploadCount>();
    for (const test_support::DevBackendAccount& account : kAccounts) {
      std::shared_ptr<DevBackendConnector> inner = connector_;
      if (&account != &kAccounts[0]) {
        auto signed_in = DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url(), account);
        ASSERT_TRUE(signed_in) << signed_in.error();
        inner = *signed_in;
      }
      inner->set_database(database());
      connectors_.push_back(std::make_shared<CountedConnector>(inner, uploads_, static_cast<int>(connectors_.size())));
    }
  }
  void TearDown() override {
    stop_watchdog();
    handles_.clear();
    SyncServiceTest::TearDown();
  }

  // The control API from the action thread and the watchdog alike, one request at a time.
  json::Value ctl(std::string_view method, std::string_view path, std::string_view body = {}) {
    std::lock_guard guard(control_lock_);
    return control(method, path, body);
  }

  void violation(std::string what) {
    std::lock_guard guard(trace_lock_);
    std::string last = trace_.empty() ? std::string("(before the first action)") : trace_.back();
    ADD_FAILURE() << what << " [after action " << last << "; seed " << seed_ << "]";
    ++violations_;
  }
  void note(std::string action) {
    std::lock_guard guard(trace_lock_);
    trace_.push_back(std::to_string(step_) + " " + std::move(action));
    if (trace_.size() > 40) trace_.pop_front();
  }

  // The streams the back end has open for this database's client (one with no client id counts too).
  int open_streams() {
    json::Value reply = ctl("GET", "/streams");
    const json::Value* streams = reply.kind() == json::ValueKind::kObject ? reply.object().find("streams") : nullptr;
    if (!streams || streams->kind() != json::ValueKind::kArray) return -1;
    int count = 0;
    for (const json::Value& stream : streams->array()) {
      const json::Value* id = stream.kind() == json::ValueKind::kObject ? stream.object().find("clientId") : nullptr;
      if (!id || id->kind() != json::ValueKind::kString || id->string() == client_id_) ++count;
    }
    return count;
  }

  void start_watchdog() {
    watchdog_ = std::thread([this] {
      while (!stop_.load()) {
        const int open = open_streams();
        if (open > 1) violation(std::to_string(open) + " streams of the client open at the back end");
        if (open > 0 && quiet_.load()) violation("a stream is open while the client is disconnected");
        max_streams_ = std::max(max_streams_.load(), open);
        if (const int peak = uploads_->peak_now(); peak > 1 && !upload_overlap_reported_.exchange(true)) {
          violation(std::to_string(peak) + " uploads ran at once: " + uploads_->overlap());
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_watchdog() {
    stop_ = true;
    if (watchdog_.joinable()) watchdog_.join();
  }

  // Runs a command and holds it to its acknowledgement time; a hard bound keeps a lost one from
  // hanging the run.
  template <class T>
  runtime::TimeoutResult<T> command(const char* what, runtime::Task<T> task) {
    const auto asked = Clock::now();
    runtime::TimeoutResult<T> done = runtime::block_on(runtime::with_timeout(std::move(task), 30s));
    const std::int64_t took = ms_since(asked);
    slowest_command_ms_ = std::max(slowest_command_ms_, took);
    if (!done) {
      violation(std::string(what) + " not acknowledged within 30 s");
    } else if (took > std::chrono::duration_cast<std::chrono::milliseconds>(kAcknowledged).count()) {
      violation(std::string(what) + " acknowledged after " + std::to_string(took) + " ms");
    }
    return done;
  }

  // One text per row of `sql` on a reader, its columns joined by '|', "-" for NULL, sorted.
  RowTexts local(const std::string& sql) {
    RowTexts rows = test_support::SyncServiceTest::local_rows(sql, "-");
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  RowTexts table_rows(const std::string& table) { return local("SELECT id, n, text FROM " + table); }
  RowTexts remote_rows(const std::string& table) {
    json::Value reply = ctl("GET", "/state/rows?table=" + table);
    const json::Value* rows = reply.kind() == json::ValueKind::kObject ? reply.object().find("rows") : nullptr;
    RowTexts out;
    if (!rows || rows->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& row : rows->array()) {
      std::string text;
      for (const char* name : {"id", "n", "text"}) {
        const json::Value* v = row.kind() == json::ValueKind::kObject ? row.object().find(name) : nullptr;
        if (*name != 'i') text += "|";
        if (!v || v->kind() == json::ValueKind::kNull) {
          text += "-";
        } else {
          text += v->kind() == json::ValueKind::kString ? v->string() : json::to_json(*v);
        }
      }
      out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  int pick(int below) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(below)); }

  // ---- The actions ----

  void do_connect() {
    if (pick(10) < 3) current_ = pick(static_cast<int>(connectors_.size()));
    const auto delay = std::chrono::milliseconds(100 + pick(101));
    note("connect as account " + std::to_string(current_) + ", retry delay " + std::to_string(delay.count()) + " ms");
    quiet_ = false;
    command("connect", connect(database(), SyncOptions(delay, connectors_[current_], true)));
  }

  void do_disconnect() {
    note("disconnect");
    if (!command("disconnect", disconnect(database()))) return;
    const auto returned = Clock::now();
    // The socket closes on the HTTP layer's thread a moment after the call; the back end then sees it.
    const bool closed = eventually([&] { return open_streams() == 0; }, 2s, kBackendPoll);
    const std::int64_t took = ms_since(returned);
    close_seen_ms_ = std::max(close_seen_ms_, took);
    if (!closed) {
      violation("a stream stays open 2 s after disconnect returned");
    } else if (took > std::chrono::duration_cast<std::chrono::milliseconds>(kClosedAfterDisconnect).count()) {
      violation("the stream was still open " + std::to_string(took) + " ms after disconnect returned");
    }
    // From now until the next connect nothing may open.
    quiet_ = closed;
  }

  void do_subscribe() {
    const int k = pick(4);
    const StreamKey key = make_stream_key("soak", R"({"k":)" + std::to_string(k) + "}");
    note("subscribe " + std::to_string(k));
    auto changed =
        command("subscribe", change_stream_subscription(database(), SubscribeChange{key, 60s, std::nullopt}));
    if (!changed) return;
    EXPECT_TRUE(*changed) << changed->error().display();
    StreamRegistration registration = register_stream_subscription(database(), key);
    handles_[k] = registration.handle;
    command("resolve_offline_state", resolve_offline_state(database()));
    if (registration.keys) command("update_subscriptions", update_subscriptions(database(), *registration.keys));
  }

  void do_unsubscribe() {
    if (handles_.empty()) return do_subscribe();
    auto it = std::next(handles_.begin(), pick(static_cast<int>(handles_.size())));
    const StreamKey key = it->second->key();
    note("unsubscribe " + std::to_string(it->first));
    auto changed = command("unsubscribe", change_stream_subscription(database(), UnsubscribeChange{key}));
    if (changed) {
      EXPECT_TRUE(*changed) << changed->error().display();
    }
    handles_.erase(it);
    command("resolve_offline_state", resolve_offline_state(database()));
    command("update_subscriptions", update_subscriptions(database(), registered_stream_keys(database())));
  }

  // A row to change: one of the data set's, or one the page or the service made.
  std::pair<std::string, std::string> some_row() {
    const int from = pick(3);
    if (from == 1 && !created_.empty()) return created_[pick(static_cast<int>(created_.size()))];
    if (from == 2 && !service_.empty()) return service_[pick(static_cast<int>(service_.size()))].first;
    const int n = pick(kOps);
    return {generated_table(n), std::to_string(n)};
  }

  void do_write() {
    auto writer = runtime::block_on(runtime::with_timeout(acquire_connection(database(), true), 30s));
    if (!writer) return violation("no writer within 30 s");
    ASSERT_TRUE(*writer) << (*writer).error().display();
    sqlite3* db = (*writer)->connection();
    std::string sql = "BEGIN;";
    std::string what = "write";
    for (int i = pick(3); i >= 0; --i) {
      const int value = ++serial_;
      switch (pick(3)) {
        case 0: {
          const std::string table = "t" + std::to_string(pick(kTables));
          const std::string id = "c" + std::to_string(value);
          created_.emplace_back(table, id);
          sql += "INSERT INTO " + table + " (id, n, text) VALUES ('" + id + "', " + std::to_string(value) + ", 'page " +
                 std::to_string(value) + "');";
          what += " insert " + table + "/" + id;
          break;
        }
        case 1: {
          auto [table, id] = some_row();
          // Sometimes the text alone: the back end merges what it is sent into the row.
          sql += "UPDATE " + table + " SET text = 'page edit " + std::to_string(value) + "'" +
                 (pick(2) ? ", n = " + std::to_string(value) : std::string()) + " WHERE id = '" + id + "';";
          what += " update " + table + "/" + id;
          break;
        }
        default: {
          auto [table, id] = some_row();
          sql += "DELETE FROM " + table + " WHERE id = '" + id + "';";
          what += " delete " + table + "/" + id;
        }
      }
    }
    note(what);
    Status done = run_sql(db, sql + "COMMIT");
    if (!done) {
      ADD_FAILURE() << sql << ": " << done.error().display();
      (void)run_sql(db, "ROLLBACK");
    }
  }

  // Operations appended by the service. Every row stays in one bucket, the one the back end's
  // uploads put it in too: a data set row its own, a page row the first.
  void do_service() {
    json::Writer put;
    json::Writer remove;
    put.begin_array();
    remove.begin_array();
    std::string what = "service";
    for (int i = pick(4); i >= 0; --i) {
      const int value = ++serial_;
      std::string table, id, bucket;
      const int from = pick(4);
      if (from == 0 || (from == 1 && service_.empty())) {
        table = "t" + std::to_string(pick(kTables));
        id = "s" + std::to_string(value);
        bucket = "bucket" + std::to_string(value % kBuckets);
        service_.push_back({{table, id}, bucket});
      } else if (from == 1) {
        const auto& row = service_[pick(static_cast<int>(service_.size()))];
        std::tie(table, id) = row.first;
        bucket = row.second;
      } else if (from == 2 && !created_.empty()) {
        std::tie(table, id) = created_[pick(static_cast<int>(created_.size()))];
        bucket = "bucket0";
      } else {
        const int n = pick(kOps);
        table = generated_table(n);
        id = std::to_string(n);
        bucket = "bucket" + std::to_string(n % kBuckets);
      }
      json::Writer& list = pick(4) == 0 ? remove : put;
      list.begin_object().key("bucket").string(bucket).key("table").string(table).key("id").string(id);
      if (&list == &put) {
        list.key("data").begin_object().key("n").integer(value).key("text").string("service " + std::to_string(value));
        list.end_object();
      }
      list.end_object();
      what += (&list == &put ? " put " : " remove ") + table + "/" + id;
    }
    put.end_array();
    remove.end_array();
    note(what);
    ctl("POST", "/dataset/rows", R"({"put":)" + put.take() + R"(,"remove":)" + remove.take() + "}");
  }

  void do_refuse() {
    const std::string token = connectors_[current_]->inner().last_token();
    const bool stream = pick(2) == 0;
    note(std::string("401: revoke the current sync token, refuse the next ") +
         (stream ? "stream" : "write checkpoint"));
    if (!token.empty()) {
      std::string body = R"({"token":)";
      json::append_quoted(body, token);
      ctl("POST", "/tokens/revoke", body + "}");
    }
    const char* path = stream ? "/sync/stream" : "/write-checkpoint2.json";
    ctl("POST", "/faults",
        std::string(R"({"server":"sync","path":")") + path +
            R"(","kind":"status","status":401,"body":"{\"error\":\"Not authenticated\"}"})");
  }

  void do_cut() {
    if (pick(2)) {
      const int lines = pick(6);
      note("cut the next stream after " + std::to_string(lines) + " lines");
      ctl("POST", "/faults",
          R"({"server":"sync","path":"/sync/stream","kind":"cut","lines":)" + std::to_string(lines) + "}");
    } else {
      note("close the open streams");
      ctl("POST", "/streams/close");
    }
  }

  void do_fail() {
    const auto lasting = std::chrono::milliseconds(200 + pick(601));
    note("connector " + std::to_string(current_) + " fails for " + std::to_string(lasting.count()) + " ms");
    DevBackendConnector& inner = connectors_[current_]->inner();
    inner.set_failure(ostrel_error_from_kind(InvalidCredentials{}));
    inner.set_upload_mode(UploadMode::fail("the store is unreachable"));
    failing_until_[current_] = Clock::now() + lasting;
  }
  void lift_failures(bool all) {
    for (auto it = failing_until_.begin(); it != failing_until_.end();) {
      if (!all && it->second > Clock::now()) {
        ++it;
        continue;
      }
      connectors_[it->first]->inner().set_failure(std::nullopt);
      connectors_[it->first]->inner().set_upload_mode(UploadMode::complete());
      it = failing_until_.erase(it);
    }
  }

  void do_expire() {
    note("token expiry");
    ctl("PATCH", "/settings", R"({"nextTokenExpiresIn":0})");
  }

  void run(Action action) {
    switch (action) {
      case Action::kConnect: return do_connect();
      case Action::kDisconnect: return do_disconnect();
      case Action::kSubscribe: return do_subscribe();
      case Action::kUnsubscribe: return do_unsubscribe();
      case Action::kWrite: return do_write();
      case Action::kService: return do_service();
      case Action::kRefuse: return do_refuse();
      case Action::kCut: return do_cut();
      case Action::kFail: return do_fail();
      case Action::kExpire: return do_expire();
    }
  }

  Action choose() {
    int total = 0;
    for (const Weighted& w : kActions) total += w.weight;
    int at = pick(total);
    for (const Weighted& w : kActions) {
      if (at < w.weight) return w.action;
      at -= w.weight;
    }
    return Action::kWrite;
  }

  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::string client_id_;
  std::shared_ptr<UploadCount> uploads_;
  std::vector<std::shared_ptr<CountedConnector>> connectors_;
  int current_ = 0;
  std::map<int, Clock::time_point> failing_until_;
  std::map<int, std::shared_ptr<StreamSubscriptionHandle>> handles_;
  std::vector<std::pair<std::string, std::string>> created_;  // (table, id) of the page's inserts
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> service_;  // ((table, id), bucket)
  int serial_ = 0;
  int step_ = 0;

  std::mutex control_lock_;
  std::mutex trace_lock_;
  std::deque<std::string> trace_;
  std::atomic<int> violations_{0};
  std::thread watchdog_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_streams_{0};
  std::atomic<bool> quiet_{false};  // disconnected, and its stream seen closed
  std::atomic<bool> upload_overlap_reported_{false};
  std::int64_t slowest_command_ms_ = 0;
  std::int64_t close_seen_ms_ = 0;
};

TEST_F(SyncSoakTest, RandomActionsKeepTheClientsPromisesAndSettleOnTheBackEndsRows) {
  seed_ = std::stoull(env_or("OSTREL_SOAK_SEED", std::to_string(std::random_device{}())));
  const double seconds = std::stod(env_or("OSTREL_SOAK_SECONDS", std::to_string(kDefaultSeconds)));
  std::printf("[ soak ] seed %llu, %.0f s of actions (replay: OSTREL_SOAK_SEED=%llu OSTREL_SOAK_SECONDS=%.0f)\n",
              static_cast<unsigned long long>(seed_), seconds, static_cast<unsigned long long>(seed_), seconds);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed_));
  rng_.seed(seed_);

  quiet_ = true;  // nothing is connected yet
  start_watchdog();
  std::map<std::string, int> counts;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end && violations_.load() < 10 && !HasFatalFailure()) {
    lift_failures(false);
    ++step_;
    const Action action = choose();
    ++counts[kActions[static_cast<int>(action)].name];
    run(action);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
  }
  std::string tally;
  for (const auto& [name, count] : counts) tally += name + " " + std::to_string(count) + ", ";
  std::printf("[ soak ] %d actions: %s\n", step_, tally.c_str());

  // The last connect, with everything lifted.
  lift_failures(true);
  ctl("DELETE", "/faults");
  ctl("PATCH", "/settings", R"({"nextTokenExpiresIn":null})");
  current_ = 0;
  ++step_;
  note("settle");
  quiet_ = false;
  const auto settling = Clock::now();
  command("connect", connect(database(), SyncOptions(100ms, connectors_[0], true)));
  RowTexts queue, local0, local1, remote0, remote1;
  const bool settled = eventually(
      [&] {
        queue = local("SELECT id, tx_id FROM ot_crud");
        if (!queue.empty()) return false;
        local0 = table_rows("t0");
        remote0 = remote_rows("t0");
        local1 = table_rows("t1");
        remote1 = remote_rows("t1");
        return local0 == remote0 && local1 == remote1;
      },
      kSettleLimit, kBackendPoll);
  const std::int64_t settle_ms = ms_since(settling);
  stop_watchdog();
  std::printf(
      "[ soak ] the settling connect waited %lld ms; slowest command %lld ms; stream closed %lld ms after a disconnect at "
      "most; at most %d streams and %d uploads at once; %zu page rows made, %zu service rows\n",
      static_cast<long long>(settle_ms), static_cast<long long>(slowest_command_ms_),
      static_cast<long long>(close_seen_ms_), max_streams_.load(), uploads_->peak_now(), created_.size(),
      service_.size());
  EXPECT_TRUE(settled) << "not settled within " << kSettleLimit.count() << " s (seed " << seed_ << "): " << queue.size()
                       << " queued entries; t0 " << local0.size() << " local rows, " << remote0.size()
                       << " at the back end; t1 " << local1.size() << " and " << remote1.size();
  if (!settled && queue.empty()) {
    for (const auto& [mine, theirs] : {std::pair{&local0, &remote0}, std::pair{&local1, &remote1}}) {
      RowTexts only_here, only_there;
      std::set_difference(mine->begin(), mine->end(), theirs->begin(), theirs->end(), std::back_inserter(only_here));
      std::set_difference(theirs->begin(), theirs->end(), mine->begin(), mine->end(), std::back_inserter(only_there));
      for (std::size_t i = 0; i < std::min<std::size_t>(only_here.size(), 5); ++i)
        ADD_FAILURE() << "only local: " << only_here[i];
      for (std::size_t i = 0; i < std::min<std::size_t>(only_there.size(), 5); ++i)
        ADD_FAILURE() << "only at the back end: " << only_there[i];
    }
  }
  EXPECT_GE(uploads_->peak_now(), 1) << "nothing was uploaded";
  if (const std::string overlap = uploads_->overlap(); !overlap.empty()) std::printf("[ soak ] %s\n", overlap.c_str());
  if (HasFailure()) {
    std::lock_guard guard(trace_lock_);
    std::printf("[ soak ] the last actions (seed %llu):\n", static_cast<unsigned long long>(seed_));
    for (const std::string& line : trace_) std::printf("  %s\n", line.c_str());
  }
}

}  // namespace
}  // namespace ostrel::client
