// The trace forms of the records: the name, then every field in declared order, texts quoted.
#include "sync/record_debug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::client {
namespace {

// Feeds JSON text through the client's own readers and compares the debug_string of each resulting
// record with a complete literal, so a changed name, field order, quote or space fails the test.
// The input is not echoed: what is printed is what the reader kept, in the record's order rather
// than the document's.
TEST(RecordDebugTest, InstructionsShowTheirNameAndFieldsInOrder) {
  auto read = read_instructions(
      R"([{"LogLine":{"severity":"WARNING","line":"say \"hi\""}},{"FetchCredentials":{"did_expire":true}},)"
      R"({"EstablishSyncStream":{"request":{"buckets":[]}}},{"CloseSyncStream":{"hide_disconnect":false}},)"
      R"({"DidCompleteSync":{}},)"
      R"({"UpdateSyncStatus":{"status":{"connected":true,"connecting":false,"priority_status":[],"downloading":null,)"
      R"("streams":[{"name":"s","parameters":{"a":1},"progress":{"total":3,"downloaded":1},"priority":null,)"
      R"("active":true,"is_default":false,"has_explicit_subscription":true,"expires_at":null,"last_synced_at":7}]}}}])");
  // Must come before the loop, which dereferences the result.
  ASSERT_TRUE(read) << read.error().display();
  std::vector<std::string> shown;
  for (const auto& instruction : *read) shown.push_back(debug_string(instruction));
  // Members the record does not hold, such as priority_status and a stream's priority, are gone
  // from the text, and progress moves to the end. The null downloading prints as false. The
  // request and the stream parameters are held as JSON text, hence the escaped quotes inside them.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "LogLine { severity: WARNING, line: \"say \\\"hi\\\"\" }",
                       "FetchCredentials { did_expire: true }",
                       "EstablishSyncStream { request: \"{\\\"buckets\\\":[]}\" }",
                       "CloseSyncStream { hide_disconnect: false }",
                       "DidCompleteSync",
                       "UpdateSyncStatus { status: DownloadSyncStatus { connected: true, connecting: false, streams: "
                       "[ActiveStreamSubscription { name: \"s\", parameters: Some(\"{\\\"a\\\":1}\"), active: true, "
                       "is_default: false, has_explicit_subscription: true, expires_at: None, "
                       "last_synced_at: Some(Timestamp(7)), progress: ProgressCounters { total: 3, downloaded: 1 } }], "
                       "downloading: false } }",
                   }));
}

TEST(RecordDebugTest, QueueAndCheckpointRecords) {
  auto crud = read_crud_data(R"({"op":"PATCH","type":"orders","id":"o1","data":{"total":5,"note":"x"}})");
  // The data prints as a decoded object without escapes, with note before total although the input
  // has them the other way round.
  ASSERT_TRUE(crud) << crud.error().display();
  EXPECT_EQ(debug_string(*crud),
            "CrudData { op: PATCH, type: \"orders\", id: \"o1\", data: Some({\"note\":\"x\",\"total\":5}), "
            "metadata: None, old: None }");
  const std::string body = R"({"data":{"write_checkpoint":"-12"}})";
  // The reader takes bytes, so body is a named string that outlives the view passed here. The
  // quoted "-12" comes back as a number and prints without quotes.
  auto reply = read_write_checkpoint_response({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(debug_string(*reply), "WriteCheckpointResponse { data: WriteCheckpointData { write_checkpoint: -12 } }");
}

}  // namespace
}  // namespace ostrel::client
