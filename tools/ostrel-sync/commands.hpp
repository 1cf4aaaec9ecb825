// The commands that reach the sync client, each as the bridge makes it for the page: SQL on a
// writer or reader lease, and the subscription and release of a stream.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "ostrel/database.hpp"
#include "ostrel/sql.hpp"
#include "ostrel/streams.hpp"
#include "runtime/executor.hpp"

namespace ostrel_sync {

// The command word and the rest of the line after the blank that ends it.
std::pair<std::string_view, std::string_view> split_command(std::string_view line);

struct StreamArguments {
  std::string name;
  std::optional<json::Value> parameters;  // absent for null
  std::optional<std::chrono::seconds> ttl;
};

// "<name> <params-json|null>", followed by " <ttl-seconds>" when `with_ttl`. The parameters may
// hold blanks: the rest of the line is read as one JSON value first, and only when it is not one is
// its last word taken as the time to live. The error is the text to answer with.
std::expected<StreamArguments, std::string> parse_stream_arguments(std::string_view text, bool with_ttl);

// The SQL, all of its statements, in one transaction on the writer.
runtime::Task<ostrel::client::Status> write_sql(ostrel::client::SyncDatabase database, std::string sql);

// {"rows":[[...],...]}: the rows of the SQL's first statement, on a reader.
runtime::Task<ostrel::client::Result<std::string>> query_rows(ostrel::client::SyncDatabase database, std::string sql);

// Subscribes in the engine's table, has the offline status read again, registers the stream and
// tells the download actor the registry's keys when they changed. The handle keeps the stream
// registered.
runtime::Task<ostrel::client::Result<std::shared_ptr<ostrel::client::StreamSubscriptionHandle>>> subscribe_stream(
    ostrel::client::SyncDatabase database, StreamArguments stream);

// Drops the stream from the registry, then unsubscribes it in the engine's table.
runtime::Task<ostrel::client::Status> unsubscribe_stream(ostrel::client::SyncDatabase database, StreamArguments stream);

}  // namespace ostrel_sync
