// The body as a stream: chunks as they arrive, a bounded buffer that holds the sender back, one
// error when the body breaks off, and a transfer that ends the moment its reader lets go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "http/testing/loopback_server.hpp"
#include "runtime/time.hpp"

namespace http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the body to its end and posts to the signal after each chunk, which is what lets the
// server send the following one. The signal is borrowed and must outlive the task.
runtime::Task<std::expected<std::vector<std::string>, Error>> read_confirming(Client client, std::string url,
                                                                              Signal* received) {
  auto response = co_await client.send(Request("GET", std::move(url)));
  if (!response) co_return std::unexpected(response.error());
  BodyStream body = response->take_body();
  std::vector<std::string> chunks;
  while (auto item = co_await body.next()) {
    if (!*item) co_return std::unexpected(item->error());
    chunks.push_back(text(**item));
    received->post();
  }
  co_return chunks;
}

TEST(BodyStream, GivesEachChunkAsSoonAsItArrives) {
  // The server sends the next chunk only once the client has seen the previous one: a client that
  // held chunks back until the body ended would stall the server here.
  Signal received;
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    c.send(response(200, {{"Transfer-Encoding", "chunked"}}));
    for (int i = 0; i < 5; ++i) {
      c.send(chunk("chunk-" + std::to_string(i)));
      // If no confirmation comes within two seconds the handler gives up without the terminating
      // chunk, so a client that withholds data fails the test instead of hanging it.
      if (!received.wait_for(2s)) return;
    }
    // A zero-length chunk ends a chunked body; the client's next() then answers std::nullopt and
    // its loop stops.
    c.send(chunk(""));
  });
  const Client client = make_client();
  auto chunks = run_bounded(read_confirming(client, server.url("/stream"), &received));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
  // Comparing the list, not the joined text, also checks the boundaries: two chunks can't merge,
  // because the second isn't sent before the first was read.
  EXPECT_EQ(*chunks, (std::vector<std::string>{"chunk-0", "chunk-1", "chunk-2", "chunk-3", "chunk-4"}));
}

// Each reply has a complete head and then breaks its own framing, so the exchange itself succeeds
// and the failure shows up in the body, behind the bytes that did arrive.
TEST(BodyStream, ABodyCutShortEndsInOneErrorAfterTheData) {
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // What breaks in each row: Content-Length promises 10 bytes and 4 come; the zero-length chunk is
  // missing; the size line "a" is hexadecimal for 10 but 3 bytes follow; "zz" is not a hexadecimal
  // size, so nothing after "abc" counts as data.
  const std::vector<Case> table = {
      {"fewer bytes than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd"},
      {"chunked without the last chunk", chunked + chunk("abc") + chunk("de"), "abcde"},
      {"the connection lost inside a chunk", chunked + chunk("abc") + "a\r\nxyz", "abcxyz"},
      {"a malformed chunk size", chunked + chunk("abc") + "zz\r\nxyz\r\n0\r\n\r\n", "abc"},
  };
  std::vector<std::string> wires;
  for (const Case& c : table) wires.push_back(c.wire);
  LoopbackServer server(serve_table(std::move(wires)), table.size() + 2);
  const Client client = make_client();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    auto result = run_exchange(client, Request("GET", server.url(case_path(i))));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body.data(), table[i].data);
    ASSERT_TRUE(result->body.error.has_value());
    EXPECT_EQ(kind_name(result->body.error->kind()), kind_name(ErrorKind::kBody));
    EXPECT_NE(result->body.error->curl_code(), 0);
    EXPECT_FALSE(result->body.error->message().empty());
    // The state hands out its failure once and then only std::nullopt, so nothing may follow the
    // error.
    EXPECT_EQ(result->body.extra_items, 0);
  }
}

// Byte i of the large bodies below, so that a reordered or duplicated chunk shows.
char pattern(std::size_t i) { return static_cast<char>(i % 251); }

// What read_slowly() saw: the first two fields describe the time before its first read, the last
// two the drained body.
struct BackPressure {
  std::size_t written_while_unread = 0;  // by the server, once its writes stopped advancing
  bool writes_stopped = false;
  std::size_t read = 0;
  bool in_order = true;
};

// Works in two phases: it watches the server's byte counter without touching the body until the
// counter stands still, then drains everything and checks each byte. The counter is atomic because
// the server advances it while this task looks.
runtime::Task<std::expected<BackPressure, Error>> read_slowly(Client client, std::string url,
                                                              const std::atomic<std::size_t>* written) {
  auto response = co_await client.send(Request("GET", std::move(url)));
  if (!response) co_return std::unexpected(response.error());
  BackPressure result;
  // Read nothing until the server's writes have not moved for a while (or it wrote everything).
  const auto give_up = Clock::now() + 4s;
  std::size_t last = written->load();
  auto unchanged_since = Clock::now();
  while (Clock::now() < give_up) {
    // Suspends the task rather than blocking its thread, and sets how finely a standstill is
    // measured.
    co_await runtime::sleep(20ms);
    if (const std::size_t now = written->load(); now != last) {
      last = now;
      unchanged_since = Clock::now();
    } else if (Clock::now() - unchanged_since >= 300ms) {
      // Reached after 300 ms without progress, about fifteen looks at 20 ms each. If the four
      // seconds run out first the flag stays false and the test fails.
      result.writes_stopped = true;
      break;
    }
  }
  result.written_while_unread = last;
  BodyStream body = response->take_body();
  while (auto item = co_await body.next()) {
    if (!*item) co_return std::unexpected(item->error());
    for (std::uint8_t byte : **item) {
      // The running count is the byte's offset in the whole body. 251 doesn't divide a power of
      // two, so a lost 16384-byte chunk shifts the expected value by 69 and shows at once. The
      // cast matters where char is signed: values above 127 would otherwise never compare equal.
      if (static_cast<char>(byte) != pattern(result.read)) result.in_order = false;
      ++result.read;
    }
  }
  co_return result;
}

TEST(BodyStream, AReaderThatDoesNotReadHoldsTheSenderBack) {
  constexpr std::size_t kTotal = 6u << 20;
  constexpr std::size_t kBlock = 64u << 10;
  std::atomic<std::size_t> written{0};
  LoopbackServer server([&](ServerConnection& c) {
    if (!c.read_request()) return;
    // Limits how much the kernel takes on the server's side, so that a stalled client blocks
    // send() early in the 6 MiB body.
    c.set_send_buffer(64 << 10);
    c.send(response(200, {{"Content-Length", std::to_string(kTotal)}}));
    std::string block(kBlock, '\0');
    for (std::size_t offset = 0; offset < kTotal; offset += kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) block[i] = pattern(offset + i);
      if (!c.send(block)) return;
      // Counted only after send() returns, so a block stuck in a blocked write is not included.
      written += kBlock;
    }
  });
  const Client client = make_client(64u << 10);
  auto result = run_bounded(read_slowly(client, server.url("/large"), &written));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // With the reader idle the server got no further than what the socket buffers and the client's
  // small buffer hold; without the pause curl would have swallowed the whole body.
  EXPECT_TRUE(result->writes_stopped);
  // Half is 3145728 bytes, or 48 of the 96 blocks.
  EXPECT_LT(result->written_while_unread, kTotal / 2) << "the sender was not held back";
  // The whole body must still arrive, which proves that a held-back transfer is resumed once the
  // reader starts draining.
  EXPECT_EQ(result->read, kTotal);
  EXPECT_TRUE(result->in_order);
}

// The moment at which the reader gives up its transfer; let_go() acts on it and the server's
// handler picks its reply by it.
enum class LetGo {
  kCancelWhileAwaitingHead,
  kDropResponseUnread,
  kDropStreamMidBody,
  kDropStreamWhilePaused,
};

// Brings a request to the chosen point, records the time and returns, so that destroying the
// frame's locals drops the response or stream. The result says only whether that point was
// reached, not whether the connection closed.
runtime::Task<bool> let_go(Client client, std::string url, LetGo how, std::atomic<Clock::rep>* let_go_at) {
  const auto mark = [&] { let_go_at->store(Clock::now().time_since_epoch().count()); };
  Request request("GET", std::move(url));
  if (how == LetGo::kCancelWhileAwaitingHead) {
    // The server never answers in this case, so an empty result, meaning the timeout struck, is
    // the expected one. By the time it is marked the send has already been cancelled.
    auto result = co_await runtime::with_timeout(client.send(std::move(request)), 200ms);
    mark();
    co_return !result.has_value();
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return false;
  if (how == LetGo::kDropResponseUnread) {
    mark();
    co_return true;  // the response goes with this frame
  }
  BodyStream body = response->take_body();
  // Gives the server time to fill the client's buffer, so that the transfer is paused before the
  // first read. Taking one 16 KiB chunk from a full 64 KiB buffer leaves 49152 bytes, above the
  // half at which next() asks for a resume.
  if (how == LetGo::kDropStreamWhilePaused) co_await runtime::sleep(200ms);
  auto first = co_await body.next();
  mark();
  co_return first.has_value() && first->has_value();
}

TEST(BodyStream, LettingGoClosesTheConnectionAtOnce) {
  struct Case {
    const char* name;
    LetGo how;
  };
  for (const Case& c : {Case{"cancelling the task awaiting the head", LetGo::kCancelWhileAwaitingHead},
                        Case{"dropping the response unread", LetGo::kDropResponseUnread},
                        Case{"dropping the stream mid-body", LetGo::kDropStreamMidBody},
                        Case{"dropping a paused stream", LetGo::kDropStreamWhilePaused}}) {
    SCOPED_TRACE(c.name);
    // These stand before the server because its handler writes to them by reference: locals are
    // destroyed in reverse order, so the server goes first.
    std::atomic<Clock::rep> let_go_at{0};
    std::atomic<Clock::rep> closed_at{0};
    std::atomic<bool> saw_close{false};
    LoopbackServer server([&](ServerConnection& conn) {
      if (!conn.read_request()) return;
      if (c.how == LetGo::kDropStreamWhilePaused) {
        // Promises 1 GiB, far more than the buffers hold, so the send loop can't end by finishing
        // the body.
        conn.send(response(200, {{"Content-Length", std::to_string(1u << 30)}}));
        const std::string block(64u << 10, 'x');
        // Blocks once the client's buffers are full; fails when the client closes.
        while (conn.send(block)) {
        }
      } else {
        if (c.how != LetGo::kCancelWhileAwaitingHead) {
          // The body is left open after one chunk, so the close seen below can't come from a
          // response that simply ended.
          conn.send(response(200, {{"Transfer-Encoding", "chunked"}}) + chunk("first"));
        }
        // On a timeout saw_close stays false, and the assertion below reports it.
        if (!conn.wait_peer_closed(3s)) return;
      }
      // Stored before saw_close, so whoever sees that flag set also reads a valid time.
      closed_at = Clock::now().time_since_epoch().count();
      saw_close = true;
    });
    // Outlives the wait below, so the close must come from letting go of the transfer and not from
    // the client shutting down.
    const Client client = make_client(64u << 10);
    EXPECT_TRUE(run_bounded(let_go(client, server.url("/held"), c.how, &let_go_at)));
    const auto give_up = Clock::now() + 3s;
    while (!saw_close && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(saw_close) << "the server never saw its connection close";
    // Both times come from the same steady clock. The difference may be negative when cancelling,
    // since the abort precedes the mark, and that passes too.
    const auto delay = Clock::duration(closed_at.load() - let_go_at.load());
    EXPECT_LT(delay, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  }
}

}  // namespace
}  // namespace http::testing
