// The BSON reader over malformed and well-formed documents: the exact failure texts and offsets,
// the nesting limit, and the values it hands on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/parser.hpp"

namespace ostrel::core::bson {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in Error's own
// namespace and outside the unnamed one below. Without it a failed comparison would not show the
// text and offset readably.
void PrintTo(const Error& e, std::ostream* os) {
  *os << '"' << e.text << "\" at " << (e.offset ? std::to_string(*e.offset) : "none");
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends four bytes, lowest first, on a host of either byte order. The cast to unsigned before
// the shift makes a negative value come out as its two's complement bytes, so -1 gives four 0xFF.
void put_i32(Bytes& b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
}

// A document around `body`, with its size field and final 0 byte; `size_delta` falsifies the size.
Bytes doc(const Bytes& body, std::int32_t size_delta = 0) {
  Bytes out;
  // The 5 is the four size bytes plus the final 0, since a BSON size counts the whole document. An
  // empty body gives 5, 0, 0, 0, 0, and a delta of 1 claims 6 bytes where 5 exist.
  put_i32(out, static_cast<std::int32_t>(body.size() + 5) + size_delta);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0);
  return out;
}

// Lets a document be written as typed pieces. A one-number piece such as {8} is a single byte,
// while lengths go through i32 to become four.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes i32(std::int32_t v) {
  Bytes b;
  put_i32(b, v);
  return b;
}

// Folds a failure to open the line and a failure in a later element into one Status, so the tables
// need not say at which stage a fault shows up. Values are skipped here, so each fault expected
// below must be found without reading the value out.
Status walk(const Bytes& line) {
  auto d = Parser::open_line(line);
  if (!d) return std::unexpected(d.error());
  return d->skip_rest();
}

// The offset counts from the start of the line, also for faults inside a nested document.
struct Malformed {
  const char* name;
  Bytes line;
  std::string text;
  std::uint64_t offset;
};

TEST(BsonParser, MalformedDocumentsGiveTheirKindAndOffset) {
  const Bytes key_a = {'a', 0};
  // Most offsets add up from the same layout: size field 4, type byte 1, key "a" with its 0 byte
  // 2, length field 4. A bad length is thus reported at 11, just after the field. The second
  // length of an old binary follows the subtype byte, hence 12. A text fault is reported after the
  // whole string, so four string bytes give 15, whereas an unknown element code is reported at its
  // own type byte.
  const std::vector<Malformed> cases = {
      {"shorter than a size field", {5, 0}, "unexpected end of file", 0},
      {"size 4", {4, 0, 0, 0, 0}, "invalid document size", 4},
      {"negative size", i32(-1), "invalid document size", 4},
      {"size beyond the line", doc({}, 1), "unexpected end of file", 4},
      {"last byte not 0", {5, 0, 0, 0, 1}, "unexpected end of document", 4},
      {"element code 19 after a boolean", doc(cat({{8}, key_a, {1}, {19}, key_a})), "unknown element code: 19", 8},
      {"element code 255", doc(cat({{255}, key_a})), "unknown element code: -1", 4},
      {"element code 0 inside the body", doc(cat({{0}, key_a})), "unknown element code: 0", 4},
      {"key without its 0 byte", cat({i32(7), {2, 'a', 'b'}}), "unterminated cstring", 5},
      {"key not UTF-8", doc(cat({{10, 0xC3, 0x28, 0}})),
       "cstring with non-utf8 content: invalid utf-8 sequence of 1 bytes from index 0", 8},
      {"string not UTF-8", doc(cat({{2}, key_a, i32(4), {'x', 0xE2, 0x82, 0}})),
       "cstring with non-utf8 content: incomplete utf-8 byte sequence from index 1", 15},
      {"string with a bad third byte", doc(cat({{2}, key_a, i32(4), {0xE2, 0x82, 'x', 0}})),
       "cstring with non-utf8 content: invalid utf-8 sequence of 2 bytes from index 0", 15},
      {"string length 0", doc(cat({{2}, key_a, i32(0)})), "invalid document size", 11},
      {"string length negative", doc(cat({{2}, key_a, i32(-3)})), "invalid document size", 11},
      {"string longer than the document", doc(cat({{2}, key_a, i32(50), {'x', 0}})), "unexpected end of file", 11},
      {"binary length negative", doc(cat({{5}, key_a, i32(-1), {0}})), "invalid document size", 11},
      {"binary longer than the document", doc(cat({{5}, key_a, i32(3), {0, 1}})), "unexpected end of file", 11},
      {"old binary's second length too long", doc(cat({{5}, key_a, i32(6), {2}, i32(3), {1, 2}})),
       "invalid document size", 12},
      {"old binary's second length too short", doc(cat({{5}, key_a, i32(6), {2}, i32(1), {1, 2}})),
       "invalid document size", 12},
      {"old binary's second length negative", doc(cat({{5}, key_a, i32(6), {2}, i32(-1), {1, 2}})),
       "invalid document size", 12},
      {"old binary too short for a second length", doc(cat({{5}, key_a, i32(2), {2}, {1, 2}})), "invalid document size",
       12},
      {"int64 cut short", cat({i32(11), {18, 'a', 0, 1, 2, 3, 4}}), "unexpected end of file", 7},
      {"nested size below 5", doc(cat({{3}, key_a, i32(4)})), "invalid document size", 11},
      {"nested size beyond the outer document", doc(cat({{4}, key_a, i32(7), {0}})), "unexpected end of file", 11},
      {"nested last byte not 0", doc(cat({{3}, key_a, {5, 0, 0, 0, 7}})), "unexpected end of document", 11},
      {"value ends the body without the final 0", cat({i32(6), {10, 0}}), "unexpected end of file", 6},
  };
  // The final byte of a document is checked when the walk reaches it, not on opening. The
  // unterminated key and the cut int64 also end in a byte other than 0, yet report their own
  // fault.
  for (const Malformed& c : cases) {
    auto r = walk(c.line);
    // This must come before the error is read, because error() on a result holding a value is
    // undefined. A failed assertion leaves the whole test, so later cases do not run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), (Error{c.text, c.offset})) << c.name;
  }
}

// Reads must follow the wire order of type, key, value, because each call continues where the last
// one stopped. Reordering the expectations would make the reader take one field's bytes for
// another's.
TEST(BsonParser, ValuesAndOffsets) {
  // {"a": true (byte 2), "s": "" (length 1, any last byte), "d": -1 (int64), "n": null, "x": {}}
  const Bytes line = doc(cat({{8, 'a', 0, 2},
                              {2, 's', 0},
                              i32(1),
                              {'z'},
                              {18, 'd', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                              {10, 'n', 0},
                              {3, 'x', 0},
                              doc({})}));
  const Bytes with_tail = cat({line, {9, 9, 9}});  // bytes after the document are not read
  auto d = Parser::open_line(with_tail);
  ASSERT_TRUE(d.has_value());
  // Opening consumes just the size field, so the first type byte is at 4.
  EXPECT_EQ(d->offset(), 4u);
  EXPECT_EQ(*d->read_element_type(), ElementType::kBoolean);
  EXPECT_EQ(*d->read_key(), "a");
  EXPECT_TRUE(*d->read_bool());
  EXPECT_EQ(*d->read_element_type(), ElementType::kString);
  EXPECT_EQ(*d->read_key(), "s");
  EXPECT_EQ(*d->read_string(), "");
  EXPECT_EQ(*d->read_element_type(), ElementType::kInt64);
  EXPECT_EQ(*d->read_key(), "d");
  EXPECT_EQ(*d->read_i64(), -1);
  EXPECT_EQ(*d->read_element_type(), ElementType::kNull);
  EXPECT_EQ(*d->read_key(), "n");
  EXPECT_EQ(*d->read_element_type(), ElementType::kDocument);
  EXPECT_EQ(*d->read_key(), "x");
  auto inner = d->read_document();
  ASSERT_TRUE(inner.has_value());
  // Taking the nested document moves the outer reader past all of it at once. The empty document
  // fills bytes 33 to 37, so the inner reader stands at 37, on its final 0, and the outer one
  // already at 38.
  EXPECT_EQ(inner->offset(), d->offset() - 1);  // continues the line's offsets
  EXPECT_TRUE(*inner->at_document_end());
  // Finding the end also consumes the final 0: the outer offset goes from 38 to 39, which is the
  // line's size without the three tail bytes. The offset check therefore has to follow this call.
  EXPECT_TRUE(*d->at_document_end());
  EXPECT_EQ(d->offset(), line.size());
}

// The old subtype 2 repeats the length inside its payload: the outer 6 covers a four-byte second
// length of 2 and the two data bytes. The reader is expected to strip that inner field, so both
// elements yield the same two bytes.
TEST(BsonParser, BinaryBytesWithoutTheOldSubtypesSecondLength) {
  // {"o": old binary 01 02, "n": subtype 0x80 binary 01 02}
  const Bytes line = doc(cat({{5, 'o', 0}, i32(6), {2}, i32(2), {1, 2}, {5, 'n', 0}, i32(2), {0x80, 1, 2}}));
  auto d = Parser::open_line(line);
  ASSERT_TRUE(d.has_value());
  // The keys must be listed in the order they have in the document, since the reader moves forward
  // through it.
  for (const char key : {'o', 'n'}) {
    EXPECT_EQ(*d->read_element_type(), ElementType::kBinary);
    EXPECT_EQ(*d->read_key(), std::string(1, key));
    auto bytes = d->read_binary();
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{1, 2})) << key;
  }
  EXPECT_TRUE(*d->at_document_end());
  EXPECT_EQ(d->offset(), line.size());
}

// {"a": {"a": ... }} nested `levels` documents deep, the line's own included.
Bytes nested(int levels) {
  // The innermost document is empty and counts as one level, so the loop starts at 1. Each wrapper
  // adds eight bytes: size, type, key "a" with its 0, and the final 0. One level takes 5 bytes,
  // three take 21.
  Bytes body = doc({});
  for (int i = 1; i < levels; ++i) body = doc(cat({{3, 'a', 0}, body}));
  return body;
}

TEST(BsonParser, NestingLimitLikeTheTextForm) {
  // The line's own document is level 1, so 127 levels pass and one more fails. As walk only skips,
  // this also shows that skipping a nested document counts its depth.
  EXPECT_TRUE(walk(nested(127)).has_value());
  auto r = walk(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
  // The 128th level's size field stands after 127 outer headers (size, type, key "a").
  EXPECT_EQ(r.error().offset, std::optional<std::uint64_t>(4 + 127 * 7 - 4));
}

TEST(BsonParser, Utf8Faults) {
  struct Case {
    Bytes bytes;
    // An empty optional means the bytes are valid UTF-8.
    std::optional<std::string> error;
  };
  // The index is where the faulty sequence starts, and the byte count is how much of it was still
  // well formed. F0 9F 98 followed by 'x' gives 3, while F4 90 gives 1, because 90 cannot follow
  // F4. Input that stops within a sequence so far valid is called incomplete instead.
  const std::vector<Case> cases = {
      {{'o', 'k', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, std::nullopt},
      {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{'a', 0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {{0xF0, 0x9F, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{'a', 'b', 0xF0, 0x9F}, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error);
}

}  // namespace
}  // namespace ostrel::core::bson
