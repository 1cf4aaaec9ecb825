// Uploads 10,000 queued rows, 1,000 local transactions of 10, from a database file to the development
// back end through the whole sync client: the upload actor's pass hands the queue to the tests'
// connector (DevBackendConnector, mode complete: one POST to the CRUD route per transaction, then its
// completion), and the clock runs from the moment the connector may upload until the queue is empty
// and the local target is the write checkpoint the sync service gave. The connector starts in its
// hanging mode, so the queue is filled (and the small data set downloaded) before anything is
// posted; releasing it starts the clock.
//
// In the same run the baseline does the necessary work alone on the same file and endpoint: the same
// 1,000 bodies (those the connector posted, the back end's record of applied uploads reset between
// the two) posted one after another with plain libcurl on one easy handle that keeps its connection,
// each followed by the queue's deletion "DELETE FROM ot_crud WHERE id <= ?" in its own transaction,
// with raw sqlite3 on the client's own writer connection. The queue it deletes from is filled again
// with writes of the same shape.
//
// The client's time is divided by the connector's three steps, timed from outside it: reading the
// queue (the call's start to its POST, which takes in the client id and the body's text), posting
// (the POST sent until its reply's body has ended) and completing (from there to the call's end).
// What remains is the pass between calls and its write checkpoint.
//
// Each round runs in a child process of its own, with its own back end and file.
//
//   sync_upload_bench [rounds] [all|client]
// (defaults 5 and all; client runs the client's upload once in this process, for a profiler).
// QUORVEL_BENCH_SYNC_DELAY_MS=5 runs it on a slow disk, whose syncs each take 5 ms longer
// (slow_disk.hpp).
#include <curl/curl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_backend.hpp"
#include "child_run.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "slow_disk.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace client = ostrel::client;

constexpr int kTransactions = 1000;
constexpr int kRowsPerTransaction = 10;
constexpr int kRows = kTransactions * kRowsPerTransaction;
constexpr int kDataSetOps = 1000;  // downloaded before the clock starts

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_upload_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- timing the connector's steps from outside it ---------------------------------------------------

// Seconds of the connector's calls made since the clock started, by step.
struct StepTimes {
  double reading = 0;
  double posting = 0;
  double completing = 0;
};

// Where the calls are: the POST of the call under way, if any. Calls are one at a time, but they and
// their requests run on the runtime's threads, hence the lock.
class StepRecorder {
 public:
  void start_clock() {
    std::lock_guard guard(lock_);
    clock_start_ = Clock::now();
    times_ = {};
  }
  void post_started() {
    std::lock_guard guard(lock_);
    post_start_ = Clock::now();
    post_end_.reset();
  }
  void post_ended() {
    std::lock_guard guard(lock_);
    post_end_ = Clock::now();
  }
  // A call that began before the clock (the connector hanging until released) counts from the clock.
  void call_ended(Clock::time_point began, Clock::time_point ended) {
    std::lock_guard guard(lock_);
    if (!clock_start_ || ended < *clock_start_) return;
    began = std::max(began, *clock_start_);
    if (post_start_ && post_end_ && *post_start_ >= began) {
      times_.reading += seconds(*post_start_ - began);
      times_.posting += seconds(*post_end_ - *post_start_);
      times_.completing += seconds(ended - *post_end_);
    } else {
      times_.reading += seconds(ended - began);
    }
    post_start_.reset();
    post_end_.reset();
  }
  StepTimes times() {
    std::lock_guard guard(lock_);
    return times_;
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  std::mutex lock_;
  std::optional<Clock::time_point> clock_start_;
  std::optional<Clock::time_point> post_start_;
  std::optional<Clock::time_point> post_end_;
  StepTimes times_;
};

// A response body that tells the recorder when it has ended.
class TimedBody final : public client::HttpBodyStream {
 public:
  TimedBody(std::unique_ptr<client::HttpBodyStream> inner, std::shared_ptr<StepRecorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
  runtime::Task<std::optional<client::Result<http::Bytes>>> next() override {
    runtime::Task<std::optional<client::Result<http::Bytes>>> item = inner_->next();
    std::optional<client::Result<http::Bytes>> got = co_await std::move(item);
    if (!got) recorder_->post_ended();
    co_return got;
  }

 private:
  std::unique_ptr<client::HttpBodyStream> inner_;
  std::shared_ptr<StepRecorder> recorder_;
};

// The connector's HTTP client: requests to URLs ending in `path` are timed until their body ends.
class TimingHttp final : public client::HttpClient {
 public:
  TimingHttp(std::shared_ptr<client::HttpClient> inner, std::string path, std::shared_ptr<StepRecorder> recorder)
      : inner_(std::move(inner)), path_(std::move(path)), recorder_(std::move(recorder)) {}
  runtime::Task<client::Result<client::HttpResponse>> send_request(client::HttpRequest request) const override {
    const bool timed = request.url.ends_with(path_);
    return send(inner_, timed ? recorder_ : nullptr, std::move(request));
  }

 private:
  static runtime::Task<client::Result<client::HttpResponse>> send(std::shared_ptr<client::HttpClient> inner,
                                                                  std::shared_ptr<StepRecorder> recorder,
                                                                  client::HttpRequest request) {
    if (recorder) recorder->post_started();
    runtime::Task<client::Result<client::HttpResponse>> sent = inner->send_request(std::move(request));
    client::Result<client::HttpResponse> response = co_await std::move(sent);
    if (!response || !recorder) co_return response;
    if (response->body) {
      response->body = std::make_unique<TimedBody>(std::move(response->body), recorder);
    } else {
      recorder->post_ended();
    }
    co_return response;
  }

  std::shared_ptr<client::HttpClient> inner_;
  std::string path_;
  std::shared_ptr<StepRecorder> recorder_;
};

// The tests' connector as the client sees it, each upload call timed.
class TimedConnector final : public client::BackendConnector {
 public:
  TimedConnector(std::shared_ptr<client::BackendConnector> inner, std::shared_ptr<StepRecorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
  runtime::Task<client::Result<client::SyncCredentials>> fetch_sync_credentials() override {
    return inner_->fetch_sync_credentials();
  }
  runtime::Task<client::Status> upload_data() override { return upload(inner_, recorder_); }

 private:
  static runtime::Task<client::Status> upload(std::shared_ptr<client::BackendConnector> inner,
                                              std::shared_ptr<StepRecorder> recorder) {
    const Clock::time_point began = Clock::now();
    runtime::Task<client::Status> call = inner->upload_data();
    client::Status status = co_await std::move(call);
    recorder->call_ended(began, Clock::now());
    co_return status;
  }

  std::shared_ptr<client::BackendConnector> inner_;
  std::shared_ptr<StepRecorder> recorder_;
};

// ---- the database file ------------------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    die(std::string(sql) + ": " + (error ? error : "?"));
}

long long scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(std::string(sql) + ": " + sqlite3_errmsg(db));
  long long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

// The local writes, as the page makes them: 1,000 transactions on the writer, each inserting 5 rows
// of about 200 bytes into each generated table through its view. `batch` keeps the ids of two
// fillings apart.
void queue_writes(const client::SyncDatabase& database, int batch) {
  client::Result<client::ConnectionLease> lease = runtime::block_on(client::acquire_connection(database, true));
  if (!lease) die("the writer: " + lease.error().display());
  sqlite3* db = lease->connection();
  sqlite3_stmt* insert[2] = {};
  for (int t = 0; t < 2; ++t) {
    const std::string sql = "INSERT INTO t" + std::to_string(t) + " (id, n, text) VALUES (?, ?, ?)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert[t], nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  const std::string text(180, 'u');
  for (int tx = 0; tx < kTransactions; ++tx) {
    exec(db, "BEGIN");
    for (int r = 0; r < kRowsPerTransaction; ++r) {
      const int n = tx * kRowsPerTransaction + r;
      const std::string id = "up" + std::to_string(batch) + "-" + std::to_string(n);
      sqlite3_stmt* stmt = insert[r % 2];
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 2, n);
      sqlite3_bind_text(stmt, 3, text.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) die(std::string("a local write: ") + sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    exec(db, "COMMIT");
  }
  for (sqlite3_stmt* stmt : insert) sqlite3_finalize(stmt);
  if (scalar(db, "SELECT count(*) FROM ot_crud") != kRows) die("the queue does not hold every write");
}

// The queue's size and the stored target, read as the upload pass reads them: in a transaction
// that is rolled back.
// The watcher reads it every millisecond beside the client, so it looks only for a first entry: a
// count would read the whole queue each time, after every write has emptied the watcher's cache.
struct QueueState {
  bool queued = false;
  std::optional<std::int64_t> target;
};

QueueState read_queue(sqlite3* db) {
  exec(db, "BEGIN");
  QueueState state;
  state.queued = scalar(db, "SELECT EXISTS (SELECT 1 FROM ot_crud)") != 0;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT ostrel_control('target_checkpoint_request_id', NULL)", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    die(std::string("read the target: ") + sqlite3_errmsg(db));
  }
  if (sqlite3_step(stmt) != SQLITE_ROW) die(std::string("read the target: ") + sqlite3_errmsg(db));
  if (sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) state.target = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  exec(db, "ROLLBACK");
  return state;
}

// The last queue id of each local transaction, in order: what each completion deletes up to.
std::vector<std::int64_t> transaction_ends(sqlite3* db) {
  std::vector<std::int64_t> ends;
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT max(id) FROM ot_crud GROUP BY tx_id ORDER BY 1";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  while (sqlite3_step(stmt) == SQLITE_ROW) ends.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  return ends;
}

// ---- the baseline -----------------------------------------------------------------------------------

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
}

struct BaselineTimes {
  double seconds = 0;
  double posting = 0;  // of which the POSTs, until their replies had ended
};

// Posts every body in turn and deletes its transaction from the queue after it.
BaselineTimes run_baseline(const std::string& crud_url, const std::string& api_token,
                           const std::vector<std::string>& bodies, const std::vector<std::int64_t>& ends, sqlite3* db) {
  if (bodies.size() != ends.size()) die("as many bodies as queued transactions are needed");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: JWT " + api_token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, crud_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  sqlite3_stmt* remove = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM ot_crud WHERE id <= ?", -1, &remove, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }

  long connections = 0;
  BaselineTimes times;
  auto began = Clock::now();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodies[i].data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[i].size()));
    reply.clear();
    const Clock::time_point post = Clock::now();
    if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) die(std::string("a POST: ") + curl_easy_strerror(rc));
    times.posting += std::chrono::duration<double>(Clock::now() - post).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die("the CRUD route answered " + std::to_string(status));
    // A transaction the back end takes for one it applied already costs it less than the client's did.
    if (reply.find("\"duplicate\"") != std::string::npos) die("the back end kept the client's uploads");
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    exec(db, "BEGIN");
    sqlite3_bind_int64(remove, 1, ends[i]);
    if (sqlite3_step(remove) != SQLITE_DONE) die(std::string("the deletion: ") + sqlite3_errmsg(db));
    sqlite3_reset(remove);
    exec(db, "COMMIT");
  }
  times.seconds = std::chrono::duration<double>(Clock::now() - began).count();

  if (connections != 1) die("the baseline opened " + std::to_string(connections) + " connections, not one");
  sqlite3_finalize(remove);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (scalar(db, "SELECT count(*) FROM ot_crud") != 0) die("the baseline left the queue filled");
  return times;
}

// ---- one round --------------------------------------------------------------------------------------

struct Outcome {
  double client_seconds = 0;
  BaselineTimes baseline;
  StepTimes steps;
  int posts = 0;
};

std::string path_in(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// With `baseline` false, the client alone.
Outcome run_round(const std::filesystem::path& dir, bool baseline) {
  bench::Backend backend = bench::Backend::start(die);
  backend.generate(kDataSetOps, kDataSetOps);
  auto signed_in = test_support::DevBackendConnector::sign_in(backend.server.api_url(), backend.server.sync_url());
  if (!signed_in) die("sign in: " + signed_in.error());
  // The signed-in connector's token, in a connector of the same kind whose HTTP client is timed.
  auto recorder = std::make_shared<StepRecorder>();
  auto http = std::make_shared<TimingHttp>(client::make_http_client(), "/api/ostrel/crud", recorder);
  auto inner = std::make_shared<test_support::DevBackendConnector>(backend.server.api_url(), backend.server.sync_url(),
                                                                   (*signed_in)->api_token(), http);
  auto connector = std::make_shared<TimedConnector>(inner, recorder);

  const std::string file = path_in(dir, "upload.db");
  auto pool = client::open_connection_pool(file);
  if (!pool) die("open the pool: " + pool.error().display());
  client::SyncEnvironment environment(client::make_http_client(), *pool, client::runtime_timer());
  client::SyncDatabase database =
      client::new_sync_database(std::move(environment), client::schema_from_json(test_support::kGeneratedSchema));
  client::spawn_sync_actors(client::create_sync_actors(database));
  if (auto ready = runtime::block_on(client::ensure_initialized(database)); !ready) {
    die("initialise: " + ready.error().display());
  }
  inner->set_database(database);
  inner->set_upload_mode(test_support::UploadMode::hang());

  // Our own reader of the file, for the queue and the target.
  sqlite3* watch = nullptr;
  if (sqlite3_open_v2(file.c_str(), &watch, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open the file");
  sqlite3_busy_timeout(watch, 5000);

  runtime::block_on(client::connect(database, client::SyncOptions(200ms, connector, true)));
  for (auto limit = Clock::now() + 60s;; std::this_thread::sleep_for(5ms)) {
    if (scalar(watch, "SELECT (SELECT count(*) FROM t0) + (SELECT count(*) FROM t1)") == kDataSetOps) break;
    if (Clock::now() > limit) die("the data set was not downloaded");
  }
  queue_writes(database, 0);
  const std::optional<std::int64_t> target_before = read_queue(watch).target;

  Outcome out;
  {
    recorder->start_clock();
    auto began = Clock::now();
    inner->set_upload_mode(test_support::UploadMode::complete());
    Clock::time_point done;
    for (auto limit = began + 300s;; std::this_thread::sleep_for(1ms)) {
      QueueState state = read_queue(watch);
      done = Clock::now();
      if (!state.queued && state.target && *state.target != INT64_MAX && state.target != target_before) break;
      if (done > limit) die("the queue was not uploaded");
    }
    out.client_seconds = std::chrono::duration<double>(done - began).count();
    out.steps = recorder->times();
    out.posts = static_cast<int>(inner->posted_bodies().size());
    if (out.posts != kTransactions) die("the connector posted " + std::to_string(out.posts) + " bodies");
  }
  runtime::block_on(client::disconnect(database));

  if (baseline) {
    const std::vector<std::string> bodies = inner->posted_bodies();
    backend.generate(kDataSetOps, kDataSetOps);  // forgets the uploads, so the same bodies apply again
    queue_writes(database, 1);
    client::Result<client::ConnectionLease> writer = runtime::block_on(client::acquire_connection(database, true));
    if (!writer) die("the writer: " + writer.error().display());
    const std::vector<std::int64_t> ends = transaction_ends(writer->connection());
    out.baseline = run_baseline(backend.server.api_url() + "/api/ostrel/crud", (*signed_in)->api_token(), bodies, ends,
                                writer->connection());
  }
  sqlite3_close(watch);
  backend.server.stop();
  return out;
}

// Runs one round in a child process and returns its figures; an upload that never ends ends the run
// after 600 s rather than hanging it.
Outcome in_child(const std::filesystem::path& dir) {
  return bench::run_in_child<Outcome>([&] { return run_round(dir, true); }, 600, die);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string_view scenario = argc > 2 ? argv[2] : "all";
  if (rounds < 1 || (scenario != "all" && scenario != "client")) {
    die("usage: sync_upload_bench [rounds] [all|client]");
  }
  if (auto loaded = client::load_core_extension(); !loaded) die("load the engine: " + loaded.error().display());
  if (const int delay_ms = bench::slow_disk_from_environment(); delay_ms > 0) {
    std::printf("Slow disk: every sync %d ms longer (QUORVEL_BENCH_SYNC_DELAY_MS)\n", delay_ms);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto dir = std::filesystem::temp_directory_path() / ("sync-upload-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (scenario != "all") {
    Outcome o = run_round(dir, false);
    std::filesystem::remove_all(dir);
    std::printf("client: %.0f rows/s\n", kRows / o.client_seconds);
    return 0;
  }
  std::vector<Outcome> outcomes;
  std::vector<double> base, whole, ratios;
  for (int round = 0; round < rounds; ++round) {
    Outcome o = in_child(dir);
    outcomes.push_back(o);
    base.push_back(o.baseline.seconds);
    whole.push_back(o.client_seconds);
    ratios.push_back(o.baseline.seconds / o.client_seconds);
  }
  std::filesystem::remove_all(dir);
  std::printf("Uploads: %d rows as %d local transactions of %d over loopback HTTP; medians of %d rounds\n", kRows,
              kTransactions, kRowsPerTransaction, rounds);
  std::printf(
      "  posted and deleted alone %8.0f rows/s   client %8.0f rows/s   ratio client/baseline %.2f"
      " (goal 0.8; rounds from %.2f to %.2f)\n",
      kRows / bench::median(base), kRows / bench::median(whole), bench::median(ratios),
      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  // The division is that of the round whose client time is the median, so that its parts add up.
  const Outcome& middle = *std::find_if(outcomes.begin(), outcomes.end(),
                                        [&](const Outcome& o) { return o.client_seconds == bench::median(whole); });
  const double total = middle.client_seconds;
  std::printf("  the median round's client, %.3f s:\n", total);
  auto share = [&](const char* what, double seconds) {
    std::printf("    %-30s %7.3f s  %5.1f %%  (%.2f ms a transaction)\n", what, seconds, 100 * seconds / total,
                1000 * seconds / kTransactions);
  };
  share("the connector reading", middle.steps.reading);
  share("the connector posting", middle.steps.posting);
  share("the connector completing", middle.steps.completing);
  share("the rest (pass, checkpoint)", total - middle.steps.reading - middle.steps.posting - middle.steps.completing);
  std::printf("  its baseline, %.3f s: posting %.3f s (%.2f ms a transaction), deleting %.3f s (%.2f ms)\n",
              middle.baseline.seconds, middle.baseline.posting, 1000 * middle.baseline.posting / kTransactions,
              middle.baseline.seconds - middle.baseline.posting,
              1000 * (middle.baseline.seconds - middle.baseline.posting) / kTransactions);
  return 0;
}
