// The three synchronisation commands through the dispatcher, on databases the page opened through the
// bridge, with the connector's test double (sync_commands_double.hpp): what each reply says, what
// reaches the registry and what a connector is created from.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync_commands_double.hpp"
#include "sync_commands_fixture.hpp"
#include "sync_url.hpp"

namespace quorvel::connector::testing {
namespace {

constexpr const char* kApi = "https://store.example/";
constexpr const char* kSync = "http://127.0.0.1:3012";
// The two refusals differ only in the argument they name, which lets a test tell which URL was
// turned down when both are bad.
constexpr const char* kRefusedApi =
    "ERR: invalid argument: apiBaseUrl: only https URLs are accepted (http on a loopback host)";
constexpr const char* kRefusedSync =
    "ERR: invalid argument: ostrelUrl: only https URLs are accepted (http on a loopback host)";

class SyncCommandsTest : public ::testing::Test, protected SyncCommandsPage {
 protected:
  // A fatal failure in start_page makes googletest skip the test body, but TearDown still runs.
  // stop_page copes with a half-built page: no database is listed yet, and resetting an empty
  // optional or pointer does nothing.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_page()); }
  void TearDown() override { stop_page(); }

  // The settings the registry's state for `handle` was made from.
  std::optional<ConnectorSettings> registered_settings(std::uint64_t handle) {
    std::optional<ConnectorSettings> settings;
    registry_->with_entry(handle, [&](StoreConnectorState& state) { settings = state.settings; });
    return settings;
  }
  const void* database_identity(std::uint64_t handle) {
    auto database = bridge::database_by_handle(app_->app().state<bridge::Ostrel>(), handle);
    // The local database object ends with this return, so the address serves for comparison and
    // must not be dereferenced.
    return database ? database->state().get() : nullptr;
  }
};

TEST_F(SyncCommandsTest, ARefusedConnectCreatesNothing) {
  const std::uint64_t database = open("till.db");
  // A leased connection is a live handle of the wrong kind, so it gets the type refusal, whereas
  // `never` is a number that neither call above returned and gets the not-valid refusal.
  const std::uint64_t reader = lease(database, false);
  const std::uint64_t never = database + 1000;
  struct Case {
    std::string arguments;
    std::string reply;
  } cases[] = {
      {connect_args(never, kApi, kSync, "t"), "ERR: Handle " + std::to_string(never) + " is not valid for the caller."},
      {connect_args(reader, kApi, kSync, "t"), "ERR: Passed handle of wrong type"},
      // The bridge's texts come before the URLs'.
      {connect_args(never, "http://store.example", "ftp://x", "t"),
       "ERR: Handle " + std::to_string(never) + " is not valid for the caller."},
      {connect_args(reader, "http://store.example", kSync, "t"), "ERR: Passed handle of wrong type"},
      {connect_args(database, "http://store.example", kSync, "t"), kRefusedApi},
      {connect_args(database, kApi, "http://sync.example", "t"), kRefusedSync},
      // apiBaseUrl is looked at first.
      {connect_args(database, "ws://127.0.0.1", "ftp://127.0.0.1", "t"), kRefusedApi},
      {connect_args(database, "", kSync, "t"), kRefusedApi},
      {connect_args(database, kApi, "not a url", "t"), kRefusedSync},
  };
  // All cases share one registry, so an entry left by a refused connect would also show in the
  // cases after it. The arguments in the message tell which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(call("ostrel_connect", c.arguments), c.reply) << c.arguments;
    EXPECT_EQ(registry_->size(), 0u) << c.arguments;
  }
  EXPECT_EQ(call("ostrel_disconnect", R"({"nativeHandle":)" + std::to_string(never) + "}"),
            "ERR: Handle " + std::to_string(never) + " is not valid for the caller.");
  EXPECT_EQ(call("ostrel_disconnect", R"({"nativeHandle":)" + std::to_string(reader) + "}"),
            "ERR: Passed handle of wrong type");
}

TEST_F(SyncCommandsTest, AConnectHandsTheConnectorItsValuesUnchanged) {
  // The values are chosen to catch normalising or lossy passing: a trailing or doubled slash, an
  // upper-case scheme and host, a space and a quote in the token, an empty token, a negative store
  // id and the largest signed 64-bit one.
  struct Case {
    std::string api;
    std::string sync;
    std::string token;
    std::string store_id_json;  // "" leaves the member out
    std::optional<std::int64_t> store_id;
  } cases[] = {
      {"https://store.example/", "https://sync.example/x/", "tok en", "null", std::nullopt},
      {"http://localhost:3011", "http://[::1]:3012/", "", "", std::nullopt},
      {"http://127.0.0.1:3011//", "http://127.9.0.1", "t\"1", "-5", -5},
      {"HTTPS://Store.Example", "http://LOCALHOST", "t", "9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    // The count runs for the whole process, so the test compares against its value before the
    // connect. It also names the file: each passing case raises it by one, so from a start of 0
    // the cases open values-0.db to values-3.db.
    const std::size_t made = states_made();
    const std::uint64_t database = open("values-" + std::to_string(made) + ".db");
    std::string arguments =
        connect_args(database, c.api, c.sync, c.token, c.store_id_json.empty() ? "null" : c.store_id_json);
    // Cuts from the comma before storeId to the end and closes the object again:
    // "payloadToken":"","storeId":null} becomes "payloadToken":""}. A member left out must give
    // the same empty store id as an explicit null.
    if (c.store_id_json.empty()) arguments.erase(arguments.find(",\"storeId\""), std::string::npos).append("}");
    ASSERT_EQ(call("ostrel_connect", arguments), "null");
    EXPECT_EQ(states_made(), made + 1);
    std::optional<ConnectorSettings> settings = registered_settings(database);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->api_base_url, c.api);
    EXPECT_EQ(settings->ostrel_url, c.sync);
    EXPECT_EQ(settings->token, c.token);
    EXPECT_EQ(settings->store_id, c.store_id);
    std::uint64_t entry_database = 0;
    registry_->with_entry(database, [&](StoreConnectorState& state) {
      // Turns the comparison of addresses into a number: the handle when the state was given this
      // database, otherwise 0, the value it also keeps if no entry is found.
      entry_database = state.database == database_identity(database) ? database : 0;
    });
    EXPECT_EQ(entry_database, database) << "the state was made for another database";
  }
  EXPECT_EQ(registry_->size(), std::size(cases));
}

TEST_F(SyncCommandsTest, ASecondConnectOfAHandleReplacesItsEntry) {
  const std::uint64_t first = open("first.db");
  const std::uint64_t second = open("second.db");
  ASSERT_EQ(call("ostrel_connect", connect_args(first, kApi, kSync, "one", "1")), "null");
  ASSERT_EQ(call("ostrel_connect", connect_args(second, kApi, kSync, "other", "null")), "null");
  // This connect changes the URL and the token and sends null where store id 1 was, so a leftover
  // 1 would show the old entry being merged instead of replaced.
  ASSERT_EQ(call("ostrel_connect", connect_args(first, "https://store.example/v2", kSync, "two", "null")), "null");
  EXPECT_EQ(registry_->size(), 2u);
  std::optional<ConnectorSettings> replaced = registered_settings(first);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->api_base_url, "https://store.example/v2");
  EXPECT_EQ(replaced->store_id, std::nullopt);
  EXPECT_EQ(registered_token(first), "two");
  EXPECT_EQ(registered_token(second), "other");
}

TEST_F(SyncCommandsTest, TheTokenUpdateReachesTheLatestConnectorOfItsHandle) {
  const std::uint64_t database = open("till.db");
  const std::string update = R"({"nativeHandle":)" + std::to_string(database) + R"(,"payloadToken":"new"})";
  const std::string disconnect = R"({"nativeHandle":)" + std::to_string(database) + "}";
  // Before any connect, an open database has no connector; nor has a number the bridge never gave.
  EXPECT_EQ(call("ostrel_update_token", update), "ERR: no connector registered for handle " + std::to_string(database));
  // The largest unsigned 64-bit number has to come back digit for digit in the text. The refusal
  // speaks of a missing connector, not of a handle that is not valid for the caller, which is what
  // connect answers for an unknown handle.
  EXPECT_EQ(call("ostrel_update_token", R"({"nativeHandle":18446744073709551615,"payloadToken":"x"})"),
            "ERR: no connector registered for handle 18446744073709551615");
  EXPECT_EQ(registry_->size(), 0u);

  ASSERT_EQ(call("ostrel_connect", connect_args(database, kApi, kSync, "old")), "null");
  EXPECT_EQ(call("ostrel_disconnect", disconnect), "null");
  // The entry outlives the disconnect.
  EXPECT_EQ(call("ostrel_update_token", update), "null");
  EXPECT_EQ(registered_token(database), "new");
  // A connect after the disconnect starts afresh with its own token, and updates go to it.
  ASSERT_EQ(call("ostrel_connect", connect_args(database, kApi, kSync, "fresh")), "null");
  // Had the connect kept the old entry, the token would still read "new".
  EXPECT_EQ(registered_token(database), "fresh");
  EXPECT_EQ(
      call("ostrel_update_token", R"({"nativeHandle":)" + std::to_string(database) + R"(,"payloadToken":"newer"})"),
      "null");
  EXPECT_EQ(registered_token(database), "newer");
  EXPECT_EQ(registry_->size(), 1u);
}

// Which texts pass as the back end's and the sync service's URLs.
TEST(SyncUrl, OnlyHttpsOrHttpToThisMachine) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"https://store.example", true},
      {"https://store.example:8443/api/", true},
      {"HTTPS://STORE.EXAMPLE", true},
      {"https://user:pw@store.example", true},
      {"http://localhost", true},
      {"http://LocalHost:3011/", true},
      {"http://127.0.0.1:3011", true},
      {"http://127.255.1.2/x?y#z", true},
      {"http://[::1]:3012/", true},
      {"http://localhost:", true},
      {"http://store.example", false},
      {"http://10.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://localhost.store.example", false},
      {"http://127.0.0.1.store.example", false},
      {"ftp://localhost", false},
      {"ws://localhost", false},
      {"file:///tmp/x", false},
      {"localhost:3011", false},
      {"", false},
      {"not a url", false},
      {"https:store.example", false},
      {"https:/store.example", false},
      // Texts that another URL reader could take for another host than the browser's reader does.
      {"http://127.0.0.1\\@store.example/", false},
      {"http://localhost@store.example", false},
      {"http://store.example@localhost", false},
      {"http://a@b@127.0.0.1/", false},
      {"http://%6cocalhost", false},
      {"http://2130706433", false},
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {" http://localhost", false},
      {"http://local\thost", false},
      {"http://localhost\n", false},
      {"http://127.0.0.1:30x1", false},
  };
  for (const Case& c : cases) {
    auto checked = check_sync_url("apiBaseUrl", c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << '"' << c.text << '"';
    // Whatever rule a text breaks, the message is the same; it carries the argument name passed to
    // the call.
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "invalid argument: apiBaseUrl: only https URLs are accepted (http on a loopback host)");
    }
  }
}

}  // namespace
}  // namespace quorvel::connector::testing
