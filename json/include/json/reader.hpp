// A strict pull reader over one JSON text.
//
// The reader builds nothing unless asked: a record reader walks the text with it, converting each
// member as it is read, and skips what it does not know. Every failure is a json::Error placed at
// the line and column where the reader stood (the byte that showed the fault counts as read).
//
//   json::Reader r(text);
//   QUORVEL_TRY(r.begin_object("struct Point"));
//   while (true) {
//     auto key = r.next_key();
//     if (!key) return std::unexpected(key.error());
//     if (!*key) break;                       // the closing brace
//     if ((*key)->text == "x") { QUORVEL_TRY(r.read(point.x)); } else { QUORVEL_TRY(r.skip()); }
//   }
//   QUORVEL_TRY(r.finish());                     // only blanks may follow the value
//
// Records, lists and enums are easier through json/record.hpp.
//
// Rules every reading follows:
// - Blanks are space, tab, line feed and carriage return.
// - Every array and object that is read (begin_array, begin_object, the object form of
//   begin_variant, read_value, read_raw with Nesting::kCounted) opens one nesting level; opening
//   the 128th fails with "recursion limit exceeded". skip() and uncounted read_raw() check that the
//   value is well-formed but do not count its nesting, at any depth.
// - Strings must be UTF-8; a byte sequence that is not fails with "invalid unicode code point".
// - Numbers are classified as json::Number describes; a float too large for a double fails with
//   "number out of range" (a read number; a skipped one is only checked for its syntax), one too
//   small to be told from zero reads as zero.
// - After a failure the reader must not be used again.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "json/error.hpp"
#include "json/messages.hpp"
#include "json/number.hpp"

namespace json {

enum class ValueKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A decoded string or key. `text` is the content with its escapes resolved; `escaped` tells
// whether the text was written with at least one backslash escape. The view is valid until the
// next string of the same sort (key, or value) is read, or for as long as the input when
// `escaped` is false.
struct StringToken {
  std::string_view text;
  bool escaped = false;
};

// A number and its text exactly as written (a view into the input).
struct NumberToken {
  Number value;
  std::string_view text;
};

// The start of an externally tagged enum value: a bare string naming the variant, or an object
// with one member whose key names it. With `has_payload` the payload value is read next, then
// end_variant() closes the object.
struct VariantHead {
  StringToken name;
  bool has_payload = false;
};

enum class Nesting : std::uint8_t { kCounted, kUncounted };

class Reader {
 public:
  // Opening this level fails.
  static constexpr std::size_t kRecursionLimit = 128;

  // REQUIRES: `text` outlives the reader and every view it hands out.
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- Where the reader stands, and errors placed there ---------------------------------------
  std::size_t offset() const { return pos_; }
  Position position() const;
  Error error(std::string message) const { return Error(std::move(message), position()); }
  std::unexpected<Error> fail(std::string message) const { return std::unexpected<Error>(error(std::move(message))); }
  // Places an error without a position (a Value conversion, a value check of a record) here.
  Error locate(Error e) const { return std::move(e).located(position()); }
  template <class T>
  Result<T> located(Result<T> r) const {
    if (r) return r;
    return std::unexpected<Error>(locate(std::move(r).error()));
  }

  // After the document's value only blanks may follow; anything else fails with
  // "trailing characters".
  Status finish();

  // The kind of the next value, judged by its first byte (nothing is consumed but blanks). Fails
  // with "EOF while parsing a value" at the end of the text, "expected value" at any byte that
  // cannot start a value.
  Result<ValueKind> peek();

  // Reads the next value, whatever it is, and fails with "invalid type: <the value>, expected
  // <expected>"; a syntax fault in the value is reported instead. Always returns an error.
  std::unexpected<Error> reject(std::string_view expected);

  // --- Scalars. A value of another kind is read and rejected with `expected`. ------------------
  Status read_null(std::string_view expected);
  // Consumes the next value and returns true when it is null; otherwise consumes nothing.
  Result<bool> skip_null();
  Result<bool> read_bool(std::string_view expected = kExpectBoolean);
  Result<NumberToken> read_number(std::string_view expected);
  Result<StringToken> read_string_token(std::string_view expected = kExpectString);
  Result<std::string> read_string(std::string_view expected = kExpectString);
  // An integer of T's range: a float fails as a wrong type, an integer out of range as an
  // invalid value, both with `expected`.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Result<T> read_int(std::string_view expected = type_name<T>()) {
    auto n = read_number(expected);
    if (!n) return std::unexpected<Error>(std::move(n).error());
    return located(number_to_int<T>(n->value, expected));
  }
  // An index or a length: a non-negative integer, named size_t in messages.
  Result<std::size_t> read_index() { return read_int<std::size_t>(kIndexTypeName); }
  // Any number, integers converted to the nearest double.
  Result<double> read_double(std::string_view expected = type_name<double>());

  // The same reads into a field, for record readers: `case 0: return r.read(out.name);`.
  Status read(std::string& out, std::string_view expected = kExpectString);
  Status read(bool& out, std::string_view expected = kExpectBoolean);
  Status read(double& out, std::string_view expected = type_name<double>());
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Status read(T& out, std::string_view expected = type_name<T>()) {
    auto v = read_int<T>(expected);
    if (!v) return std::unexpected<Error>(std::move(v).error());
    out = *v;
    return {};
  }
  // Null is none; anything else is read as T.
  template <class T>
  Status read(std::optional<T>& out) {
    auto null = skip_null();
    if (!null) return std::unexpected<Error>(std::move(null).error());
    if (*null) {
      out.reset();
      return {};
    }
    T value{};
    QUORVEL_TRY(read(value));
    out = std::move(value);
    return {};
  }
  // An array whose elements are each read as T.
  template <class T>
  Status read(std::vector<T>& out, std::string_view expected = kExpectSequence) {
    out.clear();
    QUORVEL_TRY(begin_array(expected));
    while (true) {
      auto more = next_element();
      if (!more) return std::unexpected<Error>(std::move(more).error());
      if (!*more) return {};
      QUORVEL_TRY(read(out.emplace_back()));
    }
  }

  // --- Arrays ----------------------------------------------------------------------------------
  // Consumes "[" (counts one level), or rejects the value with `expected`.
  Status begin_array(std::string_view expected = kExpectSequence);
  // Before each element: true when an element follows (it is read next), false when the array
  // has closed. Fails with "expected `,` or `]`", "trailing comma", "EOF while parsing a list".
  Result<bool> next_element();
  // Closes an array whose last wanted element has been read (the array form of a record): a
  // further value fails with "trailing characters", a comma before the bracket with
  // "trailing comma".
  Status end_array();

  // --- Objects ---------------------------------------------------------------------------------
  // Consumes "{" (counts one level), or rejects the value with `expected`.
  Status begin_object(std::string_view expected);
  // The next member's key, or nullopt when the object has closed. Its value must be read (or
  // skipped) next; the colon is checked when it is ("expected `:`"). Fails with "key must be a
  // string", "expected `,` or `}`", "trailing comma", "EOF while parsing an object".
  Result<std::optional<StringToken>> next_key();

  // --- Externally tagged enums -----------------------------------------------------------------
  // A string gives the bare form. An object (counts one level) gives the key of its one member;
  // "}" where the key should stand fails with "expected value", any other non-string key with
  // "key must be a string". Any other value fails with "expected value".
  Result<VariantHead> begin_variant();
  // After the payload: "}" must follow; a further member fails with "expected value".
  Status end_variant();

  // --- Whole values ----------------------------------------------------------------------------
  // Passes over the next value, checking that it is well-formed; its nesting is not counted.
  Status skip();
  // The next value's exact text, from its first to its last byte, checked as skip() checks it.
  Result<std::string_view> read_raw(Nesting nesting = Nesting::kUncounted);

 private:
  enum class Frame : std::uint8_t { kArrayFirst, kArray, kObjectFirst, kObject, kVariant };
  enum class Syntax : std::uint8_t;

  static std::string_view syntax_message(Syntax code);
  std::unexpected<Error> syntax(Syntax code) const;
  std::unexpected<Error> syntax_here(Syntax code);  // counts the byte at pos_ as read
  void skip_blanks();
  Status take_colon();
  Status prepare_value();  // the pending colon, then blanks
  Status push(Frame frame);
  Frame& top() { return frames_[depth_ - 1]; }

  Status expect_literal(std::string_view rest);
  // Reads the string at pos_; decodes its escapes into `scratch` when given, else only checks.
  Result<StringToken> lex_string(std::string* scratch);
  Status decode_escape(std::string* scratch);
  Result<std::uint32_t> hex_escape();
  Result<NumberToken> lex_number(bool compute);
  Status skip_value(Nesting nesting);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  std::array<Frame, kRecursionLimit> frames_{};
  std::string key_scratch_;
  std::string string_scratch_;
  std::string skip_stack_;
};

// Reads `text` as one whole document: `read(reader)` reads the value, then only blanks may follow.
//   json::Result<Schema> s = json::read_document(text, read_schema);
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto result = std::forward<F>(read)(reader);
  if (!result) return result;
  QUORVEL_TRY(reader.finish());
  return result;
}

// Reads an array, calling `on_element(reader)` (returning Status) for each element.
template <class F>
Status read_list(Reader& r, F&& on_element, std::string_view expected = kExpectSequence) {
  QUORVEL_TRY(r.begin_array(expected));
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected<Error>(std::move(more).error());
    if (!*more) return {};
    QUORVEL_TRY(on_element(r));
  }
}

}  // namespace json
