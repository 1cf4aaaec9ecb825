// The handle registry: ids, removal, lookups that outlive removal, and retirement of a document.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "open.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/streams.hpp"
#include "registry.hpp"
#include "state.hpp"
#include "runtime/runtime.hpp"

namespace bridge::internal {
namespace {

namespace client = ostrel::client;

// An in-memory database whose one connection is the writer, and the targets the registry holds.
class RegistryTest : public ::testing::Test {
 protected:
  struct Pool {
    std::shared_ptr<client::ConnectionPool> pool;
    std::shared_ptr<client::StreamSubscriptionRegistry> streams =
        std::make_shared<client::StreamSubscriptionRegistry>();
  };

  void SetUp() override { ASSERT_TRUE(client::load_core_extension()); }

  static Pool memory_pool() {
    auto only = client::open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(only) << only.error().display();
    return Pool{client::single_connection_pool(std::move(*only))};
  }

  // The writer and the engine's count of readers, each its own in-memory database: the pool does not
  // look at what its connections hold.
  static Pool pool_with_readers() {
    const auto connection = [] {
      auto opened = client::open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      EXPECT_TRUE(opened) << opened.error().display();
      return std::move(*opened);
    };
    std::vector<client::Connection> readers;
    for (int i = 0; i < client::kPoolReaderCount; ++i) readers.push_back(connection());
    return Pool{client::create_connection_pool(connection(), std::move(readers))};
  }

  static HandleTarget lease(const Pool& pool, std::string document, bool write = true) {
    client::ConnectionLease taken = runtime::block_on(client::lease_connection(pool.pool, write));
    return HandleTarget{std::make_shared<LeasedConnection>(std::move(taken)), std::move(document)};
  }

  static HandleTarget subscription(const Pool& pool, const std::string& name, std::string document) {
    client::StreamRegistration registered =
        client::register_stream_subscription(pool.streams, client::make_stream_key(name, std::nullopt));
    return HandleTarget{std::move(registered.handle), std::move(document)};
  }

  static HandleTarget database(const Pool& pool, std::string document) {
    client::SyncDatabase db = client::new_sync_database(
        client::SyncEnvironment(nullptr, pool.pool, client::runtime_timer()), client::schema_from_json("{}"));
    return HandleTarget{std::make_shared<DatabaseEntry>(std::move(db), runtime::JoinHandle<void>(),
                                                        runtime::JoinHandle<void>(), 0, pool.pool),
                        std::move(document)};
  }

  static std::size_t stream_count(const Pool& pool) { return client::registered_stream_keys(*pool.streams).size(); }

  static std::string failure(const BridgeResult<void>& result) {
    return result ? std::string("success") : result.error().display();
  }

  HandleRegistry registry_;
};

TEST_F(RegistryTest, IdsCountFromZeroAcrossKindsAndAreNeverReused) {
  Pool first = memory_pool(), second = memory_pool();
  EXPECT_EQ(registry_.register_handle(database(first, "doc")), 0u);
  EXPECT_EQ(registry_.register_handle(lease(first, "doc")), 1u);
  EXPECT_EQ(registry_.register_handle(subscription(first, "orders", "doc")), 2u);
  EXPECT_EQ(registry_.register_for_document(database(second, "doc")), std::optional<HandleId>(3));
  ASSERT_TRUE(registry_.remove_handle(3));
  EXPECT_EQ(registry_.register_handle(subscription(second, "orders", "doc")), 4u);

  struct Case {
    HandleId id;
    std::size_t kind;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{4, 2}}) {
    auto found = registry_.lookup_handle(c.id);
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(found->target.index(), c.kind) << c.id;
    EXPECT_EQ(found->document, "doc");
  }
}

// What a long run reads between sales: the handles by kind, and what the databases' pools have out,
// whether to the registry's leases or to anyone else's.
TEST_F(RegistryTest, CountsHandlesByKindAndWhatTheirPoolsHaveOut) {
  Pool file = pool_with_readers(), memory = memory_pool();
  const auto counts = [&] { return registry_.counts(); };
  EXPECT_EQ(counts(), HandleCounts{});

  // Two handles on one pool count it once.
  registry_.register_handle(database(file, "doc"));
  registry_.register_handle(database(file, "doc"));
  registry_.register_handle(database(memory, "doc"));
  EXPECT_EQ(counts(), (HandleCounts{.databases = 3}));

  const HandleId reader = registry_.register_handle(lease(file, "doc", /*write=*/false));
  const HandleId writer = registry_.register_handle(lease(memory, "doc"));
  registry_.register_handle(subscription(file, "orders", "doc"));
  EXPECT_EQ(counts(),
            (HandleCounts{.databases = 3, .connections = 2, .subscriptions = 1, .readers_out = 1, .writers_out = 1}));

  {
    // Leases that no handle stands for, as the sync client's own work takes them.
    client::ConnectionLease other_reader = runtime::block_on(client::lease_connection(file.pool, false));
    client::ConnectionLease other_writer = runtime::block_on(client::lease_connection(file.pool, true));
    EXPECT_EQ(counts(),
              (HandleCounts{.databases = 3, .connections = 2, .subscriptions = 1, .readers_out = 2, .writers_out = 2}));
  }
  ASSERT_TRUE(registry_.remove_handle(reader));
  ASSERT_TRUE(registry_.remove_handle(writer));
  EXPECT_EQ(counts(), (HandleCounts{.databases = 3, .subscriptions = 1}));
  EXPECT_EQ(registry_.retire_document("doc"), 1u);
  EXPECT_EQ(counts(), (HandleCounts{.databases = 3}));
}

TEST_F(RegistryTest, UnknownAndRemovedIdsAreRefusedWithTheirId) {
  Pool pool = memory_pool();
  for (int i = 0; i < 6; ++i) registry_.register_handle(subscription(pool, "s" + std::to_string(i), ""));
  ASSERT_TRUE(registry_.remove_handle(5));
  EXPECT_EQ(failure(registry_.remove_handle(5)), "Handle 5 is not valid for the caller.");
  EXPECT_EQ(failure(registry_.remove_handle(17)), "Handle 17 is not valid for the caller.");
  auto looked = registry_.lookup_handle(5);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().display(), "Handle 5 is not valid for the caller.");
  // A failed removal changed nothing.
  for (HandleId id = 0; id < 5; ++id) EXPECT_TRUE(registry_.lookup_handle(id)) << id;
  EXPECT_EQ(stream_count(pool), 5u);
}

TEST_F(RegistryTest, DatabaseByHandleRefusesOtherKinds) {
  Pool pool = memory_pool();
  bridge::Ostrel state;
  HandleRegistry& registry = state.impl().registry;
  const HandleId db = registry.register_handle(database(pool, ""));
  const HandleId leased = registry.register_handle(lease(pool, ""));
  const HandleId stream = registry.register_handle(subscription(pool, "orders", ""));

  auto found = database_by_handle(state, db);
  ASSERT_TRUE(found) << found.error().display();
  auto entry = registry.lookup_handle(db);
  ASSERT_TRUE(entry);
  EXPECT_EQ(found->state(), std::get<std::shared_ptr<DatabaseEntry>>(entry->target)->database.state());
  for (HandleId id : {leased, stream}) {
    auto refused = database_by_handle(state, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().display(), "Passed handle of wrong type");
  }
  auto unknown = database_by_handle(state, 99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Handle 99 is not valid for the caller.");
}

TEST_F(RegistryTest, ALookedUpTargetOutlivesItsId) {
  Pool pool = memory_pool();
  const HandleId id = registry_.register_handle(lease(pool, "doc"));
  auto held = registry_.lookup_handle(id);
  ASSERT_TRUE(held);
  ASSERT_TRUE(registry_.remove_handle(id));
  EXPECT_FALSE(registry_.lookup_handle(id)) << "the id is gone at once";
  EXPECT_FALSE(pool.pool->writer_is_free()) << "the command's reference still holds the lease";
  held = std::unexpected(BridgeError{WrongHandleType{}});
  EXPECT_TRUE(pool.pool->writer_is_free());
}

TEST_F(RegistryTest, RetirementRemovesTheDocumentsLeasesAndSubscriptionsOnly) {
  Pool gone = memory_pool(), kept = memory_pool();
  const HandleId gone_db = registry_.register_handle(database(gone, "old"));
  const HandleId gone_lease = registry_.register_handle(lease(gone, "old"));
  const HandleId gone_stream = registry_.register_handle(subscription(gone, "orders", "old"));
  const HandleId kept_lease = registry_.register_handle(lease(kept, "new"));
  const HandleId kept_stream = registry_.register_handle(subscription(kept, "orders", "new"));
  const HandleId native_stream = registry_.register_handle(subscription(kept, "stock", ""));

  EXPECT_EQ(registry_.retire_document("old"), 2u);
  EXPECT_TRUE(gone.pool->writer_is_free());
  EXPECT_EQ(stream_count(gone), 0u);
  EXPECT_FALSE(kept.pool->writer_is_free());
  EXPECT_EQ(stream_count(kept), 2u);
  for (HandleId id : {gone_lease, gone_stream}) EXPECT_FALSE(registry_.lookup_handle(id)) << id;
  for (HandleId id : {gone_db, kept_lease, kept_stream, native_stream}) EXPECT_TRUE(registry_.lookup_handle(id)) << id;

  // Retiring again, or retiring the tag of no document, removes nothing.
  EXPECT_EQ(registry_.retire_document("old"), 0u);
  EXPECT_EQ(registry_.retire_document(""), 0u);
  EXPECT_TRUE(registry_.lookup_handle(native_stream));
}

TEST_F(RegistryTest, ARegistrationForARetiredDocumentReleasesItsTarget) {
  Pool pool = memory_pool();
  registry_.retire_document("old");
  EXPECT_EQ(registry_.register_for_document(lease(pool, "old")), std::nullopt);
  EXPECT_TRUE(pool.pool->writer_is_free()) << "the refused lease gave the writer back";
  EXPECT_EQ(registry_.register_for_document(subscription(pool, "orders", "old")), std::nullopt);
  EXPECT_EQ(stream_count(pool), 0u);

  // The writer serves the next lease at once; other documents register as before, from the next id.
  auto next = registry_.register_for_document(lease(pool, "new"));
  EXPECT_EQ(next, std::optional<HandleId>(0));
  EXPECT_EQ(registry_.register_for_document(subscription(pool, "orders", "")), std::optional<HandleId>(1));
}

// Registrations racing a retirement: each either lands before it (and is removed by it) or is
// refused after it; none survives, and every stream it made is gone.
TEST_F(RegistryTest, NoRegistrationOutlivesARetirementItRaces) {
  Pool pool = memory_pool();
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> started{0};
  std::atomic<bool> retired{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        const bool was_retired = retired.load();
        auto id = registry_.register_for_document(subscription(pool, std::to_string(t * kEach + i), "old"));
        if (was_retired && id) ADD_FAILURE() << "registered after the retirement was seen";
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  registry_.retire_document("old");
  retired = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stream_count(pool), 0u);
  for (HandleId id = 0; id < kThreads * kEach; ++id) EXPECT_FALSE(registry_.lookup_handle(id)) << id;
}

}  // namespace
}  // namespace bridge::internal
