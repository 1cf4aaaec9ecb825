// The client's error: every kind's display text, its debug form and the sharing of one record.
#include "ostrel/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrel::client {
namespace {

// Builds errors through the client's factory functions and compares the strings they render with
// exact literals. kInner plays the wrapped cause: display output takes its first text and debug
// output its second, so a mix-up of the two fails a comparison. The first test also checks its own
// table against the variant of kinds, and the last one reads copies of an error from several
// threads. The tests share only this constant, so they can run in any order.
const InnerError kInner{"inner text", "Inner { text: \"inner text\" }"};

TEST(OstrelErrorTest, EveryKindDisplaysItsOwnText) {
  struct Case {
    OstrelError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {ostrel_error_from_kind(ArgumentError{"Connection already in transaction"}),
       "invalid argument: Connection already in transaction"},
      {ostrel_error_from_kind(Sqlite{kInner}), "SQLite: inner text"},
      {ostrel_error_from_kind(RawSqlite{SQLITE_ERROR, "Could not prepare SELECT nope()"}),
       "SQLite: Could not prepare SELECT nope() failed with ERROR"},
      {ostrel_error_from_kind(RawSqlite{SQLITE_CONSTRAINT_UNIQUE, "Could not run INSERT"}),
       "SQLite: Could not run INSERT failed with CONSTRAINT_UNIQUE"},
      {ostrel_error_from_kind(RawSqlite{SQLITE_IOERR_SHORT_READ, "Stepping through SELECT 1"}),
       "SQLite: Stepping through SELECT 1 failed with IOERR_SHORT_READ"},
      // The empty context of raw_sqlite_error leaves two blanks after the colon.
      {raw_sqlite_error(5000), "SQLite:  failed with NULL"},
      {raw_sqlite_error(SQLITE_BUSY), "SQLite:  failed with BUSY"},
      // A code SQLite does not name shows as its number.
      {raw_sqlite_error(4999), "SQLite:  failed with 4999"},
      {ostrel_error_from_kind(FromSql{kInner}), "Reading from SQLite: inner text"},
      {ostrel_error_from_kind(InvalidCoreExtensionVersion{"0.4.9/abc"}),
       "Invalid version of core extension: 0.4.9/abc"},
      {json_conversion_error(json::Error("missing field `data`", json::Position{1, 2})),
       "Internal error while converting JSON: missing field `data` at line 1 column 2"},
      {ostrel_error_from_kind(SyncServiceResponseParsing{"stream ended in object"}),
       "Error decoding stream from sync service: stream ended in object"},
      {ostrel_error_from_kind(InvalidOstrelEndpoint{{"relative URL without a base", "ParseError"}}),
       "Invalid Ostrel endpoint: relative URL without a base"},
      {ostrel_error_from_kind(IO{kInner}), "IO error: inner text"},
      {http_error(http::Error(http::ErrorKind::kTransport, "Could not connect to server")),
       "HTTP error: Could not connect to server"},
      {ostrel_error_from_kind(InvalidCredentials{}),
       "The Ostrel service did not accept credentials returned by connector"},
      {ostrel_error_from_kind(UnexpectedStatusCode{503}), "Unexpected HTTP status code from Ostrel service: 503"},
      {ostrel_error_from_kind(UploadError{{"HTTP 401 calling http://x/api/ostrel/token: denied", "HttpStatus"}}),
       "Error in upload_data: HTTP 401 calling http://x/api/ostrel/token: denied"},
  };
  // Every kind of the variant is in the table.
  std::vector<bool> seen(std::variant_size_v<OstrelErrorKind>, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // index() is the kind's position in the variant. Kinds with several rows, such as RawSqlite,
    // just set the same flag again.
    seen[c.error.kind().index()] = true;
  }
  // A kind added to the variant makes seen longer, so this fails with the new index until the
  // table has a row for it.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";
}

TEST(OstrelErrorTest, DebugFormNamesTheKindAndItsFieldsInOrder) {
  // The code appears as name and number, and the context is quoted: its quote mark and line feed
  // come out as backslash escapes, which the C++ literal has to escape once more.
  EXPECT_EQ(ostrel_error_from_kind(RawSqlite{SQLITE_ERROR, "Could not run \"BEGIN\"\n"}).debug(),
            "OstrelError { inner: RawSqlite(ERROR (1), \"Could not run \\\"BEGIN\\\"\\n\") }");
  EXPECT_EQ(ostrel_error_from_kind(InvalidCredentials{}).debug(), "OstrelError { inner: InvalidCredentials }");
  EXPECT_EQ(ostrel_error_from_kind(UnexpectedStatusCode{500}).debug(),
            "OstrelError { inner: UnexpectedStatusCode(500) }");
  // The cause's debug text goes in as it is, without further quoting.
  EXPECT_EQ(ostrel_error_from_kind(UploadError{kInner}).debug(),
            "OstrelError { inner: UploadError(Inner { text: \"inner text\" }) }");
}

TEST(OstrelErrorTest, DebugQuotingEscapesWhatAQuotedTextCannotHold) {
  // The five characters a, backslash, b, quote, c become nine: two outer quotes, and two
  // characters each for the backslash and the inner quote.
  EXPECT_EQ(debug_quoted("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // The length 5 is needed because a plain C string would end at the NUL after x. NUL and tab have
  // short escapes, while 0x01 is written as a hex code point.
  EXPECT_EQ(debug_quoted(std::string("x\0y\x01\t", 5)), "\"x\\0y\\u{1}\\t\"");
  // The two UTF-8 bytes of a letter beyond ASCII pass through unescaped.
  EXPECT_EQ(debug_quoted("k\xc3\xa4se"), "\"k\xc3\xa4se\"");
}

TEST(OstrelErrorTest, CopiesShareOneRecordThatOutlivesTheFirstReference) {
  std::vector<OstrelError> kept;
  {
    const OstrelError first = ostrel_error_from_kind(ArgumentError{"gone soon"});
    kept.push_back(first);
    EXPECT_TRUE(kept.back().same_record(first));
  }
  // Copies handed to other threads stay valid and show the same text.
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread's reference to its own
  // element stays valid.
  std::vector<std::string> shown(4);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The lambda owns a copy of the error and writes to one string that no other thread touches.
    threads.emplace_back([copy = kept.front(), &out = shown[i]] { out = copy.display(); });
  }
  // Joining comes before the reads below, since it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& text : shown) EXPECT_EQ(text, "invalid argument: gone soon");
}

}  // namespace
}  // namespace ostrel::client
