#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "ostrel/pool.hpp"

namespace ostrel::client {
namespace {

// In this order: the journal mode first, so that the size limit and cache apply to the WAL file.
constexpr std::array<std::string_view, 4> kWriterPragmas = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA journal_size_limit = 6291456",
    "PRAGMA busy_timeout = 30000",
    "PRAGMA cache_size = -51200",
};

constexpr int kWriterBusyMs = 30000;

Result<Connection> open_one(const std::string& path, int flags, ConnectionSetup setup) {
  QUORVEL_TRY_ASSIGN(Connection connection, open_database(path, flags));
  if (setup != nullptr) QUORVEL_TRY(setup(connection.get()));
  return connection;
}

Result<Connection> open_writer(const std::string& path, ConnectionSetup setup) {
  QUORVEL_TRY_ASSIGN(Connection writer, open_one(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, setup));
  // The journal-mode PRAGMA reads the file before the busy-timeout PRAGMA is in force. A pool of the
  // same file whose last connection is closing holds it locked while it checkpoints and removes the
  // log, and a reopening would fail BUSY at once instead of waiting the writer's usual time.
  sqlite3_busy_timeout(writer.get(), kWriterBusyMs);
  for (std::string_view pragma : kWriterPragmas) QUORVEL_TRY(run_sql(writer.get(), pragma));
  // Every commit of the writer waits for the disk: a sale must be on the disk once it is reported.
  // FULL is SQLite's default, said here all the same; only the download's events commit without
  // waiting (invoke_control), and they put it back.
  QUORVEL_TRY(run_sql(writer.get(), "PRAGMA synchronous = FULL"));
  return writer;
}

Result<Connection> open_reader(const std::string& path, ConnectionSetup setup) {
  QUORVEL_TRY_ASSIGN(Connection reader, open_one(path, SQLITE_OPEN_READONLY, setup));
  QUORVEL_TRY(run_sql(reader.get(), "PRAGMA query_only = 1"));
  return reader;
}

}  // namespace

// Every connection opened so far is owned by a local, so an early return closes them all.
Result<std::shared_ptr<ConnectionPool>> open_connection_pool(std::string_view path, ConnectionSetup setup) {
  QUORVEL_TRY_ASSIGN(std::string checked, validate_database_path(path));
  if (checked == ":memory:") {
    QUORVEL_TRY_ASSIGN(Connection only, open_one(checked, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, setup));
    return single_connection_pool(std::move(only));
  }
  QUORVEL_TRY_ASSIGN(Connection writer, open_writer(checked, setup));
  std::vector<Connection> readers;
  readers.reserve(kPoolReaderCount);
  for (int i = 0; i < kPoolReaderCount; ++i) {
    QUORVEL_TRY_ASSIGN(Connection reader, open_reader(checked, setup));
    readers.push_back(std::move(reader));
  }
  return create_connection_pool(std::move(writer), std::move(readers));
}

}  // namespace ostrel::client
