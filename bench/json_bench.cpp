// Reads one corpus of sync lines (data lines with operations, checkpoints with buckets) into records
// three ways in the same run, and prints each rate and the ratios:
//   pull    the engine's own text-line reader, on the JSON layer's pull reader (how the system reads
//           its lines)
//   tree    the same text parsed into a json::Value first, then the records taken from it
//   nlohmann  nlohmann::json parsed into its tree, then the same fields taken
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "sync/line_records.hpp"

#include <nlohmann/json.hpp>

namespace {

std::vector<std::string> make_corpus() {
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    json::Writer w;
    w.begin_object().key("data").begin_object().key("bucket").string("store-" + std::to_string(i));
    w.key("data").begin_array();
    for (int k = 0; k < 25; ++k) {
      // The row is a JSON document of its own, carried below as a string, so the quotes in the
      // name are escaped once here and again by the outer writer.
      json::Writer row;
      row.begin_object()
          .key("name")
          .string("Item \"" + std::to_string(k) + "\" caf\xC3\xA9")
          .key("price")
          .floating(12.5 + k)
          .key("stock")
          .integer(k * 3)
          .end_object();
      w.begin_object()
          .key("op_id")
          .string(std::to_string(100000 + i * 25 + k))
          .key("op")
          .string(k % 7 == 0 ? "REMOVE" : "PUT")
          .key("object_type")
          .string("products")
          .key("object_id")
          .string("0b6c4e2a-" + std::to_string(k))
          .key("checksum")
          .integer(1234567 + k)
          .key("subkey")
          .null()
          .key("data")
          .string(row.str())
          .end_object();
    }
    w.end_array().end_object().end_object();
    lines.push_back(w.take());
    if (i % 20 == 0) {
      json::Writer c;
      c.begin_object().key("checkpoint").begin_object().key("last_op_id").string(std::to_string(i));
      c.key("write_checkpoint").null().key("buckets").begin_array();
      for (int b = 0; b < 60; ++b) {
        std::string name = "b";  // not "b" + ...: g++ 12 warns falsely (-Wrestrict) on that
        name += std::to_string(b);
        c.begin_object()
            .key("bucket")
            .string(name)
            .key("checksum")
            .integer(b * 977)
            .key("priority")
            .integer(3)
            .key("count")
            .integer(b)
            .end_object();
      }
      c.end_array().end_object().end_object();
      lines.push_back(c.take());
    }
  }
  return lines;
}

// Gives the total seconds for all rounds together, not for one.
double seconds_for(int rounds, const std::vector<std::string>& corpus, auto&& read_one) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& line : corpus) read_one(line);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::vector<std::string> corpus = make_corpus();
  long corpus_bytes = 0;
  for (const auto& line : corpus) corpus_bytes += static_cast<long>(line.size());
  const int rounds = 20;
  // Covers all rounds, to match the total time that seconds_for returns.
  const double megabytes = static_cast<double>(corpus_bytes) * rounds / 1e6;

  long pull_entries = 0;
  // The entries are counted so that the passes can be checked against each other. A line that
  // fails to read, or is of neither kind, aborts, since its time would mean nothing.
  double pull = seconds_for(rounds, corpus, [&](const std::string& text) {
    auto received = ostrel::core::read_text_line(text);
    if (!received) std::abort();
    if (const auto* data = std::get_if<ostrel::core::DataLine>(&received->line)) {
      pull_entries += static_cast<long>(data->data.size());
    } else if (const auto* checkpoint = std::get_if<ostrel::core::Checkpoint>(&received->line)) {
      pull_entries += static_cast<long>(checkpoint->buckets.size());
    } else {
      std::abort();
    }
  });

  long tree_entries = 0;
  double tree = seconds_for(rounds, corpus, [&](const std::string& text) {
    auto value = json::parse_value(text);
    if (!value) std::abort();
    const json::Object& line = value->object();
    // Each corpus line is an object with a single member, so the first value is the body,
    // whichever kind of line it is.
    const json::Value& body = line.begin()->value;
    // Only a data line's body has a "data" member, so its absence marks a checkpoint. The lookups
    // below go unchecked because make_corpus writes those keys in every line.
    if (const json::Value* data = body.object().find("data")) {
      for (const json::Value& e : data->array()) {
        auto id = json::parse_decimal_int64(e.object().find("op_id")->string());
        if (!id) std::abort();
        ++tree_entries;
      }
    } else {
      tree_entries += static_cast<long>(body.object().find("buckets")->array().size());
    }
  });

  std::printf("corpus: %zu lines, %.2f MB, read %d times\n", corpus.size(), static_cast<double>(corpus_bytes) / 1e6,
              rounds);
  std::printf("engine line reader (pull):  %8.1f MB/s\n", megabytes / pull);
  // The ratio divides times, not rates: 2 s for the tree against 1 s for pull prints 2.00x.
  std::printf("json::Value tree, then records: %8.1f MB/s  (pull is %.2fx)\n", megabytes / tree, tree / pull);
  // Differing counts mean the two passes did not read the same entries, so their rates cannot be
  // compared and the run ends with status 1.
  if (pull_entries != tree_entries) {
    std::printf("MISMATCH: %ld vs %ld\n", pull_entries, tree_entries);
    return 1;
  }

  long n_entries = 0;
  double nl = seconds_for(rounds, corpus, [&](const std::string& text) {
    // Malformed text throws here, so there is no result to test as in the other passes.
    nlohmann::json value = nlohmann::json::parse(text);
    const auto& body = value.begin().value();
    if (body.contains("data")) {
      for (const auto& e : body["data"]) {
        // get_ref borrows the string held in the tree, which keeps a copy of it out of the
        // measured time.
        auto id = json::parse_decimal_int64(e["op_id"].get_ref<const std::string&>());
        if (!id) std::abort();
        ++n_entries;
      }
    } else {
      n_entries += static_cast<long>(body["buckets"].size());
    }
  });
  std::printf("nlohmann::json tree, then records: %8.1f MB/s  (pull is %.2fx)\n", megabytes / nl, nl / pull);
  if (pull_entries != n_entries) {
    std::printf("MISMATCH: %ld vs %ld\n", pull_entries, n_entries);
    return 1;
  }
  return 0;
}
