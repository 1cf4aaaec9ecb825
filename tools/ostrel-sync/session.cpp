/*
 * Runs one session on the database: Session carries out command lines, and StaticConnector gives
 * the client its credentials and handles its uploads. Each command blocks the calling thread until
 * its coroutine is done, so commands run one at a time, while a spawned task prints status changes
 * alongside them. The order of calls is initialise, start_status_printer, then connect and run as
 * often as needed, then finish. finish drops the owners of the database in turn and waits for the
 * client to release the connection pool.
 */
#include "session.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/try.hpp"
#include "commands.hpp"
#include "json/json.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/sql.hpp"
#include "runtime/runtime.hpp"

namespace ostrel_sync {

namespace client = ostrel::client;

namespace {

// The loop has no end of its own; finish() aborts the task. It gets the stream from which
// start_status_printer has already taken the first item.
runtime::Task<void> print_status_changes(client::SyncStatusStream stream, std::shared_ptr<Output> output) {
  for (;;) {
    client::SyncStatusSnapshot status = co_await stream.next();
    output->line(status_line(*status));
  }
}

client::OstrelError upload_error(std::string_view text) {
  return client::ostrel_error_from_kind(
      client::UploadError{client::InnerError{std::string(text), client::debug_quoted(text)}});
}

// The body of the store back end's CRUD route for one transaction. The client id is the database's
// own, so that the back end's once-only record of applied transactions tells two files apart.
std::string crud_body(std::string_view client_id, const client::CrudTransaction& tx) {
  json::Writer w;
  w.begin_object().key("client_id").string(client_id).key("transaction_id").integer(tx.transaction_id());
  w.key("entries").begin_array();
  for (const client::CrudEntry& entry : tx.entries()) client::write_crud_entry_json(entry, w);
  w.end_array().end_object();
  return w.take();
}

// The id is copied into the returned string before the statement and the lease go, so nothing in
// the result points into SQLite's memory.
runtime::Task<client::Result<std::string>> read_client_id(client::SyncDatabase database) {
  QUORVEL_CO_TRY_ASSIGN(client::ConnectionLease reader, co_await client::acquire_connection(database, false));
  QUORVEL_CO_TRY_ASSIGN(client::Statement stmt,
                        client::prepare_statement(reader.connection(), "SELECT ostrel_client_id()"));
  // The SELECT has no table and should give exactly one row, so even SQLITE_DONE counts as an
  // error here.
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW)
    co_return std::unexpected(client::raw_sqlite_error(rc));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  co_return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

// Posts the transaction and reads the answer whole; the status of any answer.
runtime::Task<client::Result<std::uint16_t>> post_crud(std::shared_ptr<client::HttpClient> http, std::string url,
                                                       std::string api_token, std::string body) {
  client::HttpRequest request(std::string("POST"), std::move(url),
                              {{"Authorization", "JWT " + api_token}, {"Content-Type", "application/json"}},
                              http::Bytes(body.begin(), body.end()));
  runtime::Task<client::Result<client::HttpResponse>> sent = http->send_request(std::move(request));
  QUORVEL_CO_TRY_ASSIGN(client::HttpResponse response, co_await std::move(sent));
  // The chunks are thrown away, but reading to the end means that a body that breaks off is an
  // error even when the status was 200. An empty optional marks the end.
  while (response.body) {
    std::optional<client::Result<http::Bytes>> chunk = co_await response.body->next();
    if (!chunk) break;
    if (!*chunk) co_return std::unexpected(chunk->error());
  }
  co_return response.status;
}

std::string answer(const client::Status& status, std::string_view word) {
  return status ? ok_line(word) : error_line(status.error().display());
}

constexpr std::string_view kUnknownCommand =
    "unknown command; the commands are write, query, subscribe, unsubscribe, connect, disconnect, status and quit";

}  // namespace

runtime::Task<client::Result<client::SyncCredentials>> StaticConnector::fetch_sync_credentials() {
  co_return credentials_;
}

runtime::Task<client::Status> StaticConnector::upload_data() {
  // The connector holds the database weakly, because the client keeps the connector while
  // connected and strong pointers would keep the database alive after finish(). Both are locked
  // for the whole upload, so the database cannot go away in the middle of it.
  std::shared_ptr<client::SyncCoordinator> coordinator = coordinator_.lock();
  std::shared_ptr<client::DatabaseState> state = state_.lock();
  if (!coordinator || !state) co_return std::unexpected(upload_error("the database is closed"));
  const client::SyncDatabase database(std::move(coordinator), std::move(state));
  std::string client_id;
  if (upload_.kind == UploadMode::Kind::kCrud) {
    runtime::Task<client::Result<std::string>> read = read_client_id(database);
    QUORVEL_CO_TRY_ASSIGN(client_id, co_await std::move(read));
  }
  // One cursor serves the whole call. In hold mode nothing is completed, so the loop counts on the
  // cursor to move past a transaction that is still queued.
  client::CrudCursor cursor(database);
  for (;;) {
    QUORVEL_CO_TRY_ASSIGN(std::optional<client::CrudTransaction> tx, co_await client::next_crud_transaction(cursor));
    // Tested before the empty queue, so fail mode fails even with nothing to upload. It prints at
    // most the first transaction and completes none.
    if (upload_.kind == UploadMode::Kind::kFail) {
      if (tx) output_->line(upload_line(tx->entries()));
      co_return std::unexpected(upload_error(upload_.failure));
    }
    if (!tx) co_return client::Status();
    output_->line(upload_line(tx->entries()));
    if (upload_.kind == UploadMode::Kind::kCrud) {
      // Completed only once the back end has it: a run cut off before then posts it again, and
      // the back end knows the transaction by its client and id.
      runtime::Task<client::Result<std::uint16_t>> posted =
          post_crud(http_, upload_.api_url + "/api/ostrel/crud", upload_.api_token, crud_body(client_id, *tx));
      QUORVEL_CO_TRY_ASSIGN(const std::uint16_t status, co_await std::move(posted));
      // Only 200 counts, so a 201 or 204 fails the upload too. The return comes before complete(),
      // which leaves this transaction and the later ones queued; those before it in the loop are
      // already completed.
      if (status != 200) co_return std::unexpected(upload_error("the CRUD route answered " + std::to_string(status)));
    }
    if (upload_.kind == UploadMode::Kind::kComplete || upload_.kind == UploadMode::Kind::kCrud) {
      QUORVEL_CO_TRY(co_await client::complete(std::move(*tx), std::nullopt));
    }
  }
}

// Only stores what it is given; the database is first used by initialise(). The pool is kept so
// that finish() can watch its owner count.
Session::Session(client::SyncDatabase database, std::shared_ptr<client::ConnectionPool> pool,
                 std::shared_ptr<client::BackendConnector> connector, std::chrono::milliseconds retry_delay,
                 std::shared_ptr<Output> output)
    : database_(std::move(database)),
      pool_(std::move(pool)),
      connector_(std::move(connector)),
      retry_delay_(retry_delay),
      output_(std::move(output)) {}

// Covers the paths where the caller returns early, such as a failed initialise(). After an
// explicit finish() the second call finds no database and does nothing.
Session::~Session() { finish(); }

client::Status Session::initialise() { return runtime::block_on(client::ensure_initialized(*database_)); }

void Session::start_status_printer() {
  // The first item is printed before anything else can be, so a run's first line is its status.
  client::SyncStatusStream stream = client::watch_sync_status(*database_);
  client::SyncStatusSnapshot first = runtime::block_on(stream.next());
  output_->line(status_line(*first));
  status_printer_ = runtime::spawn(print_status_changes(std::move(stream), output_));
}

// Serves both the start of the program and the connect command. The options get a copy of
// connector_, so the session can connect again after a disconnect.
void Session::connect() {
  client::SyncOptions options(retry_delay_, connector_, /*include_defaults=*/true);
  runtime::block_on(client::connect(*database_, std::move(options)));
}

// Returns false for quit alone; a command that fails is answered with an error line and the
// session goes on. The word and the rest point into the caller's line, so SQL is copied before it
// goes to a coroutine.
bool Session::run(std::string_view line) {
  // getline removes only the "\n", so input with CRLF line ends still carries the "\r".
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto [word, rest] = split_command(line);
  if (word.empty() && rest.empty()) return true;  // a blank line asks nothing
  const bool bare = rest.empty();
  if (word == "write") {
    output_->line(answer(runtime::block_on(write_sql(*database_, std::string(rest))), word));
  } else if (word == "query") {
    client::Result<std::string> rows = runtime::block_on(query_rows(*database_, std::string(rest)));
    // query_rows already returns a finished JSON object, so it is printed as it is and not wrapped
    // by ok_line.
    output_->line(rows ? *rows : error_line(rows.error().display()));
  } else if (word == "subscribe") {
    output_->line(subscribe(rest));
  } else if (word == "unsubscribe") {
    output_->line(unsubscribe(rest));
  } else if (word == "connect" && bare) {
    connect();
    output_->line(ok_line(word));
  } else if (word == "disconnect" && bare) {
    runtime::block_on(client::disconnect(*database_));
    output_->line(ok_line(word));
  } else if (word == "status" && bare) {
    output_->line(status_line(*client::current_sync_status(*database_)));
  } else if (word == "quit" && bare) {
    // Prints nothing yet: the caller answers quit after finish(), so the ok line comes when the
    // shutdown is done.
    return false;
  } else if (word == "connect" || word == "disconnect" || word == "status" || word == "quit") {
    // Reached only with something after the word, because the bare forms are matched above:
    // "connect now" ends here.
    output_->line(error_line(std::string(word) + " takes no arguments"));
  } else {
    output_->line(error_line(kUnknownCommand));
  }
  return true;
}

std::string Session::subscribe(std::string_view arguments) {
  std::expected<StreamArguments, std::string> stream = parse_stream_arguments(arguments, /*with_ttl=*/true);
  if (!stream) return error_line(stream.error());
  client::Result<std::shared_ptr<client::StreamSubscriptionHandle>> handle =
      runtime::block_on(subscribe_stream(*database_, std::move(*stream)));
  if (!handle) return error_line(handle.error().display());
  // The handle keeps the stream registered, so it must outlive this call. It stays in the list
  // until finish(), and a second subscribe adds a second handle.
  handles_.push_back(std::move(*handle));
  return ok_line("subscribe");
}

std::string Session::unsubscribe(std::string_view arguments) {
  std::expected<StreamArguments, std::string> stream = parse_stream_arguments(arguments, /*with_ttl=*/false);
  if (!stream) return error_line(stream.error());
  return answer(runtime::block_on(unsubscribe_stream(*database_, std::move(*stream))), "unsubscribe");
}

void Session::finish() {
  // An empty database_ marks a finished session, which makes a repeated call harmless.
  if (!database_) return;
  runtime::block_on(client::disconnect(*database_));
  if (status_printer_) {
    // Waiting for the aborted task ensures that it prints no status line after this point, and so
    // none after the answer to quit.
    status_printer_->abort();
    runtime::block_on(status_printer_->join());
    status_printer_.reset();
  }
  // The actors end once the last database object goes, and with them the last other owner of the
  // pool. Its connections close with the last owner: the last close folds the write-ahead log back
  // into the file, which must not be cut short by the end of the process.
  handles_.clear();
  connector_.reset();
  database_.reset();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A count above 1 means that someone besides this session still owns the pool. It is polled
  // every millisecond for at most five seconds, so an owner that does not let go cannot hang the
  // exit. The steady clock keeps the limit independent of changes to the system time.
  while (pool_.use_count() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pool_.use_count() > 1) output_->diagnostic("the sync client did not let go of the database in time");
  // After a timeout this gives up only the session's share; the connections then close when the
  // remaining owner lets go.
  pool_.reset();
}

}  // namespace ostrel_sync
