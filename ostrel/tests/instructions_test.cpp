// Reading the instruction list of ostrel_control: each document gives its whole list or the one
// error, with the JSON layer's message and position.
#include "sync/instructions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_helpers.hpp"

namespace ostrel::client {
namespace {

using testing::nested;

// Feeds literal JSON documents to read_instructions and compares the outcome in full. Each row
// stands alone, and whether expected is set decides which half of the loop judges it: the list
// must match in content and order, or the error's display text must match down to line and column.
// A change that keeps a message but moves its position therefore fails as well. For a row with a
// list, error is left empty and not looked at.
struct InstructionCase {
  std::string document;
  std::optional<std::vector<Instruction>> expected;  // none: the read fails with `error`
  std::string error;
};

// The three fields are 50 characters long, which enters the duplicate row's position: 31
// characters before the first status, 50 for it, a comma and the 8 of the second "status" make
// column 90.
const std::string kStatus = R"({"connected":true,"connecting":false,"streams":[]})";

TEST(ReadInstructionsTest, EachDocumentGivesItsListOrItsError) {
  // The odd blanks, the escape and b standing before a are the point: parsing and writing the
  // value again could change them, and the instruction must hold the text exactly as it came.
  const std::string request = R"({"b" : "\u00e9\n",  "a":[ 1 ,{"z":null}]})";
  // Some rules run through the rows. Fields may come as an object or as an array in their fixed
  // order, so ["WARNING","b"] is a whole LogLine. Unknown fields are skipped, but a known field
  // given twice fails. Columns count from 1: in the object with two variants the comma after the
  // first is character 23, and the error is placed there because the object should have closed.
  // The 300 nested levels show that skipping a value has no lower depth limit.
  const std::vector<InstructionCase> cases = {
      {"[]\n", std::vector<Instruction>{}, ""},
      {"[] x", std::nullopt, "trailing characters at line 1 column 4"},
      {" \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      // The variants without fields: an object whatever it holds, or an empty array.
      {R"([{"DidCompleteSync":{}},{"DidCompleteSync":{"applied_checkpoint_request_id":"7"}},
          {"FlushFileSystem":[]}])",
       std::vector<Instruction>{DidCompleteSync{}, DidCompleteSync{}, FlushFileSystem{}}, ""},
      {R"(["DidCompleteSync"])", std::nullopt,
       "invalid type: unit variant, expected struct variant at line 1 column 18"},
      {R"([{"FlushFileSystem":[1]}])", std::nullopt, "trailing characters at line 1 column 22"},
      {R"([{"FlushFileSystem":null}])", std::nullopt,
       "invalid type: null, expected struct variant at line 1 column 24"},
      {R"([{"CloseSyncStream":true}])", std::nullopt,
       "invalid type: boolean `true`, expected struct CloseSyncStream at line 1 column 24"},
      {R"(["CloseSyncStream"])", std::nullopt,
       "invalid type: unit variant, expected newtype variant at line 1 column 18"},
      // One unknown element fails the list, the good ones before it included.
      {R"([{"DidCompleteSync":{}},{"HandleDiagnostics":{}}])", std::nullopt,
       "unknown variant `HandleDiagnostics`, expected one of `LogLine`, `UpdateSyncStatus`, "
       "`EstablishSyncStream`, `FetchCredentials`, `CloseSyncStream`, `FlushFileSystem`, "
       "`DidCompleteSync` at line 1 column 44"},
      {R"([{"DidCompleteSync":{},"LogLine":{}}])", std::nullopt, "expected value at line 1 column 23"},
      {R"([{}])", std::nullopt, "expected value at line 1 column 3"},
      // Severity as a name or as a one-member object naming it with null.
      {R"([{"LogLine":{"severity":{"INFO":null},"line":"a"}},{"LogLine":["WARNING","b"]}])",
       std::vector<Instruction>{LogLine{LogSeverity::kInfo, "a"}, LogLine{LogSeverity::kWarning, "b"}}, ""},
      {R"([{"LogLine":{"severity":"ERROR","line":"a"}}])", std::nullopt,
       "unknown variant `ERROR`, expected one of `DEBUG`, `INFO`, `WARNING` at line 1 column 31"},
      {R"([{"LogLine":{"severity":{"INFO":1},"line":"a"}}])", std::nullopt,
       "invalid type: integer `1`, expected unit at line 1 column 33"},
      {R"([{"LogLine":{}}])", std::nullopt, "missing field `severity` at line 1 column 14"},
      {R"([{"LogLine":["DEBUG"]}])", std::nullopt,
       "invalid length 1, expected struct LogLine with 2 elements at line 1 column 21"},
      // The request as written, whatever stands beside it.
      {R"([{"EstablishSyncStream":{"checkpoint_request":{"id":3},"request":)" + request + "}}]",
       std::vector<Instruction>{EstablishSyncStream{request}}, ""},
      {R"([{"EstablishSyncStream":{"request":null}},{"EstablishSyncStream":[ [1, 2] ]}])",
       std::vector<Instruction>{EstablishSyncStream{"null"}, EstablishSyncStream{"[1, 2]"}}, ""},
      {R"([{"EstablishSyncStream":{"request":{"a":}}}])", std::nullopt, "expected value at line 1 column 41"},
      {R"([{"FetchCredentials":{"did_expire":null}}])", std::nullopt,
       "invalid type: null, expected a boolean at line 1 column 39"},
      {R"([{"FetchCredentials":[true,false]}])", std::nullopt, "trailing characters at line 1 column 28"},
      {R"([{"CloseSyncStream":{}}])", std::nullopt, "missing field `hide_disconnect` at line 1 column 22"},
      {R"([{"CloseSyncStream":{"hide_disconnect":true,"hide_disconnect":true}}])", std::nullopt,
       "duplicate field `hide_disconnect` at line 1 column 61"},
      {R"([{"CloseSyncStream":[false]},{"FetchCredentials":{"did_expire":true}}])",
       std::vector<Instruction>{CloseSyncStream{false}, FetchCredentials{true}}, ""},
      // What the client does not keep of a status is skipped, however deep it nests.
      {R"([{"UpdateSyncStatus":{"status":{"priority_status":[{"priority":3}],"connected":true,)"
       R"("connecting":false,"streams":[],"x":)" +
           nested(300) + "}}}]",
       std::vector<Instruction>{UpdateSyncStatus{DownloadSyncStatus{true, false, {}, false}}}, ""},
      {R"([{"UpdateSyncStatus":{"status":)" + kStatus + R"(,"status":)" + kStatus + "}}]", std::nullopt,
       "duplicate field `status` at line 1 column 90"},
      {R"([{"UpdateSyncStatus":{"status":{"connected":true,"connecting":false}}}])", std::nullopt,
       "missing field `streams` at line 1 column 68"},
  };
  for (const InstructionCase& c : cases) {
    const auto read = read_instructions(c.document);
    if (c.expected) {
      // A failed assertion leaves the test at once, so later rows do not run. It is needed because
      // the next line dereferences the result.
      ASSERT_TRUE(read.has_value()) << c.document << "\n" << read.error().display();
      // One comparison covers the number of instructions, their order, their types and their
      // fields.
      EXPECT_EQ(*read, *c.expected) << c.document;
    } else {
      // Success is a failure here even if the list is empty: good elements before a bad one must
      // not come back as a partial result.
      ASSERT_FALSE(read.has_value()) << c.document;
      // The display text is the JSON layer's message and position with no prefix of the client's
      // own.
      EXPECT_EQ(read.error().display(), c.error) << c.document;
    }
  }
}

}  // namespace
}  // namespace ostrel::client
