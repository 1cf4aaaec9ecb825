// ostrel-sync as a developer runs it: a real process on a real database file, fed commands on its
// standard input, its lines read as they come, its exit status and its standard error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "test_support/scratch_dir.hpp"
#include "tool_process.hpp"

namespace {

using ostrel_sync::testing::Tool;

// Never to be seen in anything the tool prints.
constexpr const char* kToken = "tok-4b1f-SECRET-e93c";

// A loopback port that nothing serves: bound, never listened on, for the test's lifetime.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~DeadPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class OstrelSyncTool : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = "http://127.0.0.1:" + std::to_string(port_.port()) + "/"; }
  std::string db() const { return (dir_ / "till.db").string(); }

  // The arguments of a run on the test's file, followed by `extra`.
  std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--db", db(), "--endpoint", endpoint_, "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Tool start(const std::vector<std::string>& args) { return Tool(args, dir_ / ("stderr-" + std::to_string(runs_++))); }

  // Every run ends with its token unseen.
  static void expect_token_unseen(const Tool& tool) {
    EXPECT_EQ(tool.all_output_.find(kToken), std::string::npos) << tool.all_output_;
    EXPECT_EQ(tool.errors.find(kToken), std::string::npos) << tool.errors;
  }

  // A run that ended by quit or the end of input: exit status 0, no diagnostics (but the failed
  // connection attempts of a run told to sync with an endpoint nobody serves), and the database
  // closed by every connection (the last close folds the write-ahead log back into the file).
  void expect_clean_end(Tool& tool, bool failed_connects = false) {
    EXPECT_EQ(tool.finish(), 0);
    std::string unexpected;
    std::istringstream lines(tool.errors);
    for (std::string line; std::getline(lines, line);) {
      const bool connect_failure =
          line.starts_with("ostrel-sync: WARN ostrel::sync::download::actor: Sync iteration failed, HTTP error: ");
      if (!(failed_connects && connect_failure)) unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "");
    EXPECT_FALSE(std::filesystem::exists(db() + "-wal"));
    expect_token_unseen(tool);
  }

  // The one status object of a status line.
  static json::Value status_of(const std::string& line) {
    json::Result<json::Value> value = json::parse_value(line);
    EXPECT_TRUE(value) << line;
    if (!value || value->kind() != json::ValueKind::kObject) return {};
    const json::Value* status = value->object().find("status");
    return status ? *status : json::Value();
  }
  static json::Value::Array streams_of(const json::Value& status) {
    const json::Value* core = status.kind() == json::ValueKind::kObject ? status.object().find("core") : nullptr;
    const json::Value* streams = core ? core->object().find("streams") : nullptr;
    return streams ? streams->array() : json::Value::Array();
  }

  test_support::ScratchDir dir_{"ostrel-sync"};
  DeadPort port_;
  std::string endpoint_;
  int runs_ = 0;
};

TEST_F(OstrelSyncTool, RefusesBadArgumentsAndDatabasesItCannotOpen) {
  const std::string refused_schema = (dir_ / "refused.json").string();
  std::ofstream(refused_schema) << R"({"tables":[{"name":"orders","columns":[{"name":"id"}]}]})";
  const std::string usage = "usage: ostrel-sync --db FILE";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string diagnostic;  // a part of standard error
  } cases[] = {
      {{}, 2, "ostrel-sync: --db is required\n" + usage},
      {{"--db", db(), "--endpoint", endpoint_}, 2, "--token is required\n" + usage},
      {{"--db", db(), "--endpoint", endpoint_, "--token"}, 2, "--token needs a value\n" + usage},
      // A stray word may be a secret whose option was mistyped: it is counted, never quoted.
      {{"--db", db(), "--tokn", kToken}, 2, "argument 3 is not an option of ostrel-sync\n" + usage},
      {arguments({"--upload", "sometimes"}), 2, "--upload needs complete, hold, fail:TEXT or crud:URL\n" + usage},
      {arguments({"--upload", "fail:"}), 2, "--upload needs complete, hold, fail:TEXT or crud:URL\n" + usage},
      {arguments({"--upload", "crud:"}), 2, "--upload needs complete, hold, fail:TEXT or crud:URL\n" + usage},
      {arguments({"--upload", "crud:http://127.0.0.1:1"}), 2, "--upload crud:URL needs --api-token\n" + usage},
      {arguments({"--api-token"}), 2, "--api-token needs a value\n" + usage},
      {arguments({"--retry-delay-ms", "-1"}), 2, "--retry-delay-ms needs a whole number of milliseconds"},
      {arguments({"--retry-delay-ms", "10s"}), 2, "--retry-delay-ms needs a whole number of milliseconds"},
      {arguments({"--schema", (dir_ / "none.json").string()}), 2, "ostrel-sync: cannot read the schema file "},
      {{"--db", (dir_ / "missing" / "till.db").string(), "--endpoint", endpoint_, "--token", kToken},
       1,
       "ostrel-sync: SQLite: Could not open database " + (dir_ / "missing" / "till.db").string() +
           " failed with CANTOPEN\n"},
      {arguments({"--schema", refused_schema}), 1,
       "ostrel-sync: SQLite: Stepping through SELECT ostrel_replace_schema(?) failed with CONSTRAINT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    Tool tool = start(c.args);
    tool.close_input();
    EXPECT_EQ(tool.finish(), c.status);
    EXPECT_NE(tool.errors.find(c.diagnostic), std::string::npos) << tool.errors;
    EXPECT_TRUE(tool.rest.empty());  // nothing on standard output before the database is ready
    expect_token_unseen(tool);
  }
}

TEST_F(OstrelSyncTool, AcceptsEveryUploadModeAndExplainsThem) {
  for (const char* mode : {"complete", "hold", "fail:the back end is down", "crud:http://127.0.0.1:1/"}) {
    SCOPED_TRACE(mode);
    Tool tool = start(arguments({"--upload", mode, "--api-token", kToken, "--no-connect", "--retry-delay-ms", "0"}));
    EXPECT_EQ(tool.ask("quit"), R"({"ok":"quit"})");
    expect_clean_end(tool);
  }
  Tool help = start({"--help"});
  EXPECT_EQ(help.finish(), 0);
  std::string text;
  for (const std::string& line : help.rest) text += line + "\n";
  EXPECT_TRUE(text.starts_with("usage: ostrel-sync --db FILE")) << text;
  EXPECT_NE(text.find("{\"upload\":[entries]}: complete (the default) completes it, hold\n"
                      "                        leaves it queued and succeeds, fail:TEXT fails with TEXT, crud:URL\n"
                      "                        posts it to the store back end's URL/api/ostrel/crud and completes\n"
                      "                        it once that answered 200\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not available"), std::string::npos) << text;
}

TEST_F(OstrelSyncTool, WritesAndQueriesEveryKindOfValue) {
  Tool tool = start(arguments({"--no-connect"}));
  ASSERT_TRUE(tool.line().value_or("").starts_with(R"({"status":{"core":{"connected":false,)"));
  struct Step {
    std::string command;
    std::string answer;
  } steps[] = {
      {"write CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)", R"({"ok":"write"})"},
      {R"(write INSERT INTO t VALUES (-7, 2.5, 'a "q"' || char(10), X'00ff1A', NULL))", R"({"ok":"write"})"},
      {"query SELECT i, r, s, b, n, length(b) FROM t", R"({"rows":[[-7,2.5,"a \"q\"\n","00ff1a",null,3]]})"},
      {"query   SELECT 1 WHERE 0  ", R"({"rows":[]})"},
      // One transaction: the failing second statement takes the first one's row with it.
      {"write INSERT INTO t(i) VALUES (8); INSERT INTO missing VALUES (1)",
       R"({"error":"SQLite: Could not run INSERT INTO t(i) VALUES (8); INSERT INTO missing VALUES (1) failed with ERROR"})"},
      {"query SELECT count(*) FROM t", R"({"rows":[[1]]})"},
      // Readers are query-only.
      {"query DELETE FROM t", R"({"error":"SQLite: Stepping through DELETE FROM t failed with READONLY"})"},
      {"query SELEKT 1", R"({"error":"SQLite: Could not prepare SELEKT 1 failed with ERROR"})"},
      {"write BEGIN", R"({"error":"SQLite: Could not run BEGIN failed with ERROR"})"},
      {"query SELECT count(*) FROM t", R"({"rows":[[1]]})"},
      {"", ""},  // a blank line is not answered: the next answer is the next command's
      {"frobnicate now",
       R"({"error":"unknown command; the commands are write, query, subscribe, unsubscribe, connect, disconnect, status and quit"})"},
      {"status now", R"({"error":"status takes no arguments"})"},
      {"quit", R"({"ok":"quit"})"},
  };
  for (const Step& step : steps) {
    if (step.answer.empty()) {
      tool.send(step.command);
      continue;
    }
    EXPECT_EQ(tool.ask(step.command), step.answer) << step.command;
  }
  expect_clean_end(tool);
  EXPECT_TRUE(tool.rest.empty());
}

TEST_F(OstrelSyncTool, SubscribesAndUnsubscribesStreams) {
  Tool tool = start(arguments({"--no-connect"}));
  const std::optional<std::string> first = tool.line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(streams_of(status_of(*first)).empty()) << *first;

  const struct {
    std::string command;
    std::string answer;
  } refused[] = {
      {"subscribe orders", R"({"error":"usage: subscribe <name> <params-json|null> [ttl-seconds]"})"},
      {"subscribe orders [1]", R"({"error":"invalid argument: Parameters should be a JSON object"})"},
      {"subscribe orders 60", R"({"error":"invalid argument: Parameters should be a JSON object"})"},
      {R"(subscribe orders {"a":)",
       R"({"error":"the parameters are not JSON: EOF while parsing a value at line 1 column 5"})"},
      {"subscribe orders null soon", R"({"error":"the ttl is not a whole number of seconds"})"},
      {"subscribe orders null -5", R"({"error":"the ttl is not a whole number of seconds"})"},
      {"unsubscribe orders null 60",
       R"({"error":"the parameters are not JSON: trailing characters at line 1 column 6"})"},
  };
  for (const auto& c : refused) EXPECT_EQ(tool.ask(c.command), c.answer) << c.command;

  // Blanks inside the parameters belong to them; the key is their sorted compact form.
  const auto with_stream = [](const std::string& name) {
    return [name](const std::string& line) {
      for (const json::Value& stream : streams_of(status_of(line))) {
        if (stream.object().find("name")->string() == name) return true;
      }
      return false;
    };
  };
  std::size_t seen = tool.statuses.size();
  EXPECT_EQ(tool.ask(R"(subscribe orders {"store": 3, "lane": "a b"} 60)"), R"({"ok":"subscribe"})");
  // The subscription changed the status, and the change is printed without being asked for.
  EXPECT_TRUE(tool.printed_status(seen, with_stream("orders")));

  const std::string status = tool.ask_status();
  const json::Value::Array streams = streams_of(status_of(status));
  ASSERT_EQ(streams.size(), 1u) << status;
  const json::Object& stream = streams[0].object();
  EXPECT_EQ(stream.find("name")->string(), "orders");
  EXPECT_EQ(json::to_json(*stream.find("parameters")), R"({"lane":"a b","store":3})");
  EXPECT_TRUE(stream.find("has_explicit_subscription")->boolean());
  EXPECT_FALSE(stream.find("expires_at")->is_null());

  EXPECT_EQ(tool.ask("query SELECT stream_name, local_params, ttl FROM ot_stream_subscriptions"),
            R"({"rows":[["orders","{\"lane\":\"a b\",\"store\":3}",60]]})");
  // The same parameters written otherwise name the same stream.
  EXPECT_EQ(tool.ask(R"(unsubscribe orders {"lane":"a b","store":3})"), R"({"ok":"unsubscribe"})");
  EXPECT_EQ(tool.ask("query SELECT stream_name, ttl FROM ot_stream_subscriptions"), R"({"rows":[["orders",null]]})");

  seen = tool.statuses.size();
  EXPECT_EQ(tool.ask("subscribe totals null"), R"({"ok":"subscribe"})");
  EXPECT_TRUE(tool.printed_status(seen, with_stream("totals")));
  // Without a ttl the engine keeps its default day; it stores absent parameters as the text null.
  EXPECT_EQ(
      tool.ask("query SELECT stream_name, local_params, ttl FROM ot_stream_subscriptions WHERE stream_name = 'totals'"),
      R"({"rows":[["totals","null",86400]]})");

  tool.close_input();
  expect_clean_end(tool);
  for (const std::string& line : tool.rest) EXPECT_TRUE(line.starts_with(R"({"status":)")) << line;
}

TEST_F(OstrelSyncTool, ConnectsAndDisconnectsWithAnEndpointNobodyServes) {
  Tool tool = start(arguments({"--retry-delay-ms", "20"}));  // connected at start
  ASSERT_TRUE(tool.line().value_or("").starts_with(R"({"status":)"));
  EXPECT_EQ(tool.ask("disconnect"), R"({"ok":"disconnect"})");
  EXPECT_EQ(tool.ask("connect"), R"({"ok":"connect"})");
  EXPECT_EQ(tool.ask("connect"), R"({"ok":"connect"})");
  EXPECT_EQ(tool.ask("disconnect"), R"({"ok":"disconnect"})");
  EXPECT_EQ(tool.ask("connect"), R"({"ok":"connect"})");
  EXPECT_EQ(tool.ask("connect later"), R"({"error":"connect takes no arguments"})");
  // The end of input disconnects and ends the run.
  tool.close_input();
  expect_clean_end(tool, /*failed_connects=*/true);
  for (const std::string& line : tool.rest) EXPECT_TRUE(line.starts_with(R"({"status":)")) << line;
}

}  // namespace
