// ostrel-sync: the sync client on one database file, for developers, as the program's bridge
// drives it: the database opened and initialised, connected at start, every status change printed,
// and commands from standard input answered line by line (--help lists them).
//
//   ostrel-sync --db till.db --endpoint https://sync.example/ --token "$TOKEN" < commands
//
// Standard output carries one compact JSON object per line; standard error the diagnostics, among
// them the client's own log from the info level up. The token goes to the client and nowhere else.
// Exit status 0 after quit or the end of input; 1 when the database cannot be opened or
// initialised; 2 for bad arguments or an unreadable schema file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "args.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/log.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "output.hpp"
#include "session.hpp"

namespace {

namespace client = ostrel::client;

constexpr const char* kEmptySchema = R"({"tables":[],"raw_tables":[]})";

// The client promises that no record holds a line's contents, a header value or a token, so its
// records can go to standard error as they are. The sink goes before the output it writes to.
class LogToStderr {
 public:
  explicit LogToStderr(std::shared_ptr<ostrel_sync::Output> output) {
    client::set_log_sink([output = std::move(output)](const client::LogRecord& record) {
      if (record.level < client::LogLevel::kInfo) return;
      std::string text(client::level_name(record.level));
      text += ' ';
      text += record.target;
      text += ": ";
      text += record.text;
      output->diagnostic(text);
    });
  }
  LogToStderr(const LogToStderr&) = delete;
  LogToStderr& operator=(const LogToStderr&) = delete;
  ~LogToStderr() { client::set_log_sink({}); }
};

int run(const ostrel_sync::Arguments& args) {
  auto output = std::make_shared<ostrel_sync::Output>();
  std::string schema_text = kEmptySchema;
  if (args.schema_file) {
    std::ifstream in(*args.schema_file, std::ios::binary);
    if (!in) {
      output->diagnostic("cannot read the schema file " + *args.schema_file);
      return 2;
    }
    schema_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  LogToStderr log(output);

  if (client::Status loaded = client::load_core_extension(); !loaded) {
    output->diagnostic(loaded.error().display());
    return 1;
  }
  client::Result<std::shared_ptr<client::ConnectionPool>> pool = client::open_connection_pool(args.db);
  if (!pool) {
    output->diagnostic(pool.error().display());
    return 1;
  }
  client::SyncDatabase database =
      client::new_sync_database(client::SyncEnvironment(client::make_http_client(), *pool, client::runtime_timer()),
                                client::schema_from_json(std::move(schema_text)));
  client::spawn_sync_actors(client::create_sync_actors(database));
  auto connector = std::make_shared<ostrel_sync::StaticConnector>(client::SyncCredentials(args.endpoint, args.token),
                                                                  args.upload, database, output);
  ostrel_sync::Session session(std::move(database), std::move(*pool), std::move(connector), args.retry_delay, output);
  if (client::Status initialised = session.initialise(); !initialised) {
    output->diagnostic(initialised.error().display());
    return 1;
  }

  session.start_status_printer();
  if (args.connect_at_start) session.connect();
  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) quit = !session.run(line);
  session.finish();
  if (quit) output->line(ostrel_sync::ok_line("quit"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::expected<ostrel_sync::Arguments, ostrel_sync::ArgumentStop> args = ostrel_sync::parse_arguments(argc, argv);
  if (!args) {
    if (args.error().help) {
      std::fputs(ostrel_sync::kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(ostrel_sync::kHelp, stdout);
      return 0;
    }
    std::fprintf(stderr, "ostrel-sync: %s\n%s", args.error().message.c_str(), ostrel_sync::kUsage);
    return 2;
  }
  return run(*args);
}
