// The texts of generated views and their triggers, and the trigger texts the raw tables share with them.
//
// A view of a synced table, with its three triggers (line breaks as written into the texts):
//   CREATE TRIGGER "ot_view_insert_t" INSTEAD OF INSERT ON "t" FOR EACH ROW BEGIN
//   SELECT CASE WHEN (NEW.id IS NULL) THEN RAISE (FAIL, 'id is required') WHEN ... END;
//   INSERT INTO "ot_data__t" SELECT NEW.id, json_object('a', ostrel_strip_subtype(NEW."a"));
//   INSERT INTO ostrel_crud(op,id,type,data) VALUES ('PUT', NEW.id, 't', json(ostrel_diff('{}', ...)));
//   END
// The update trigger refuses any change of the id, a change to NULL included (IS NOT, not !=: a
// NULL id would otherwise pass, update no row and still queue a PATCH for an empty id).
#include <algorithm>
#include <string>

#include "base/try.hpp"
#include "schema/management.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

// Each column takes two arguments, its name and its value, and SQLite limits the arguments of one
// call. 120 columns become three calls of 50, 50 and 20 pairs.
constexpr std::size_t kPairsPerGroup = 50;  // 100 arguments to one json_object call
// At this limit there are 40 groups, so the merging call gets at most 40 arguments.
constexpr std::size_t kMaxColumns = 1999;

// The first WHEN that holds decides. A NULL id has typeof 'null' and would match the second test
// too, so the NULL test has to come first to give its own message.
constexpr std::string_view kIdCheck =
    "SELECT CASE WHEN (NEW.id IS NULL) THEN RAISE (FAIL, 'id is required') WHEN (typeof(NEW.id) "
    "!= 'text') THEN RAISE (FAIL, 'id should be text') END;\n";
constexpr std::string_view kIdChangeCheck =
    "SELECT CASE WHEN (OLD.id IS NOT NEW.id) THEN RAISE (FAIL, 'Cannot update id') END;\n";

// Rows of such a table are queued and not stored: the insert trigger skips the data table, and the
// update and delete triggers are empty texts. With both flags set, local-only wins and the table
// is stored like any local one.
bool synced_insert_only(const TableOptionFlags& flags) {
  return flags.has(TableOptionFlags::kInsertOnly) && !flags.has(TableOptionFlags::kLocalOnly);
}

// A null filter keeps every column; an empty one keeps none. With two or more names the filter
// must be sorted by bytes, as content_to_include_old leaves it, or the binary search can miss a
// name that is there.
bool keeps(const std::vector<std::string>* filter, std::string_view name) {
  if (filter == nullptr) return true;
  if (filter->size() == 1) return filter->front() == name;
  return std::binary_search(filter->begin(), filter->end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The old values a PATCH or DELETE carries, when the source's options ask for them.
CoreResult<std::optional<std::string>> old_values(UpdateType op, const ColumnSource& source) {
  // A PUT has no previous row to report. include_old is a pointer to an optional, so the pointer
  // itself must be set even when the table asks for no old values.
  if (op == UpdateType::kPut || !*source.include_old) return std::optional<std::string>();
  const IncludeOld& old = **source.include_old;
  const std::vector<std::string>* filter = old.all ? nullptr : &old.columns;
  QUORVEL_TRY_ASSIGN(auto old_row, json_object_fragment("OLD", source, filter));
  // The new row goes first here, the reverse of the order update_trigger_sql uses for the data,
  // because the old row's values are wanted. A DELETE has no NEW row to compare with, so it takes
  // the old row whole, whatever this flag says.
  if (op == UpdateType::kPatch && source.flags.has(TableOptionFlags::kIncludeOldOnlyWhenChanged)) {
    QUORVEL_TRY_ASSIGN(auto new_row, json_object_fragment("NEW", source, filter));
    return std::optional<std::string>("json(ostrel_diff(" + new_row + ", " + old_row + "))");
  }
  return std::optional<std::string>(std::move(old_row));
}

// Leaves a trailing blank after FOR EACH ROW, so callers can append WHEN or BEGIN directly.
void write_create_trigger(std::string& out, std::string_view prefix, std::string_view view, WriteType type) {
  out += "CREATE TRIGGER ";
  write_quoted_table_name(out, prefix, view);
  out += ' ';
  write_trigger_event_clause(out, type, view);
}

}  // namespace

std::string_view write_type_text(WriteType type) {
  switch (type) {
    case WriteType::kInsert: return "INSERT";
    case WriteType::kUpdate: return "UPDATE";
    case WriteType::kDelete: return "DELETE";
  }
  return "";
}

std::string_view update_type_text(UpdateType type) {
  switch (type) {
    case UpdateType::kPut: return "PUT";
    case UpdateType::kPatch: return "PATCH";
    case UpdateType::kDelete: return "DELETE";
  }
  return "";
}

// The result points at the table's include_old, so the table must outlive it and stay where it is.
ColumnSource column_source(const Table& table) {
  ColumnSource source;
  source.names.reserve(table.columns.size());
  for (const Column& column : table.columns) source.names.push_back(column.name);
  source.include_old = &table.options.include_old;
  source.flags = table.options.flags;
  return source;
}

// Doubles embedded quotes, so a"b becomes a""b. The surrounding quotes are left to the caller,
// which lets several pieces share one pair.
void escape_identifier(std::string& out, std::string_view x) {
  for (char c : x) {
    if (c == '"') out += '"';
    out += c;
  }
}

void escape_string_literal(std::string& out, std::string_view x) {
  for (char c : x) {
    if (c == '\'') out += '\'';
    out += c;
  }
}

// Both parts end up in one identifier: the prefix ot_data__ with the name a"b gives
// "ot_data__a""b".
void write_quoted_table_name(std::string& out, std::string_view prefix, std::string_view name) {
  out += '"';
  escape_identifier(out, prefix);
  escape_identifier(out, name);
  out += '"';
}

// SQLite accepts INSTEAD OF triggers on views only, so the target must name a view.
void write_trigger_event_clause(std::string& out, WriteType type, std::string_view target) {
  out += "INSTEAD OF ";
  out += write_type_text(type);
  out += " ON ";
  out += quote_identifier(target);
  out += " FOR EACH ROW ";
}

// Builds an SQL expression, not JSON: with prefix NEW and the one column a it gives
// json_object('a', ostrel_strip_subtype(NEW."a")). The prefix is written as it stands, so it must
// be a row name valid in the trigger at hand. Column order follows the source, not the filter.
CoreResult<std::string> json_object_fragment(std::string_view prefix, const ColumnSource& source,
                                             const std::vector<std::string>* filter) {
  std::vector<std::string> groups;
  std::string group;
  std::size_t kept = 0;
  for (std::string_view name : source.names) {
    if (!keeps(filter, name)) continue;
    // Counts columns that passed the filter, so a wider table is accepted when few of its columns
    // are asked for. The 1999th kept column passes and the 2000th fails.
    if (++kept > kMaxColumns) {
      return fail(error_invalid_argument("too many parameters to json_object_fragment"));
    }
    if (group.empty()) {
      group = "json_object(";
    } else {
      group += ", ";
    }
    group += quote_string(name);
    group += ", ostrel_strip_subtype(";
    group += prefix;
    group += '.';
    group += quote_identifier(name);
    group += ')';
    if (kept % kPairsPerGroup == 0) {
      groups.push_back(std::move(group) + ")");
      // The text was moved from just above; clearing it gives the known empty state by which the
      // next column recognises the start of a new call.
      group.clear();
    }
  }
  // Closes the last, partly filled call. With exactly 100 columns the second group was closed in
  // the loop and nothing is left over.
  if (!group.empty()) groups.push_back(std::move(group) + ")");
  // No kept column still has to yield an expression, as callers splice the result into larger SQL;
  // this one evaluates to an empty object.
  if (groups.empty()) return std::string("json_object()");
  if (groups.size() == 1) return std::move(groups.front());
  std::string merged = "ostrel_json_merge(";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) merged += ", ";
    merged += groups[i];
  }
  merged += ')';
  return merged;
}

// The column list and the value list are built separately and must name the optional parts in the
// same order: data, old values, metadata, options. The id, data and metadata are inserted as SQL
// expressions, while the type is quoted as a literal.
CoreResult<void> write_crud_insert_statement(std::string& out, const CrudStatement& statement) {
  // Done before anything is appended, so a failure here leaves the text as it was.
  QUORVEL_TRY_ASSIGN(auto old, old_values(statement.op, *statement.source));
  const bool patch = statement.op == UpdateType::kPatch;
  out += "INSERT INTO ostrel_crud(op,id,type";
  if (statement.data) out += ",data";
  if (old) out += ",old_values";
  if (statement.metadata) out += ",metadata";
  if (patch) out += ",options";
  out += ") VALUES (";
  out += quote_string(update_type_text(statement.op));
  out += ", ";
  out += statement.id_expression;
  out += ", ";
  out += quote_string(statement.type);
  const auto append = [&out](const std::optional<std::string>& value) {
    if (value) {
      out += ", ";
      out += *value;
    }
  };
  append(statement.data);
  append(old);
  append(statement.metadata);
  if (patch) {
    out += ", ";
    // The flag set goes in as a decimal number: include_metadata with ignore_empty_update is 4 +
    // 16, written as 20.
    out += std::to_string(statement.source->flags.bits);
  }
  out += ");\n";
  return {};
}

// Queues through ostrel_crud_, which takes the whole entry as one JSON object, where
// write_crud_insert_statement fills separate columns of ostrel_crud. The text reads NEW.id, so it
// only works inside an insert or update trigger.
void write_crud_put_statement(std::string& out, std::string_view type, std::string_view row_expression) {
  out += "INSERT INTO ostrel_crud_(data) VALUES(json_object('op', 'PUT', 'type', ";
  out += quote_string(type);
  out += ", 'id', NEW.id, 'data', json(ostrel_diff('{}', ";
  out += row_expression;
  out += "))));";
}

// The view borrows from the table and must not outlive it.
std::string_view view_name(const Table& table) {
  return table.view_name ? std::string_view(*table.view_name) : std::string_view(table.name);
}

// Built from the table's own name, so a view_name override changes the view and its triggers but
// not where rows are stored.
std::string data_table_name(const Table& table) {
  const bool local = table.options.flags.has(TableOptionFlags::kLocalOnly);
  return std::string(local ? kLocalDataPrefix : kSyncedDataPrefix) + table.name;
}

// The column list and the SELECT list must stay in step, as SQLite pairs them by position.
std::string create_view_sql(const Table& table) {
  const bool metadata = table.options.flags.has(TableOptionFlags::kIncludeMetadata);
  std::string out = "CREATE VIEW ";
  out += quote_identifier(view_name(table));
  out += "(\"id\"";
  for (const Column& column : table.columns) out += ", " + quote_identifier(column.name);
  // These columns read as NULL; they exist so that a write to the view can supply values, which
  // the triggers then see as NEW._metadata and NEW._deleted.
  if (metadata) out += ", \"_metadata\", \"_deleted\"";
  out += ") AS SELECT id";
  for (const Column& column : table.columns) {
    out += ", CAST(json_extract(data, ";
    out += quote_string("$." + column.name);
    out += ") as ";
    // Goes in unquoted, so check_column_types must have accepted the schema before this runs.
    out += column.type;
    out += ')';
  }
  if (metadata) out += ", NULL, NULL";
  out += " FROM ";
  out += quote_identifier(data_table_name(table));
  // Ends in a line comment: anything appended to this text needs a line break first.
  out += " -- ostrel-auto-generated";
  return out;
}

CoreResult<std::string> insert_trigger_sql(const Table& table) {
  const TableOptionFlags flags = table.options.flags;
  const bool local = flags.has(TableOptionFlags::kLocalOnly);
  const ColumnSource source = column_source(table);
  QUORVEL_TRY_ASSIGN(auto row, json_object_fragment("NEW", source));

  std::string out;
  write_create_trigger(out, "ot_view_insert_", view_name(table), WriteType::kInsert);
  out += "BEGIN\n";
  // RAISE(FAIL) stops the statement but does not undo earlier changes, so the check has to precede
  // the writes.
  if (!local) out += kIdCheck;
  if (synced_insert_only(flags)) {
    write_crud_put_statement(out, table.name, row);
  } else {
    out += "INSERT INTO ";
    out += quote_identifier(data_table_name(table));
    out += " SELECT NEW.id, " + row + ";\n";
    if (!local) {
      CrudStatement put{UpdateType::kPut, "NEW.id", table.name, &source, "json(ostrel_diff('{}', " + row + "))",
                        std::nullopt};
      if (flags.has(TableOptionFlags::kIncludeMetadata)) put.metadata = "NEW._metadata";
      QUORVEL_TRY(write_crud_insert_statement(out, put));
    }
  }
  out += "END";
  return out;
}

CoreResult<std::string> update_trigger_sql(const Table& table) {
  const TableOptionFlags flags = table.options.flags;
  // An empty text means that there is no trigger to create.
  if (synced_insert_only(flags)) return std::string();
  const bool local = flags.has(TableOptionFlags::kLocalOnly);
  const bool metadata = flags.has(TableOptionFlags::kIncludeMetadata);
  const ColumnSource source = column_source(table);
  QUORVEL_TRY_ASSIGN(auto new_row, json_object_fragment("NEW", source));

  std::string out;
  write_create_trigger(out, "ot_view_update_", view_name(table), WriteType::kUpdate);
  // With metadata on, the view has a second update trigger, written by delete_trigger_sql, for
  // updates that set _deleted. The two conditions exclude each other, and a NULL _deleted falls to
  // this one.
  if (metadata) out += " WHEN NEW._deleted IS NOT TRUE ";
  out += "BEGIN\n";
  out += kIdChangeCheck;
  out += "UPDATE ";
  out += quote_identifier(data_table_name(table));
  out += " SET data = " + new_row + " WHERE id = NEW.id;\n";
  if (!local) {
    QUORVEL_TRY_ASSIGN(auto old_row, json_object_fragment("OLD", source));
    CrudStatement patch{
        UpdateType::kPatch, "NEW.id", table.name, &source, "json(ostrel_diff(" + old_row + ", " + new_row + "))",
        std::nullopt};
    if (metadata) patch.metadata = "NEW._metadata";
    QUORVEL_TRY(write_crud_insert_statement(out, patch));
  }
  out += "END";
  return out;
}

// May hold two CREATE TRIGGER statements, so the text has to be run as a batch; preparing it alone
// would compile the first only.
CoreResult<std::string> delete_trigger_sql(const Table& table) {
  const TableOptionFlags flags = table.options.flags;
  if (synced_insert_only(flags)) return std::string();
  const bool local = flags.has(TableOptionFlags::kLocalOnly);
  const ColumnSource source = column_source(table);
  const std::string_view view = view_name(table);

  std::string out;
  write_create_trigger(out, "ot_view_delete_", view, WriteType::kDelete);
  out += "BEGIN\nDELETE FROM ";
  out += quote_identifier(data_table_name(table));
  out += " WHERE id = OLD.id;\n";
  if (!local) {
    const CrudStatement del{UpdateType::kDelete, "OLD.id", table.name, &source, std::nullopt, std::nullopt};
    QUORVEL_TRY(write_crud_insert_statement(out, del));
    // A plain DELETE has no NEW row and so cannot carry metadata. An update that sets _deleted to
    // true can, and this second trigger turns it into a delete. The first trigger is closed here;
    // the END after the branch closes the second.
    if (flags.has(TableOptionFlags::kIncludeMetadata)) {
      out += "END;\n";
      write_create_trigger(out, "ot_view_delete2_", view, WriteType::kUpdate);
      out += "WHEN NEW._deleted IS TRUE BEGIN DELETE FROM ";
      write_quoted_table_name(out, kSyncedDataPrefix, table.name);
      out += " WHERE id = OLD.id; ";
      const CrudStatement del2{UpdateType::kDelete,         "OLD.id", table.name, &source, std::nullopt,
                               std::string("NEW._metadata")};
      QUORVEL_TRY(write_crud_insert_statement(out, del2));
    }
  }
  out += "END";
  return out;
}

// The first trigger text that fails ends the whole build, so no partial view is returned. For a
// synced insert-only table delete_sql and update_sql come back empty.
CoreResult<GeneratedView> generated_view(const Table& table) {
  GeneratedView view;
  view.name = std::string(view_name(table));
  view.sql = create_view_sql(table);
  QUORVEL_TRY_ASSIGN(auto del, delete_trigger_sql(table));
  QUORVEL_TRY_ASSIGN(auto insert, insert_trigger_sql(table));
  QUORVEL_TRY_ASSIGN(auto update, update_trigger_sql(table));
  view.delete_sql = std::move(del);
  view.insert_sql = std::move(insert);
  view.update_sql = std::move(update);
  return view;
}

}  // namespace ostrel::core
