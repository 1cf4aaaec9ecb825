// The sync client's log over a whole sync against the development back end: every record captured
// at the most verbose level, then searched for what it must never hold (row values, tokens, the
// header values the client sent) and for the shapes it shows instead (kinds and byte lengths).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kBackendPoll;
using test_support::SyncServiceTest;

// Every record from its creation to its end, as "LEVEL target text".
class CapturedLog {
 public:
  CapturedLog() {
    set_log_sink([this](const LogRecord& record) {
      std::lock_guard guard(lock_);
      texts_.push_back(std::string(level_name(record.level)) + " " + std::string(record.target) + " " +
                       std::string(record.text));
    });
  }
  ~CapturedLog() { set_log_sink({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> records() {
    std::lock_guard guard(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Row texts that occur nowhere else: in no header, no error text, no shape of a line.
std::string row_text(int i) { return "Mkate-wa-siri-" + std::to_string(i) + "-qzv"; }

std::string row_json(const char* bucket, const char* table, int i) {
  return std::string(R"({"bucket":")") + bucket + R"(","table":")" + table + R"(","id":"row-)" + std::to_string(i) +
         R"(","data":{"n":)" + std::to_string(i) + R"(,"text":")" + row_text(i) + R"("}})";
}

class SyncLogTest : public SyncServiceTest {
 protected:
  // Waits for the sync service to log a request that was answered `status` after `mark`.
  bool wait_for_request_status(std::int64_t mark, int status) {
    return eventually(
        [&] {
          for (const json::Value& entry : log("request", mark, 200)) {
            const json::Value* answered = entry.object().find("status");
            if (answered && answered->kind() == json::ValueKind::kNumber &&
                json::get_int<int>(*answered).value_or(0) == status) {
              return true;
            }
          }
          return false;
        },
        20s, kBackendPoll);
  }
  bool wait_for_one_stream() {
    auto reply = backend_->control("GET", "/streams/wait?count=1&timeout=20000");
    return reply && reply->status == 200;
  }
};

TEST_F(SyncLogTest, NoRecordHoldsRowValuesTokensOrHeaderValues) {
  constexpr int kRows = 40;
  std::vector<std::string> secrets;
  std::string rows = "[";
  for (int i = 0; i < kRows; ++i) {
    rows += (i ? "," : "") + row_json(i % 2 ? "b-one" : "b-two", i < kRows / 2 ? "t0" : "t1", i);
    secrets.push_back(row_text(i));
  }
  rows += "]";
  // A token_expires_in line every second, so that an expiry can be given to an open stream.
  settings(R"({"tokenExpiresEvery":1})");
  control("POST", "/dataset/load",
          R"({"buckets":[{"name":"b-one","priority":3},{"name":"b-two","priority":3}],"rows":)" + rows + "}");

  std::vector<std::string> records;
  {
    CapturedLog captured;
    open_generated();
    connect_now();
    ASSERT_TRUE(wait_for_rows("t0", kRows / 2));
    ASSERT_TRUE(wait_for_rows("t1", kRows / 2));

    // The service refuses the next stream's token; the retry fetches another and is let in.
    std::int64_t mark = log_mark();
    fault(R"({"server":"sync","kind":"status","status":401})");
    control("POST", "/streams/close");
    ASSERT_TRUE(wait_for_request_status(mark, 401));
    ASSERT_TRUE(wait_for_one_stream());

    // The open stream is told its token has expired; the client fetches a fresh one and reconnects.
    const int fetches = connector_->calls();
    settings(R"({"nextTokenExpiresIn":0})");
    ASSERT_TRUE(eventually([&] { return connector_->calls() > fetches; }, 20s, kBackendPoll));
    ASSERT_TRUE(wait_for_one_stream());

    // Rows that come down the reconnected stream, applied as the first were.
    std::string more = "[" + row_json("b-one", "t0", kRows) + "," + row_json("b-two", "t1", kRows + 1) + "]";
    secrets.push_back(row_text(kRows));
    secrets.push_back(row_text(kRows + 1));
    control("POST", "/dataset/rows", R"({"put":)" + more + "}");
    ASSERT_TRUE(wait_for_rows("t0", kRows / 2 + 1));
    ASSERT_TRUE(wait_for_rows("t1", kRows / 2 + 1));
    disconnect_now();
    records = captured.records();
  }

  // Every header value the client sent the sync service, and the tokens inside them.
  std::set<std::string> header_values;
  std::set<std::string> tokens = {connector_->last_token(), connector_->api_token()};
  // The first stream, the refused one, its retry, and the one after the expiry; a stream's request
  // is logged when it ends, the last one's just after the disconnect.
  std::vector<json::Value> requests;
  ASSERT_TRUE(eventually([&] { return (requests = log("request")).size() >= 4; }, 10s, kBackendPoll))
      << requests.size() << " stream requests";
  bool user_agent = false;
  for (const json::Value& entry : requests) {
    for (const json::Value& pair : entry.object().find("headers")->array()) {
      const std::string name = lower(pair.array()[0].string());
      const std::string& value = pair.array()[1].string();
      // A length is a number that a byte count may show by chance.
      if (name == "content-length") continue;
      header_values.insert(value);
      if (name == "user-agent") user_agent = true;
      if (name == "authorization") {
        ASSERT_EQ(value.rfind("Token ", 0), 0u) << "an Authorization of another scheme";
        tokens.insert(value.substr(6));
      }
    }
  }
  // The api token and a sync token of each stream.
  ASSERT_GE(tokens.size(), 5u);
  std::cout << records.size() << " records; " << header_values.size() << " header values of " << requests.size()
            << " stream requests checked" << (user_agent ? ", a User-Agent among them" : ", no User-Agent sent") << "; "
            << tokens.size() << " tokens" << std::endl;

  // Any 19 bytes of a token hold one of these pieces, so a record that shows part of one is caught too.
  std::set<std::string> token_pieces;
  for (const std::string& token : tokens) {
    ASSERT_GE(token.size(), 16u);
    for (std::size_t at = 0; at + 16 <= token.size(); at += 4) token_pieces.insert(token.substr(at, 16));
    token_pieces.insert(token.substr(token.size() - 16));
  }
  for (const std::string& record : records) {
    for (const std::string& secret : secrets) EXPECT_EQ(record.find(secret), std::string::npos) << record;
    for (const std::string& piece : token_pieces) {
      EXPECT_EQ(record.find(piece), std::string::npos) << "a piece of a token in: " << record;
    }
    for (const std::string& value : header_values) {
      EXPECT_EQ(record.find(value), std::string::npos) << "the header value \"" << value << "\" in: " << record;
    }
  }

  const std::regex line_event(R"(^TRACE \S+ Handling event (TextLine|BinaryLine) \{ \d+ bytes \}$)");
  const std::regex establishing(R"(^TRACE \S+ Establishing sync stream with a request of \d+ bytes$)");
  const auto matching = [&](const std::regex& shape) {
    return std::count_if(records.begin(), records.end(),
                         [&](const std::string& r) { return std::regex_match(r, shape); });
  };
  EXPECT_GE(matching(line_event), kRows / 10) << "lines are shown by kind and length";
  EXPECT_GE(matching(establishing), 4) << "every stream's request is shown by its length";
}

}  // namespace
}  // namespace ostrel::client
