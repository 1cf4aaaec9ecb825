// The syntax faults of the reader, shared by its two source files.
#pragma once

#include <cstdint>

#include "json/reader.hpp"

namespace json {

enum class Reader::Syntax : std::uint8_t {
  kEofValue,
  kEofList,
  kEofObject,
  kEofString,
  kExpectedValue,
  kExpectedIdent,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kKeyMustBeString,
  kTrailingComma,
  kTrailingCharacters,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidCodePoint,
  kControlCharacter,
  kLoneLeadingSurrogate,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

}  // namespace json
