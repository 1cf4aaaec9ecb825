// The PIN check: the scrypt call against RFC 7914's vectors, and stored hashes made elsewhere (by an
// independent scrypt) against the rules for salt and digest.
#include "quorvel/pin.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each byte becomes two lower-case digits, zero-padded (0x0a gives "0a"), so 64 bytes give 128
// characters that compare directly with the constants below. The buffer has room for both digits
// and the terminating NUL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

struct ScryptVector {
  std::string_view password;
  std::string_view salt;
  // In the order N, r, p, as the braces in the table give them.
  ScryptParams params;
  std::string_view key;  // 64 bytes, hexadecimal
};

// RFC 7914, section 12 (the fourth vector, N = 2^20, needs 1 GiB and runs in scrypt_large_test).
constexpr ScryptVector kRfc7914Vectors[] = {
    {"",
     "",
     {16, 1, 1},
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password",
     "NaCl",
     {1024, 8, 16},
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein",
     "SodiumChloride",
     {16384, 8, 1},
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
};

TEST(Scrypt, MatchesRfc7914VectorsWithinTheirMemoryBound) {
  for (const ScryptVector& v : kRfc7914Vectors) {
    SCOPED_TRACE(v.password);
    // The dereference relies on every row holding parameters scrypt accepts; a row with refused
    // ones would have no value here.
    const std::uint64_t needed = *scrypt_memory(v.params);
    // Passing exactly the computed need shows that the bound is inclusive; the call further down
    // takes one byte off to pin the other side.
    auto key = scrypt(v.password, v.salt, v.params, 64, needed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(*key), v.key);
    // The bound is a real limit: one byte less and the derivation refuses to run.
    EXPECT_FALSE(scrypt(v.password, v.salt, v.params, 64, needed - 1).has_value());
  }
}

TEST(Scrypt, RefusesParametersScryptDoesNotDefine) {
  // The bound of 1 << 30 bytes is far above what these small N need, so a refusal here can only
  // come from the parameters and not from the memory limit.
  EXPECT_FALSE(scrypt("pin", "salt", {15, 8, 1}, 64, 1 << 30).has_value());  // N not a power of two
  EXPECT_FALSE(scrypt("pin", "salt", {1, 8, 1}, 64, 1 << 30).has_value());   // N must exceed 1
  EXPECT_FALSE(scrypt_memory({16384, 0, 1}).has_value());
  // N = 2^64 - 1 is no power of two, and multiplying it by the block size would also overflow 64
  // bits. The answer must be empty and not a small wrapped-around number that a caller would then
  // take as the bound.
  EXPECT_FALSE(scrypt_memory({~0ull, 8, 1}).has_value());
  // Worked out, 1024 + 1024 * 16386 = 16780288 bytes, a little over 16 MiB. Changing the PIN
  // parameters changes this sum and invalidates the stored digests below.
  EXPECT_EQ(scrypt_memory(kPinScryptParams), 128u * 8 * 1 + 128u * 8 * (16384 + 2));
}

// Digests of scrypt(N 16384, r 8, p 1, 64 bytes), computed outside this code base.
constexpr std::string_view k1234WithS4lt =
    "70e01bb5a3d551c7a058cf1dd5f9099dd0702c0bb3f88a11eb9c42f131f826ece58fee326fa7c124a9eb9301be32b487edb272b574045994dc3815bc655a34ac";
constexpr std::string_view k1234WithEmptySalt =
    "43b39d794a9580f20c948554cacf6a0e608638dc8badd80f4deddb86abadfedacc728386629d93d1657c8489605c162e7ec27d149851671df86f30a4d14c1666";
// Here the salt is the four characters 0, 0, f, f. The next constant uses the two bytes those
// characters would decode to, and the pair tells the two readings apart.
constexpr std::string_view k2468WithText00ff =
    "6cd18194f3f80b8f71db2ba0e27193adc07ceb25ec2611cfcdcb102e2366a1b4ca12154467e6a4b0fb41de25fad07e692f4206d2c24f3561fc6d9d050844ad50";
constexpr std::string_view k2468WithBytes00ff =  // salt = the two bytes 0x00 0xff
    "84fc6aa8d22d51b7fdd21b98ed99dba10d64d32cceedf48ea3b56d6c12db6b8b2738bcf92d1fc9ad822e1bc77a20230fcecc469e69b2d31aac16999b1cbf184b";
constexpr std::string_view kEmptyPinWithAbc =
    "dca7418b037abc60e72815cb1f0617ec908ca139e30112fcf5ad6e58c1c60593f6cf45cf22bbf568aea91f9380398b31608c2934a2a06533850f10d8826b0cd0";
constexpr std::string_view kBengaliPinWithSaltUmlaut =  // pin "১২৩৪", salt "sält", both UTF-8
    "db1b6cf91c49e9f03ca18d4c7b154b0a72dbda8527c66a9734c8a6720a8ac20e0f7eb81e4e201cf19daedcc1f4b1d1c8c6dd070ee39907da38cf2f2c3a11ae5f";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A stored value is salt, colon, digest in lower-case hexadecimal. Rows expecting false mostly
// spoil one part of a matching value, so each isolates one rule; the upper-case row, for instance,
// leaves the salt alone, since a changed salt would fail for another reason. The last row turns
// the final c of the digest into d, a difference of a single bit.
TEST(VerifyPinHash, SaltAndDigestRules) {
  const std::string s4lt = "s4lt:" + std::string(k1234WithS4lt);
  struct Case {
    std::string name;
    std::string pin;
    std::string stored;
    bool matches;
  } cases[] = {
      {"right pin", "1234", s4lt, true},
      {"wrong pin", "1235", s4lt, false},
      {"pin with a trailing blank", "1234 ", s4lt, false},
      {"another salt", "1234", "s4lT:" + std::string(k1234WithS4lt), false},
      {"empty salt", "1234", ":" + std::string(k1234WithEmptySalt), true},
      {"hex-looking salt is its characters", "2468", "00ff:" + std::string(k2468WithText00ff), true},
      {"hex-looking salt is not decoded", "2468", "00ff:" + std::string(k2468WithBytes00ff), false},
      {"empty pin is derived like any other", "", "abc:" + std::string(kEmptyPinWithAbc), true},
      {"non-ASCII pin and salt as UTF-8", "১২৩৪", "sält:" + std::string(kBengaliPinWithSaltUmlaut), true},
      {"no colon", "1234", std::string(k1234WithS4lt), false},
      {"empty stored value", "1234", "", false},
      {"a second colon lands in the digest", "1234", "s4lt:" + std::string(k1234WithS4lt) + ":", false},
      {"salt cannot hide a colon", "1234", "s4:lt:" + std::string(k1234WithS4lt), false},
      {"upper-case digits", "1234", "s4lt:" + upper(k1234WithS4lt), false},
      {"digest with a character more", "1234", s4lt + "0", false},
      {"digest with a character less", "1234", s4lt.substr(0, s4lt.size() - 1), false},
      {"digest with surrounding blank", "1234", s4lt + " ", false},
      {"only the salt", "1234", "s4lt:", false},
      {"last digit differs", "1234", s4lt.substr(0, s4lt.size() - 1) + "d", false},
  };
  for (const Case& c : cases) {
    // Both entry points must agree on every row, so a rule changed in one of them alone fails here
    // under the row's name.
    EXPECT_EQ(verify_pin_hash(c.pin, c.stored), c.matches) << c.name;
    EXPECT_EQ(verify_manager_pin(c.pin, c.stored), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
