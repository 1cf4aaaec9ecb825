// The schema document as the engine reads it, and its installation.
//
// Document of a structured schema (compact, members in this order):
//   {"tables":[table...],"raw_tables":[raw table...]}
//   table:     {"name","view_name" (override or null),"columns":[{"name","type"}],
//               "indexes":[{"name","columns":[{"name","ascending","type"}]}], options...}
//   options:   "local_only","insert_only","ignore_empty_update","include_metadata", and only when
//              previous values are tracked "include_old" (true, or the filter's names) and
//              "include_old_only_when_changed"
//   raw table: {"name", with a schema "table_name","synced_columns" (or null), options...,
//               then "put","delete" ({"sql","params":["Id" | {"Column":name} | "Rest"]} or null),
//               "clear" (or null)}
#include "ostrel/schema.hpp"

#include <limits>
#include <string_view>
#include <type_traits>

#include "base/try.hpp"
#include "json/convert.hpp"
#include "json/messages.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kExpectPriority = "a priority as an integer between 0 and 3 (inclusive)";
constexpr std::string_view kIntTooLarge = "int too large";

// Writes the document while noting whether any text was not UTF-8: the writer would put U+FFFD in
// its place, and the caller refuses the result.
class DocumentWriter {
 public:
  bool all_utf8() const { return all_utf8_; }
  std::string take() { return w_.take(); }

  void text(std::string_view s) {
    // The lossy copy differs from its source only where invalid bytes were replaced, so a genuine
    // U+FFFD in the text still passes. Once one text has failed, the flag stays false and later
    // texts skip the comparison.
    if (all_utf8_ && json::utf8_lossy(s) != s) all_utf8_ = false;
    w_.string(s);
  }
  // Keys are not checked for UTF-8, as all of them are literals here; a key taken from user data
  // would need the test that text makes.
  void key(std::string_view k) { w_.key(k); }
  void member(std::string_view k, std::string_view s) {
    w_.key(k);
    text(s);
  }
  // A string literal passed as the second argument would land in this overload, because a pointer
  // converts to bool in preference to std::string_view. Pass a std::string or std::string_view to
  // get a JSON string.
  void member(std::string_view k, bool b) { w_.key(k).boolean(b); }
  void null_member(std::string_view k) { w_.key(k).null(); }

  template <class T, class F>
  void array(const std::vector<T>& items, F&& write_item) {
    w_.begin_array();
    for (const T& item : items) write_item(item);
    w_.end_array();
  }
  void names(const std::vector<std::string>& items) {
    array(items, [&](const std::string& s) { text(s); });
  }

  void begin_object() { w_.begin_object(); }
  void end_object() { w_.end_object(); }
  // Strings written through this bypass the UTF-8 check, so it serves only for the bare boolean in
  // write_options.
  json::Writer& raw() { return w_; }

 private:
  json::Writer w_;
  bool all_utf8_ = true;
};

std::string_view type_text(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Real: return "REAL";
  }
  // Reached only by a value that is none of the enumerators; leaving default out of the switch
  // lets the compiler warn when a new one is added.
  return "TEXT";
}

void write_options(DocumentWriter& w, const TableOptions& o) {
  w.member("local_only", o.local_only);
  w.member("insert_only", o.insert_only);
  w.member("ignore_empty_update", o.ignore_empty_updates);
  w.member("include_metadata", o.track_metadata);
  if (!o.track_previous_values) return;
  const TrackPreviousValues& tracked = *o.track_previous_values;
  w.key("include_old");
  // A filter that is present but empty writes [], which is not the same as true: true stands for
  // no filter at all.
  if (tracked.column_filter) w.names(*tracked.column_filter);
  else w.raw().boolean(true);
  w.member("include_old_only_when_changed", tracked.only_when_changed);
}

void write_table(DocumentWriter& w, const Table& t) {
  w.begin_object();
  w.member("name", t.name);
  if (t.view_name_override) w.member("view_name", *t.view_name_override);
  else w.null_member("view_name");
  w.key("columns");
  w.array(t.columns, [&](const Column& c) {
    w.begin_object();
    w.member("name", c.name);
    w.member("type", type_text(c.column_type));
    w.end_object();
  });
  w.key("indexes");
  w.array(t.indexes, [&](const Index& index) {
    w.begin_object();
    w.member("name", index.name);
    w.key("columns");
    w.array(index.columns, [&](const IndexedColumn& c) {
      w.begin_object();
      w.member("name", c.name);
      w.member("ascending", c.ascending);
      w.member("type", c.type_name);
      w.end_object();
    });
    w.end_object();
  });
  write_options(w, t.options);
  w.end_object();
}

void write_statement(DocumentWriter& w, std::string_view key, const std::optional<PendingStatement>& s) {
  if (!s) return w.null_member(key);
  w.key(key);
  w.begin_object();
  w.member("sql", s->sql);
  w.key("params");
  w.array(s->params, [&](const PendingStatementParam& p) {
    // Id and Rest become bare strings, and the last branch takes whatever else the variant holds.
    // A further alternative that happens to have a name member would compile and be written as a
    // Column.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, PendingStatementParam::Id>) {
            w.text("Id");
          } else if constexpr (std::is_same_v<V, PendingStatementParam::Rest>) {
            w.text("Rest");
          } else {
            w.begin_object();
            w.member("Column", v.name);
            w.end_object();
          }
        },
        p.value);
  });
  w.end_object();
}

void write_raw_table(DocumentWriter& w, const RawTable& t) {
  w.begin_object();
  w.member("name", t.name);
  // Without a schema, table_name, synced_columns and all the options are left out rather than
  // written as null. With one, table_name is always written and falls back to the raw table's own
  // name.
  if (t.schema) {
    w.member("table_name", t.schema->table_name ? *t.schema->table_name : t.name);
    if (t.schema->synced_columns) {
      w.key("synced_columns");
      w.names(*t.schema->synced_columns);
    } else {
      w.null_member("synced_columns");
    }
    write_options(w, t.schema->options);
  }
  write_statement(w, "put", t.put);
  write_statement(w, "delete", t.del);
  if (t.clear) w.member("clear", *t.clear);
  else w.null_member("clear");
  w.end_object();
}

}  // namespace

Schema schema_from_json(std::string text) { return Schema(std::move(text)); }

Schema structured_schema(StructuredSchema records) { return Schema(std::move(records)); }

Status write_schema_json(const Schema& schema, std::string& out) {
  // A schema given as text is appended byte for byte, with neither a parse nor a UTF-8 check.
  if (const std::string* text = schema.text()) {
    out += *text;
    return {};
  }
  // The dereference relies on a Schema without text holding structured records.
  const StructuredSchema& records = *schema.structured();
  DocumentWriter w;
  w.begin_object();
  w.key("tables");
  w.array(records.tables, [&](const Table& t) { write_table(w, t); });
  w.key("raw_tables");
  w.array(records.raw_tables, [&](const RawTable& t) { write_raw_table(w, t); });
  w.end_object();
  // Checked before the append, so a refused document leaves out as it was. The flag covers every
  // name and SQL text in the document, and the error does not say which one was at fault.
  if (!w.all_utf8()) return std::unexpected(json_conversion_error(json::Error("invalid unicode code point")));
  out += w.take();
  return {};
}

Status replace_schema(const Schema& schema, sqlite3* db) {
  // Only structured records are validated; a schema given as text goes to the engine unexamined.
  // No transaction is opened here: initialize calls this inside its own, so that a failure also
  // undoes the schema change.
  if (const StructuredSchema* records = schema.structured()) QUORVEL_TRY(validate_schema(*records));
  std::string document;
  document.reserve(128);
  QUORVEL_TRY(write_schema_json(schema, document));
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "SELECT ostrel_replace_schema(?)"));
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so document must stay alive
  // and unchanged until the statement has run. It is declared before stmt and therefore outlives
  // it.
  const int rc = sqlite3_bind_text64(stmt.get(), 1, document.data(), document.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(raw_sqlite_error(rc));
  return step_until_done(std::move(stmt));
}

// Returns a value only for an unsigned integer that fits std::int32_t; every other input ends in
// an error. Only sign and width are tested, so 7 comes back as 7 despite the range named in
// kExpectPriority.
std::expected<std::int32_t, json::Error> read_bucket_priority(const json::Value& value) {
  if (value.kind() != json::ValueKind::kNumber) {
    return json::fail(json::invalid_type(json::describe(value), kExpectPriority));
  }
  const json::Number& n = value.number();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  // Unsigned, to match unsigned_value() and avoid a comparison of mixed signs; kMin is signed for
  // the same reason.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  switch (n.kind()) {
    case json::Number::Kind::kFloat: return json::fail(json::invalid_type(json::describe(n), kExpectPriority));
    case json::Number::Kind::kUnsigned:
      // 2147483647 is the last value accepted; 2147483648 fails here, before the cast could change
      // it.
      if (n.unsigned_value() > kMax) return json::fail(std::string(kIntTooLarge));
      return static_cast<std::int32_t>(n.unsigned_value());
    case json::Number::Kind::kNegative:
      // Negative numbers fail either way, and the width only picks the message: -3000000000 gives
      // "int too large", while -1 leaves the switch for the error below it.
      if (n.negative_value() < kMin) return json::fail(std::string(kIntTooLarge));
      break;
  }
  // The OstrelError is built only for its display text, so the wording matches that of the same
  // ArgumentError raised directly.
  return json::fail(OstrelError(ArgumentError{"Invalid bucket priority value"}).display());
}

}  // namespace ostrel::client
