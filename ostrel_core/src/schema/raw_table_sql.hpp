// What the extension generates for raw tables, the tables the application creates and owns: the
// AFTER triggers that record local changes in the upload queue, and the statements that write
// downloaded rows into the table (declared, or inferred from the table's columns and cached per
// connection until the database's schema version changes).
//
//   SELECT ostrel_create_raw_table_crud_trigger(
//       '{"name":"lists","table_name":"local_lists"}', 'lists_insert', 'INSERT');
//
// gives
//
//   CREATE TRIGGER "lists_insert" AFTER INSERT ON "local_lists" FOR EACH ROW WHEN NOT
//   ostrel_in_sync_operation() BEGIN
//   INSERT INTO ostrel_crud(op,id,type,data) VALUES ('PUT', NEW.id, 'lists', json(...));
//   END
//
// The WHEN clause keeps the engine's own writes (applied downloads, clear statements) out of the
// queue.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "schema/management.hpp"
#include "schema/schema.hpp"

namespace ostrel::core {

// Exactly "INSERT", "UPDATE" or "DELETE"; anything else fails with "unexpected write type ".
CoreResult<WriteType> parse_write_type(std::string_view text);

struct ResolvedColumns {
  std::string table;
  // The local table's columns in its own order, without id, limited to `synced_columns` when
  // given.
  std::vector<std::string> columns;
};

// REQUIRES: `synced_columns`, when given, is sorted by bytes.
CoreResult<ResolvedColumns> infer_raw_table_columns(std::string_view table, sqlite3* db,
                                                    const std::optional<std::vector<std::string>>& synced_columns);

// The CREATE TRIGGER text for one write type.
CoreResult<std::string> raw_table_crud_trigger_sql(sqlite3* db, const RawTable& table, std::string_view trigger_name,
                                                   WriteType type);

// "PRAGMA schema_version".
CoreResult<std::int64_t> read_schema_version(sqlite3* db);

// One raw table's cached description: its local table, the local columns resolved at a schema
// version, and the put and delete statements inferred from them.
struct RawTableCacheEntry {
  std::string local_table;
  std::vector<std::string> local_columns;
  std::int64_t schema_version = 0;
  std::shared_ptr<const PendingStatement> inferred_put;
  std::shared_ptr<const PendingStatement> inferred_delete;
};

// A connection's cached entries, by raw table name (the ConnectionState holds one).
struct RawTableStatementCache : std::map<std::string, RawTableCacheEntry> {};

// The raw table's put (or delete) statement: the declared one, else the one inferred from the
// local table at `schema_version`, built on first use and cached. A failure leaves the cache as it
// was.
CoreResult<std::shared_ptr<const PendingStatement>> raw_table_put_statement(RawTableStatementCache& cache, sqlite3* db,
                                                                            std::int64_t schema_version,
                                                                            const RawTable& table);
CoreResult<std::shared_ptr<const PendingStatement>> raw_table_delete_statement(RawTableStatementCache& cache,
                                                                               sqlite3* db, std::int64_t schema_version,
                                                                               const RawTable& table);

}  // namespace ostrel::core
