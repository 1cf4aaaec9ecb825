// Where a cell's bytes stop being UTF-8: the index of the first fault, the length of what is wrong
// there, and the difference between bytes that are wrong and a text that merely ends too soon.
#include "utf8_fault.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bridge {
namespace {

TEST(Utf8FaultTest, FindsTheFirstFaultAndItsLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Utf8Fault> fault;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii with a NUL", std::string("a\0b", 3), std::nullopt},
      {"every length, at the edges of its ranges",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       std::nullopt},
      {"stray continuation byte", "ab\x80", Utf8Fault{2, 1}},
      {"overlong two-byte lead", "\xc0\x80", Utf8Fault{0, 1}},
      {"overlong two-byte lead c1", "\xc1\xbf", Utf8Fault{0, 1}},
      {"lead byte above f4", "x\xf5\x80\x80\x80", Utf8Fault{1, 1}},
      {"ff", "\xff", Utf8Fault{0, 1}},
      {"overlong three bytes", "\xe0\x9f\xbf", Utf8Fault{0, 1}},
      {"surrogate", "\xed\xa0\x80", Utf8Fault{0, 1}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", Utf8Fault{0, 1}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", Utf8Fault{0, 1}},
      {"second byte not a continuation", "\xc3(", Utf8Fault{0, 1}},
      {"third byte not a continuation", "\xe2\x82(", Utf8Fault{0, 2}},
      {"fourth byte not a continuation", "\xf0\x9f\x98(", Utf8Fault{0, 3}},
      {"after a well-formed prefix", "\xe2\x82\xac\xff", Utf8Fault{3, 1}},
      {"only the first fault counts", "a\xff\xe2", Utf8Fault{1, 1}},
      // Cut short by the end of the text.
      {"lone two-byte lead", "\xc3", Utf8Fault{0, std::nullopt}},
      {"three-byte sequence missing one", "a\xe2\x82", Utf8Fault{1, std::nullopt}},
      {"four-byte sequence missing one", "\xf0\x9f\x98", Utf8Fault{0, std::nullopt}},
      {"four-byte lead alone", "\xf0", Utf8Fault{0, std::nullopt}},
      // An end that comes after a byte already wrong is no longer a cut.
      {"wrong second byte at the end", "\xe0\x80", Utf8Fault{0, 1}},
      {"wrong lead at the end", "ab\xf8", Utf8Fault{2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Utf8Fault> fault = find_utf8_fault(c.bytes);
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->valid_up_to, c.fault->valid_up_to);
    EXPECT_EQ(fault->invalid_length, c.fault->invalid_length);
  }
}

// Long ASCII runs are checked several bytes at a time: a fault, a cut or a well-formed sequence is
// found the same wherever it falls against that stride, up to the last byte.
TEST(Utf8FaultTest, FindsTheSameAtEveryPlaceInALongText) {
  struct Insert {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> invalid_length;  // nullopt: well-formed
  };
  const std::vector<Insert> inserts = {
      {"stray continuation", "\x80", 1},
      {"wrong third byte", "\xe2\x82(", 2},
      {"three bytes", "\xe2\x82\xac", std::nullopt},
      {"four bytes", "\xf0\x9f\x98\x80", std::nullopt},
  };
  for (const Insert& insert : inserts) {
    for (std::size_t at = 0; at <= 24; ++at) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at) + ", then " + std::to_string(after));
        const std::string text = std::string(at, 'a') + insert.bytes + std::string(after, 'b');
        const std::optional<Utf8Fault> fault = find_utf8_fault(text);
        if (!insert.invalid_length) {
          EXPECT_FALSE(fault.has_value());
          // The same text cut inside the sequence is incomplete there.
          const std::optional<Utf8Fault> cut = find_utf8_fault(text.substr(0, at + insert.bytes.size() - 1));
          ASSERT_TRUE(cut.has_value());
          EXPECT_EQ(cut->valid_up_to, at);
          EXPECT_EQ(cut->invalid_length, std::nullopt);
          continue;
        }
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->valid_up_to, at);
        EXPECT_EQ(fault->invalid_length, insert.invalid_length);
      }
    }
  }
}

TEST(Utf8FaultTest, TextNamesTheLengthOrTheCut) {
  EXPECT_EQ(utf8_fault_text(Utf8Fault{0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_fault_text(Utf8Fault{12, 3}), "invalid utf-8 sequence of 3 bytes from index 12");
  EXPECT_EQ(utf8_fault_text(Utf8Fault{7, std::nullopt}), "incomplete utf-8 byte sequence from index 7");
}

}  // namespace
}  // namespace bridge
