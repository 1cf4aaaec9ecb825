// The sync client against the development back end when the peer goes silent and when a line is too
// long to keep: each test runs again in a child process of its own, the silent peer in a private
// network namespace whose loopback it throttles, the long lines so that the memory high-water mark
// is theirs alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <variant>

#include "ostrel/status.hpp"
#include "sync_service_fault_support.hpp"
#include "test_support/eventually.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kBackendPoll;
using testing::SyncServiceChildTest;

constexpr std::chrono::seconds kChildLimit = testing::kAddressSanitizer || testing::kThreadSanitizer ? 300s : 120s;

bool is_http(const OstrelError& error) { return std::holds_alternative<Http>(error.kind()); }

// The net.ipv4 setting of the current network namespace.
long long ipv4_setting(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  long long value = -1;
  in >> value;
  return value;
}

class SilentPeerTest : public SyncServiceChildTest {
 protected:
  void SetUp() override {
    SyncServiceChildTest::SetUp();
    if (!in_child()) return;
    // A new network namespace has its loopback down; the back end listens on it.
    ASSERT_EQ(testing::shell("ip link set lo up"), 0);
    ASSERT_NO_FATAL_FAILURE(start_backend({.seed = "demo"}));
  }
  void TearDown() override {
    if (in_child()) (void)testing::shell("tc qdisc del dev lo root 2>/dev/null");
    SyncServiceChildTest::TearDown();
  }

  // Traffic of the sync service's port goes to a class of 8 bit/s, where a packet waits longer than
  // the test runs: to the client the service has gone silent, and its keep-alive probes are neither
  // answered nor refused. The store back end and the control API stay reachable, so that the retry
  // can fetch its token and the test can drive the back end meanwhile.
  void throttle_sync_service() {
    const std::string fast = "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip ";
    ASSERT_EQ(testing::shell("tc qdisc add dev lo root handle 1: htb default 1"), 0);
    ASSERT_EQ(testing::shell("tc class add dev lo parent 1: classid 1:1 htb rate 8bit 2>/dev/null"), 0);
    ASSERT_EQ(testing::shell("tc class add dev lo parent 1: classid 1:2 htb rate 10gbit 2>/dev/null"), 0);
    for (std::uint16_t port : {backend_->ports().api, backend_->ports().control}) {
      for (const char* side : {"sport", "dport"}) {
        ASSERT_EQ(testing::shell(fast + side + " " + std::to_string(port) + " 0xffff flowid 1:2"), 0);
      }
    }
    ASSERT_NO_FATAL_FAILURE(spend_burst());
  }

  // A new class lets its first packet through whatever its rate, and a keep-alive probe or a line
  // of the service could be that packet: one datagram to nobody takes it instead, and leaves the
  // class owing for hours.
  static void spend_burst() {
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string payload(1400, 'x');
    const ssize_t sent =
        ::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int sent_errno = errno;
    ::close(sock);
    ASSERT_EQ(sent, static_cast<ssize_t>(payload.size())) << std::strerror(sent_errno);
  }
};

TEST_F(SilentPeerTest, EndsTheStreamWithHttpAndTheRetrySyncsOnceThePeerIsBack) {
  if (!in_child()) {
    const int probe = testing::shell(
        "unshare -rn sh -c 'ip link set lo up && tc qdisc add dev lo root handle 1: htb default 1 && "
        "tc class add dev lo parent 1: classid 1:1 htb rate 8bit' >/dev/null 2>&1");
    if (probe != 0) {
      GTEST_SKIP() << "needs a private network namespace (`unshare -rn`) and tc (iproute2) to throttle its "
                      "loopback; `unshare -rn sh -c 'ip link set lo up && tc qdisc add ...'` failed here";
    }
    ASSERT_NO_FATAL_FAILURE(testing::expect_child_passes(testing::run_in_child({"unshare", "-rn"}, kChildLimit)));
    return;
  }

  generate(R"({"ops":1000,"buckets":2,"tables":2})");
  http::ClientOptions options;
  options.keepalive_idle = 1s;
  options.keepalive_interval = 1s;
  ASSERT_NO_FATAL_FAILURE(open_generated_with(options));
  connect_now();
  ASSERT_TRUE(wait_for_rows("t0", 500));
  ASSERT_TRUE(wait_for_rows("t1", 500));
  ASSERT_FALSE(download_error()) << download_error()->display();

  // curl cannot set the probe count here; the namespace's own setting gives it.
  const long long probes = ipv4_setting("tcp_keepalive_probes");
  std::cout << "keep-alive: " << options.keepalive_idle.count() << " s idle, " << options.keepalive_interval.count()
            << " s interval, " << probes << " probes" << std::endl;

  ASSERT_NO_FATAL_FAILURE(throttle_sync_service());
  const auto throttled = std::chrono::steady_clock::now();
  const int fetches = connector_->calls();
  // Sent down the silent stream, so they can arrive only through the next one.
  control("POST", "/dataset/rows",
          R"({"put":[{"bucket":"bucket0","table":"t0","id":"late-1","data":{"n":1001,"text":"late"}},)"
          R"({"bucket":"bucket1","table":"t0","id":"late-2","data":{"n":1002,"text":"late"}}]})");

  ASSERT_TRUE(wait_for_download_error(is_http, 40s)) << "the silent stream did not end with an Http error";
  const auto failed_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - throttled);
  std::cout << "the silent stream failed after " << failed_after.count() << " ms: " << download_error()->display()
            << std::endl;
  EXPECT_LE(failed_after, 15s);
  EXPECT_EQ(rows("t0"), 500) << "rows came through the throttled stream";

  // The retry asks for a fresh token at once, whatever the sync service does.
  EXPECT_TRUE(eventually([&] { return connector_->calls() > fetches; }, 10s, kBackendPoll));
  ASSERT_EQ(testing::shell("tc qdisc del dev lo root"), 0);
  EXPECT_TRUE(wait_for_rows("t0", 502)) << "rows: " << rows("t0");
  EXPECT_TRUE(eventually([&] { return !download_error(); }, 30s, kBackendPoll))
      << "still failing: " << download_error()->display();
}

// One oversized input: the framing the back end is set to, its fault, and the display text of the
// download error it must give.
struct Oversized {
  const char* name;
  const char* framing;
  const char* fault;
  const char* display;
  std::chrono::seconds within;
};

void PrintTo(const Oversized& c, std::ostream* out) { *out << c.fault << " in " << c.framing; }

class OversizedLineTest : public SyncServiceChildTest, public ::testing::WithParamInterface<Oversized> {
 protected:
  void SetUp() override {
    SyncServiceChildTest::SetUp();
    if (in_child()) {
      ASSERT_NO_FATAL_FAILURE(start_backend({.seed = "demo"}));
    }
  }
};

// The endless line is read up to its limit before it fails; the huge length, which nothing follows,
// can fail only on its header.
TEST_P(OversizedLineTest, FailsWithItsTextInBoundedMemoryAndTheRetrySyncs) {
  if (!in_child()) {
    ASSERT_NO_FATAL_FAILURE(
        testing::expect_child_passes(testing::run_in_child({}, kChildLimit, testing::memory_measuring_env())));
    return;
  }
  const Oversized& c = GetParam();
  generate(R"({"ops":200,"buckets":2,"tables":2})");
  settings(std::string(R"({"framing":")") + c.framing + R"("})");
  fault(std::string(R"({"server":"sync","kind":")") + c.fault + R"("})");
  open_generated(true);
  const long long before_kb = testing::proc_status_kb("VmHWM").value_or(-1);

  const auto started = std::chrono::steady_clock::now();
  connect_now(300ms);
  std::string first;
  ASSERT_TRUE(wait_for_download_error(
      [&](const OstrelError& e) {
        first = e.display();
        return std::holds_alternative<SyncServiceResponseParsing>(e.kind());
      },
      c.within))
      << "last error: " << first;
  const auto failed_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(first, c.display);
  const long long after_kb = testing::proc_status_kb("VmHWM").value_or(-1);
  std::cout << c.fault << ": failed after " << failed_after.count() << " ms; VmHWM " << before_kb / 1024
            << " MiB before connecting, " << after_kb / 1024 << " MiB at the error" << std::endl;
  ASSERT_GT(after_kb, 0);
  if (testing::kAddressSanitizer) {
    // Its own start-up takes over 100 MiB; what the line adds is held to the bound with the shadow
    // (an eighth) and the redzones the sanitizer puts around every block (measured: 95 MiB).
    EXPECT_LT(after_kb - before_kb, 140 * 1024);
  } else if (testing::kThreadSanitizer) {
    // Every byte the client touches has four of shadow besides (measured: 398 MiB).
    EXPECT_LT(after_kb - before_kb, 500 * 1024);
  } else {
    EXPECT_LT(after_kb, 100 * 1024);
  }
  // The fault was for one request: the retry gets the data set.
  EXPECT_TRUE(wait_for_rows("t0", 100));
  EXPECT_TRUE(wait_for_rows("t1", 100));
}

INSTANTIATE_TEST_SUITE_P(
    SyncService, OversizedLineTest,
    ::testing::Values(Oversized{"EndlessTextLine", "ndjson", "endless-line",
                                "Error decoding stream from sync service: Text line longer than 64 MiB", 60s},
                      Oversized{"HugeBsonLength", "bson", "huge-length",
                                "Error decoding stream from sync service: BSON document larger than 64 MiB", 10s}),
    [](const ::testing::TestParamInfo<Oversized>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ostrel::client
