// The token under its lock while credentials and uploads run on other threads, and the secrets of a
// sign-in kept out of standard error and the sync client's log on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.hpp"
#include "ostrel/log.hpp"
#include "runtime/task.hpp"
#include "test_support/eventually.hpp"

namespace quorvel::connector::testing {
namespace {

using namespace std::chrono_literals;

using TokenTest = ConnectorTest;

// SQL for one paid order and its single line, tied by the order id. The number is padded to fill
// the id's last 12 digits: n = 7 gives dddddddd-0000-4000-8000-000000000007 and line-7, which
// keeps the ids of different sales apart. The sums agree: one unit at 10, no tax or discount,
// total 10.
std::string sale(int n) {
  const std::string order =
      "dddddddd-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  return "INSERT INTO orders(id, tenant_id, store_id, terminal, terminal_name, cashier_id, tax_total, "
         "discount_total, total, tender_type, payment_status, status, created_offline) VALUES ('" +
         order +
         "', 1, 1, 't', 'T', 3, 0, 0, 10, 'cash', 'paid', 'completed', 1);"
         "INSERT INTO orders_line_items(id, _parent_id, _order, product_id, quantity, unit_price, discount) "
         "VALUES ('line-" +
         std::to_string(n) + "', '" + order + "', 0, 12, 1, 10, 0)";
}

// A second valid back-end token for the same cashier: a new PIN sign-in.
std::string sign_in_again(const test_support::DevBackend& backend) {
  auto again = test_support::DevBackendConnector::sign_in(backend.api_url(), backend.sync_url());
  EXPECT_TRUE(again) << again.error();
  return again ? (*again)->api_token() : std::string();
}

TEST_F(TokenTest, SetTokenWhileCredentialsAndUploadsRun) {
  const std::string first = signed_in_token();
  const std::string second = sign_in_again(*backend_);
  // With equal tokens the checks below could not show that a replacement took place.
  ASSERT_NE(first, second);
  auto state = make_state();
  constexpr int kSales = 8;
  for (int i = 0; i < kSales; ++i) write_local(sale(i));
  // Taken after both sign-ins, so that only the fetches and uploads below are counted.
  const std::int64_t mark = log_mark();

  std::atomic<bool> done{false};
  std::atomic<int> replaced{0};
  std::thread setter([&] {
    while (!done.load()) {
      // An even count sets the second token and an odd one the first, so each pass swaps them. A
      // read that is neither would mean a torn or lost value.
      set_token(*state, replaced.load() % 2 == 0 ? second : first);
      ++replaced;
      const std::string seen = current_token(*state);
      EXPECT_TRUE(seen == first || seen == second);
    }
  });

  std::vector<runtime::JoinHandle<client::Result<client::SyncCredentials>>> fetches;
  for (int i = 0; i < 16; ++i) fetches.push_back(runtime::spawn(make_store_connector(state)->fetch_sync_credentials()));
  std::shared_ptr<client::BackendConnector> uploader = make_store_connector(state);
  // One call per queued sale: the eight calls must leave the queue empty.
  for (int i = 0; i < kSales; ++i) {
    client::Status uploaded = runtime::block_on(uploader->upload_data());
    EXPECT_TRUE(uploaded) << uploaded.error().display();
  }
  for (auto& fetch : fetches) {
    runtime::JoinResult<client::Result<client::SyncCredentials>> fetched = runtime::block_on(fetch.join());
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(*fetched) << fetched->error().display();
  }
  // The setter swaps until this flag is raised, so it keeps going across all fetches and uploads,
  // and the join makes its count final.
  done = true;
  setter.join();

  EXPECT_GT(replaced.load(), 0);
  EXPECT_EQ(queue_length(), 0);
  std::vector<ApiRequest> sent = api_requests_since(mark);
  // 16 fetches and 8 uploads make 24 requests, so a silent retry would fail here.
  EXPECT_EQ(sent.size(), 16u + kSales);
  std::set<std::string> headers;
  // A request without the header is recorded as (none), which matches neither token and fails the
  // check below.
  for (const ApiRequest& r : sent) headers.insert(r.header("Authorization").value_or("(none)"));
  for (const std::string& header : headers) {
    EXPECT_TRUE(header == "JWT " + first || header == "JWT " + second) << header;
  }
}

// Everything the sync client logs, at every level.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this object and may be called from other threads, hence the lock; the
    // destructor must put the earlier sink back before the members go.
    previous_ = client::set_log_sink([this](const client::LogRecord& record) {
      std::lock_guard guard(lock_);
      text_ += std::string(record.target) + " " + std::string(record.text) + "\n";
    });
  }
  ~LogCapture() { client::set_log_sink(std::move(previous_)); }
  std::string text() {
    std::lock_guard guard(lock_);
    return text_;
  }

 private:
  client::LogSink previous_;
  std::mutex lock_;
  std::string text_;
};

TEST_F(TokenTest, NoSecretReachesStandardErrorOrTheLog) {
  // A password sign-in, so that the password is one of the secrets the run must not show.
  const std::string password = "kilele-cashier-1";
  http::Client http = *http::Client::create();
  const std::string login = R"({"email":"zawadi@nyota-duka.test","password":")" + password + "\"}";
  http::Request request("POST", backend_->api_url() + "/api/users/login",
                        {http::Header("Content-Type", "application/json")}, http::Bytes(login.begin(), login.end()));
  auto response = runtime::block_on(http.send(std::move(request)));
  ASSERT_TRUE(response && response->status() == 200);
  auto body = runtime::block_on(http::read_all(response->take_body()));
  ASSERT_TRUE(body);
  auto reply = json::parse_value(std::string(body->begin(), body->end()));
  ASSERT_TRUE(reply);
  const std::string token = reply->object().find("token")->string();
  const std::string refused_token = "tok-Refused-9fQ2xLm7ZpR4";
  const std::vector<std::string> secrets = {token, refused_token, password, signed_in_token()};

  std::vector<std::string> error_texts;
  // Both renderings are kept, as a secret could show in one and not in the other. Four rounds of
  // two failing calls give 4 x 2 x 2 = 16 texts, the least the test accepts, and the download
  // error can add two more.
  const auto keep = [&](const client::OstrelError& error) {
    error_texts.push_back(error.display());
    error_texts.push_back(error.debug());
  };

  LogCapture log;
  ::testing::internal::CaptureStderr();
  {
    // The state and its connectors are used only within this block, which ends before the captured
    // text is collected.
    auto state = make_state(std::nullopt, std::nullopt, token);
    // Success: credentials, and a sale with a line the back end takes.
    ASSERT_TRUE(fetch(state));
    // The customers table has no upload handler, so this row brings out the dropped-row message
    // looked for later.
    write_local(sale(1) + "; INSERT INTO customers(id, name) VALUES ('c1', 'A')");
    ASSERT_TRUE(upload(state));
    // Refusals and transport failures of both operations.
    write_local(sale(2));
    api_fault(R"("kind":"status","status":500,"count":2,"body":"internal")");
    if (auto failed = fetch(state); !failed) keep(failed.error());
    if (auto failed = upload(state); !failed) keep(failed.error());
    api_fault(R"("kind":"drop","count":4)");
    if (auto failed = fetch(state); !failed) keep(failed.error());
    if (auto failed = upload(state); !failed) keep(failed.error());
    control("DELETE", "/faults");
    set_token(*state, refused_token);
    if (auto failed = fetch(state); !failed) keep(failed.error());
    if (auto failed = upload(state); !failed) keep(failed.error());
    // The line break would start another header if it were sent as it stands; both calls are meant
    // to fail, and their errors must not quote the token.
    set_token(*state, refused_token + "\r\nX-Other: 1");
    if (auto failed = fetch(state); !failed) keep(failed.error());
    if (auto failed = upload(state); !failed) keep(failed.error());

    // The same through the sync client's actors: a download and an upload, then new credentials
    // refused.
    set_token(*state, token);
    runtime::block_on(client::connect(database(), client::SyncOptions(100ms, make_store_connector(state), true)));
    EXPECT_TRUE(test_support::eventually([&] { return rows("products") > 0; }, 30s, test_support::kBackendPoll));
    // Sale 2 is still queued from the failed uploads, so an empty queue shows that the actors
    // uploaded it.
    EXPECT_TRUE(test_support::eventually([&] { return queue_length() == 0; }, 30s, test_support::kBackendPoll));
    // The token is swapped before the streams are closed, so the reconnect fetches credentials
    // with the refused one and gets the 401.
    set_token(*state, refused_token);
    control("POST", "/streams/close");
    EXPECT_TRUE(wait_for_download_error(
        [](const client::OstrelError& e) { return e.display().find("HTTP 401 calling") != std::string::npos; }));
    if (std::optional<client::OstrelError> error = download_error()) keep(*error);
    disconnect_now();
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string log_text = log.text();

  EXPECT_GE(error_texts.size(), 16u);
  // Finding this line and a non-empty log shows that both captures worked; without that, the
  // absence of secrets would prove nothing.
  EXPECT_NE(stderr_text.find("[connector] no upload handler for table 'customers' (id=c1), dropping"),
            std::string::npos)
      << stderr_text;
  EXPECT_FALSE(log_text.empty());
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << "standard error shows a secret";
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "the log shows a secret";
    for (const std::string& text : error_texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quorvel::connector::testing
