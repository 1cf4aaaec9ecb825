// Where a cell's bytes stop being UTF-8, in the terms the statement's conversion error reports:
// how far the text is well-formed, and whether what follows is wrong or merely cut short.
//
//   auto fault = bridge::find_utf8_fault("ab\xff");      // {valid_up_to 2, invalid_length 1}
//   bridge::utf8_fault_text(*fault);                     // "invalid utf-8 sequence of 1 bytes from index 2"
//   bridge::find_utf8_fault("ab\xe2\x82");               // {valid_up_to 2, no length}: incomplete
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct Utf8Fault {
  std::size_t valid_up_to = 0;  // every byte before this index belongs to a well-formed sequence
  // The length of the maximal ill-formed subpart at valid_up_to (1 to 3 bytes); none when the text
  // ends inside a sequence that more bytes could still have completed.
  std::optional<std::size_t> invalid_length;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// The first fault of `bytes`, or none when the whole text is well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {k}" or "incomplete utf-8 byte sequence from
// index {k}".
std::string utf8_fault_text(const Utf8Fault& fault);

}  // namespace bridge
