#include "ostrel/streams.hpp"

#include <array>
#include <random>
#include <utility>

#include "base/try.hpp"

namespace ostrel::client {
namespace {

// SipHash-1-3 over a byte stream, for hash maps whose keys the page chooses.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) {
    for (const char c : bytes) {
      tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_bytes_);
      ++length_;
      if (++tail_bytes_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_bytes_ = 0;
      }
    }
  }

  void write_u64(std::uint64_t n) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    write(std::string_view(bytes.data(), bytes.size()));
  }

  std::uint64_t finish() {
    compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

const std::array<std::uint64_t, 2>& process_hash_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> k{};
    for (auto& word : k) word = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return k;
  }();
  return key;
}

Status control_subscriptions(sqlite3* writer, std::string_view change_json) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(writer, "SELECT ostrel_control(?, ?)"));
  int rc = sqlite3_bind_text(stmt.get(), 1, "subscriptions", -1, SQLITE_STATIC);
  if (rc != SQLITE_OK) return std::unexpected(raw_sqlite_error(rc));
  // An empty view may have no data pointer, which SQLite would bind as NULL rather than as "".
  const char* text = change_json.empty() ? "" : change_json.data();
  rc = sqlite3_bind_text64(stmt.get(), 2, text, change_json.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(raw_sqlite_error(rc));
  return step_until_done(std::move(stmt));
}

}  // namespace

std::size_t StreamKeyHash::operator()(const StreamKey& key) const {
  const auto& k = process_hash_key();
  SipHasher h(k[0], k[1]);
  // Lengths first, so that no two different keys feed the same bytes.
  h.write_u64(key.name.size());
  h.write(key.name);
  h.write_u64(key.parameters ? 1 : 0);
  if (key.parameters) {
    h.write_u64(key.parameters->size());
    h.write(*key.parameters);
  }
  return static_cast<std::size_t>(h.finish());
}

StreamKey make_stream_key(std::string_view name, std::optional<std::string_view> parameters) {
  StreamKey key{std::string(name), std::nullopt};
  if (parameters) key.parameters.emplace(*parameters);
  return key;
}

Status apply_subscription_change(sqlite3* writer, std::string_view change_json) {
  QUORVEL_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(writer));
  QUORVEL_TRY(control_subscriptions(writer, change_json));  // the guard rolls back
  return commit_transaction(std::move(transaction));
}

// Nothing that may hold the last reference to a handle is destroyed under the registry's lock: the
// handle's destructor takes that lock. So every such value is declared before the lock is taken.

StreamSubscriptionHandle::~StreamSubscriptionHandle() {
  std::unordered_map<StreamKey, std::weak_ptr<StreamSubscriptionHandle>, StreamKeyHash>::node_type removed;
  std::lock_guard lock(registry_->mutex_);
  auto& entries = registry_->entries_;
  const auto entry = entries.find(key_);
  if (entry == entries.end()) return;
  // Owner order, not lock(): every weak reference to this handle has expired by now.
  const std::weak_ptr<StreamSubscriptionHandle>& theirs = entry->second;
  const bool own = !theirs.owner_before(self_) && !self_.owner_before(theirs);
  if (own) removed = entries.extract(entry);
}

StreamRegistration register_stream_subscription(const std::shared_ptr<StreamSubscriptionRegistry>& registry,
                                                StreamKey key) {
  // Made before the lock, so that the lock covers only map work; when a live handle is found, this
  // one goes unused (it has no entry of its own, so its release changes nothing).
  std::shared_ptr<StreamSubscriptionHandle> fresh(new StreamSubscriptionHandle(key, registry));
  fresh->self_ = fresh;
  StreamRegistration result;
  std::weak_ptr<StreamSubscriptionHandle> replaced;
  std::lock_guard lock(registry->mutex_);
  auto& entries = registry->entries_;
  const auto entry = entries.find(key);
  if (entry != entries.end()) {
    result.handle = entry->second.lock();
    if (result.handle) return result;
    replaced = std::exchange(entry->second, fresh);
  } else {
    entries.emplace(std::move(key), fresh);
  }
  result.handle = std::move(fresh);
  std::vector<StreamKey> keys;
  keys.reserve(entries.size());
  for (const auto& [k, handle] : entries) keys.push_back(k);
  result.keys = std::move(keys);
  return result;
}

std::vector<StreamKey> registered_stream_keys(const StreamSubscriptionRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  std::vector<StreamKey> keys;
  keys.reserve(registry.entries_.size());
  for (const auto& [k, handle] : registry.entries_) keys.push_back(k);
  return keys;
}

void remove_stream_key(StreamSubscriptionRegistry& registry, const StreamKey& key) {
  std::unordered_map<StreamKey, std::weak_ptr<StreamSubscriptionHandle>, StreamKeyHash>::node_type removed;
  std::lock_guard lock(registry.mutex_);
  removed = registry.entries_.extract(key);
}

}  // namespace ostrel::client
