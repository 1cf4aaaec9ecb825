#include "schema_dump.hpp"

namespace ostrel::core::testing {
namespace {

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string options(const TableOptions& o) {
  std::string out;
  const std::pair<std::uint32_t, const char*> flags[] = {
      {TableOptionFlags::kLocalOnly, "local_only"},
      {TableOptionFlags::kInsertOnly, "insert_only"},
      {TableOptionFlags::kIncludeMetadata, "include_metadata"},
      {TableOptionFlags::kIncludeOldOnlyWhenChanged, "include_old_only_when_changed"},
      {TableOptionFlags::kIgnoreEmptyUpdate, "ignore_empty_update"},
  };
  for (const auto& [bit, name] : flags) {
    if (o.flags.has(bit)) out += std::string(" ") + name;
  }
  if (o.include_old) {
    out += " include_old=" + (o.include_old->all ? std::string("all") : list(o.include_old->columns));
  }
  return out;
}

std::string statement(const char* label, const std::shared_ptr<const PendingStatement>& s) {
  if (!s) return "";
  std::string out = std::string("\n  ") + label + " \"" + s->sql + "\" [";
  for (std::size_t i = 0; i < s->params.size(); ++i) {
    const PendingStatementParam& p = s->params[i];
    out += i ? "," : "";
    switch (p.kind) {
      case PendingStatementParam::Kind::kId: out += "Id"; break;
      case PendingStatementParam::Kind::kColumn: out += "Column(" + p.column + ")"; break;
      case PendingStatementParam::Kind::kRest: out += "Rest"; break;
    }
  }
  out += "]";
  if (s->rest) {
    out += " named=" + list({s->rest->named_columns.begin(), s->rest->named_columns.end()});
    std::vector<std::string> positions;
    for (std::size_t p : s->rest->rest_positions) positions.push_back(std::to_string(p));
    out += " rest=" + list(positions);
  }
  return out;
}

}  // namespace

std::string dump(const RawTable& t) {
  std::string out = "raw " + t.name;
  if (t.schema.table_name) out += " table_name=" + *t.schema.table_name;
  if (t.schema.synced_columns) out += " synced=" + list(*t.schema.synced_columns);
  if (t.clear) out += " clear=\"" + *t.clear + "\"";
  out += options(t.schema.options);
  out += statement("put", t.put);
  out += statement("delete", t.del);
  return out;
}

std::string dump(const Schema& schema) {
  std::string out = "schema";
  for (const Table& t : schema.tables) {
    out += "\ntable " + t.name;
    if (t.view_name) out += " view=" + *t.view_name;
    out += options(t.options);
    for (const Column& c : t.columns) out += "\n  column " + c.name + " " + c.type;
    for (const Index& index : t.indexes) {
      out += "\n  index " + index.name + ":";
      for (const IndexedColumn& c : index.columns) {
        out += " " + c.name + (c.ascending ? " asc " : " desc ") + c.type;
      }
    }
  }
  for (const RawTable& t : schema.raw_tables) out += "\n" + dump(t);
  return out;
}

}  // namespace ostrel::core::testing
