// Binary sync lines: malformed documents with their exact texts and offsets, what the binary form
// accepts, and the BSON twin of every line of the text transcripts giving the same answers.
#include "sync/binary_line.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bson_writer.hpp"
#include "test_db.hpp"
#include "test_support/ostrel_core/case_file.hpp"

namespace ostrel::core {
namespace {

using testing::BsonDoc;
using testing::Bytes;

// Folds both results into one string, so a single comparison covers a refusal with its exact text
// as well as an acceptance. The decoded record is dropped; tests that look into it call
// read_binary_line themselves.
std::string outcome(const Bytes& bytes) {
  auto line = read_binary_line(bytes);
  if (!line) return line.error().display();
  return "ok";
}

// A line is a document with one element whose name is the kind. These builders nest the piece
// under test at a fixed depth, so the offsets expected in the table can be counted from the bytes:
// 4 for a document's size, 1 for a type code, the name with its closing zero, then the value.
BsonDoc line(std::string_view kind, const BsonDoc& record) { return BsonDoc().doc(kind, record); }
// The smallest entry that the rows about data and object_id extend, so that whatever fails there
// is the added field.
BsonDoc entry() { return BsonDoc().i32("checksum", 1).str("op_id", "1").str("op", "PUT"); }
// The entry starts at offset 41: 4 for the line's size, 6 for the type and name of data, 4 for the
// record's size, 14 for bucket, 6 for the head of the list, 4 for its size and 3 for the head of
// element 0.
BsonDoc data_with(const BsonDoc& e) {
  return line("data", BsonDoc().str("bucket", "a").arr("data", BsonDoc().doc("0", e)));
}
BsonDoc bucket_with(const BsonDoc& b) {
  return line("checkpoint", BsonDoc().str("last_op_id", "1").arr("buckets", BsonDoc().doc("0", b)));
}
// The value of the list's element 0 is at offset 108. The bucket's document starts at 54 (4 + 12 +
// 4 + 18 + 9 + 4 + 3); its size takes 4, bucket 14, checksum 14, the head of subscriptions 15, the
// list's size 4 and the head of element 0 another 3. An int32 there fails at 108, and an empty
// document, five bytes long, at 113.
BsonDoc reasons(const BsonDoc& list) {
  return bucket_with(BsonDoc().str("bucket", "a").i32("checksum", 0).arr("subscriptions", list));
}
// The fields around the error record are filled in, so that a failure comes from the record itself
// and not from an absent field.
BsonDoc stream_error(const BsonDoc& e) {
  return line(
      "checkpoint",
      BsonDoc()
          .str("last_op_id", "1")
          .arr("buckets", BsonDoc())
          .arr("streams",
               BsonDoc().doc(
                   "0", BsonDoc().str("name", "s").boolean("is_default", true).arr("errors", BsonDoc().doc("0", e)))));
}
// The declared size in the first four bytes stays as it was, so the tail lies outside the document
// but inside the payload.
Bytes with_tail(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}
// A document whose declared size is `size`, body as given.
Bytes sized(std::int32_t size, Bytes body) {
  // The size is copied in the host's byte order, which is BSON's order on a little-endian host. It
  // is not checked against the body: sized(9, {0}) is five bytes that claim to be nine.
  Bytes out(4);
  std::memcpy(out.data(), &size, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A cause that starts with ", at N: " carries the byte offset the decoder reports; one that starts
// with " at unknown offset: custom " is about a value or field that the record does not take. The
// leading comma or space is part of the compared text.
struct LineCase {
  const char* name;
  Bytes bytes;
  std::string cause;  // after "cause: bson error"
};

// Each row must be refused with its text matching to the letter, so a change to a message, an
// expected type or an offset shows here. An offset can lie at the start of the bad item or behind
// it: the int64 cut short is reported at 11, where its value begins, but a bad string length at
// 15, behind the four length bytes.
TEST(BinaryLine, MalformedLinesFailWithTheirKindAndOffset) {
  // A byte that cannot occur in UTF-8. As the value of "other" it is reported at 17, behind the
  // whole string: 4 for the size, 1 for the type, 6 for the name, 4 for the length and 2 for the
  // byte and its closing zero. As a name it is reported at 7, which is 4 + 1 + 2.
  const std::string bad_utf8("\xff", 1);
  // The offsets of the op rows follow from the entry's start at 41: its size takes 4, checksum 14,
  // a one-digit op_id 13 and the head of op 4, so the value of op is at 76. An int32 fails right
  // there, 16 being BSON's type code for it. An empty document ends at 76 + 5 = 81, and one that
  // names PUT is refused behind that name, at 76 + 4 + 1 + 4 = 85.
  const LineCase cases[] = {
      {"empty payload", {}, ", at 0: unexpected end of file"},
      {"three bytes", {5, 0, 0}, ", at 0: unexpected end of file"},
      {"empty document", BsonDoc().bytes(), ", at 5: unexpected end of document for enum variant"},
      {"size 4", sized(4, {0}), ", at 4: invalid document size"},
      {"negative size", sized(-1, {0}), ", at 4: invalid document size"},
      {"size above payload", sized(9, {0}), ", at 4: unexpected end of file"},
      {"last byte not 0", sized(5, {1}), ", at 4: unexpected end of document"},
      {"type 19", BsonDoc().type_and_key(19, "x").bytes(), ", at 4: unknown element code: 19"},
      {"type 255", BsonDoc().type_and_key(255, "x").bytes(), ", at 4: unknown element code: -1"},
      {"type 0 before the end", BsonDoc().type_and_key(0, "x").bytes(), ", at 4: unknown element code: 0"},
      {"unknown kind with non-UTF-8 string", BsonDoc().str("other", bad_utf8).bytes(),
       ", at 17: cstring with non-utf8 content: invalid utf-8 sequence of 1 bytes from index 0"},
      {"non-UTF-8 name", BsonDoc().null(bad_utf8).bytes(),
       ", at 7: cstring with non-utf8 content: invalid utf-8 sequence of 1 bytes from index 0"},
      {"unterminated name", sized(7, {10, 'a', 'b'}), ", at 5: unterminated cstring"},
      {"string length 0", BsonDoc().type_and_key(2, "other").raw({0, 0, 0, 0}).bytes(),
       ", at 15: invalid document size"},
      {"string length negative", BsonDoc().type_and_key(2, "other").raw({0xff, 0xff, 0xff, 0xff}).bytes(),
       ", at 15: invalid document size"},
      {"string longer than the document", BsonDoc().type_and_key(2, "other").raw({9, 0, 0, 0}).bytes(),
       ", at 15: unexpected end of file"},
      {"int64 cut short", BsonDoc().type_and_key(18, "other").raw({1, 2}).bytes(), ", at 11: unexpected end of file"},
      {"token_expires_in double", BsonDoc().dbl("token_expires_in", 600.0).bytes(),
       " at unknown offset: custom invalid type: floating point `600.0`, expected int32_t"},
      {"token_expires_in null", BsonDoc().null("token_expires_in").bytes(),
       " at unknown offset: custom invalid type: unit value, expected int32_t"},
      {"token_expires_in int64 too large", BsonDoc().i64("token_expires_in", 2147483648LL).bytes(),
       " at unknown offset: custom invalid value: integer `2147483648`, expected int32_t"},
      {"checkpoint as string", BsonDoc().str("checkpoint", "x").bytes(),
       " at unknown offset: custom invalid type: string \"x\", expected struct Checkpoint"},
      {"data as int32", BsonDoc().i32("data", 5).bytes(),
       " at unknown offset: custom invalid type: integer `5`, expected struct DataLine"},
      {"checkpoint_complete as null", BsonDoc().null("checkpoint_complete").bytes(),
       " at unknown offset: custom invalid type: unit value, expected struct CheckpointComplete"},
      {"op_id int64", data_with(BsonDoc().i32("checksum", 1).i64("op_id", 12).str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid type: integer `12`, expected a string"},
      {"op_id empty", data_with(BsonDoc().i32("checksum", 1).str("op_id", "").str("op", "PUT")).bytes(),
       " at unknown offset: custom cannot parse integer from empty string"},
      {"op_id 12a", data_with(BsonDoc().i32("checksum", 1).str("op_id", "12a").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid digit found in string"},
      {"op_id 5 and space", data_with(BsonDoc().i32("checksum", 1).str("op_id", "5 ").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid digit found in string"},
      {"op_id lone minus", data_with(BsonDoc().i32("checksum", 1).str("op_id", "-").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid digit found in string"},
      {"op_id too large",
       data_with(BsonDoc().i32("checksum", 1).str("op_id", "9223372036854775808").str("op", "PUT")).bytes(),
       " at unknown offset: custom number too large to fit in target type"},
      {"op lower case", data_with(BsonDoc().i32("checksum", 1).str("op_id", "1").str("op", "put")).bytes(),
       " at unknown offset: custom unknown variant `put`, expected one of `CLEAR`, `MOVE`, `PUT`, "
       "`REMOVE`"},
      {"op as document naming PUT",
       data_with(BsonDoc().i32("checksum", 1).str("op_id", "1").doc("op", BsonDoc().null("PUT"))).bytes(),
       ", at 85: expected a string value"},
      {"op as document naming other",
       data_with(BsonDoc().i32("checksum", 1).str("op_id", "1").doc("op", BsonDoc().null("X"))).bytes(),
       " at unknown offset: custom unknown variant `X`, expected one of `CLEAR`, `MOVE`, `PUT`, "
       "`REMOVE`"},
      {"op as empty document", data_with(BsonDoc().i32("checksum", 1).str("op_id", "1").doc("op", BsonDoc())).bytes(),
       ", at 81: unexpected end of document for enum variant"},
      {"op as int32", data_with(BsonDoc().i32("checksum", 1).str("op_id", "1").i32("op", 2)).bytes(),
       ", at 76: expected enum, got 16"},
      {"row data as document", data_with(entry().doc("data", BsonDoc())).bytes(),
       " at unknown offset: custom invalid type: map, expected a string"},
      {"object_id undefined", data_with(entry().undefined("object_id")).bytes(),
       " at unknown offset: custom invalid type: unit value, expected a string"},
      {"object_id non-UTF-8 binary", data_with(entry().bin("object_id", bad_utf8)).bytes(),
       " at unknown offset: custom invalid value: byte array, expected a string"},
      {"checksum int64 4294967296",
       data_with(BsonDoc().i64("checksum", 4294967296LL).str("op_id", "1").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid value: integer `4294967296`, expected a 32-bit int"},
      {"checksum 12.5", data_with(BsonDoc().dbl("checksum", 12.5).str("op_id", "1").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid value: floating point `12.5`, expected a whole number"},
      {"checksum 1.5e-7 in plain digits",
       data_with(BsonDoc().dbl("checksum", 1.5e-7).str("op_id", "1").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid value: floating point `0.00000015`, expected a whole "
       "number"},
      {"checksum as string", data_with(BsonDoc().str("checksum", "1").str("op_id", "1").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid type: string \"1\", expected a number to interpret as a "
       "checksum"},
      {"checksum timestamp 2^32",
       data_with(BsonDoc().u64("checksum", 4294967296ULL, 17).str("op_id", "1").str("op", "PUT")).bytes(),
       " at unknown offset: custom invalid value: integer `4294967296`, expected a 32-bit int"},
      {"priority int64 2^32",
       bucket_with(BsonDoc().str("bucket", "a").i32("checksum", 0).i64("priority", 4294967296LL)).bytes(),
       " at unknown offset: custom int too large"},
      {"priority -1", bucket_with(BsonDoc().str("bucket", "a").i32("checksum", 0).i32("priority", -1)).bytes(),
       " at unknown offset: custom invalid argument: Invalid bucket priority value. cause: "
       "unknown"},
      {"priority double", line("partial_checkpoint_complete", BsonDoc().dbl("priority", 1.0)).bytes(),
       " at unknown offset: custom invalid type: floating point `1.0`, expected a priority as an "
       "integer between 0 and 3 (inclusive)"},
      {"priority boolean", line("partial_checkpoint_complete", BsonDoc().boolean("priority", true)).bytes(),
       " at unknown offset: custom invalid type: boolean `true`, expected a priority as an integer "
       "between 0 and 3 (inclusive)"},
      {"count date-time all ones",
       bucket_with(BsonDoc().str("bucket", "a").i32("checksum", 0).u64("count", ~0ULL)).bytes(),
       " at unknown offset: custom invalid value: integer `18446744073709551615`, expected "
       "int64_t"},
      {"count undefined", bucket_with(BsonDoc().str("bucket", "a").i32("checksum", 0).undefined("count")).bytes(),
       " at unknown offset: custom invalid type: unit value, expected int64_t"},
      {"reason named other", reasons(BsonDoc().doc("0", BsonDoc().i32("other", 1))).bytes(),
       " at unknown offset: custom unknown variant `other`, expected `default` or `sub`"},
      {"reason sub -1", reasons(BsonDoc().doc("0", BsonDoc().i32("sub", -1))).bytes(),
       " at unknown offset: custom invalid value: integer `-1`, expected size_t"},
      {"reason as string default", reasons(BsonDoc().str("0", "default")).bytes(),
       " at unknown offset: custom invalid type: unit variant, expected newtype variant"},
      {"reason as string other", reasons(BsonDoc().str("0", "x")).bytes(),
       " at unknown offset: custom unknown variant `x`, expected `default` or `sub`"},
      {"reason as int32", reasons(BsonDoc().i32("0", 1)).bytes(), ", at 108: expected enum, got 16"},
      {"reason as empty document", reasons(BsonDoc().doc("0", BsonDoc())).bytes(),
       ", at 113: unexpected end of document for enum variant"},
      {"subscription as int64", stream_error(BsonDoc().i64("subscription", 1).str("message", "m")).bytes(),
       " at unknown offset: custom invalid type: integer `1`, expected default or index"},
      {"bucket array of name and checksum",
       line("checkpoint",
            BsonDoc().str("last_op_id", "1").arr("buckets", BsonDoc().arr("0", BsonDoc().str("0", "a").i32("1", 5))))
           .bytes(),
       ", at 75: unexpected end of file"},
      {"bucket array of a name",
       line("checkpoint", BsonDoc().str("last_op_id", "1").arr("buckets", BsonDoc().arr("0", BsonDoc().str("0", "a"))))
           .bytes(),
       " at unknown offset: custom invalid length 1, expected struct BucketChecksum with 5 "
       "elements"},
      {"buckets twice",
       line("checkpoint",
            BsonDoc().str("last_op_id", "1").arr("buckets", BsonDoc()).arr("buckets", BsonDoc().i32("0", 1)))
           .bytes(),
       " at unknown offset: custom duplicate field `buckets`"},
      {"write_checkpoint null twice",
       line("checkpoint", BsonDoc().null("write_checkpoint").null("write_checkpoint")).bytes(),
       " at unknown offset: custom duplicate field `write_checkpoint`"},
      {"checkpoint without fields", line("checkpoint", BsonDoc().i32("x", 1)).bytes(),
       " at unknown offset: custom missing field `last_op_id`"},
      {"data without bucket", line("data", BsonDoc().arr("data", BsonDoc())).bytes(),
       " at unknown offset: custom missing field `bucket`"},
      {"list as document", line("checkpoint", BsonDoc().str("last_op_id", "1").doc("buckets", BsonDoc())).bytes(),
       " at unknown offset: custom invalid type: map, expected a sequence"},
      {"is_default as int32",
       line("checkpoint", BsonDoc()
                              .str("last_op_id", "1")
                              .arr("buckets", BsonDoc())
                              .arr("streams", BsonDoc().doc("0", BsonDoc().str("name", "s").i32("is_default", 1))))
           .bytes(),
       " at unknown offset: custom invalid type: integer `1`, expected a boolean"},
      {"partial checkpoint empty array", line("partial_checkpoint_complete", BsonDoc()).bytes(),
       " at unknown offset: custom missing field `priority`"},
      {"partial checkpoint array form empty", BsonDoc().arr("partial_checkpoint_complete", BsonDoc()).bytes(),
       " at unknown offset: custom invalid length 0, expected struct CheckpointPartiallyComplete "
       "with 1 element"},
  };
  for (const LineCase& c : cases) {
    // The row's name is printed on a mismatch, and EXPECT instead of ASSERT lets the remaining
    // rows run.
    EXPECT_EQ(outcome(c.bytes), "Sync protocol error: invalid binary line. cause: bson error" + c.cause) << c.name;
  }
}

// Lines the binary form accepts, some of which the text form refuses.
TEST(BinaryLine, AcceptedFormsDecodeToTheirRecords) {
  // The same value as an int32, an int64 and, with type code 17, a timestamp must reach the same
  // int32 field. The table above has 2147483648, one more than that field can hold, being refused.
  for (auto b : {BsonDoc().i32("token_expires_in", 600), BsonDoc().i64("token_expires_in", 600),
                 BsonDoc().u64("token_expires_in", 600, 17)}) {
    auto l = read_binary_line(b.bytes());
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_EQ(std::get<TokenExpiresIn>(l->line).seconds, 600);
  }
  // Only the first element is read; bytes after the document are not looked at.
  Bytes tail =
      with_tail(BsonDoc().doc("checkpoint_complete", BsonDoc().i32("a", 1)).type_and_key(19, "x").bytes(), {1, 2, 3});
  // The second element has type 19, which the table above shows being refused when it is read, so
  // getting a record at all proves that reading stopped before it.
  auto complete = read_binary_line(tail);
  ASSERT_TRUE(complete) << complete.error().display();
  EXPECT_TRUE(std::holds_alternative<CheckpointComplete>(complete->line));
  // The size is that of the whole payload, the three bytes behind the document included, and not
  // the size the document declares.
  EXPECT_EQ(complete->size, tail.size());
  // An array of any length is a CheckpointComplete, its elements unread.
  EXPECT_EQ(outcome(BsonDoc().arr("checkpoint_complete", BsonDoc().type_and_key(0, "q")).bytes()), "ok");
  // An unknown kind is accepted, but its value is still parsed: the table above has one that fails
  // over a string that is not UTF-8.
  EXPECT_EQ(outcome(BsonDoc().arr("anything", BsonDoc().doc("0", BsonDoc().null("a"))).bytes()), "ok");

  // One checkpoint in mixed forms: the first bucket is an array, read by position, and the second
  // a document, read by name. The list elements are called x and y instead of 0 and 1, so their
  // names must not matter. It also has a plus sign in last_op_id, a binary value where a string
  // belongs and a timestamp as an index.
  auto checkpoint = read_binary_line(
      line("checkpoint",
           BsonDoc()
               .str("last_op_id", "+5")
               .arr("buckets",
                    BsonDoc()
                        .arr("x", BsonDoc().str("0", "b1").i32("1", 5).i32("2", 3).i32("3", 7))
                        .doc("y", BsonDoc()
                                      .bin("bucket", "b2")
                                      .i32("checksum", -1)
                                      .null("priority")
                                      .arr("subscriptions", BsonDoc()
                                                                .doc("0", BsonDoc().i32("default", 0).i32("ignored", 1))
                                                                .doc("1", BsonDoc().u64("sub", 2, 17)))))
               .arr("streams",
                    BsonDoc().doc(
                        "0",
                        BsonDoc()
                            .str("name", "s")
                            .boolean("is_default", true)
                            .arr("errors", BsonDoc()
                                               .doc("0", BsonDoc().str("subscription", "any").str("message", "m"))
                                               .doc("1", BsonDoc().i32("subscription", 1).str("message", "n"))))))
          .bytes());
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  const auto& c = std::get<Checkpoint>(checkpoint->line);
  EXPECT_EQ(c.last_op_id, 5);
  // The document has no write_checkpoint, and that must read as absent instead of failing as it
  // does for last_op_id.
  EXPECT_FALSE(c.write_checkpoint);
  ASSERT_EQ(c.buckets.size(), 2u);
  EXPECT_EQ(c.buckets[0].bucket, "b1");
  EXPECT_EQ(c.buckets[0].checksum, 5u);
  EXPECT_EQ(c.buckets[0].priority, 3);
  EXPECT_EQ(c.buckets[0].count, 7);
  // The array stops after four of the five fields; the one left out must be a present but empty
  // list.
  EXPECT_TRUE(c.buckets[0].subscriptions->empty());
  EXPECT_EQ(c.buckets[1].bucket, "b2");
  // The int32 -1 keeps its bit pattern and is read as unsigned: 2^32 - 1 = 4294967295.
  EXPECT_EQ(c.buckets[1].checksum, 4294967295u);
  EXPECT_FALSE(c.buckets[1].priority);
  using K = BucketSubscriptionReason::Kind;
  // The first reason document has a second element, which must not change the result.
  EXPECT_EQ(*c.buckets[1].subscriptions,
            (std::vector<BucketSubscriptionReason>{{K::kDefaultStream, 0}, {K::kExplicitSubscription, 2}}));
  ASSERT_EQ(c.streams.size(), 1u);
  ASSERT_EQ(c.streams[0].errors->size(), 2u);
  // The string "any" leaves the index absent, while the int32 1 of the second error becomes the
  // index itself.
  EXPECT_FALSE((*c.streams[0].errors)[0].explicit_index);
  EXPECT_EQ((*c.streams[0].errors)[1].explicit_index, 1u);

  auto data = read_binary_line(
      data_with(
          BsonDoc().dbl("checksum", 12.0).str("op_id", "-5").str("op", "REMOVE").null("object_id").str("data", "{}"))
          .bytes());
  ASSERT_TRUE(data) << data.error().display();
  const auto& e = std::get<DataLine>(data->line).data.at(0);
  // 12.0 has no fraction and is taken as 12, while the table above has 12.5 refused.
  EXPECT_EQ(e.checksum, 12u);
  EXPECT_EQ(e.op_id, -5);
  EXPECT_EQ(e.op, OpType::kRemove);
  // A BSON null leaves the field absent; the undefined type is refused for this same field in the
  // table above.
  EXPECT_FALSE(e.object_id);
  EXPECT_EQ(e.data, "{}");
}

// The 200 arrays sit inside "unknown", itself an array in the line's document, which makes 202
// nested documents. The limit must hold although the kind is unknown, since its value is parsed
// too.
TEST(BinaryLine, NestingIsLimited) {
  BsonDoc inner;
  for (int i = 0; i < 200; ++i) inner = BsonDoc().arr("a", inner);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The offset
  // that follows is left open, as it depends on the depth at which the limit strikes.
  EXPECT_EQ(outcome(BsonDoc().arr("unknown", inner).bytes())
                .rfind("Sync protocol error: invalid binary line. cause: bson error, at ", 0),
            0u);
  EXPECT_NE(outcome(BsonDoc().arr("unknown", inner).bytes()).find("recursion limit exceeded"), std::string::npos);
}

// ---- BSON twins of the text transcripts ----

// The script with every `ostrel_control('line_text', '<json>')` replaced by its binary twin;
// `twins` counts the replaced lines, `missing` those that are not one JSON object.
std::string binary_script(const std::string& sql, int& twins, int& missing) {
  // Each round copies the text before a call unchanged and replaces the call up to the closing
  // quote of its literal. The closing parenthesis and the rest of the statement belong to the next
  // copied stretch.
  static const std::string kHead = "ostrel_control('line_text', '";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = sql.find(kHead, at);
    if (found == std::string::npos) break;
    out += sql.substr(at, found - at);
    std::size_t i = found + kHead.size();
    std::string json;
    while (i < sql.size()) {
      // SQL writes a quote inside a literal as two. From 'it''s' comes it's: the pair adds one
      // character and moves i by two, while a lone quote ends the literal and leaves i standing on
      // it.
      if (sql[i] == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
        json += '\'';
        i += 2;
      } else if (sql[i] == '\'') {
        break;
      } else {
        json += sql[i++];
      }
    }
    // The service sends an operation as its name; the one-member object is the text form's alone.
    static const std::regex kOpObject(R"re("op":\{"([A-Z]+)":null\})re");
    // "op":{"PUT":null} becomes "op":"PUT". Without this the twin would hold op as a document,
    // which the binary form refuses.
    json = std::regex_replace(json, kOpObject, R"("op":"$1")");
    auto bytes = testing::JsonToBson::convert(json);
    if (!bytes) {
      ++missing;
      // The call stays a text line, so both scripts keep the same statements in the same order and
      // can be compared by index.
      out += sql.substr(found, i + 1 - found);
    } else {
      ++twins;
      static const char* kHex = "0123456789abcdef";
      out += "ostrel_control('line_binary', X'";
      // The high four bits come first, so the byte 0x1f is written as 1f inside the blob literal.
      for (std::uint8_t b : *bytes) (out += kHex[b >> 4]) += kHex[b & 15];
      out += "'";
    }
    at = i + 1;
  }
  return out + sql.substr(at);
}

// Each row ends in a newline, with its columns joined by | and an SQL NULL shown as NULL. An error
// is appended behind the rows returned before it, so both take part in the comparison.
struct Answer {
  std::string sql;
  std::string rows;  // or the error
};

// Each statement of the script with the rows it returned, or its error. A line's size is its own
// length in either form, so the bytes downloaded are compared only for being counted at all.
std::vector<Answer> run_script(std::string sql) {
  // The lookahead passes over a column that is already compared with >. SELECT downloaded_size
  // becomes SELECT downloaded_size > 0, which gives 1 in both forms once bytes were counted.
  static const std::regex kSize(R"(\bdownloaded_size\b(?! >))");
  sql = std::regex_replace(sql, kSize, "downloaded_size > 0");
  // Each call gets a database of its own, so the text script and its twin do not see each other's
  // changes.
  testing::Db db;
  std::vector<Answer> answers;
  // Points into sql, which must not change from here on.
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    // A statement that cannot be prepared ends the run, with the rest of the script recorded as
    // its text. The number of answers then differs between the two scripts unless both stop at the
    // same statement.
    if (sqlite3_prepare_v2(db.get(), tail, -1, &stmt, &next) != SQLITE_OK) {
      answers.push_back({tail, std::string("prepare: ") + sqlite3_errmsg(db.get())});
      break;
    }
    // Moved on before the null test: a comment or blank stretch yields no statement, and the loop
    // would otherwise never get past it.
    tail = next;
    if (stmt == nullptr) continue;
    std::string answer;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        answer += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      answer += "\n";
    }
    // A failing step does not end the script; later statements run on whatever state the failure
    // left. The code and message are read before the statement is finalized, while they still
    // describe this step.
    if (rc != SQLITE_DONE)
      answer += "ERR(" + std::to_string(sqlite3_extended_errcode(db.get())) + "): " + sqlite3_errmsg(db.get());
    // Sync times are the clock's.
    static const std::regex kTime(R"("last_synced_at":[0-9]+)");
    // sqlite3_sql returns memory that belongs to the statement, so the text is copied into the
    // answer before sqlite3_finalize frees it.
    answers.push_back({sqlite3_sql(stmt), std::regex_replace(answer, kTime, R"("last_synced_at":T)")});
    sqlite3_finalize(stmt);
  }
  return answers;
}

// The statements of one of the SQL case files, sql/<name>.txt: every case's in turn.
std::string case_file_sql(const std::string& name) {
  const auto file = test_support::read_case_file(std::string(OSTREL_TEST_DATA_DIR) + "/sql/" + name);
  if (!file) {
    // ADD_FAILURE marks the test as failed but lets it go on. The empty script then yields no
    // twins, so the callers' check for at least one fails as well.
    ADD_FAILURE() << file.error();
    return {};
  }
  std::string sql;
  // The newline keeps a case that ends in a line comment from swallowing the next one. The joined
  // cases run in one database, so each sees what the earlier ones left.
  for (const test_support::TextCase& c : file->cases) sql += c.input + "\n";
  return sql;
}

TEST(BinaryLine, TwinsOfTheApplyTranscriptGiveTheSameAnswers) {
  const std::string text = case_file_sql("sync_apply.txt");
  int twins = 0;
  int missing = 0;
  const std::string binary = binary_script(text, twins, missing);
  // Here each line must have a twin; one left as text would be compared with itself and prove
  // nothing about the binary form.
  EXPECT_EQ(missing, 0);
  EXPECT_GT(twins, 0);
  const auto a = run_script(text);
  const auto b = run_script(binary);
  // Has to stop the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].rows, b[i].rows) << a[i].sql;
}

// Lines of the decoding cases that the binary form reads by its own rules, with the start of its
// answer: a second member of the line and elements after a record's last field are not read, an
// array of any length is a CheckpointComplete, a reason document's elements after the first are
// not read, -0 is the integer 0 in BSON, the twin holds no escapes, a negative int32 subscription
// is an explicit index, and an OplogEntry array may leave out only its last field.
struct KnownDifference {
  // Searched for inside the statements of the text script, so a fragment of the line is enough.
  // The answer beside it needs to be only the beginning of the twin's answer.
  const char* line;
  const char* binary_answer;
};
// An error answer starts with SQLite's result code: 4 is SQLITE_ABORT and 21 is SQLITE_MISUSE. The
// fragments hold no single quote, which the script would have to write doubled.
constexpr KnownDifference kKnownDifferences[] = {
    {R"({"checkpoint_complete":{},"data":{}})",
     "ERR(4): ostrel_control: Sync protocol error: Received checkpoint complete without previous "
     "checkpoint"},
    {R"({"checkpoint_complete":[1]})", "0|0|[{\"LogLine\""},
    {R"({"checkpoint":["1",null,[],[],0]})", "0|[{\"UpdateSyncStatus\""},
    {R"({"priority":-0})",
     "ERR(21): ostrel_control: invalid state: Received checkpoint complete without previous "
     "checkpoint"},
    {R"({"default":0,"sub":1})", "0|[{\"UpdateSyncStatus\""},
    {R"({"d\u0065fault":1})", "0|[{\"UpdateSyncStatus\""},
    {R"({"subscription":-1,"message":"m"})", "0|[{\"UpdateSyncStatus\""},
    {R"([12.0,"7","MOVE"])",
     "ERR(4): ostrel_control: Sync protocol error: invalid binary line. cause: bson error, at 271: "
     "unexpected end of file"},
};

// Every other answer must be the same, and a line the text form refuses must be refused in
// binary. After a known difference the case's later statements are not compared, up to the next
// iteration's start.
TEST(BinaryLine, TwinsOfTheDecodingTranscriptAgree) {
  const std::string text = case_file_sql("sync_lines_text.txt");
  int twins = 0;
  int missing = 0;
  const std::string binary = binary_script(text, twins, missing);
  // The count of lines without a twin is not checked here: one that is not a single JSON object
  // stays a text line in the binary script, and the refusal test below allows for that.
  EXPECT_GT(twins, 0);
  const auto a = run_script(text);
  const auto b = run_script(binary);
  ASSERT_EQ(a.size(), b.size());
  std::size_t differences = 0;
  bool diverged = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Reset before the flag is tested, so the statement that starts the new iteration is itself
    // compared again.
    if (a[i].sql.find("ostrel_control('start'") != std::string::npos) diverged = false;
    // After a known difference the two databases hold different iteration states, and comparing on
    // would report only its after-effects. A listed line within this stretch is not counted, so
    // each needs an iteration of its own.
    if (diverged) continue;
    const KnownDifference* known = nullptr;
    for (const auto& k : kKnownDifferences)
      if (a[i].sql.find(k.line) != std::string::npos) known = &k;
    if (known != nullptr) {
      ++differences;
      diverged = true;
      EXPECT_EQ(b[i].rows.rfind(known->binary_answer, 0), 0u) << a[i].sql << "\n" << b[i].rows;
      continue;
    }
    // A refusal names its form and may give an offset of that form, so the two texts cannot be
    // equal; only the fact of the refusal is compared.
    const bool text_refused = a[i].rows.find("invalid text line") != std::string::npos;
    if (!text_refused) {
      EXPECT_EQ(a[i].rows, b[i].rows) << a[i].sql;
      continue;
    }
    // The second wording belongs to lines that had no twin and went through the text form in both
    // scripts.
    const bool binary_refused = b[i].rows.find("invalid binary line") != std::string::npos ||
                                b[i].rows.find("invalid text line") != std::string::npos;
    EXPECT_TRUE(binary_refused) << "accepted in binary:\n" << a[i].sql << "\n" << a[i].rows << "\n" << b[i].rows;
  }
  // A listed line that no case contains, or that stands behind another difference in the same
  // iteration, leaves the count short and fails the test.
  EXPECT_EQ(differences, std::size(kKnownDifferences));
}

}  // namespace
}  // namespace ostrel::core
