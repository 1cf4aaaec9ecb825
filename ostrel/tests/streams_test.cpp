// Stream subscriptions: the texts the extension reads, the registry's rules for handles and keys,
// and subscription changes applied through the engine on a real database file.
#include "ostrel/streams.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_core/extension.hpp"
#include "test_support/ostrel/engine_file.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

// The parameters go in as raw text, unchecked, so tests can build keys from text that
// stream_parameters_text would never produce, such as "[1]" or "{} {}". The view handed on refers
// to the local params and is valid just for the length of this call.
StreamKey key_of(const char* name, std::optional<std::string> params = std::nullopt) {
  return make_stream_key(name, params ? std::optional<std::string_view>(*params) : std::nullopt);
}

// A helper that returns a value cannot use ASSERT, so bad text is recorded as a failure and a
// default Value lets the caller go on.
json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Compares whole keys, so the same name with other parameters does not count as listed.
bool lists(const std::vector<StreamKey>& keys, const StreamKey& key) {
  return std::ranges::find(keys, key) != keys.end();
}

// ---- JSON ----------------------------------------------------------------------------------------

TEST(SubscriptionChangeJson, WritesTheExtensionsForm) {
  const StreamKey orders = key_of("orders");
  const StreamKey north = key_of("orders", R"({"store":"north"})");
  struct Case {
    const char* what;
    SubscriptionChange change;
    const char* json;
  };
  // The ttl is written in whole seconds, rounded to the nearest with halves going up: 1500ms gives
  // 2, 1499900us gives 1 and 499999999ns gives 0. An absent ttl or priority leaves its member out,
  // while absent parameters are written as null. The lowest priority is spelled -2147483647 - 1
  // because 2147483648 does not fit a 32-bit int before the minus is applied.
  const Case cases[] = {
      {"bare subscribe", SubscribeChange{orders, std::nullopt, std::nullopt},
       R"({"subscribe":{"stream":{"name":"orders","params":null}}})"},
      {"ttl 1.5 s rounds up", SubscribeChange{orders, 1500ms, std::nullopt},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"ttl":2}})"},
      {"ttl 1.4999 s rounds down", SubscribeChange{orders, 1499900us, std::nullopt},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"ttl":1}})"},
      {"ttl just under half a second", SubscribeChange{orders, 499999999ns, std::nullopt},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"ttl":0}})"},
      {"ttl of whole hours", SubscribeChange{orders, 24h, std::nullopt},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"ttl":86400}})"},
      {"priority", SubscribeChange{orders, std::nullopt, 3},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"priority":3}})"},
      {"negative priority", SubscribeChange{orders, std::nullopt, -2147483647 - 1},
       R"({"subscribe":{"stream":{"name":"orders","params":null},"priority":-2147483648}})"},
      {"everything", SubscribeChange{north, 60s, 1},
       R"({"subscribe":{"stream":{"name":"orders","params":{"store":"north"}},"ttl":60,"priority":1}})"},
      {"unsubscribe", UnsubscribeChange{orders}, R"({"unsubscribe":{"name":"orders","params":null}})"},
      {"unsubscribe with parameters", UnsubscribeChange{north},
       R"({"unsubscribe":{"name":"orders","params":{"store":"north"}}})"},
      {"name escaped", UnsubscribeChange{key_of("a\"b\\\n")}, R"({"unsubscribe":{"name":"a\"b\\\n","params":null}})"},
  };
  for (const Case& c : cases) {
    // The result must be checked with ASSERT, since reading *written is valid only when it holds a
    // text.
    auto written = write_subscription_change_json(c.change);
    ASSERT_TRUE(written) << c.what << ": " << written.error().display();
    EXPECT_EQ(*written, c.json) << c.what;
  }
}

TEST(SubscriptionChangeJson, RefusesWhatTheExtensionCouldNotReadBack) {
  struct Case {
    const char* what;
    SubscriptionChange change;
  };
  // Parameter text must be exactly one JSON object: an array, a truncated object, a second value
  // after the first and an empty text are each refused. Empty text is not the same as no
  // parameters, which is written as null.
  const Case cases[] = {
      {"negative ttl", SubscribeChange{key_of("orders"), -1s, std::nullopt}},
      {"parameters an array", SubscribeChange{key_of("orders", "[1]"), std::nullopt, std::nullopt}},
      {"parameters cut short", UnsubscribeChange{key_of("orders", R"({"a":)")}},
      {"parameters with a tail", UnsubscribeChange{key_of("orders", "{} {}")}},
      {"parameters empty", UnsubscribeChange{key_of("orders", "")}},
  };
  for (const Case& c : cases) {
    auto written = write_subscription_change_json(c.change);
    // The message may read *written because gtest evaluates it only when the assertion fails,
    // which is when a text is there.
    ASSERT_FALSE(written) << c.what << " gave " << *written;
    EXPECT_TRUE(std::holds_alternative<JsonConversion>(written.error().kind())) << c.what;
  }
}

TEST(StreamParameters, AreSortedCompactObjectTexts) {
  // Members are sorted at each level, not just the outermost: b and a swap places, and so do d and
  // c inside a.
  auto text = stream_parameters_text(parse(R"({"b": 1, "a": {"d": 2, "c": 3}})"));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, std::optional<std::string>(R"({"a":{"c":3,"d":2},"b":1})"));

  // No value at all is a success that holds no text. A JSON null is a different input and is
  // refused as not being an object.
  auto none = stream_parameters_text(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto one = stream_parameters_text(parse(R"({"store":"north","till":[2,1]})"));
  // Same members as above in another order. Both must come out as one text, or the two spellings
  // would count as two streams.
  auto other = stream_parameters_text(parse(R"({"till":[2,1],"store":"north"})"));
  ASSERT_TRUE(one && other);
  // The first star unwraps the result, the second the optional text inside it.
  const StreamKey a = make_stream_key("orders", **one);
  const StreamKey b = make_stream_key("orders", **other);
  EXPECT_EQ(a, b);
  // Equal keys must hash alike, or a hash table would miss an entry that is there.
  EXPECT_EQ(StreamKeyHash{}(a), StreamKeyHash{}(b));
  EXPECT_NE(a, key_of("orders"));
  EXPECT_NE(a, make_stream_key("items", **one));
}

TEST(StreamParameters, RefuseValuesThatAreNoObject) {
  for (const char* text : {"null", "1", "-2.5", R"("store")", "[]", R"([{"a":1}])", "true"}) {
    auto refused = stream_parameters_text(parse(text));
    ASSERT_FALSE(refused) << text;
    // get_if gives a null pointer when the error is of another kind, so it is checked before desc
    // is read.
    const auto* argument = std::get_if<ArgumentError>(&refused.error().kind());
    ASSERT_NE(argument, nullptr) << text;
    EXPECT_EQ(argument->desc, "Parameters should be a JSON object") << text;
  }
}

// ---- The registry --------------------------------------------------------------------------------

// The registry as the database object holds it: inside a shared state, handed out aliased.
struct FakeDatabaseState {
  StreamSubscriptionRegistry registry;
};

class StreamRegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_, whose initialiser reads it; members are initialised in the order of
  // their declaration.
  std::shared_ptr<FakeDatabaseState> state_ = std::make_shared<FakeDatabaseState>();
  // The aliasing constructor points at the member but shares ownership of the whole state, so
  // whoever holds this pointer keeps the state alive, not just the registry.
  std::shared_ptr<StreamSubscriptionRegistry> registry_{state_, &state_->registry};

  std::vector<StreamKey> keys() const { return registered_stream_keys(*registry_); }
};

TEST_F(StreamRegistryTest, OneLiveHandlePerKey) {
  const StreamKey orders = key_of("orders", R"({"store":"north"})");
  StreamRegistration first = register_stream_subscription(registry_, orders);
  ASSERT_TRUE(first.handle);
  EXPECT_EQ(first.handle->key(), orders);
  // A registration carries the full key list when it added an entry; when it found a live handle,
  // as in the next call, the list is absent.
  EXPECT_EQ(first.keys, std::optional(std::vector{orders}));

  StreamRegistration again = register_stream_subscription(registry_, orders);
  EXPECT_EQ(again.handle, first.handle);
  EXPECT_EQ(again.keys, std::nullopt);

  // Same name, no parameters: another stream.
  StreamRegistration bare = register_stream_subscription(registry_, key_of("orders"));
  EXPECT_NE(bare.handle, first.handle);
  ASSERT_TRUE(bare.keys);
  EXPECT_EQ(bare.keys->size(), 2u);
  // Membership is tested rather than the vector compared, so the test does not depend on the order
  // of the keys.
  EXPECT_TRUE(lists(*bare.keys, orders) && lists(*bare.keys, key_of("orders")));
}

TEST_F(StreamRegistryTest, ReleasingTheLastReferenceRemovesTheKey) {
  const StreamKey orders = key_of("orders");
  StreamRegistration registered = register_stream_subscription(registry_, orders);
  std::shared_ptr<StreamSubscriptionHandle> shared = register_stream_subscription(registry_, orders).handle;
  // Not read again, but its handle keeps "items" registered until the test ends; without it the
  // list below would be empty.
  StreamRegistration other = register_stream_subscription(registry_, key_of("items"));

  registered.handle.reset();
  EXPECT_TRUE(lists(keys(), orders)) << "a page handle still shares it";
  // Two references were taken on one handle, so the key goes with this second release and not with
  // the first.
  shared.reset();
  EXPECT_EQ(keys(), std::vector{key_of("items")});

  // The key's entry went with its handle, so registering it again makes a new one.
  StreamRegistration again = register_stream_subscription(registry_, orders);
  EXPECT_TRUE(again.keys);
}

TEST_F(StreamRegistryTest, RemovedKeyIsRegisteredAnewAndTheOldHandleCannotRemoveIt) {
  const StreamKey orders = key_of("orders");
  std::shared_ptr<StreamSubscriptionHandle> old = register_stream_subscription(registry_, orders).handle;

  // Takes the entry out while its handle is still alive, which leaves a handle that no entry
  // belongs to.
  remove_stream_key(*registry_, orders);
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(old->key(), orders) << "the old handle keeps its own key";

  StreamRegistration fresh = register_stream_subscription(registry_, orders);
  // Both handles are alive here, so differing pointers do prove two objects; a freed address could
  // have been reused.
  EXPECT_NE(fresh.handle, old);
  EXPECT_EQ(fresh.keys, std::optional(std::vector{orders}));

  // The old handle has the same key as the new entry, so a release that went by key alone would
  // remove the wrong one.
  old.reset();
  EXPECT_EQ(keys(), std::vector{orders}) << "the old handle's release left the new entry";
  // The new entry still leads to its live handle, so it was not merely left in the list.
  EXPECT_EQ(register_stream_subscription(registry_, orders).handle, fresh.handle);

  fresh.handle.reset();
  EXPECT_TRUE(keys().empty());
  remove_stream_key(*registry_, orders);  // nothing left to remove
}

TEST_F(StreamRegistryTest, HandleKeepsTheDatabaseStateAlive) {
  std::weak_ptr<FakeDatabaseState> state = state_;
  std::shared_ptr<StreamSubscriptionHandle> handle = register_stream_subscription(registry_, key_of("orders")).handle;
  // With both fixture pointers gone, the handle's own reference is the one thing that keeps the
  // state alive.
  state_.reset();
  registry_.reset();
  EXPECT_FALSE(state.expired());
  EXPECT_EQ(registered_stream_keys(*handle->registry()), std::vector{key_of("orders")});
  handle.reset();  // releases into the registry it still holds, then lets the state go
  EXPECT_TRUE(state.expired());
}

// A handle released while another thread registers the same key must not take away the newer
// entry: whoever holds a handle sees its key listed.
TEST_F(StreamRegistryTest, ConcurrentReleaseLeavesTheNewerEntry) {
  const StreamKey orders = key_of("orders");
  std::atomic<int> unlisted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Dropped at the end of each pass, so four threads keep bringing the handle's count to
        // zero while others register the key again.
        StreamRegistration held = register_stream_subscription(registry_, orders);
        // Read while held is alive, so a missing key means another thread's release took this
        // entry away.
        if (!lists(registered_stream_keys(*registry_), orders)) ++unlisted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unlisted.load(), 0);
  // All handles are gone after the joins, so an entry still listed would be one that no release
  // removed.
  EXPECT_TRUE(keys().empty());
}

// ---- Applying changes through the engine ---------------------------------------------------------

class ApplySubscriptionChangeTest : public test_support::EngineFileTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on an initialised
  // connection.
  void SetUp() override {
    EngineFileTest::SetUp();
    open_connection();
    Status init = run_sql(db_.get(), "BEGIN; SELECT ostrel_init(); COMMIT;");
    ASSERT_TRUE(init) << init.error().display();
  }

  Status apply(const SubscriptionChange& change) {
    auto text = write_subscription_change_json(change);
    EXPECT_TRUE(text) << text.error().display();
    return apply_subscription_change(db_.get(), *text);
  }

  // Every row as name|params|priority|ttl|has expiry, in id order.
  std::vector<std::string> rows() {
    // Joining with NULL gives NULL in SQL, so the nullable columns are replaced by '-'. The expiry
    // is reduced to 0 or 1 because its time differs from run to run.
    auto stmt =
        prepare_statement(db_.get(),
                          "SELECT stream_name || '|' || local_params || '|' || ifnull(local_priority, '-') || '|' ||"
                          " ifnull(ttl, '-') || '|' || (expires_at IS NOT NULL)"
                          " FROM ot_stream_subscriptions ORDER BY id");
    EXPECT_TRUE(stmt) << stmt.error().display();
    std::vector<std::string> out;
    while (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) {
      // SQLite's text pointer lasts only until the next step, so each row is copied into a string.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
    }
    return out;
  }

  // SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
  bool in_transaction() { return sqlite3_get_autocommit(db_.get()) == 0; }
};

TEST_F(ApplySubscriptionChangeTest, SubscribeWritesTheRowAndUnsubscribeClearsItsTtl) {
  const StreamKey north = key_of("orders", R"({"store":"north"})");
  struct Step {
    SubscriptionChange change;
    std::vector<std::string> rows;
  };
  // The steps build on each other, and each lists the whole table after its change. Subscribing
  // without a ttl stores 86400; subscribing again updates the row in place, with 1500ms stored as
  // 2; unsubscribing keeps the row, its priority and its expiry.
  const Step steps[] = {
      {SubscribeChange{north, 60s, 1}, {R"(orders|{"store":"north"}|1|60|1)"}},
      {SubscribeChange{key_of("orders"), std::nullopt, std::nullopt},
       {R"(orders|{"store":"north"}|1|60|1)", "orders|null|-|86400|1"}},
      {SubscribeChange{north, 1500ms, 0}, {R"(orders|{"store":"north"}|0|2|1)", "orders|null|-|86400|1"}},
      {UnsubscribeChange{north}, {R"(orders|{"store":"north"}|0|-|1)", "orders|null|-|86400|1"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    Status applied = apply(steps[i].change);
    ASSERT_TRUE(applied) << "step " << i << ": " << applied.error().display();
    EXPECT_FALSE(in_transaction()) << "step " << i;
    EXPECT_EQ(rows(), steps[i].rows) << "step " << i;
  }
}

TEST_F(ApplySubscriptionChangeTest, FailureRollsBackAndLeavesNoTransaction) {
  // Gives the table a row first, so that the comparisons below can show that a failed change
  // leaves existing data as it was.
  ASSERT_TRUE(apply(SubscribeChange{key_of("orders"), 60s, std::nullopt}));
  const std::vector<std::string> before = rows();
  for (const char* text : {"{", "", R"({"subscribe":{"stream":{"params":null}}})", R"({"resubscribe":1})"}) {
    Status failed = apply_subscription_change(db_.get(), text);
    ASSERT_FALSE(failed) << text;
    const auto* raw = std::get_if<RawSqlite>(&failed.error().kind());
    ASSERT_NE(raw, nullptr) << text << ": " << failed.error().display();
    // The reported error must be that of the failing statement, not of the rollback that follows
    // it.
    EXPECT_EQ(raw->context, "Stepping through SELECT ostrel_control(?, ?)") << text;
    EXPECT_FALSE(in_transaction()) << text;
    EXPECT_EQ(rows(), before) << text;
  }
}

TEST_F(ApplySubscriptionChangeTest, RefusedCommitIsTheErrorAndKeepsNothing) {
  // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback, so the
  // change itself succeeds and just the last step fails.
  sqlite3_commit_hook(
      db_.get(), [](void*) { return 1; }, nullptr);
  Status failed = apply(SubscribeChange{key_of("orders"), 60s, std::nullopt});
  // Taken out before the assertions, so an early return cannot leave the hook on the connection.
  sqlite3_commit_hook(db_.get(), nullptr, nullptr);
  ASSERT_FALSE(failed);
  const auto* raw = std::get_if<RawSqlite>(&failed.error().kind());
  ASSERT_NE(raw, nullptr) << failed.error().display();
  EXPECT_EQ(raw->context, "Could not run COMMIT");
  EXPECT_FALSE(in_transaction());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ApplySubscriptionChangeTest, OpenTransactionIsLeftAlone) {
  ASSERT_TRUE(run_sql(db_.get(), "BEGIN"));
  Status refused = apply(SubscribeChange{key_of("orders"), std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid argument: Connection already in transaction");
  // The refusal must neither commit nor roll back a transaction that its caller opened, as that
  // would end work the caller still counts on.
  EXPECT_TRUE(in_transaction());
  EXPECT_TRUE(rows().empty());
  ASSERT_TRUE(run_sql(db_.get(), "ROLLBACK"));
}

}  // namespace
}  // namespace ostrel::client
