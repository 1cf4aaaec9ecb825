// The syntax faults of the reader, shared by its two source files.
#ifndef JSON_SRC_READER_SYNTAX_H_
#define JSON_SRC_READER_SYNTAX_H_

#include <cstdint>

#include "json/reader.h"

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

#endif  // JSON_SRC_READER_SYNTAX_H_
