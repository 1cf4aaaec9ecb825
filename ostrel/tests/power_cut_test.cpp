// Power cuts during a download and a sale after it, on the sync client's own pool and its own event
// transactions (invoke_control), through a VFS that keeps only what was synced
// (test_support/ostrel_core/faults.hpp). The power goes after each write, truncation and sync of the
// sequence in turn; the files are then put back as they were at their last syncs and opened again.
//
// What must hold after every cut: a sale whose COMMIT was reported is there; the file is sound and
// the engine's bucket checksums agree with its operations; the synced table holds the whole
// checkpoint or nothing of it; the writer is back at synchronous FULL; and a new iteration, asking
// from the positions the engine kept, completes the same checkpoint. The download's commits do not
// wait for the disk, so some cut must take away a download that had been reported done.
//
// Its own executable: the fault VFS (made the default here, since the pool opens its own
// connections) and the failing allocator must be in place before SQLite starts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "sync/iteration.hpp"
#include "test_support/ostrel_core/engine_checks.hpp"
#include "test_support/ostrel_core/faults.hpp"
#include "test_support/scratch_dir.hpp"

namespace ostrel::client {
namespace {

using test_support::ArmedFault;
using test_support::FaultKind;
using test_support::FaultReport;

// A synced catalogue and the till's own sales, which never leave it.
constexpr const char* kSchema =
    R"({"tables":[)"
    R"({"name":"products","view_name":"products","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"name","type":"TEXT"},{"name":"price","type":"INTEGER"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false},)"
    R"({"name":"sales","view_name":"sales","local_only":true,"insert_only":false,)"
    R"("columns":[{"name":"total","type":"INTEGER"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

struct Op {
  int op_id;
  const char* product;
  std::uint32_t checksum;
};

// One checkpoint of seven products in three data lines over two buckets; bucket a comes in two
// lines, so that a cut can fall between two positions of one bucket.
struct DataLine {
  const char* bucket;
  std::vector<Op> ops;
};
const std::vector<DataLine> kLines = {
    {"a", {{1, "p1", 101}, {2, "p2", 102}, {3, "p3", 4294967290u}}},
    {"b", {{4, "p4", 104}, {5, "p5", 105}}},
    {"a", {{6, "p6", 106}, {7, "p7", 107}}},
};
constexpr int kProducts = 7;

std::string product_data(const char* product) {
  return std::string(R"({"name":"product )") + product + R"(","price":)" + std::to_string(100 + product[1]) + "}";
}

// The ops of `line` past `after` (the bucket's position), or nothing when none is.
std::optional<std::string> data_line(const DataLine& line, long long after) {
  json::Writer w;
  w.begin_object().key("data").begin_object().key("bucket").string(line.bucket).key("data").begin_array();
  bool any = false;
  for (const Op& op : line.ops) {
    if (op.op_id <= after) continue;
    any = true;
    w.begin_object()
        .key("op_id")
        .string(std::to_string(op.op_id))
        .key("op")
        .string("PUT")
        .key("object_type")
        .string("products")
        .key("object_id")
        .string(op.product)
        .key("checksum")
        .unsigned_integer(op.checksum)
        .key("data")
        .string(product_data(op.product))
        .end_object();
  }
  w.end_array().end_object().end_object();
  if (!any) return std::nullopt;
  return w.take();
}

std::string checkpoint_line() {
  std::map<std::string, std::pair<std::uint32_t, int>> buckets;  // checksum, count
  for (const DataLine& line : kLines) {
    for (const Op& op : line.ops) {
      buckets[line.bucket].first += op.checksum;
      buckets[line.bucket].second += 1;
    }
  }
  json::Writer w;
  w.begin_object().key("checkpoint").begin_object().key("last_op_id").string(std::to_string(kProducts));
  w.key("buckets").begin_array();
  for (const auto& [name, target] : buckets) {
    w.begin_object()
        .key("bucket")
        .string(name)
        .key("checksum")
        .unsigned_integer(target.first)
        .key("count")
        .integer(target.second)
        .end_object();
  }
  w.end_array().end_object().end_object();
  return w.take();
}

// ---- the database -------------------------------------------------------------------------------

std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out = std::string("ERR: ") + sqlite3_errmsg(db);
  } else if (int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "NULL";
  } else if (rc != SQLITE_DONE) {
    out = std::string("ERR: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

ConnectionLease writer_of(const std::shared_ptr<ConnectionPool>& pool) {
  return runtime::block_on(lease_connection(pool, /*write=*/true));
}

StartDownloadIteration start_of(const std::shared_ptr<const Schema>& schema) {
  return StartDownloadIteration(json::Value(json::Object()), schema, true, {});
}

// One event on the writer, as the iteration hands it over; the lease goes back when it is done.
Result<std::vector<Instruction>> event_on_writer(const std::shared_ptr<ConnectionPool>& pool, SyncEvent event) {
  ConnectionLease lease = writer_of(pool);
  return invoke_control(lease.connection(), event);
}

// A sale as the page writes it: one ordinary transaction on a writer lease.
bool sell(const std::shared_ptr<ConnectionPool>& pool) {
  ConnectionLease lease = writer_of(pool);
  sqlite3* db = lease.connection();
  if (!run_sql(db, "BEGIN")) return false;
  if (!run_sql(db, "INSERT INTO sales(id, total) VALUES ('sale-1', 450)")) return false;
  return static_cast<bool>(run_sql(db, "COMMIT"));
}

bool has_instruction_completed(const std::vector<Instruction>& instructions) {
  for (const Instruction& i : instructions) {
    if (std::holds_alternative<DidCompleteSync>(i)) return true;
  }
  return false;
}

// The download as the client runs it: start, connected, the checkpoint, its data lines (only what
// lies past the positions the start request names) and checkpoint_complete. Gives whether each
// event was reported done, up to the first that was not, and whether the checkpoint was applied.
struct Download {
  std::vector<std::string> reported;  // the events reported done, in order
  bool completed = false;             // checkpoint_complete answered with DidCompleteSync
  std::string failure;                // why the first event that was not reported failed
};

std::map<std::string, long long> positions_of(const std::vector<Instruction>& started) {
  std::map<std::string, long long> after;
  for (const Instruction& i : started) {
    const auto* establish = std::get_if<EstablishSyncStream>(&i);
    if (establish == nullptr) continue;
    json::Result<json::Value> request = json::parse_value(establish->request);
    if (!request || request->kind() != json::ValueKind::kObject) continue;
    const json::Value* buckets = request->object().find("buckets");
    if (buckets == nullptr || buckets->kind() != json::ValueKind::kArray) continue;
    for (const json::Value& bucket : buckets->array()) {
      const json::Value* name = bucket.object().find("name");
      const json::Value* position = bucket.object().find("after");
      if (name != nullptr && position != nullptr) after[name->string()] = std::stoll(position->string());
    }
  }
  return after;
}

Download download(const std::shared_ptr<ConnectionPool>& pool, const std::shared_ptr<const Schema>& schema,
                  const std::function<bool()>& power_gone) {
  Download out;
  auto step = [&](const char* name, SyncEvent event) -> std::optional<std::vector<Instruction>> {
    if (power_gone()) return std::nullopt;
    Result<std::vector<Instruction>> answer = event_on_writer(pool, std::move(event));
    if (!answer) {
      out.failure = std::string(name) + ": " + answer.error().display();
      return std::nullopt;
    }
    out.reported.push_back(name);
    return std::move(*answer);
  };
  std::optional<std::vector<Instruction>> started = step("start", sync_event::Start(start_of(schema)));
  if (!started) return out;
  const std::map<std::string, long long> after = positions_of(*started);
  if (!step("connected", sync_event::ConnectionEstablished{})) return out;
  if (!step("checkpoint", sync_event::TextLine(checkpoint_line()))) return out;
  for (const DataLine& line : kLines) {
    auto at = after.find(line.bucket);
    std::optional<std::string> text = data_line(line, at == after.end() ? 0 : at->second);
    if (text && !step("data", sync_event::TextLine(std::move(*text)))) return out;
  }
  std::optional<std::vector<Instruction>> complete =
      step("checkpoint_complete", sync_event::TextLine(R"({"checkpoint_complete":{}})"));
  if (!complete) return out;
  out.completed = has_instruction_completed(*complete);
  (void)step("stop", sync_event::Stop{});
  return out;
}

// ---- the loop -----------------------------------------------------------------------------------

struct Sequence {
  const char* name;
  bool sale;  // a sale after the download
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class PowerCutTest : public ::testing::TestWithParam<Sequence> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(test_support::install_sqlite_faults(), SQLITE_OK);
    ASSERT_EQ(test_support::make_fault_vfs_default(), SQLITE_OK);
    ASSERT_TRUE(load_core_extension());
  }

  void SetUp() override {
    schema_ = std::make_shared<const Schema>(schema_from_json(kSchema));
    // The file as the client leaves it initialised: the engine's tables and the schema, nothing synced.
    auto pool = open_connection_pool(base_.string());
    ASSERT_TRUE(pool) << pool.error().display();
    ConnectionLease lease = writer_of(*pool);
    ASSERT_TRUE(run_sql(lease.connection(), "BEGIN; SELECT ostrel_init();"));
    ASSERT_TRUE(replace_schema(*schema_, lease.connection()));
    ASSERT_TRUE(run_sql(lease.connection(), "COMMIT"));
  }

  // A fresh copy of the initialised file, its pool open (the pool closing left no log beside it).
  std::shared_ptr<ConnectionPool> open_copy() {
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(work_.string() + suffix);
    std::filesystem::copy_file(base_, work_, std::filesystem::copy_options::overwrite_existing);
    auto pool = open_connection_pool(work_.string());
    EXPECT_TRUE(pool) << pool.error().display();
    return pool ? *pool : nullptr;
  }

  struct Run {
    Download download;
    bool sale_reported = false;
    std::string writer_level;  // PRAGMA synchronous on the writer at the end, before the pool closed
    FaultReport report;
  };

  // The sequence with the power going after its `n`th write or sync; the pool is closed with the
  // power still off, and the files are then put back as they were last synced.
  Run run(int n) {
    Run r;
    {
      std::shared_ptr<ConnectionPool> pool = open_copy();
      if (!pool) return r;
      ArmedFault cut({FaultKind::kPowerCut, n});
      auto gone = [] { return test_support::fault_report().injected > 0; };
      r.download = download(pool, schema_, gone);
      if (GetParam().sale && !gone()) r.sale_reported = sell(pool);
      r.report = cut.disarm();
      r.writer_level = scalar(writer_of(pool).connection(), "PRAGMA synchronous");
    }
    test_support::restore_after_power_cut();
    return r;
  }

  // What holds after any cut, on the file as the cut left it.
  void check_after(const Run& r, const std::string& when, int& downloads_lost) {
    EXPECT_EQ(r.writer_level, "2") << when << ": the writer went back to its pool without FULL";
    auto pool = open_connection_pool(work_.string());
    ASSERT_TRUE(pool) << when << ": " << pool.error().display();
    {
      ConnectionLease lease = writer_of(*pool);
      sqlite3* db = lease.connection();
      EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok") << when;
      EXPECT_EQ(test_support::bucket_sum_mismatches(db), "") << when;
      const std::string products = scalar(db, "SELECT count(*) FROM products");
      EXPECT_TRUE(products == "0" || products == std::to_string(kProducts))
          << when << ": " << products << " of the checkpoint's " << kProducts << " products";
      if (r.sale_reported) {
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM sales WHERE id = 'sale-1' AND total = 450"), "1")
            << when << ": the sale was reported and is gone";
      }
      if (r.download.completed && products == "0") ++downloads_lost;
    }
    // The next connection asks from the positions the engine kept, and the server sends what lies
    // past them: the same checkpoint completes, with every product.
    Download again = download(*pool, schema_, [] { return false; });
    EXPECT_TRUE(again.completed) << when << ": the new iteration did not complete the checkpoint"
                                 << (again.failure.empty() ? "" : ": " + again.failure);
    ConnectionLease lease = writer_of(*pool);
    EXPECT_EQ(scalar(lease.connection(), "SELECT count(*) FROM products"), std::to_string(kProducts)) << when;
    EXPECT_EQ(scalar(lease.connection(), "SELECT group_concat(name, ',') FROM (SELECT name FROM products ORDER BY id)"),
              "product p1,product p2,product p3,product p4,product p5,product p6,product p7")
        << when;
    EXPECT_EQ(test_support::bucket_sum_mismatches(lease.connection()), "") << when;
    if (r.sale_reported) {
      EXPECT_EQ(scalar(lease.connection(), "SELECT count(*) FROM sales"), "1") << when;
    }
  }

  test_support::ScratchDir folder_{"ostrel-power-cut"};
  std::filesystem::path base_ = folder_.path() / "base.db";
  std::filesystem::path work_ = folder_.path() / "till.db";
  std::shared_ptr<const Schema> schema_;
};

TEST_P(PowerCutTest, EveryCutKeepsWhatWasReportedAndLeavesNoHalfDownload) {
  // Without a cut: how many writes and syncs the sequence makes, and that it does its work.
  const Run whole = run(std::numeric_limits<int>::max());
  ASSERT_EQ(whole.report.injected, 0);
  ASSERT_TRUE(whole.download.completed) << whole.download.failure;
  ASSERT_EQ(whole.sale_reported, GetParam().sale);
  const int calls = whole.report.calls;
  ASSERT_GT(calls, 0);

  int downloads_lost = 0;
  int sales_reported = 0;
  for (int n = 1; n <= calls && !HasFailure(); ++n) {
    const std::string when = "power cut after write or sync " + std::to_string(n) + " of " + std::to_string(calls);
    const Run r = run(n);
    ASSERT_EQ(r.report.injected, 1) << when;
    if (r.sale_reported) ++sales_reported;
    check_after(r, when, downloads_lost);
  }
  // The download's commits did not wait for the disk: a cut took away a download reported complete.
  EXPECT_GT(downloads_lost, 0) << "no cut lost a completed download: its commits waited for the disk";
  // And some cut came after the sale's commit had been reported, so the check above saw it kept.
  if (GetParam().sale) {
    EXPECT_GT(sales_reported, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, PowerCutTest,
                         ::testing::Values(Sequence{"download_alone", false}, Sequence{"download_then_sale", true}),
                         [](const ::testing::TestParamInfo<Sequence>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ostrel::client
