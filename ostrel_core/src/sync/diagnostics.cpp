#include "sync/diagnostics.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "base/try.hpp"
#include "json/reader.hpp"

namespace ostrel::core {
namespace {

// A number written without fraction or exponent that fits a signed or unsigned 64-bit integer is
// an integer column; everything else a real one. Classified from the text, so that a number too
// large for a double is a Real and not a read failure.
ColumnValueType number_kind(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return ColumnValueType::kReal;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '-') {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && end == last ? ColumnValueType::kInteger : ColumnValueType::kReal;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && end == last ? ColumnValueType::kInteger : ColumnValueType::kReal;
}

void observe(std::map<std::string, ColumnValueType, std::less<>>& columns, const std::string& type,
             std::string_view column, ColumnValueType kind, std::vector<Instruction>& out) {
  if (kind == ColumnValueType::kNull) return;
  auto it = columns.find(column);
  if (it == columns.end()) {
    columns.emplace(std::string(column), kind);
  } else if (it->second == kind || it->second == ColumnValueType::kString) {
    return;
  } else {
    it->second = kind;
  }
  out.push_back(Instruction{HandleDiagnostics{SchemaChange{type, std::string(column), kind}}});
}

// Reads `data` member by member, recording each classified member as it goes; the first value of
// an unsupported kind, or malformed text, ends the reading with what was recorded so far.
json::Status scan_row(std::string_view data, const std::string& type,
                      std::map<std::string, ColumnValueType, std::less<>>& columns, std::vector<Instruction>& out) {
  json::Reader r(data);
  QUORVEL_TRY(r.begin_object("a row's data"));
  while (true) {
    QUORVEL_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    // The key's view lasts only until the next key is read: keep a copy across the value.
    const std::string column(key->text);
    if (column == "id") {
      QUORVEL_TRY(r.skip());
      continue;
    }
    QUORVEL_TRY_ASSIGN(auto kind, r.peek());
    ColumnValueType value_type = ColumnValueType::kNull;
    switch (kind) {
      case json::ValueKind::kNull: QUORVEL_TRY(r.skip()); break;
      case json::ValueKind::kString:
        QUORVEL_TRY(r.skip());
        value_type = ColumnValueType::kString;
        break;
      case json::ValueKind::kNumber: {
        const std::size_t start = r.offset();
        QUORVEL_TRY(r.skip());
        value_type = number_kind(data.substr(start, r.offset() - start));
        break;
      }
      default: return r.fail("a null, string or number");
    }
    observe(columns, type, column, value_type, out);
  }
  return r.finish();
}

}  // namespace

void report_bucket_states(const DownloadProgress& progress, std::vector<Instruction>& out) {
  BucketStateChange change;
  if (progress) {
    change.changes.reserve(progress->size());
    for (const auto& [name, p] : *progress) change.changes.push_back({name, p});
  }
  change.incremental = false;
  out.push_back(Instruction{HandleDiagnostics{std::move(change)}});
}

void report_data_line_diagnostics(ObservedSchema& schema, const DataLine& line, const DownloadProgress& progress,
                                  std::vector<Instruction>& out) {
  if (progress) {
    if (const auto it = progress->find(line.bucket); it != progress->end()) {
      out.push_back(Instruction{
          HandleDiagnostics{BucketStateChange{{ChangedBucket{it->first, it->second}}, /*incremental=*/true}}});
    }
  }
  for (const OplogEntry& entry : line.data) {
    if (!entry.object_type || !entry.data) continue;
    auto it = schema.find(*entry.object_type);
    if (it == schema.end()) it = schema.emplace(*entry.object_type, ObservedSchema::mapped_type{}).first;
    // A failure only ends this entry: diagnostics never fail the line.
    (void)scan_row(*entry.data, *entry.object_type, it->second, out);
  }
}

}  // namespace ostrel::core
