// A reader of BSON documents, walking the bytes of one binary sync line in place.
//
//   auto doc = bson::Parser::open_line(bytes);          // the line's top-level document
//   while (true) {
//     auto end = doc->at_document_end();                 // consumes the final 0 byte
//     if (!end) return end.error();
//     if (*end) break;
//     auto type = doc->read_element_type();
//     auto key = doc->read_key();                        // a view into `bytes`
//     ... read the value of *type, or doc->skip_value(*type) ...
//   }
//
// Offsets count bytes from the start of the line; a nested document or array gets its own Parser
// over exactly its declared bytes, whose offsets continue the line's. Keys, texts and byte strings
// are views into the line; only errors allocate.
//
// The bytes come from the network: sizes and lengths are checked against what is available before
// anything is read, a string length below 1 (no room for its terminating byte) is refused, and
// nesting is limited like the text form's (opening the 128th level fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::core::bson {

enum class ElementType : std::uint8_t {
  kDouble = 1,
  kString = 2,
  kDocument = 3,
  kArray = 4,
  kBinary = 5,
  kUndefined = 6,
  kObjectId = 7,
  kBoolean = 8,
  kDateTime = 9,
  kNull = 10,
  kInt32 = 16,
  kTimestamp = 17,
  kInt64 = 18,
};

// A failure with the text its kind displays, and where it happened (none for the messages of the
// record readers).
struct Error {
  std::string text;
  std::optional<std::uint64_t> offset;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The texts of the failure kinds.
std::string unknown_element_code(std::uint8_t code);  // as a signed 8-bit number
inline constexpr std::string_view kUnterminatedCstring = "unterminated cstring";
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";
inline constexpr std::string_view kUnexpectedEndOfDocument = "unexpected end of document";
inline constexpr std::string_view kInvalidDocumentSize = "invalid document size";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Nothing, or the UTF-8 fault of `bytes`: "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

class Parser {
 public:
  // Opening this level fails; the line's own document is level 1.
  static constexpr std::size_t kRecursionLimit = 128;

  // The line's document: int32 size S, 5 <= S <= the bytes available; bytes after it are ignored.
  static Result<Parser> open_line(std::span<const std::uint8_t> line);

  std::uint64_t offset() const { return offset_; }
  std::size_t depth() const { return depth_; }

  // True when the one byte left is the document's final 0 (consumed); fails with "unexpected end
  // of document" when that byte is not 0; false while more than one byte, or none, is left.
  Result<bool> at_document_end();

  Result<ElementType> read_element_type();
  Result<std::string_view> read_key();
  Result<std::int32_t> read_i32();
  Result<std::int64_t> read_i64();
  Result<std::uint64_t> read_u64();  // date-time and timestamp values
  Result<double> read_double();
  Result<bool> read_bool();
  Result<std::span<const std::uint8_t>> read_object_id();
  Result<std::string_view> read_string();
  // The bytes of binary data, whatever its subtype; those of the old binary subtype (2) come after
  // a second length, which must be 4 less than the first ("invalid document size" otherwise).
  Result<std::span<const std::uint8_t>> read_binary();
  // A document or array: a Parser over its body; this parser moves past the whole value.
  Result<Parser> read_document();

  // Reads and drops one value of `type`, nested documents included (their nesting counted).
  Status skip_value(ElementType type);
  // Reads and drops the remaining elements of this document, and its final 0 byte.
  Status skip_rest();

 private:
  Parser(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::size_t depth)
      : bytes_(bytes), offset_(offset), depth_(depth) {}

  Error error_here(std::string_view text) const { return Error{std::string(text), offset_}; }
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::span<const std::uint8_t>> read_body(std::size_t depth);

  std::span<const std::uint8_t> bytes_;
  std::uint64_t offset_ = 0;
  std::size_t depth_ = 1;
};

}  // namespace ostrel::core::bson
