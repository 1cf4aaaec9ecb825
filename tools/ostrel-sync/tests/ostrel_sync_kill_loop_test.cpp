// ostrel-sync killed with SIGKILL at random moments, again and again, on one database file: while a
// second process keeps appending operations to the development back end's data set, the tool
// downloads them and uploads the local changes the harness writes through it (to the store back
// end's CRUD route). After every restart the file must be sound, every bucket's stored operations
// must sum to the checksum the engine keeps for them, and its stored positions must not have gone
// back; no run may report a refused checkpoint. At the end, with the appends stopped, the local rows
// are the back end's, every bucket's sums are the back end's checksums, and every local change that
// committed reached the back end in exactly one transaction.
//
// The number of kills is OSTREL_SYNC_KILLS (default 30, the ctest run); OSTREL_SYNC_KILL_SEED
// replays a run (the seed is printed first). The figures are printed at the end: the kills, where
// each landed (download, apply, upload: see Landings), the restarts, the uploads and the time.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/convert.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/dev_backend_checks.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"
#include "test_support/scratch_dir.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel_sync::testing::Tool;

// Large enough that the first runs are killed inside the first download (a few seconds of a Debug
// build), small enough for the short run.
constexpr long long kGeneratedOps = 20'000;
constexpr const char* kDataset =
    R"({"ops":20000,"buckets":2,"tables":2,"rowSize":60,"perLine":100,"perCheckpoint":2000})";
// The longest a run lives before its kill. The kill comes at a uniform random moment before it.
constexpr int kMaxLifeMs = 600;
// The texts by which the engine tells of a checkpoint whose checksums did not match its stored
// operations. ("Could not apply checkpoint due to local data" is no failure: a checkpoint waits for
// the local changes still queued, as it must.)
constexpr const char* kRefusedCheckpoint[] = {"Checksums didn't match", "checksum"};

std::optional<long long> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  if (ec != std::errc() || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

// A whole number from a JSON number or a decimal text; -1 for anything else.
using test_support::integer_of;

const json::Value* member(const json::Value& value, std::string_view name) {
  return value.kind() == json::ValueKind::kObject ? value.object().find(name) : nullptr;
}

std::string text_of(const json::Value& value) {
  json::Writer w;
  w.value(value);
  return w.take();
}

// ---- The appender: a second process that keeps adding operations ------------------------------

// One request to the control API over a fresh loopback connection, by hand: the appender is a
// forked child of a process with threads (the runtime's, curl's), so it keeps to the socket calls
// and the allocator, which glibc keeps usable in the child of a fork. True on a 200.
bool post_control(std::uint16_t port, std::string_view path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char chunk[4096];
  for (ssize_t n; ok && (n = ::read(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200");
}

// The body of one batch of appended rows: mostly new versions of generated rows (each in its own
// bucket and table, as the data set placed it), some rows of the appender's own, some removals;
// now and then a batch large enough to make a download of several lines.
std::string append_batch(std::mt19937_64& rng, long long batch) {
  const int rows = batch % 25 == 24 ? 500 : 1 + static_cast<int>(rng() % 40);
  std::string put, remove;
  for (int j = 0; j < rows; ++j) {
    const std::uint64_t pick = rng() % 100;
    long long n = static_cast<long long>(rng() % static_cast<std::uint64_t>(kGeneratedOps));
    std::string id = std::to_string(n);
    if (pick >= 90) {
      // A row of the appender's own, placed as a generated row of that number would be.
      id = "a" + std::to_string(batch) + "-" + std::to_string(j);
    }
    const std::string place = R"({"bucket":"bucket)" + std::to_string(n % 2) + R"(","table":"t)" +
                              std::to_string((n / 2) % 2) + R"(","id":")" + id + "\"";
    if (pick < 5) {
      remove += (remove.empty() ? "" : ",") + place + "}";
    } else {
      put += (put.empty() ? "" : ",") + place + R"(,"data":{"n":)" + std::to_string(rng() % 1'000'000) +
             R"(,"text":"appended )" + std::to_string(batch) + "-" + std::to_string(j) + "\"}}";
    }
  }
  return R"({"put":[)" + put + R"(],"remove":[)" + remove + "]}";
}

class Appender {
 public:
  // Starts appending a batch every `every` until stop().
  Appender(std::uint16_t control_port, std::uint64_t seed, std::chrono::milliseconds every) {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(4);
      ::close(stop[1]);
      ::close(report[0]);
      std::mt19937_64 rng(seed);
      long long batches = 0;
      int code = 0;
      for (;;) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(every.count())) != 0) break;  // the parent closed it
        if (!post_control(control_port, "/dataset/rows", append_batch(rng, batches))) {
          code = 3;
          break;
        }
        ++batches;
      }
      const std::string count = std::to_string(batches);
      [[maybe_unused]] ssize_t n = ::write(report[1], count.data(), count.size());
      ::_exit(code);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { stop(); }

  // Lets the batch under way end, then the process; the batches it appended, or -1 when it failed.
  long long stop() {
    if (pid_ <= 0) return batches_;
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char text[32] = {};
    const ssize_t n = ::read(report_, text, sizeof text - 1);
    ::close(report_);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n > 0;
    batches_ = ok ? std::atoll(text) : -1;
    return batches_;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1, report_ = -1;
  long long batches_ = -1;
};

// ---- What the harness expects of the local changes --------------------------------------------

// One local transaction the harness wrote through the tool: a new row L<k>, and sometimes a new
// text for an earlier row or its removal. The new row tells whether it committed.
struct LocalWrite {
  std::string new_id;
  std::string new_text;
  std::optional<std::string> updated_id, updated_text, removed_id;
  std::string sql() const {
    std::string sql = "INSERT INTO t0 (id, n, text) VALUES ('" + new_id + "', 1, '" + new_text + "');";
    if (updated_id) sql += " UPDATE t0 SET text = '" + *updated_text + "' WHERE id = '" + *updated_id + "';";
    if (removed_id) sql += " DELETE FROM t0 WHERE id = '" + *removed_id + "';";
    return sql;
  }
};

// Where a kill landed. An upload: the last status the tool printed before the signal said
// uploading, or the restart finds a transaction queued that the CRUD route had taken. Otherwise by
// what the restart finds in the file against what the stream had sent before the signal (the back
// end's log of lines, each with the op id it takes the client to): a download when lines were on
// their way that the file does not hold all of (its stored position short of the checkpoint they
// belong to); an apply when the file holds every line of a checkpoint it has not applied (or, for
// a checkpoint without data, when one had been sent that it had not applied); held when that
// checkpoint waited for local changes still queued; idle when the file had applied all that had
// been sent.
struct Landings {
  int download = 0, apply = 0, held = 0, upload = 0, idle = 0;
};
struct KilledRun {
  bool uploading = false;     // by the last status printed
  std::int64_t log_mark = 0;  // the back end's log before the run connected
  std::int64_t killed_at_ms = 0;
};

class OstrelSyncKillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "schema.json") << test_support::kGeneratedSchema;
    auto backend = test_support::DevBackend::start({.seed = "demo"});
    ASSERT_TRUE(backend) << backend.error();
    backend_.emplace(std::move(*backend));
    auto connector = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
    ASSERT_TRUE(connector) << connector.error();
    connector_ = *connector;
    auto credentials = runtime::block_on(connector_->fetch_sync_credentials());
    ASSERT_TRUE(credentials) << credentials.error().display();
    endpoint_ = credentials->endpoint;
    token_ = credentials->token;
    // Sync tokens outlive the whole run: a kill loop is not the place to meet their expiry.
    control("PATCH", "/settings", R"({"syncTokenLifetime":86400,"apiTokenLifetime":86400})");
  }
  void TearDown() override {
    if (backend_) backend_->stop();
  }

  Tool start() {
    const std::string stderr_file = (dir_ / "stderr").string();
    return Tool({"--db", (dir_ / "till.db").string(), "--endpoint", endpoint_, "--token", token_, "--schema",
                 (dir_ / "schema.json").string(), "--retry-delay-ms", "100", "--upload", "crud:" + backend_->api_url(),
                 "--api-token", connector_->api_token(), "--no-connect"},
                stderr_file);
  }

  json::Value control(std::string_view method, std::string_view path, std::string_view body = {}) {
    return test_support::control_ok(*backend_, method, path, body);
  }
  std::int64_t log_mark() { return test_support::log_mark(*backend_); }
  json::Value::Array log(std::string_view query) {
    json::Value reply = control("GET", "/log?" + std::string(query));
    const json::Value* entries = member(reply, "entries");
    return entries && entries->kind() == json::ValueKind::kArray ? entries->array() : json::Value::Array();
  }

  // The rows of one table as id -> the row's JSON text without its id, here and on the back end.
  using Rows = std::map<std::string, std::string>;
  Rows backend_rows(const std::string& table) {
    Rows out;
    json::Value reply = control("GET", "/state/rows?table=" + table);
    const json::Value* rows = member(reply, "rows");
    if (!rows) return out;
    for (const json::Value& row : rows->array()) {
      out[member(row, "id")->string()] =
          std::to_string(integer_of(*member(row, "n"))) + " " + member(row, "text")->string();
    }
    return out;
  }
  // The answer to a command: the next line that is neither a status (kept) nor an upload line
  // (which the upload actor prints whenever it takes a transaction).
  static std::string ask(Tool& tool, const std::string& command) {
    tool.send(command);
    for (;;) {
      std::optional<std::string> next = tool.line();
      if (!next) return "<no answer>";
      if (next->starts_with(R"({"status":)")) tool.statuses.push_back(*next);
      else if (!next->starts_with(R"({"upload":)")) return *next;
    }
  }
  static std::optional<json::Value::Array> rows_of(const std::string& answer) {
    json::Result<json::Value> value = json::parse_value(answer);
    if (!value) return std::nullopt;
    const json::Value* rows = member(*value, "rows");
    if (!rows || rows->kind() != json::ValueKind::kArray) return std::nullopt;
    return rows->array();
  }
  static Rows local_rows(Tool& tool, const std::string& table) {
    Rows out;
    const std::string answer = ask(tool, "query SELECT id, n, text FROM " + table);
    std::optional<json::Value::Array> rows = rows_of(answer);
    EXPECT_TRUE(rows) << answer.substr(0, 500);
    for (const json::Value& row : rows.value_or(json::Value::Array())) {
      const json::Value::Array& cells = row.array();
      out[cells[0].string()] = std::to_string(integer_of(cells[1])) + " " + cells[2].string();
    }
    return out;
  }
  static std::string differences(const Rows& expected, const Rows& actual) {
    std::string out;
    int shown = 0;
    auto note = [&](const std::string& text) {
      if (shown++ < 5) out += text + "\n";
    };
    for (const auto& [id, row] : expected) {
      auto found = actual.find(id);
      if (found == actual.end()) note("missing " + id + ": " + row);
      else if (found->second != row) note("differs " + id + ": " + found->second + " for " + row);
    }
    for (const auto& [id, row] : actual) {
      if (!expected.contains(id)) note("extra " + id + ": " + row);
    }
    if (shown > 5) out += std::to_string(shown - 5) + " more\n";
    return out;
  }

  // The engine's bookkeeping of every bucket: its name, stored position, the sum of its stored
  // operations' hashes, and the two sums it keeps (of the stored operations, and of those it let go).
  struct BucketBooks {
    std::int64_t last_op = 0;
    std::uint32_t stored = 0, op_checksum = 0, add_checksum = 0;
  };
  static std::map<std::string, BucketBooks> bucket_books(Tool& tool) {
    const std::string answer =
        ask(tool,
            "query SELECT b.name, b.last_op, (SELECT ifnull(sum(o.hash), 0) FROM ot_oplog o WHERE o.bucket = b.id) "
            "& 0xffffffff, b.op_checksum & 0xffffffff, b.add_checksum & 0xffffffff FROM ot_buckets b");
    std::map<std::string, BucketBooks> out;
    std::optional<json::Value::Array> rows = rows_of(answer);
    EXPECT_TRUE(rows) << answer.substr(0, 500);
    for (const json::Value& row : rows.value_or(json::Value::Array())) {
      const json::Value::Array& c = row.array();
      out[c[0].string()] = {integer_of(c[1]), static_cast<std::uint32_t>(integer_of(c[2])),
                            static_cast<std::uint32_t>(integer_of(c[3])), static_cast<std::uint32_t>(integer_of(c[4]))};
    }
    return out;
  }
  static std::string single(Tool& tool, const std::string& sql) {
    const std::string answer = ask(tool, "query " + sql);
    std::optional<json::Value::Array> rows = rows_of(answer);
    if (!rows || rows->size() != 1 || (*rows)[0].array().size() != 1) return answer;
    return text_of((*rows)[0].array()[0]);
  }

  // What a run that started on the file left by a kill must find before it connects: a sound file,
  // every bucket's stored operations summing to its kept checksum, no stored position gone back.
  void check_restarted_file(Tool& tool, std::map<std::string, std::int64_t>& positions) {
    EXPECT_EQ(ask(tool, "query PRAGMA integrity_check"), R"({"rows":[["ok"]]})");
    for (const auto& [name, books] : bucket_books(tool)) {
      EXPECT_EQ(books.stored, books.op_checksum)
          << "bucket " << name << ": its operations' hashes against its op_checksum";
      auto before = positions.find(name);
      if (before != positions.end()) {
        EXPECT_GE(books.last_op, before->second) << "bucket " << name;
      }
      positions[name] = books.last_op;
    }
  }

  // Where the kill of `run` landed, read from the file left by it (the tool started on it, not
  // connected) and the lines its stream had sent before the signal.
  int Landings::*place_of_kill(Tool& tool, const KilledRun& run) {
    if (run.uploading) return &Landings::upload;
    // The status may not have been printed yet: a queued transaction that the CRUD route took in
    // this run was cut off between its post and its completion.
    const std::string first_queued = single(tool, "SELECT ifnull(min(tx_id), -1) FROM ot_crud");
    for (const json::Value& entry : log("server=api&type=request&after=" + std::to_string(run.log_mark))) {
      if (member(entry, "path")->string() != "/api/ostrel/crud") continue;
      json::Result<json::Value> body = json::parse_value(member(entry, "body")->string());
      if (body && text_of(*member(*body, "transaction_id")) == first_queued) return &Landings::upload;
    }
    const std::string answer =
        ask(tool,
            "query SELECT max(last_op), max(last_applied_op), (SELECT count(*) FROM ot_crud) FROM ot_buckets "
            "WHERE name IN ('bucket0', 'bucket1')");
    std::optional<json::Value::Array> rows = rows_of(answer);
    EXPECT_TRUE(rows && rows->size() == 1) << answer;
    if (!rows || rows->size() != 1) return &Landings::idle;
    const json::Value::Array& cells = (*rows)[0].array();
    const std::int64_t stored = integer_of(cells[0]), applied = integer_of(cells[1]);
    const bool queued = integer_of(cells[2]) > 0;
    std::set<std::int64_t> targets;  // of the checkpoints sent
    std::int64_t data_sent = 0, target_sent = 0;
    for (const json::Value& entry : log("server=sync&type=line&after=" + std::to_string(run.log_mark))) {
      if (integer_of(*member(entry, "at")) > run.killed_at_ms) break;
      const json::Value* last = member(entry, "lastOpId");
      if (!last) continue;
      const std::string kind = member(entry, "kind")->string();
      if (kind == "data") data_sent = std::max(data_sent, integer_of(*last));
      if (kind == "checkpoint" || kind == "checkpoint_diff") {
        targets.insert(integer_of(*last));
        target_sent = std::max(target_sent, integer_of(*last));
      }
    }
    int Landings::*unapplied = queued ? &Landings::held : &Landings::apply;
    if (stored > applied) return targets.contains(stored) ? unapplied : &Landings::download;
    if (data_sent > applied) return &Landings::download;
    return target_sent > applied ? unapplied : &Landings::idle;
  }

  // No refused checkpoint in a run's standard error, and nothing worse than a warning.
  static void check_run_errors(const Tool& tool, int run) {
    for (const char* text : kRefusedCheckpoint) {
      EXPECT_EQ(tool.errors.find(text), std::string::npos) << "run " << run << ":\n" << tool.errors.substr(0, 3000);
    }
    for (const char* text : {"ERROR", "Sanitizer", "runtime error", "did not let go"}) {
      EXPECT_EQ(tool.errors.find(text), std::string::npos) << "run " << run << ":\n" << tool.errors.substr(0, 3000);
    }
  }

  test_support::ScratchDir dir_{"ostrel-sync-kill-loop"};
  std::optional<test_support::DevBackend> backend_;
  std::shared_ptr<test_support::DevBackendConnector> connector_;
  std::string endpoint_;
  std::string token_;
};

TEST_F(OstrelSyncKillLoop, SurvivesSigkillAtRandomMomentsOfDownloadsApplyAndUploads) {
  const long long kills = env_number("OSTREL_SYNC_KILLS").value_or(30);
  const std::uint64_t seed =
      static_cast<std::uint64_t>(env_number("OSTREL_SYNC_KILL_SEED")
                                     .value_or(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count() %
                                               1'000'000'000));
  std::printf("kill loop: %lld kills, seed %llu (OSTREL_SYNC_KILL_SEED=%llu replays it)\n", kills,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const auto began = std::chrono::steady_clock::now();

  control("POST", "/dataset/generate", kDataset);
  Appender appender(backend_->ports().control, seed ^ 0x9e3779b97f4a7c15ull, 50ms);

  std::map<std::string, std::int64_t> positions;
  std::map<std::string, std::string> expected_local;  // the L rows' texts, as the committed writes left them
  std::vector<LocalWrite> committed;
  std::vector<LocalWrite> in_doubt;  // sent to a run that was killed before it answered
  Landings landed;
  std::optional<KilledRun> killed;  // the last run, until the restart tells where its kill landed
  long long next_row = 0, restarts = 0, writes_sent = 0, writes_unanswered = 0, writes_in_doubt_committed = 0;

  auto apply_write = [&](const LocalWrite& w) {
    committed.push_back(w);
    expected_local[w.new_id] = w.new_text;
    if (w.updated_id) expected_local[*w.updated_id] = *w.updated_text;
    if (w.removed_id) expected_local.erase(*w.removed_id);
  };
  // A write whose answer the kill cut off committed or did not, whole: its new row tells which.
  auto resolve_in_doubt = [&](Tool& tool, long long run) {
    for (const LocalWrite& w : in_doubt) {
      const std::string found = single(tool, "SELECT text FROM t0 WHERE id = '" + w.new_id + "'");
      if (found == "\"" + w.new_text + "\"") {
        apply_write(w);
        ++writes_in_doubt_committed;
      } else {
        EXPECT_EQ(found, R"({"rows":[]})") << "after run " << run << ": " << w.sql();
      }
    }
    in_doubt.clear();
  };
  auto pick_existing = [&]() -> std::optional<std::string> {
    if (expected_local.empty()) return std::nullopt;
    auto it = expected_local.begin();
    std::advance(it, static_cast<long>(rng() % expected_local.size()));
    return it->first;
  };

  for (long long run = 0; run < kills && !HasFailure(); ++run) {
    Tool tool = start();
    if (run > 0) ++restarts;
    std::string last_status = tool.line().value_or("");
    ASSERT_TRUE(last_status.starts_with(R"({"status":)")) << "run " << run;
    check_restarted_file(tool, positions);
    if (killed) ++(landed.*place_of_kill(tool, *killed));
    killed.reset();
    resolve_in_doubt(tool, run);

    const std::int64_t mark = log_mark();
    ASSERT_EQ(ask(tool, "connect"), R"({"ok":"connect"})") << "run " << run;
    if (!tool.statuses.empty()) last_status = tool.statuses.back();
    std::vector<LocalWrite> sent;
    const int writes = static_cast<int>(rng() % 3);
    for (int i = 0; i < writes; ++i) {
      LocalWrite w;
      w.new_id = "L" + std::to_string(next_row);
      w.new_text = "local " + std::to_string(next_row);
      ++next_row;
      const std::uint64_t extra = rng() % 4;
      // Only rows known to be there are changed, and only those no write of this run touches yet.
      std::optional<std::string> other = pick_existing();
      bool taken = false;
      for (const LocalWrite& s : sent) {
        if (other && (s.updated_id == other || s.removed_id == other)) taken = true;
      }
      if (other && !taken && extra == 1) {
        w.updated_id = other;
        w.updated_text = "revised by " + w.new_id;
      } else if (other && !taken && extra == 2) {
        w.removed_id = other;
      }
      tool.send("write " + w.sql());
      sent.push_back(std::move(w));
      ++writes_sent;
    }

    // The run lives until a random moment, reading what it prints meanwhile.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % kMaxLifeMs);
    std::size_t answered = 0;
    auto read_line = [&](const std::string& line) {
      if (line.starts_with(R"({"status":)")) {
        last_status = line;
      } else if (line.starts_with(R"({"upload":)")) {
      } else if (line == R"({"ok":"write"})" && answered < sent.size()) {
        apply_write(sent[answered++]);
      } else {
        ADD_FAILURE() << "run " << run << ": " << line;
      }
    };
    for (auto now = std::chrono::steady_clock::now(); now < kill_at; now = std::chrono::steady_clock::now()) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now).count());
      if (std::optional<std::string> line = tool.line(std::max(left, 1))) read_line(*line);
    }
    const std::int64_t killed_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(tool.kill_now()) << "run " << run << " ended before its kill:\n" << tool.errors;
    // What it printed before the signal is still in the pipe.
    while (std::optional<std::string> line = tool.line(1000)) read_line(*line);
    for (std::size_t i = answered; i < sent.size(); ++i) in_doubt.push_back(sent[i]);
    writes_unanswered += static_cast<long long>(sent.size() - answered);
    check_run_errors(tool, static_cast<int>(run));

    json::Result<json::Value> status = json::parse_value(last_status);
    EXPECT_TRUE(status) << last_status;
    const json::Value* status_object = status ? member(*status, "status") : nullptr;
    const json::Value* flow = status_object ? member(*status_object, "dataFlow") : nullptr;
    const json::Value* uploading = flow ? member(*flow, "uploading") : nullptr;
    killed =
        KilledRun{uploading && uploading->kind() == json::ValueKind::kBool && uploading->boolean(), mark, killed_at_ms};
  }
  if (HasFailure()) return;
  const long long batches = appender.stop();
  ASSERT_GT(batches, 0) << "the appender failed";

  // The last run, with nothing appended any more: it must settle on the back end's rows.
  Tool tool = start();
  ++restarts;
  ASSERT_TRUE(tool.line().value_or("").starts_with(R"({"status":)"));
  check_restarted_file(tool, positions);
  if (killed) ++(landed.*place_of_kill(tool, *killed));
  resolve_in_doubt(tool, -1);
  ASSERT_EQ(ask(tool, "connect"), R"({"ok":"connect"})");
  Rows expected_t0, expected_t1;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    if (single(tool, "SELECT count(*) FROM ot_crud") != "0") continue;
    expected_t0 = backend_rows("t0");
    expected_t1 = backend_rows("t1");
    settled = local_rows(tool, "t0") == expected_t0 && local_rows(tool, "t1") == expected_t1;
  }
  EXPECT_EQ(differences(expected_t0, local_rows(tool, "t0")), "");
  EXPECT_EQ(differences(expected_t1, local_rows(tool, "t1")), "");
  EXPECT_EQ(single(tool, "SELECT count(*) FROM ot_crud"), "0");

  // Every bucket's sums are the back end's checksum of it.
  json::Value summary = control("GET", "/state/summary");
  std::map<std::string, BucketBooks> books = bucket_books(tool);
  std::set<std::string> dataset_buckets;
  for (const json::Value& name : member(*member(summary, "dataset"), "buckets")->array()) {
    dataset_buckets.insert(name.string());
  }
  ASSERT_EQ(dataset_buckets.size(), 2u);
  for (const json::Value& bucket : member(summary, "buckets")->array()) {
    const std::string name = member(bucket, "name")->string();
    if (!dataset_buckets.contains(name)) continue;  // the seeded ones, which no token reads now
    ASSERT_TRUE(books.contains(name)) << name;
    const BucketBooks& b = books[name];
    EXPECT_EQ(b.stored, b.op_checksum) << name;
    EXPECT_EQ(static_cast<std::uint32_t>(b.op_checksum + b.add_checksum),
              static_cast<std::uint32_t>(integer_of(*member(bucket, "checksum"))))
        << name;
  }

  // The back end holds each committed local change as the last committed write left it, and none
  // that did not commit.
  for (const auto& [id, row] : expected_t0) {
    if (id.starts_with("L")) {
      EXPECT_TRUE(expected_local.contains(id)) << "uploaded but never committed: " << id;
    }
  }
  for (const auto& [id, text] : expected_local) {
    auto found = expected_t0.find(id);
    EXPECT_TRUE(found != expected_t0.end() && found->second == "1 " + text)
        << id << ": " << (found == expected_t0.end() ? "missing" : found->second) << " for " << text;
  }

  // Exactly once: the CRUD route took every committed write's new row in one transaction, each
  // transaction the same whenever it was posted again.
  std::map<std::int64_t, std::string> transactions;       // transaction id -> its entries
  std::map<std::string, std::set<std::int64_t>> carried;  // L row -> transactions that put it
  long long posts = 0, reposts = 0;
  std::set<std::string> clients;
  for (const json::Value& entry : log("server=api&type=request")) {
    if (member(entry, "path")->string() != "/api/ostrel/crud") continue;
    ++posts;
    EXPECT_EQ(integer_of(*member(entry, "status")), 200) << member(entry, "body")->string();
    json::Result<json::Value> body = json::parse_value(member(entry, "body")->string());
    ASSERT_TRUE(body);
    clients.insert(member(*body, "client_id")->string());
    const std::int64_t id = integer_of(*member(*body, "transaction_id"));
    const std::string entries = text_of(*member(*body, "entries"));
    auto [it, fresh] = transactions.emplace(id, entries);
    if (!fresh) {
      ++reposts;
      EXPECT_EQ(it->second, entries) << "transaction " << id << " posted again with other entries";
      continue;
    }
    for (const json::Value& e : member(*body, "entries")->array()) {
      if (member(e, "op")->string() == "PUT") carried[member(e, "id")->string()].insert(id);
    }
  }
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(transactions.size(), committed.size());
  for (const LocalWrite& w : committed) {
    EXPECT_EQ(carried[w.new_id].size(), 1u) << w.new_id << " in " << carried[w.new_id].size() << " transactions";
  }

  EXPECT_EQ(ask(tool, "quit"), R"({"ok":"quit"})");
  EXPECT_EQ(tool.finish(), 0);
  check_run_errors(tool, static_cast<int>(kills));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "kill loop: seed %llu: %lld kills (download %d, apply %d, held for the queue %d, upload %d, idle %d), "
      "%lld restarts, %.1f s\n"
      "kill loop: local writes %lld sent, %zu committed (%lld unanswered at their kill, %lld of those committed); "
      "%zu transactions posted %lld times (%lld again after a kill); %lld appended batches; back end rows t0 %zu, "
      "t1 %zu\n",
      static_cast<unsigned long long>(seed), kills, landed.download, landed.apply, landed.held, landed.upload,
      landed.idle, restarts, seconds, writes_sent, committed.size(), writes_unanswered, writes_in_doubt_committed,
      transactions.size(), posts, reposts, batches, expected_t0.size(), expected_t1.size());
}

}  // namespace
