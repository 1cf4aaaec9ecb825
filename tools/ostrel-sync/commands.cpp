/*
 * Reads the text of a command and carries it out against the sync client. split_command cuts a
 * line into its word and the rest, and cuts a stream's name from its parameters in the same way
 * for parse_stream_arguments. The SQL coroutines borrow a connection for one call, the writer for
 * write_sql and a reader for query_rows. The stream coroutines build a key from the name and
 * parameters, then change both the engine's table and the client's registry, in opposite orders
 * for subscribing and unsubscribing.
 */
#include "commands.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "output.hpp"

namespace ostrel_sync {

namespace client = ostrel::client;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Cuts spaces and tabs only, and gives an empty view for a text of nothing else. The result points
// into the caller's characters, as do both parts that split_command returns.
std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whole seconds that still fit the client's nanoseconds.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // 9223372036854775807 / 1000000000 is 9223372036 seconds, the largest count that
  // subscribe_stream can widen to nanoseconds without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > kMax) return std::nullopt;
  return std::chrono::seconds(value);
}

std::optional<json::Value> non_null(json::Value value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

// Builds the whole answer in memory before returning it, so a failure after some rows yields only
// the error and no half-written line.
client::Result<std::string> read_rows(sqlite3* db, const std::string& sql) {
  QUORVEL_TRY_ASSIGN(client::Statement statement, client::prepare_statement(db, sql));
  json::Writer out;
  out.begin_object().key("rows").begin_array();
  if (statement) {  // blanks and comments are a statement without rows
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      out.begin_array();
      const int columns = sqlite3_column_count(statement.get());
      for (int i = 0; i < columns; ++i) write_column(statement.get(), i, out);
      out.end_array();
    }
    // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means the rows are complete.
    // Sixteen bits leave room for extended result codes, such as 517 for SQLITE_BUSY_SNAPSHOT.
    if (rc != SQLITE_DONE) {
      return std::unexpected(client::ostrel_error_from_kind(
          client::RawSqlite{static_cast<std::uint16_t>(rc), "Stepping through " + json::utf8_lossy(sql)}));
    }
  }
  out.end_array().end_object();
  return out.take();
}

}  // namespace

// "  query  SELECT 1 " gives "query" and "SELECT 1"; a word alone gives an empty second part, and
// a blank line two empty ones.
std::pair<std::string_view, std::string_view> split_command(std::string_view line) {
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  return {line.substr(0, end), trim(line.substr(end))};
}

std::expected<StreamArguments, std::string> parse_stream_arguments(std::string_view text, bool with_ttl) {
  const std::string usage = with_ttl ? "usage: subscribe <name> <params-json|null> [ttl-seconds]"
                                     : "usage: unsubscribe <name> <params-json|null>";
  const auto [name, rest] = split_command(text);
  if (name.empty() || rest.empty()) return std::unexpected(usage);
  StreamArguments stream{std::string(name), std::nullopt, std::nullopt};
  // Trying the whole text first keeps a blank inside the JSON from being taken for the one before
  // a ttl: {"a": 1} parses here, and its "1}" is not read as a time.
  json::Result<json::Value> whole = json::parse_value(rest);
  if (whole) {
    stream.parameters = non_null(std::move(*whole));
    return stream;
  }
  // Ends up just past the last blank. For {"a": 1} 60 the head is {"a": 1} with its blank and the
  // tail is "60". Zero means a single word, with nothing to split off.
  std::size_t last = rest.size();
  while (last > 0 && !blank(rest[last - 1])) --last;
  if (with_ttl && last > 0) {
    json::Result<json::Value> head = json::parse_value(rest.substr(0, last));
    if (head) {
      std::optional<std::chrono::seconds> ttl = parse_seconds(rest.substr(last));
      // The head is valid JSON by now, so the last word is what is wrong: {} soon gets this
      // message and not the one about the parameters.
      if (!ttl) return std::unexpected("the ttl is not a whole number of seconds");
      stream.parameters = non_null(std::move(*head));
      stream.ttl = *ttl;
      return stream;
    }
  }
  return std::unexpected("the parameters are not JSON: " + whole.error().display());
}

runtime::Task<client::Status> write_sql(client::SyncDatabase database, std::string sql) {
  QUORVEL_CO_TRY_ASSIGN(client::ConnectionLease lease, co_await client::acquire_connection(database, true));
  // Declared after the lease and so destroyed before it: on an early return the guard goes while
  // the connection is still leased.
  QUORVEL_CO_TRY_ASSIGN(client::TransactionGuard transaction, client::begin_transaction(lease.connection()));
  QUORVEL_CO_TRY(client::run_sql(lease.connection(), sql));
  QUORVEL_CO_TRY(client::commit_transaction(std::move(transaction)));
  lease.release();
  co_return client::Status();
}

runtime::Task<client::Result<std::string>> query_rows(client::SyncDatabase database, std::string sql) {
  QUORVEL_CO_TRY_ASSIGN(client::ConnectionLease lease, co_await client::acquire_connection(database, false));
  // The rows are copied into the string while the lease is held, so the answer does not depend on
  // the connection afterwards.
  co_return read_rows(lease.connection(), sql);
}

runtime::Task<client::Result<std::shared_ptr<client::StreamSubscriptionHandle>>> subscribe_stream(
    client::SyncDatabase database, StreamArguments stream) {
  QUORVEL_CO_TRY_ASSIGN(client::StreamSubscriptionRequest request,
                        client::prepare_stream_request(database, std::move(stream.name), stream.parameters));
  client::StreamKey key = client::make_stream_key(request.name, request.parameters);
  std::optional<std::chrono::nanoseconds> ttl;
  if (stream.ttl) ttl = *stream.ttl;
  // The key is copied here because the registration below still needs it. A change that fails
  // returns before the registry is touched, and no handle is made.
  client::SubscriptionChange change = client::SubscribeChange{key, ttl, std::nullopt};
  QUORVEL_CO_TRY(co_await client::change_stream_subscription(database, std::move(change)));
  co_await client::resolve_offline_state(database);
  client::StreamRegistration registration = client::register_stream_subscription(database, std::move(key));
  if (registration.keys) {
    std::vector<client::StreamKey> keys = std::move(*registration.keys);
    co_await client::update_subscriptions(database, std::move(keys));
  }
  co_return std::move(registration.handle);
}

runtime::Task<client::Status> unsubscribe_stream(client::SyncDatabase database, StreamArguments stream) {
  QUORVEL_CO_TRY_ASSIGN(client::StreamSubscriptionRequest request,
                        client::prepare_stream_request(database, std::move(stream.name), stream.parameters));
  client::StreamKey key = client::make_stream_key(request.name, request.parameters);
  // The key leaves the registry before the table is changed, so it is gone from there even when
  // the change fails.
  client::remove_stream_key(database, key);
  client::SubscriptionChange change = client::UnsubscribeChange{std::move(key)};
  co_return co_await client::change_stream_subscription(database, std::move(change));
}

}  // namespace ostrel_sync
