// The manager PIN check: a PIN against the salted scrypt hash stored for a user.
//
// A stored hash is "{salt}:{digest}": the salt is the text before the first colon, used as its
// bytes (never decoded, possibly empty); the digest is the 64-byte scrypt key (N 16384, r 8, p 1)
// of the PIN, written as 128 lower-case hexadecimal digits.
//
//   bool ok = quorvel::verify_pin_hash(typed_pin, user.pin_hash);
//
// One check costs one scrypt run with 16 MiB of working memory (about 50 ms); the comparison
// itself takes the same time wherever the digests differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

struct ScryptParams {
  std::uint64_t n = 0;  // cost, a power of two above 1
  std::uint64_t r = 0;  // block size
  std::uint64_t p = 0;  // parallelism
};

inline constexpr ScryptParams kPinScryptParams{16384, 8, 1};
inline constexpr std::size_t kPinKeyLength = 64;

// The working memory OpenSSL needs for `params` (its p blocks of 128 * r bytes and its V array of
// N + 2 such blocks), or nullopt when that does not fit in 64 bits.
constexpr std::optional<std::uint64_t> scrypt_memory(ScryptParams params) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (params.r == 0 || params.r > kMax / 128) return std::nullopt;
  const std::uint64_t block = 128 * params.r;
  if (params.p > kMax / block || params.n > kMax - 2 || params.n + 2 > kMax / block) return std::nullopt;
  const std::uint64_t buffers = params.p * block;
  const std::uint64_t v_array = (params.n + 2) * block;
  if (buffers > kMax - v_array) return std::nullopt;
  return buffers + v_array;
}

// What one PIN check may allocate: its parameters need 16 MiB and 3 KiB; more is refused.
inline constexpr std::uint64_t kPinScryptMaxMemory = 17u * 1024 * 1024;
static_assert(*scrypt_memory(kPinScryptParams) <= kPinScryptMaxMemory);

// The scrypt key (RFC 7914) of `password` and `salt`. The derivation may use at most `max_memory`
// bytes; it fails (nullopt) rather than use more, and for parameters scrypt refuses.
std::optional<std::vector<std::uint8_t>> scrypt(std::string_view password, std::string_view salt, ScryptParams params,
                                                std::size_t key_length, std::uint64_t max_memory);

// True exactly when `stored` is "{salt}:{digest}" and digest is the lower-case hexadecimal scrypt
// key of `pin` with that salt. Everything else (no colon, a digest of another length, upper-case
// digits, a failed derivation) is false.
bool verify_pin_hash(std::string_view pin, std::string_view stored);

// The `verify_manager_pin` command: `verify_pin_hash` of its two arguments.
bool verify_manager_pin(std::string_view pin, std::string_view stored_hash);

}  // namespace quorvel
