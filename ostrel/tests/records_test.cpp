// Reading the download status, the write-checkpoint reply, the changed-table list and the data of
// a queued change: each document gives its record or the one error, with its position.
#include "sync/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "json_helpers.hpp"

namespace ostrel::client {
namespace {

using testing::nested;
using testing::object;

// Runs each reader over a table of documents, where a row gives either the record to expect or the
// exact error text. Every test fills such a table and hands it with its reader to check_cases,
// which compares the outcomes; readers with another signature are wrapped in a lambda first. For
// the download status, status_with builds the text and one_stream the record that text must give,
// so the two have to change together.
template <class T>
struct RecordCase {
  std::string document;
  std::optional<T> expected;  // none: the read fails with `error`
  // Compared only when `expected` is empty; rows that succeed leave it as "".
  std::string error;
};

// A failed ASSERT returns from this helper and skips the remaining rows, while a failed EXPECT
// lets the loop go on. The document is added to each message because the rows have no names.
template <class T, class Read>
void check_cases(const std::vector<RecordCase<T>>& cases, Read read) {
  for (const RecordCase<T>& c : cases) {
    const auto result = read(c.document);
    // Tests whether a record is expected at all, not whether it is empty: an empty set of names is
    // still a success.
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.document << "\n" << result.error().display();
      EXPECT_EQ(*result, *c.expected) << c.document;
    } else {
      ASSERT_FALSE(result.has_value()) << c.document;
      // The displayed text includes line and column, so adding or removing one character in a
      // document shifts the expected number.
      EXPECT_EQ(result.error().display(), c.error) << c.document;
    }
  }
}

// A status holding one stream with `stream_members` before its required ones, and `status_members`
// after the status's own.
std::string status_with(const std::string& stream_members, const std::string& status_members = "") {
  // Stream members go in right after the opening brace and need a trailing comma; status members
  // go in before the last brace and need a leading one. The fixed text before the stream members
  // is 49 characters long, so `"parameters":[1]` ends at column 65, the column its error names.
  return R"({"connected":false,"connecting":true,"streams":[{)" + stream_members +
         R"("name":"s","active":true,"is_default":false,"has_explicit_subscription":true,)"
         R"("progress":{"total":3,"downloaded":1}}])" +
         status_members + "}";
}

// The defaults match status_with called without extra members: not connected, connecting, and one
// stream with 1 of 3 downloaded.
DownloadSyncStatus one_stream(std::optional<std::string> parameters = {}, std::optional<Timestamp> expires_at = {},
                              std::optional<Timestamp> last_synced_at = {}, bool downloading = false) {
  // Filled by position: expires_at and last_synced_at have the same type, so swapping them would
  // still compile.
  ActiveStreamSubscription s{"s", std::move(parameters), true, false, true, expires_at, last_synced_at, {3, 1}};
  return DownloadSyncStatus{false, true, {std::move(s)}, downloading};
}

TEST(ReadDownloadSyncStatusTest, EachDocumentGivesItsStatusOrItsError) {
  // The odd spaces and the escaped letter are deliberate: the same string is expected back, which
  // shows that parameters are kept as written and not decoded or reformatted.
  const std::string params = R"({ "b":1, "a" : "\u0041" })";
  // A record may come as an object or as an array of its fields in order, but the array must have
  // its full length. A missing field is reported at the closing brace: the second object is 37
  // characters long, hence column 37. A repeated field is refused even with an equal value.
  // Integers must fit int64_t, so 9223372036854775808, one above the maximum, fails, and so does
  // 5.0 although it is whole. A value that is only tested for presence must still be well formed,
  // as `{"a":}` shows.
  const std::vector<RecordCase<DownloadSyncStatus>> cases = {
      {R"({"connected":true,"connecting":false,"streams":[]})", DownloadSyncStatus{true, false, {}, false}, ""},
      {R"([true,false,[],null])", DownloadSyncStatus{true, false, {}, false}, ""},
      {R"({"connected":true,"connecting":false})", std::nullopt, "missing field `streams` at line 1 column 37"},
      {R"([true,false,[]])", std::nullopt,
       "invalid length 3, expected struct DownloadSyncStatus with 4 elements at line 1 column 15"},
      {R"({"connected":null,"connecting":false,"streams":[]})", std::nullopt,
       "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"connected":true,"connected":true,"connecting":false,"streams":[]})", std::nullopt,
       "duplicate field `connected` at line 1 column 29"},
      // downloading: only whether it is there and not null.
      {status_with("", R"(,"downloading":null)"), one_stream(), ""},
      {status_with("", R"(,"downloading":{"buckets":{"b":{"priority":3}}})"), one_stream({}, {}, {}, true), ""},
      {status_with("", R"(,"downloading":5)"), one_stream({}, {}, {}, true), ""},
      {status_with("", R"(,"downloading":{"a":})"), std::nullopt, "expected value at line 1 column 186"},
      // What the extension writes and the client does not keep, at any depth.
      {status_with(R"("priority":1,)", R"(,"priority_status":[{"priority":3,"x":)" + nested(300) + "}]"), one_stream(),
       ""},
      {status_with(R"("parameters":)" + params + ",", ""), one_stream(params), ""},
      {status_with(R"("parameters":null,"expires_at":null,"last_synced_at":-9223372036854775808,)"),
       one_stream({}, {}, Timestamp{INT64_MIN}), ""},
      {status_with(R"("parameters":[1],)"), std::nullopt, "Expected a JSON object at line 1 column 65"},
      {status_with(R"("parameters":"{}",)"), std::nullopt, "Expected a JSON object at line 1 column 66"},
      {status_with(R"("expires_at":1.5,)"), std::nullopt,
       "invalid type: floating point `1.5`, expected int64_t at line 1 column 65"},
      {status_with(R"("expires_at":9223372036854775807,"x":5.0,)"), one_stream({}, Timestamp{INT64_MAX}), ""},
      {R"({"connected":true,"connecting":false,"streams":[{"name":"s","active":true,"is_default":false,)"
       R"("has_explicit_subscription":true,"progress":{"total":9223372036854775808,"downloaded":0}}]})",
       std::nullopt, "invalid value: integer `9223372036854775808`, expected int64_t at line 1 column 165"},
      {R"({"connected":true,"connecting":false,"streams":[{"name":"s","active":true,"is_default":false,)"
       R"("has_explicit_subscription":true,"progress":[5.0,0]}]})",
       std::nullopt, "invalid type: floating point `5.0`, expected int64_t at line 1 column 141"},
      {R"({"connected":true,"connecting":false,"streams":[["s",null,true,false,true,null,7,[3,1]]]})",
       DownloadSyncStatus{
           true, false, {{"s", std::nullopt, true, false, true, std::nullopt, Timestamp{7}, {3, 1}}}, false},
       ""},
      {R"({"connected":true,"connecting":false,"streams":[{"name":"s"}]})", std::nullopt,
       "missing field `active` at line 1 column 60"},
  };
  check_cases(cases, read_download_sync_status);
}

TEST(ReadWriteCheckpointResponseTest, EachBodyGivesItsCheckpointOrItsError) {
  // Puts the checkpoint inside a JSON string that starts after 29 characters. A digit error is
  // reported at the closing quote: " 42" fills columns 30 to 32, which gives 33.
  auto body = [](std::string_view checkpoint) {
    return R"({"data":{"write_checkpoint":")" + std::string(checkpoint) + R"("}})";
  };
  // The number has to arrive as a string; a bare 42 is refused. A leading plus sign is accepted,
  // but spaces and exponents are not. Both ends of the int64_t range are read, and one step past
  // either gives its own error, too large or too small. Unknown members are skipped wherever they
  // stand, and nested arrays work in place of objects.
  const std::vector<RecordCase<WriteCheckpointResponse>> cases = {
      {body("+42"), WriteCheckpointResponse{{42}}, ""},
      {body("-1"), WriteCheckpointResponse{{-1}}, ""},
      {body("9223372036854775807"), WriteCheckpointResponse{{INT64_MAX}}, ""},
      {body("-9223372036854775808"), WriteCheckpointResponse{{INT64_MIN}}, ""},
      {body(" 42"), std::nullopt, "invalid digit found in string at line 1 column 33"},
      {body("42 "), std::nullopt, "invalid digit found in string at line 1 column 33"},
      {body("4e2"), std::nullopt, "invalid digit found in string at line 1 column 33"},
      {body(""), std::nullopt, "cannot parse integer from empty string at line 1 column 30"},
      {body("-"), std::nullopt, "invalid digit found in string at line 1 column 31"},
      {body("9223372036854775808"), std::nullopt, "number too large to fit in target type at line 1 column 49"},
      {body("-9223372036854775809"), std::nullopt, "number too small to fit in target type at line 1 column 50"},
      {R"({"data":{"write_checkpoint":42}})", std::nullopt,
       "invalid type: integer `42`, expected a string at line 1 column 30"},
      {R"({"id":[{}],"data":{"x":null,"write_checkpoint":"5","y":{}},"z":1})", WriteCheckpointResponse{{5}}, ""},
      {R"([["5"]])", WriteCheckpointResponse{{5}}, ""},
      {R"({"data":{}})", std::nullopt, "missing field `write_checkpoint` at line 1 column 10"},
      {R"({})", std::nullopt, "missing field `data` at line 1 column 2"},
      // The bytes of every string must be UTF-8, a skipped one's too.
      {"{\"data\":{\"write_checkpoint\":\"1\"},\"x\":\"\xff\"}", std::nullopt,
       "invalid unicode code point at line 1 column 39"},
  };
  // Views the text as bytes without copying it; the string belongs to the table and outlives the
  // call.
  check_cases(cases, [](const std::string& text) {
    return read_write_checkpoint_response(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
}

TEST(ReadChangedTablesTest, EachListGivesItsSetOrItsError) {
  using Names = std::unordered_set<std::string>;
  // Duplicates collapse into one name, and an empty list is a valid result. A comma after the
  // closing bracket is an error, so the list must be the whole text.
  const std::vector<RecordCase<Names>> cases = {
      {R"(["a","b","a"])", Names{"a", "b"}, ""},
      {R"([])", Names{}, ""},
      {R"(["a",1])", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"("a")", std::nullopt, "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {R"(["a"],)", std::nullopt, "trailing characters at line 1 column 6"},
  };
  // The return type is spelled out because the two returns have different types. The reader's
  // success type is not the plain set, so its error is wrapped anew and the set is reached through
  // a second dereference.
  check_cases(cases, [](const std::string& text) -> json::Result<Names> {
    auto read = read_changed_tables(text);
    if (!read) return std::unexpected(read.error());
    return **read;
  });
}

TEST(ReadCrudDataTest, EachDataTextGivesItsChangeOrItsError) {
  // The op may be a plain string or an object with the variant as its key and null as its value,
  // and its case matters: `put` is refused. Null data, metadata and old read as absent, yet the
  // array form must still list all six elements. The unknown member `x` passes with nested(300),
  // while nested(130) under data fails, because only decoded values meet the limit.
  const std::vector<RecordCase<CrudData>> cases = {
      {R"({"op":"PUT","type":"items","id":"i1","data":{"name":"tea","price":2.5,"n":[1]}})",
       CrudData{UpdateType::kPut, "items", "i1", object(R"({"name":"tea","price":2.5,"n":[1]})"), {}, {}}, ""},
      {R"({"x":[{"y":)" + nested(300) +
           R"(}],"op":{"PATCH":null},"type":"t","id":"1","data":null,)"
           R"("metadata":"m","old":{"a":null}})",
       CrudData{UpdateType::kPatch, "t", "1", std::nullopt, "m", object(R"({"a":null})")}, ""},
      {R"(["DELETE","t","1",null,null,null])", CrudData{UpdateType::kDelete, "t", "1", {}, {}, {}}, ""},
      {R"(["DELETE","t","1"])", std::nullopt,
       "invalid length 3, expected struct CrudData with 6 elements at line 1 column 18"},
      {R"({"type":"t","id":"1"})", std::nullopt, "missing field `op` at line 1 column 21"},
      {R"({"op":"put","type":"t","id":"1"})", std::nullopt,
       "unknown variant `put`, expected one of `PUT`, `PATCH`, `DELETE` at line 1 column 11"},
      {R"({"op":"PUT","type":"t","id":1})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"op":"PUT","type":"t","id":"1","data":[1]})", std::nullopt,
       "invalid type: sequence, expected a map at line 1 column 40"},
      {R"({"op":"PUT","type":"t","id":"1","id":"1"})", std::nullopt, "duplicate field `id` at line 1 column 36"},
      {R"({"op":"PUT","type":"t","id":"1"} {})", std::nullopt, "trailing characters at line 1 column 34"},
      // The column values are decoded, and so counted towards the nesting limit.
      {R"({"op":"PUT","type":"t","id":"1","data":{"a":)" + nested(130) + "}}", std::nullopt,
       "recursion limit exceeded at line 1 column 170"},
  };
  check_cases(cases, read_crud_data);
}

}  // namespace
}  // namespace ostrel::client
