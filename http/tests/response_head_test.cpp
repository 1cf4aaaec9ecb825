// What a response head says: status, headers, content type and content length, for the shapes of
// response a server may send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "http/testing/loopback_server.hpp"

namespace http::testing {
namespace {

// Plays fixed response bytes from a loopback server and compares the head and body the client
// makes of them with the row's expectations. A row's index ties the two sides together: the server
// gets the wires in table order, and the client asks for the path made from the same index. One
// client runs through the whole table, and the final count of requests shows that no row caused
// more than one.
struct HeadCase {
  const char* name;
  std::string wire;  // the server's bytes; it closes the connection after them
  std::uint16_t status;
  std::optional<std::string> content_type;
  // The length the client should report, which isn't always the header's number: the chunked row
  // with Content-Length 999 expects none, and the HEAD row with 100 expects 0.
  std::optional<std::uint64_t> content_length;
  std::string body;
  Headers headers;  // the whole header list expected
  // Last and with a default, so that a row names a method only when it isn't GET; the HEAD row is
  // the one that does.
  std::string method = "GET";
};

// In the chunked rows chunk("") ends the body. The trailers row writes its last chunk by hand
// instead, because the trailer field has to stand between the line with size 0 and the closing
// blank line.
std::vector<HeadCase> head_cases() {
  return {
      {"a declared length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello",
       200,
       "application/json",
       5,
       "hello",
       {{"Content-Type", "application/json"}, {"Content-Length", "5"}}},
      {"a chunked body declares no length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hel") + chunk("lo") + chunk(""),
       200,
       std::nullopt,
       std::nullopt,
       "hello",
       {{"Transfer-Encoding", "chunked"}}},
      // The framing is chunked whatever the length says (a server or proxy that sends both is
      // broken, and trusting the length would be the request-smuggling mistake).
      {"chunked wins over a Content-Length beside it",
       "HTTP/1.1 200 OK\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abc") + chunk(""),
       200,
       std::nullopt,
       std::nullopt,
       "abc",
       {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}},
      {"a body until close declares no length",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
       200,
       std::nullopt,
       std::nullopt,
       "abc",
       {{"Connection", "close"}}},
      {"500 is a response",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       500,
       std::nullopt,
       4,
       "oops",
       {{"Content-Length", "4"}}},
      {"401 is a response",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       401,
       std::nullopt,
       0,
       "",
       {{"Content-Length", "0"}}},
      {"302 is returned, not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       302,
       std::nullopt,
       0,
       "",
       {{"Location", "/elsewhere"}, {"Content-Length", "0"}}},
      {"a content type with a byte above 0x7E is no content type",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; name=caf\xC3\xA9\r\nContent-Length: 0\r\n\r\n",
       200,
       std::nullopt,
       0,
       "",
       {{"Content-Type", "text/plain; name=caf\xC3\xA9"}, {"Content-Length", "0"}}},
      {"a tab in the content type is allowed",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain;\tcharset=utf-8\r\nContent-Length: 0\r\n\r\n",
       200,
       "text/plain;\tcharset=utf-8",
       0,
       "",
       {{"Content-Type", "text/plain;\tcharset=utf-8"}, {"Content-Length", "0"}}},
      {"the first content type counts, also when it is unusable",
       "HTTP/1.1 200 OK\r\ncontent-type: a/\xFF\r\nContent-Type: b/ok\r\nContent-Length: 0\r\n\r\n",
       200,
       std::nullopt,
       0,
       "",
       {{"content-type", "a/\xFF"}, {"Content-Type", "b/ok"}, {"Content-Length", "0"}}},
      {"an interim 100 is not the response",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201,
       std::nullopt,
       2,
       "ok",
       {{"Content-Length", "2"}}},
      {"trailers are not headers and not body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" + chunk("data") +
           "0\r\nX-Sum: 42\r\n\r\n",
       200,
       std::nullopt,
       std::nullopt,
       "data",
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}}},
      {"values lose surrounding blanks, keep inner ones",
       "HTTP/1.1 200 OK\r\nX-Pad:  \t spaced  out \t\r\nContent-Length: 0\r\n\r\n",
       200,
       std::nullopt,
       0,
       "",
       {{"X-Pad", "spaced  out"}, {"Content-Length", "0"}}},
      {"204 has an empty body", "HTTP/1.1 204 No Content\r\n\r\n", 204, std::nullopt, 0, "", {}},
      {"a HEAD response's body is empty whatever its length says",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       200,
       std::nullopt,
       0,
       "",
       {{"Content-Length", "100"}},
       "HEAD"},
  };
}

TEST(ResponseHead, StatusHeadersContentTypeAndLength) {
  const std::vector<HeadCase> table = head_cases();
  std::vector<std::string> wires;
  // Copied, not moved out of the table, and in the same order, so that wire i belongs to row i.
  // The table itself is still needed for the comparisons below.
  for (const HeadCase& c : table) wires.push_back(c.wire);
  LoopbackServer server(serve_table(std::move(wires)), table.size() + 2);
  const Client client = make_client();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const HeadCase& c = table[i];
    SCOPED_TRACE(c.name);
    auto result = run_exchange(client, Request(c.method, server.url(case_path(i))));
    // The 401 and 500 rows pass through here too: an error status is still a result with a value,
    // not a failed exchange.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->head.status, c.status);
    // An unusable content type is left unset here while its raw bytes must still appear in the
    // header list compared below. With a/\xFF ahead of b/ok the result is unset; the second header
    // isn't a fallback.
    EXPECT_EQ(result->head.content_type, c.content_type);
    EXPECT_EQ(result->head.content_length, c.content_length);
    EXPECT_EQ(result->head.headers, c.headers);
    // data() joins the chunks, so the row doesn't depend on how the body was split on its way:
    // "hel" and "lo" compare as "hello".
    EXPECT_EQ(result->body.data(), c.body);
    // The message is only evaluated when the check fails, which is exactly when there is an error
    // to read it from.
    EXPECT_FALSE(result->body.error.has_value()) << result->body.error->message();
    // drain asks the stream twice more after its end, and both times it must get nothing.
    EXPECT_EQ(result->body.extra_items, 0);
    // find() takes a name in any case and gives the first header of that name.
    for (const Header& header : c.headers) {
      std::string shouted = header.name;
      // The cast to unsigned char matters because toupper is undefined for negative values other
      // than EOF, which a plain char can hold.
      for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // The expected value is that of the first header with this name, not of the one the loop is
      // at. When the loop reaches Content-Type: b/ok, find("CONTENT-TYPE") must still give a/\xFF
      // from the earlier content-type.
      const auto first =
          std::ranges::find_if(c.headers, [&](const Header& h) { return header_names_equal(h.name, header.name); });
      const std::string* found = result->head.find(shouted);
      ASSERT_NE(found, nullptr) << shouted;
      EXPECT_EQ(*found, first->value);
    }
    // An absent name gives null. This is the only lookup made for the 204 row, whose header list
    // is empty, so the loop above does nothing there.
    EXPECT_EQ(result->head.find("X-Not-Sent"), nullptr);
  }
  // Every case was one request: the 302 was not followed.
  EXPECT_EQ(server.requests().size(), table.size());
}

}  // namespace
}  // namespace http::testing
