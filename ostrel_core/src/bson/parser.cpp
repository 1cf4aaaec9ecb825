/*
 * Walks BSON bytes in place with a cursor made of the unread bytes and their offset in the line.
 * Reads advance that cursor through take(), which checks the remaining length first and moves both
 * parts together, so errors can report where they happened. A document is read as alternating
 * steps: at_document_end(), then read_element_type(), read_key() and the value reader or
 * skip_value() for that type. Nested documents get a child parser over their own bytes, one level
 * deeper, while the parent moves past them at once. Returned views borrow the line's bytes, which
 * must outlive them.
 */
#include "bson/parser.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "base/try.hpp"

namespace ostrel::core::bson {
namespace {

// Codes 11 to 15 fall in the gap and are refused, as are 0 and those above 18. What passes has an
// enumerator in ElementType, which the cast in read_element_type() relies on.
bool is_known(std::uint8_t code) { return (code >= 1 && code <= 10) || (code >= 16 && code <= 18); }

// The caller must pass at least sizeof(T) bytes, as nothing is checked here. Values in a line have
// no alignment, so the bytes are copied instead of read through a cast pointer.
template <class T>
T little_endian(std::span<const std::uint8_t> b) {
  static_assert(std::endian::native == std::endian::little, "a little-endian host is assumed");
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// A continuation byte has the top bits 10: 0xBF & 0xC0 is 0x80, while 0x41 & 0xC0 is 0x40.
bool continuation(std::uint8_t c) { return (c & 0xC0) == 0x80; }

constexpr std::uint8_t kOldBinarySubtype = 2;

}  // namespace

std::string unknown_element_code(std::uint8_t code) {
  // The cast makes codes from 128 up negative: 255 is shown as -1, 19 stays 19.
  return "unknown element code: " + std::to_string(static_cast<std::int8_t>(code));
}

// Checks one sequence at a time and stops at the first fault. Indexes count from the start of `s`,
// not of the line. A sequence cut off by the end of input is "incomplete"; one broken by a wrong
// byte is "invalid", with the number of bytes that were good before it.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The range allowed for the second byte. Some lead bytes narrow it below; later bytes need
    // only be continuation bytes.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
      // 0x9F would encode a surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
      // pass U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 upwards cannot start
      // a sequence.
      return invalid(1, i);
    }
    if (i + 1 >= n) return incomplete(i);
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // For E2 82 41 the third byte fails at k = 2, giving "invalid utf-8 sequence of 2 bytes from
      // index 0"; E2 82 alone is incomplete.
      if (!continuation(s[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// A temporary parser over the whole line reads the size field and body. The result starts at
// offset 4, just after that field. The smallest line, 05 00 00 00 00, leaves a body of one 0 byte:
// an empty document.
Result<Parser> Parser::open_line(std::span<const std::uint8_t> line) {
  Parser whole(line, 0, 0);
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> body, whole.read_body(1));
  return Parser(body, 4, 1);
}

// A failed take leaves the bytes and the offset as they were.
Result<std::span<const std::uint8_t>> Parser::take(std::size_t n) {
  if (bytes_.size() < n) return std::unexpected(error_here(kUnexpectedEof));
  auto out = bytes_.first(n);
  bytes_ = bytes_.subspan(n);
  offset_ += n;
  return out;
}

// A size field, then the body it announces (the size counts itself).
Result<std::span<const std::uint8_t>> Parser::read_body(std::size_t depth) {
  // Checked before the size is read, so a document nested too deeply costs no further reading. The
  // bson:: prefix picks the message; the bare name is the class's number.
  if (depth >= kRecursionLimit) return std::unexpected(error_here(bson::kRecursionLimit));
  QUORVEL_TRY_ASSIGN(const std::int32_t size, read_i32());
  // Four bytes of size and the final 0 make 5 the minimum, which also keeps the subtraction below
  // from going under 1.
  if (size < 5) return std::unexpected(error_here(kInvalidDocumentSize));
  const auto body = static_cast<std::size_t>(size) - 4;
  if (bytes_.size() < body) return std::unexpected(error_here(kUnexpectedEof));
  return take(body);
}

Result<bool> Parser::at_document_end() {
  // With no byte left this also answers false, so the caller's next read fails with "unexpected
  // end of file" instead of taking a missing terminator for the end.
  if (bytes_.size() != 1) return false;
  if (bytes_[0] != 0) return std::unexpected(error_here(kUnexpectedEndOfDocument));
  (void)take(1);
  return true;
}

Result<ElementType> Parser::read_element_type() {
  // Saved before the read so that the error points at the type byte itself, not past it.
  const std::uint64_t at = offset_;
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(1));
  if (!is_known(b[0])) return std::unexpected(Error{unknown_element_code(b[0]), at});
  return static_cast<ElementType>(b[0]);
}

Result<std::string_view> Parser::read_key() {
  const void* nul = std::memchr(bytes_.data(), 0, bytes_.size());
  if (nul == nullptr) return std::unexpected(error_here(kUnterminatedCstring));
  const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes_.data());
  // Takes the name and its 0 byte. It cannot fail, because the 0 was found within the remaining
  // bytes; the next line drops it from the view.
  auto key = *take(len + 1);
  key = key.first(len);
  if (auto bad = utf8_error(key)) return std::unexpected(error_here("cstring with non-utf8 content: " + *bad));
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

Result<std::int32_t> Parser::read_i32() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(4));
  return little_endian<std::int32_t>(b);
}

Result<std::int64_t> Parser::read_i64() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(8));
  return little_endian<std::int64_t>(b);
}

Result<std::uint64_t> Parser::read_u64() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(8));
  return little_endian<std::uint64_t>(b);
}

Result<double> Parser::read_double() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(8));
  return little_endian<double>(b);
}

Result<bool> Parser::read_bool() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, take(1));
  return b[0] != 0;
}

Result<std::span<const std::uint8_t>> Parser::read_object_id() { return take(12); }

Result<std::string_view> Parser::read_string() {
  QUORVEL_TRY_ASSIGN(const std::int32_t len, read_i32());
  // A length of 0 leaves no room for the terminating byte: malformed, like a negative one.
  if (len < 1) return std::unexpected(error_here(kInvalidDocumentSize));
  if (bytes_.size() < static_cast<std::size_t>(len)) return std::unexpected(error_here(kUnexpectedEof));
  // The length counts the terminating byte: "hi" is stored with length 3, and the view returned
  // has 2 bytes.
  auto all = *take(static_cast<std::size_t>(len));
  auto text = all.first(all.size() - 1);  // the last byte is skipped whatever it is
  if (auto bad = utf8_error(text)) return std::unexpected(error_here("cstring with non-utf8 content: " + *bad));
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
}

Result<std::span<const std::uint8_t>> Parser::read_binary() {
  QUORVEL_TRY_ASSIGN(const std::int32_t len, read_i32());
  if (len < 0) return std::unexpected(error_here(kInvalidDocumentSize));
  // The extra byte is the subtype, which the length does not count. Widening before the addition
  // keeps the largest int32 from overflowing.
  if (bytes_.size() < static_cast<std::size_t>(len) + 1) return std::unexpected(error_here(kUnexpectedEof));
  const std::uint8_t subtype = (*take(1))[0];
  if (subtype != kOldBinarySubtype) return take(static_cast<std::size_t>(len));
  // The old binary subtype's bytes follow a second length, which must leave exactly them: read
  // as plain bytes, the reader would hand that length on as part of the data.
  const std::uint64_t at = offset_;
  // The test for 4 comes first, so four bytes are there to read. With a first length of 9 the
  // second must be 5, and 5 bytes are returned.
  if (len < 4 || little_endian<std::int32_t>(bytes_) != len - 4)
    return std::unexpected(Error{std::string(kInvalidDocumentSize), at});
  (void)take(4);
  return take(static_cast<std::size_t>(len) - 4);
}

Result<Parser> Parser::read_document() {
  QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> body, read_body(depth_ + 1));
  // The offset is already past the body, so its size is subtracted to get the child's start. For a
  // size field of 20 at offset 10, the parent ends at 30 and the 16-byte body starts at 14.
  return Parser(body, offset_ - body.size(), depth_ + 1);
}

// Strings and binary data go through their readers, so a bad length or bad UTF-8 is reported even
// in a value nobody wants. Fixed-width values just move the cursor.
Status Parser::skip_value(ElementType type) {
  auto drop = [](auto&& r) -> Status {
    QUORVEL_TRY(std::forward<decltype(r)>(r));
    return {};
  };
  switch (type) {
    case ElementType::kDouble:
    case ElementType::kDateTime:
    case ElementType::kTimestamp:
    case ElementType::kInt64: return drop(take(8));
    case ElementType::kString: return drop(read_string());
    case ElementType::kBinary: return drop(read_binary());
    case ElementType::kObjectId: return drop(take(12));
    case ElementType::kBoolean: return drop(take(1));
    case ElementType::kInt32: return drop(take(4));
    case ElementType::kUndefined:
    case ElementType::kNull: return {};
    case ElementType::kDocument:
    case ElementType::kArray: {
      // The recursion ends at the depth limit that read_document() enforces.
      QUORVEL_TRY_ASSIGN(Parser inner, read_document());
      return inner.skip_rest();
    }
  }
  return {};
}

Status Parser::skip_rest() {
  while (true) {
    QUORVEL_TRY_ASSIGN(const bool end, at_document_end());
    if (end) return {};
    QUORVEL_TRY_ASSIGN(const ElementType t, read_element_type());
    // The name is dropped, but reading it is what finds where the value begins.
    QUORVEL_TRY(read_key());
    QUORVEL_TRY(skip_value(t));
  }
}

}  // namespace ostrel::core::bson
