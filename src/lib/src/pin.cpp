#include "quorvel/pin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>

namespace quorvel {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::optional<std::vector<std::uint8_t>> scrypt(std::string_view password, std::string_view salt, ScryptParams params,
                                                std::size_t key_length, std::uint64_t max_memory) {
  std::vector<std::uint8_t> key(key_length);
  // The memory bound is always passed: a zero maxmem would mean the library's own default, which is
  // not ours to depend on.
  if (EVP_PBE_scrypt(password.data(), password.size(), bytes_of(salt), salt.size(), params.n, params.r, params.p,
                     max_memory, key.data(), key.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

bool verify_pin_hash(std::string_view pin, std::string_view stored) {
  const std::size_t colon = stored.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view salt = stored.substr(0, colon);
  const std::string_view expected = stored.substr(colon + 1);

  auto key = scrypt(pin, salt, kPinScryptParams, kPinKeyLength, kPinScryptMaxMemory);
  if (!key) return false;

  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 2 * kPinKeyLength> digest;
  for (std::size_t i = 0; i < kPinKeyLength; ++i) {
    digest[2 * i] = kDigits[(*key)[i] >> 4];
    digest[2 * i + 1] = kDigits[(*key)[i] & 0x0F];
  }
  // The length is public (it is fixed); the bytes are compared in constant time.
  const bool match =
      expected.size() == digest.size() && CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
  OPENSSL_cleanse(key->data(), key->size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return match;
}

bool verify_manager_pin(std::string_view pin, std::string_view stored_hash) {
  return verify_pin_hash(pin, stored_hash);
}

}  // namespace quorvel
