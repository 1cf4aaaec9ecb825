// The sync client's stream request against the development back end: how the whole client answers
// statuses, redirects, a stream cut mid-line, content types, and endpoints it must refuse. The
// framings and statuses on scripted responses are stream_test.cpp's; these go over real HTTP and look
// at what the back end saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "http/testing/tls_server.hpp"
#include "json_helpers.hpp"
#include "ostrel/status.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kBackendPoll;
using test_support::SyncServiceTest;
using testing::int_member;
using testing::member;
using testing::text_member;

constexpr auto kRetry = 200ms;
constexpr const char* kStreamPath = "/sync/stream";
// Every table of kGeneratedSchema gets half of these rows.
constexpr long long kStatusOps = 2000;
constexpr const char* kStatusDataSet = R"({"ops":2000,"buckets":4,"tables":2,"perLine":100,"perCheckpoint":500})";

// A header of a logged request, by its name in any case ("" when it was not sent).
std::string header_of(const json::Value& request, std::string_view name) {
  const json::Value* headers = member(request, "headers");
  if (!headers || headers->kind() != json::ValueKind::kArray) return "";
  for (const json::Value& pair : headers->array()) {
    if (pair.kind() != json::ValueKind::kArray || pair.array().size() != 2) continue;
    const std::string& key = pair.array()[0].string();
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return pair.array()[1].string();
    }
  }
  return "";
}

using Positions = std::map<std::string, std::string>;  // bucket name -> op id, as the request has it

class SyncStatusTest : public SyncServiceTest {
 protected:
  // The finished requests of every server after `after`.
  std::vector<json::Value> requests(std::int64_t after) {
    json::Value reply = control("GET", "/log?type=request&after=" + std::to_string(after));
    const json::Value* entries = member(reply, "entries");
    return entries && entries->kind() == json::ValueKind::kArray ? entries->array() : std::vector<json::Value>{};
  }
  // The finished stream requests after `after`, once there are at least `count` of them.
  std::vector<json::Value> stream_requests(std::int64_t after, std::size_t count) {
    std::vector<json::Value> found;
    eventually(
        [&] {
          found.clear();
          for (json::Value& entry : log("request", after, 100)) {
            if (text_member(entry, "path") == kStreamPath) found.push_back(std::move(entry));
          }
          return found.size() >= count;
        },
        10s, kBackendPoll);
    return found;
  }
  // What the engine asks to resume from: every bucket it keeps, with its last operation.
  Positions stored_positions() {
    Result<ConnectionLease> reader = runtime::block_on(acquire_connection(database(), false));
    EXPECT_TRUE(reader) << reader.error().display();
    Positions out;
    if (!reader) return out;
    auto stmt =
        prepare_statement(reader->connection(), "SELECT name, last_op FROM ot_buckets WHERE pending_delete = 0");
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt) return out;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0))] =
          std::to_string(sqlite3_column_int64(stmt->get(), 1));
    }
    return out;
  }
  // The bucket positions a logged stream request's body sent.
  static Positions sent_positions(const json::Value& request) {
    Positions out;
    json::Result<json::Value> body = json::parse_value(text_member(request, "body"));
    EXPECT_TRUE(body) << "the stream request's body is not JSON";
    const json::Value* buckets = body ? member(*body, "buckets") : nullptr;
    EXPECT_TRUE(buckets && buckets->kind() == json::ValueKind::kArray);
    if (!buckets || buckets->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& b : buckets->array()) out[text_member(b, "name")] = text_member(b, "after");
    return out;
  }
  std::string error_text() {
    std::optional<OstrelError> error = download_error();
    return error ? error->display() : "no download error";
  }
  bool synced_everything() {
    return wait_for_rows("t0", kStatusOps / 2) && wait_for_rows("t1", kStatusOps / 2) &&
           eventually([&] { return !download_error(); }, 10s, kBackendPoll);
  }
};

template <class Kind>
bool is(const OstrelError& error) {
  return std::holds_alternative<Kind>(error.kind());
}

TEST_F(SyncStatusTest, AnswersOtherThan200AreRecordedAndRetriedWithAFreshTokenAfterTheDelay) {
  generate(kStatusDataSet);
  const std::string sync_location = backend_->sync_url() + "/moved/sync/stream";
  const std::string api_location = backend_->api_url() + "/latest/version.json";
  const struct {
    const char* name;
    int status;
    std::string fault;
    std::string display;
    std::string location_path;  // a path no server may be asked for
  } cases[] = {
      {"401", 401, R"({"server":"sync","path":"/sync/stream","kind":"status","status":401})",
       "The Ostrel service did not accept credentials returned by connector", ""},
      {"500 in HTML", 500,
       R"({"server":"sync","path":"/sync/stream","kind":"status","status":500,)"
       R"("headers":{"Content-Type":"text/html"},"body":"<html><body><h1>Internal Server Error</h1></body></html>"})",
       "Unexpected HTTP status code from Ostrel service: 500", ""},
      {"302 to the sync server", 302,
       R"({"server":"sync","path":"/sync/stream","kind":"status","status":302,"headers":{"Location":")" +
           sync_location + R"("}})",
       "Unexpected HTTP status code from Ostrel service: 302", "/moved/sync/stream"},
      {"302 to the api server", 302,
       R"({"server":"sync","path":"/sync/stream","kind":"status","status":302,"headers":{"Location":")" + api_location +
           R"("}})",
       "Unexpected HTTP status code from Ostrel service: 302", "/latest/version.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(schema_from_json(test_support::kGeneratedSchema), true, std::string(c.name) + ".db");
    const std::int64_t mark = log_mark();
    const int calls_before = connector_->calls();
    fault(c.fault);
    connect_now(kRetry);

    std::optional<OstrelError> seen;
    ASSERT_TRUE(wait_for_download_error([&](const OstrelError& e) {
      seen = e;
      return true;
    }));
    EXPECT_EQ(seen->display(), c.display);
    EXPECT_EQ(is<InvalidCredentials>(*seen), c.status == 401);
    EXPECT_EQ(is<UnexpectedStatusCode>(*seen), c.status != 401);
    ASSERT_TRUE(synced_everything()) << error_text();
    disconnect_now();  // the stream is logged once it has ended

    const std::vector<json::Value> streams = stream_requests(mark, 2);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(int_member(streams[0], "status"), c.status);
    EXPECT_EQ(int_member(streams[1], "status"), 200);
    // Asked again only once the delay had passed, with a token of its own: the connector was asked
    // for each stream, and the refused token was not used again.
    EXPECT_GE(int_member(streams[1], "startedAt") - int_member(streams[0], "endedAt"), kRetry.count() - 5);
    EXPECT_EQ(connector_->calls(), calls_before + 2);
    const std::string refused = header_of(streams[0], "Authorization");
    const std::string accepted = header_of(streams[1], "Authorization");
    EXPECT_TRUE(refused.starts_with("Token ") && refused != accepted) << "the refused token was sent again";
    EXPECT_TRUE(accepted == "Token " + connector_->last_token()) << "the stream went without the latest token";

    if (!c.location_path.empty()) {
      std::this_thread::sleep_for(2 * kRetry);
      for (const json::Value& request : requests(mark)) {
        EXPECT_FALSE(text_member(request, "path").starts_with(c.location_path))
            << text_member(request, "server") << " was asked for the Location";
      }
    }
  }
}

TEST_F(SyncStatusTest, AStreamCutMidLineResumesFromTheStoredPositions) {
  // Each checkpoint carries 500 operations in 10 lines, and a token_expires_in line follows the first:
  // 15 lines end in the middle of the second checkpoint's data.
  generate(kStatusDataSet);
  const std::int64_t mark = log_mark();
  fault(R"({"server":"sync","path":"/sync/stream","kind":"cut","lines":15})");
  // The resumed request waits at the back end, so that nothing can move the positions before they are
  // read here.
  fault(R"({"server":"sync","path":"/sync/stream","kind":"delay","ms":1500})");
  open_generated();
  connect_now(kRetry);

  std::optional<OstrelError> seen;
  ASSERT_TRUE(wait_for_download_error([&](const OstrelError& e) {
    seen = e;
    return true;
  }));
  const Positions before_resume = stored_positions();
  const long long rows_before_resume = rows("t0") + rows("t1");
  ASSERT_TRUE(is<Http>(*seen)) << seen->debug();
  EXPECT_EQ(seen->display(), "HTTP error: transfer closed with outstanding read data remaining");
  EXPECT_EQ(rows_before_resume, 500) << "the cut is meant to fall after the first checkpoint, before the second";

  ASSERT_TRUE(synced_everything()) << error_text();
  control("POST", "/streams/close");  // the resumed stream is logged once it has ended
  const std::vector<json::Value> streams = stream_requests(mark, 2);
  ASSERT_GE(streams.size(), 2u);
  EXPECT_EQ(text_member(streams[1], "fault"), "delay");
  for (const auto& [name, after] : sent_positions(streams[0])) EXPECT_EQ(after, "0") << name;
  const Positions resumed = sent_positions(streams[1]);
  EXPECT_EQ(resumed, before_resume);
  int data_buckets = 0;
  for (const auto& [name, after] : resumed) {
    if (name == "$local") continue;
    ++data_buckets;
    EXPECT_NE(after, "0") << name;
  }
  EXPECT_EQ(data_buckets, 4);
}

TEST_F(SyncStatusTest, EndpointsThatMustBeRefusedGetNoRequest) {
  generate(kStatusDataSet);
  const std::string kOnlyHttps = "Invalid Ostrel endpoint: only https endpoints are accepted (http on a loopback host)";
  const struct {
    const char* endpoint;  // "" for the self-signed TLS server's
    std::string display;
  } cases[] = {
      {"http://sync.example.test/", kOnlyHttps},
      {"http://10.0.0.1:1/", kOnlyHttps},
      {"", "HTTP error: SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    // The TLS server waits only a few seconds for its one connection: made when its case comes.
    std::optional<http::testing::SelfSignedTlsServer> tls;
    std::string endpoint = c.endpoint;
    if (endpoint.empty()) endpoint = "https://127.0.0.1:" + std::to_string(tls.emplace().port()) + "/";
    SCOPED_TRACE(endpoint);
    open(schema_from_json(test_support::kGeneratedSchema), true, std::to_string(&c - cases) + ".db");
    connector_->set_endpoint(endpoint);
    const std::int64_t mark = log_mark();
    const int calls_before = connector_->calls();
    connect_now(kRetry);

    std::optional<OstrelError> seen;
    ASSERT_TRUE(wait_for_download_error([&](const OstrelError& e) {
      seen = e;
      return true;
    }));
    EXPECT_EQ(seen->display(), c.display);
    EXPECT_EQ(is<Http>(*seen), tls.has_value());
    EXPECT_EQ(is<InvalidOstrelEndpoint>(*seen), !tls.has_value());
    // It goes on asking, and is refused each time.
    ASSERT_TRUE(eventually([&] { return connector_->calls() >= calls_before + 2; }, 10s, kBackendPoll));
    disconnect_now();
    EXPECT_EQ(rows("t0"), 0);
    EXPECT_TRUE(log("request", mark).empty());
    EXPECT_TRUE(log("connection", mark).empty());
    if (tls) {
      // The client has finished with it: it was reached, and no request head could follow.
      EXPECT_TRUE(tls->connected());
      EXPECT_FALSE(tls->handshake_completed());
    }
  }
}

TEST_F(SyncStatusTest, AnyContentTypeButTheBsonStreamIsReadAsTextLines) {
  generate(kStatusDataSet);
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"ndjson with a charset",
       R"({"server":"sync","path":"/sync/stream","kind":"content-type","value":"application/x-ndjson; charset=utf-8","framing":"ndjson"})"},
      {"json",
       R"({"server":"sync","path":"/sync/stream","kind":"content-type","value":"application/json","framing":"ndjson"})"},
      {"none", R"({"server":"sync","path":"/sync/stream","kind":"content-type","value":null,"framing":"ndjson"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(schema_from_json(test_support::kGeneratedSchema), true, std::string(c.name) + ".db");
    const int calls_before = connector_->calls();
    fault(c.fault);
    connect_now(kRetry);
    ASSERT_TRUE(synced_everything()) << error_text();
    // On its first stream: none failed and was retried.
    EXPECT_EQ(connector_->calls(), calls_before + 1);
    disconnect_now();
    EXPECT_TRUE(control("GET", "/faults").object().find("faults")->array().empty()) << "the fault was not used";
  }
}

// BSON documents read as text lines: the engine refuses the first line, so the stream fails at once
// (no hang, no success without rows) and the retry, framed as it says, syncs.
TEST_F(SyncStatusTest, BsonBytesUnderAnotherContentTypeFailAsTextAndTheRetrySyncs) {
  generate(kStatusDataSet);
  const std::int64_t mark = log_mark();
  fault(R"({"server":"sync","path":"/sync/stream","kind":"content-type","value":"application/json","framing":"bson"})");
  open_generated();
  connect_now(kRetry);
  std::optional<OstrelError> seen;
  ASSERT_TRUE(wait_for_download_error([&](const OstrelError& e) {
    seen = e;
    return true;
  }));
  ASSERT_TRUE(is<RawSqlite>(*seen)) << seen->debug();
  EXPECT_EQ(std::get<RawSqlite>(seen->kind()).code, SQLITE_ABORT);
  EXPECT_EQ(seen->display(), "SQLite:  failed with ABORT");
  ASSERT_TRUE(synced_everything()) << error_text();
  disconnect_now();
  const std::vector<json::Value> streams = stream_requests(mark, 2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(text_member(streams[0], "fault"), "content-type");
  EXPECT_EQ(text_member(streams[1], "fault"), "");
}

}  // namespace
}  // namespace ostrel::client
