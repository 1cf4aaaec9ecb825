// The reader against JSONTestSuite's parsing cases: every "y_" document must be read, every "n_"
// document refused, and each "i_" document (where the JSON grammar leaves the outcome to the reader)
// has the outcome chosen below. Each document goes through both ways of reading a whole text: into a
// Value, and passing over it with skip().
//
// The suite lives outside the repository (QUORVEL_CONFORMANCE_DIR); a missing folder fails the test.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

struct Outcome {
  bool read;     // parse_value
  bool skipped;  // skip() then finish()
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "read: " << (o.read ? "accepted" : "refused") << ", skip: " << (o.skipped ? "accepted" : "refused");
  }
};

constexpr Outcome kAccepted{true, true};
constexpr Outcome kRefused{false, false};
// A value read is held to limits that a skip, which only checks the syntax, does not apply.
constexpr Outcome kOnlySkipped{false, true};

struct Choice {
  std::string_view file;
  Outcome outcome;
};

constexpr Choice kImplementationDefined[] = {
    // A float too large for a double is out of range when read; one too small reads as zero.
    {"i_number_double_huge_neg_exp.json", kAccepted},
    {"i_number_huge_exp.json", kOnlySkipped},
    {"i_number_neg_int_huge_exp.json", kOnlySkipped},
    {"i_number_pos_double_huge_exp.json", kOnlySkipped},
    {"i_number_real_neg_overflow.json", kOnlySkipped},
    {"i_number_real_pos_overflow.json", kOnlySkipped},
    {"i_number_real_underflow.json", kAccepted},
    // Integers beyond both 64-bit ranges are read as floats.
    {"i_number_too_big_neg_int.json", kAccepted},
    {"i_number_too_big_pos_int.json", kAccepted},
    {"i_number_very_big_negative_int.json", kAccepted},
    // An escaped surrogate must be half of a pair: a lone or reversed one names no character that
    // UTF-8 could hold, and a string is always UTF-8.
    {"i_object_key_lone_2nd_surrogate.json", kRefused},
    {"i_string_1st_surrogate_but_2nd_missing.json", kRefused},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", kRefused},
    {"i_string_incomplete_surrogate_and_escape_valid.json", kRefused},
    {"i_string_incomplete_surrogate_pair.json", kRefused},
    {"i_string_incomplete_surrogates_escape_valid.json", kRefused},
    {"i_string_invalid_lonely_surrogate.json", kRefused},
    {"i_string_invalid_surrogate.json", kRefused},
    {"i_string_inverted_surrogates_U+1D11E.json", kRefused},
    {"i_string_lone_second_surrogate.json", kRefused},
    // Texts are UTF-8: bytes that are not, encoded surrogates and overlong forms are refused, and
    // so is UTF-16 with or without a byte order mark.
    {"i_string_UTF-16LE_with_BOM.json", kRefused},
    {"i_string_UTF-8_invalid_sequence.json", kRefused},
    {"i_string_UTF8_surrogate_U+D800.json", kRefused},
    {"i_string_invalid_utf-8.json", kRefused},
    {"i_string_iso_latin_1.json", kRefused},
    {"i_string_lone_utf8_continuation_byte.json", kRefused},
    {"i_string_not_in_unicode_range.json", kRefused},
    {"i_string_overlong_sequence_2_bytes.json", kRefused},
    {"i_string_overlong_sequence_6_bytes.json", kRefused},
    {"i_string_overlong_sequence_6_bytes_null.json", kRefused},
    {"i_string_truncated-utf-8.json", kRefused},
    {"i_string_utf16BE_no_BOM.json", kRefused},
    {"i_string_utf16LE_no_BOM.json", kRefused},
    // The 128th nested array or object is refused when read (skip() counts no nesting).
    {"i_structure_500_nested_arrays.json", kOnlySkipped},
    // A byte order mark is not a blank.
    {"i_structure_UTF-8_BOM_empty_object.json", kRefused},
};

Outcome outcome_of(std::string_view text) {
  json::Reader reader(text);
  const bool skipped = reader.skip().has_value() && reader.finish().has_value();
  return Outcome{json::parse_value(text).has_value(), skipped};
}

TEST(JsonTestSuite, ParsingCases) {
  const std::filesystem::path folder =
      std::filesystem::path(QUORVEL_CONFORMANCE_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(folder))
      << "conformance suite missing: " << folder
      << " (point QUORVEL_CONFORMANCE_DIR at the folder that holds JSONTestSuite/)";

  std::map<std::string_view, Outcome> chosen;
  for (const Choice& c : kImplementationDefined) chosen.emplace(c.file, c.outcome);

  std::map<char, int> counts;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << name;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Outcome outcome = outcome_of(text);
    ++counts[name[0]];
    switch (name[0]) {
      case 'y': EXPECT_EQ(outcome, kAccepted) << name; break;
      case 'n': EXPECT_EQ(outcome, kRefused) << name; break;
      case 'i': {
        const auto it = chosen.find(name);
        if (it == chosen.end()) {
          ADD_FAILURE() << name << ": no outcome chosen for it (" << outcome << ")";
          break;
        }
        EXPECT_EQ(outcome, it->second) << name;
        chosen.erase(it);
        break;
      }
      default: ADD_FAILURE() << name << ": not a y_, n_ or i_ case";
    }
  }
  for (const auto& [file, outcome] : chosen) ADD_FAILURE() << file << ": chosen, but not in the suite";
  std::cout << "[ COUNTED  ] JSONTestSuite: " << counts['y'] << " y_, " << counts['n'] << " n_, " << counts['i']
            << " i_ documents\n";
  EXPECT_GT(counts['y'], 0);
  EXPECT_GT(counts['n'], 0);
}

}  // namespace
