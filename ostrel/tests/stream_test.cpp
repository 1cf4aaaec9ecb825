// The streaming sync request's parts that need no network: the two framings on scripted chunk
// sequences, the choice between them, the item order of a stream over a scripted client, the status
// rule, the endpoint resolution (also against the web-platform-tests' URL suite) and the trace form
// of the events.
#include "sync/stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http_helpers.hpp"
#include "json/value.hpp"
#include "json_helpers.hpp"
#include "runtime/runtime.hpp"
#include "sync/sync_event.hpp"

namespace ostrel::client {
namespace {

using testing::bytes;
using testing::text_member;

using Chunk = std::variant<std::string, OstrelError>;  // bytes, or the body's error

class ScriptedBody final : public HttpBodyStream {
 public:
  explicit ScriptedBody(std::vector<Chunk> chunks, int* reads = nullptr)
      : chunks_(chunks.begin(), chunks.end()), reads_(reads) {}

  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    if (reads_ != nullptr) ++*reads_;
    if (chunks_.empty()) co_return std::nullopt;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (auto* error = std::get_if<OstrelError>(&chunk)) co_return Result<http::Bytes>(std::unexpected(*error));
    co_return Result<http::Bytes>(bytes(std::get<std::string>(chunk)));
  }

 private:
  std::deque<Chunk> chunks_;
  int* reads_;
};

// One item as a short text: "bin <bytes as hex>", "text <data>", "error <display>", or "end".
std::string describe(const std::optional<Result<SyncEvent>>& item) {
  if (!item) return "end";
  if (!*item) return "error " + item->error().display();
  if (const auto* line = std::get_if<sync_event::BinaryLine>(&**item)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "bin ";
    for (std::uint8_t b : line->data) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    return out;
  }
  if (const auto* line = std::get_if<sync_event::TextLine>(&**item)) return "text " + line->data;
  return debug_string(**item);
}

// Every item up to and including the first end, and then two more reads, which must be ends too.
template <class Source>
std::vector<std::string> drain(Source& source) {
  return runtime::block_on([](Source& s) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      std::optional<Result<SyncEvent>> item = co_await s.next();
      out.push_back(describe(item));
      if (!item) break;
    }
    for (int i = 0; i < 2; ++i) {
      std::optional<Result<SyncEvent>> item = co_await s.next();
      out.push_back(describe(item));
    }
    co_return out;
  }(source));
}

template <class Framer>
std::vector<std::string> frame(std::vector<Chunk> chunks) {
  Framer framer(std::make_unique<ScriptedBody>(std::move(chunks)));
  return drain(framer);
}

// A little-endian length header followed by `fill` bytes of 'x' up to that length, so doc(6) is
// "\x06\0\0\0xx"; hex(doc(6)) is its expected rendering.
std::string header(std::int32_t length) {
  const auto u = static_cast<std::uint32_t>(length);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF), static_cast<char>((u >> 16) & 0xFF),
          static_cast<char>(u >> 24)};
}
std::string doc(std::int32_t length) { return header(length) + std::string(static_cast<std::size_t>(length) - 4, 'x'); }
std::string bin(std::int32_t length) {
  std::string out = "bin ";
  const std::string d = doc(length);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : d) {
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 0xF];
  }
  return out;
}

const std::string kEnd = "end";
const std::string kInvalidLength = "error Error decoding stream from sync service: Invalid length header for BSON";
const std::string kEndedInObject = "error Error decoding stream from sync service: stream ended in object";

std::string display_of(OstrelErrorKind kind) { return "error " + OstrelError(std::move(kind)).display(); }

struct FramingCase {
  const char* name;
  std::vector<Chunk> chunks;
  std::vector<std::string> items;  // then two more ends
};

TEST(BsonFramer, CutsDocumentsWhereverTheChunksSplitThem) {
  const std::string d6 = doc(6);
  const std::string d5 = doc(5);
  const std::string d9 = doc(9);
  const FramingCase cases[] = {
      {"empty body", {}, {}},
      {"one document, one chunk", {d6}, {bin(6)}},
      {"split inside the length header", {d6.substr(0, 2), d6.substr(2, 1), d6.substr(3)}, {bin(6)}},
      {"one byte per chunk",
       {d5.substr(0, 1), d5.substr(1, 1), d5.substr(2, 1), d5.substr(3, 1), d5.substr(4, 1)},
       {bin(5)}},
      {"two and a half documents in a chunk, the rest after",
       {d6 + d5 + d9.substr(0, 6), d9.substr(6)},
       {bin(6), bin(5), bin(9)}},
      {"header and body in separate chunks", {header(9), d9.substr(4)}, {bin(9)}},
      {"empty chunks are not the end", {"", d5.substr(0, 2), "", d5.substr(2), ""}, {bin(5)}},
      {"length 4", {header(4) + "rest"}, {kInvalidLength}},
      {"length 0", {header(0)}, {kInvalidLength}},
      {"length -1", {header(-1)}, {kInvalidLength}},
      {"smallest negative length", {header(INT32_MIN)}, {kInvalidLength}},
      {"bad header after a good document", {d5 + header(3)}, {bin(5), kInvalidLength}},
      {"ends three bytes into a header", {d5 + header(7).substr(0, 3)}, {bin(5), kEndedInObject}},
      {"ends inside a document", {d9.substr(0, 8)}, {kEndedInObject}},
      {"ends exactly after a document", {d6, d9}, {bin(6), bin(9)}},
      {"body error between documents",
       {d5, OstrelError(Http{http::Error(http::ErrorKind::kBody, "reset", 56)}), d6},
       {bin(5), display_of(Http{http::Error(http::ErrorKind::kBody, "reset", 56)})}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.items;
    expected.insert(expected.end(), {kEnd, kEnd, kEnd});
    EXPECT_EQ(frame<BsonFramer>(c.chunks), expected);
  }
}

TEST(BsonFramer, RefusesAnOversizedDocumentFromItsHeaderAlone) {
  const std::string too_large = "error Error decoding stream from sync service: BSON document larger than 64 MiB";
  const struct {
    std::int32_t length;
    bool refused;
  } cases[] = {{67'108'864, false}, {67'108'865, true}, {INT32_MAX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Only the header and a few bytes arrive: an accepted length waits for more (and the body's end
    // then finds it unfinished); a refused one fails without reading past the header's chunk.
    int reads = 0;
    BsonFramer framer(std::make_unique<ScriptedBody>(std::vector<Chunk>{header(c.length) + "abc", "def"}, &reads));
    const std::vector<std::string> items = drain(framer);
    EXPECT_EQ(items.front(), c.refused ? too_large : kEndedInObject);
    EXPECT_EQ(reads, c.refused ? 1 : 3);
  }
}

TEST(LineFramer, CutsAtEachLineFeedAndChecksUtf8) {
  const std::string bad_utf8 =
      "error Error decoding stream from sync service: Expected text lines, but got utf-8 decoding error.";
  const FramingCase cases[] = {
      {"empty body", {}, {}},
      {"a, empty line, b", {"a\n\nb"}, {"text a", "text ", "text b"}},
      {"carriage return stays", {"a\r\n"}, {"text a\r"}},
      {"line over many chunks", {"{\"to", "ken\":", "1}", "\n"}, {"text {\"token\":1}"}},
      {"many lines in one chunk", {"1\n2\n3\n"}, {"text 1", "text 2", "text 3"}},
      {"empty chunks change nothing", {"", "x", "", "\n", ""}, {"text x"}},
      {"last line without a line feed", {"a\n", "bc"}, {"text a", "text bc"}},
      {"only a line feed", {"\n"}, {"text "}},
      {"UTF-8 across chunks", {"\xC3", "\xA9\n"}, {"text \xC3\xA9"}},
      {"0xFF", {"ok\n\xFF\nnever\n"}, {"text ok", bad_utf8}},
      {"0xFF in the last line", {"\xFF"}, {bad_utf8}},
      {"encoded surrogate", {"\xED\xA0\x80\n"}, {bad_utf8}},
      {"overlong slash", {"\xC0\xAF\n"}, {bad_utf8}},
      {"past U+10FFFF", {"\xF4\x90\x80\x80\n"}, {bad_utf8}},
      {"truncated sequence", {"\xE2\x82\n"}, {bad_utf8}},
      {"four-byte character", {"\xF0\x9F\x98\x80\n"}, {"text \xF0\x9F\x98\x80"}},
      {"body error after a line",
       {"a\nb", OstrelError(Http{http::Error(http::ErrorKind::kBody, "reset", 56)}), "c\n"},
       {"text a", display_of(Http{http::Error(http::ErrorKind::kBody, "reset", 56)})}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.items;
    expected.insert(expected.end(), {kEnd, kEnd, kEnd});
    EXPECT_EQ(frame<LineFramer>(c.chunks), expected);
  }
}

// A body of `lines` text lines of `length` bytes each, given in chunks of `chunk` bytes, generated as
// it is read so that only the framer holds a line.
class GeneratedBody final : public HttpBodyStream {
 public:
  GeneratedBody(std::size_t total, std::size_t chunk, std::size_t line_feed_every, std::size_t& sent)
      : left_(total), chunk_(chunk), every_(line_feed_every), sent_(sent) {}
  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    if (left_ == 0) co_return std::nullopt;
    const std::size_t n = std::min(left_, chunk_);
    http::Bytes out(n, 'y');
    for (std::size_t i = 0; i < n; ++i) {
      if (every_ != 0 && (sent_ + i + 1) % every_ == 0) out[i] = '\n';
    }
    sent_ += n;
    left_ -= n;
    co_return Result<http::Bytes>(std::move(out));
  }

 private:
  std::size_t left_;
  std::size_t chunk_;
  std::size_t every_;
  std::size_t& sent_;  // outlives the body, which a failed framing lets go
};

TEST(LineFramer, RefusesALineLongerThan64MiBAsSoonAsItPassesTheLimit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const struct {
    const char* name;
    std::size_t every;  // a line feed as every n-th byte (0: none)
    bool refused;
  } cases[] = {
      {"exactly 64 MiB, then a line feed", 64 * kMiB + 1, false},
      {"one byte more", 64 * kMiB + 2, true},
      {"no line feed at all", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sent = 0;
    LineFramer framer(std::make_unique<GeneratedBody>(200 * kMiB, kMiB, c.every, sent));
    std::optional<Result<SyncEvent>> first = runtime::block_on(framer.next());
    ASSERT_TRUE(first.has_value());
    if (c.refused) {
      ASSERT_FALSE(first->has_value());
      EXPECT_EQ(first->error().display(), "Error decoding stream from sync service: Text line longer than 64 MiB");
      // Refused within the chunk that passed the limit, not at the body's end.
      EXPECT_LE(sent, 66 * kMiB);
      EXPECT_FALSE(runtime::block_on(framer.next()).has_value());
    } else {
      ASSERT_TRUE(first->has_value()) << first->error().display();
      EXPECT_EQ(std::get<sync_event::TextLine>(**first).data.size(), 64 * kMiB);
    }
  }
}

// ---- the stream over a scripted client ---------------------------------------------------------

struct Scripted {
  Result<std::uint16_t> status;  // or the failure of the request
  std::optional<std::string> content_type;
  std::vector<Chunk> body;
};

class ScriptedClient final : public HttpClient {
 public:
  explicit ScriptedClient(Scripted script) : script_(std::move(script)) {}
  runtime::Task<Result<HttpResponse>> send_request(HttpRequest request) const override {
    ++*sent_;
    urls_->push_back(request.url);
    if (!script_.status) co_return std::unexpected(script_.status.error());
    HttpResponse response;
    response.status = *script_.status;
    response.content_type = script_.content_type;
    response.body = std::make_unique<ScriptedBody>(script_.body, body_reads_.get());
    co_return std::move(response);
  }
  int sent() const { return *sent_; }
  int body_reads() const { return *body_reads_; }

 private:
  Scripted script_;
  std::shared_ptr<int> sent_ = std::make_shared<int>(0);
  std::shared_ptr<int> body_reads_ = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::string>> urls_ = std::make_shared<std::vector<std::string>>();
};

TEST(SyncStream, ChoosesTheFramingByContentType) {
  // Read as BSON, these bytes are one document of 6; as lines, one line holding the header's bytes.
  const std::string body = header(6) + "a\n";
  const std::string as_bson = bin(6).substr(0, 4 + 8) + "610a";
  const std::string as_lines = "text " + header(6) + "a";
  const struct {
    std::optional<std::string> content_type;
    std::string item;
  } cases[] = {
      {"application/vnd.ostrel.bson-stream", as_bson},
      {"application/vnd.ostrel.bson-stream; charset=binary", as_bson},
      {"application/vnd.ostrel.bson-stream;q=1", as_bson},
      {"application/x-ndjson", as_lines},
      {"application/json", as_lines},
      {"application/VND.OSTREL.BSON-STREAM", as_lines},  // the match is case-sensitive
      {std::nullopt, as_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    SyncStream stream(SyncCredentials("https://sync.example.com/", "t"), "{}",
                      std::make_shared<ScriptedClient>(Scripted{200, c.content_type, {body}}));
    const std::vector<std::string> expected = {"ConnectionEstablished", c.item, kEnd, kEnd, kEnd};
    EXPECT_EQ(drain(stream), expected);
  }
}

TEST(SyncStream, GivesConnectionEstablishedBeforeTheOneErrorOfARequest) {
  const OstrelError transport(Http{http::Error(http::ErrorKind::kTransport, "Could not connect", 7)});
  const struct {
    const char* name;
    const char* endpoint;
    Scripted script;
    std::string error;
    int sent;
  } cases[] = {
      {"401",
       "https://s.example.com/",
       {401, "application/x-ndjson", {"not read\n"}},
       display_of(InvalidCredentials{}),
       1},
      {"500", "https://s.example.com/", {500, std::nullopt, {"not read\n"}}, display_of(UnexpectedStatusCode{500}), 1},
      {"302", "https://s.example.com/", {302, std::nullopt, {}}, display_of(UnexpectedStatusCode{302}), 1},
      {"transport",
       "https://s.example.com/",
       {std::unexpected(transport), std::nullopt, {}},
       "error " + transport.display(),
       1},
      {"not a URL",
       "sync.example.com",
       {200, std::nullopt, {}},
       display_of(InvalidOstrelEndpoint{{"relative URL without a base", "RelativeUrlWithoutBase"}}),
       0},
      {"plain http",
       "http://sync.example.com/",
       {200, std::nullopt, {}},
       display_of(InvalidOstrelEndpoint{{"only https endpoints are accepted (http on a loopback host)", ""}}),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedClient>(c.script);
    SyncStream stream(SyncCredentials(c.endpoint, "t"), "{}", client);
    EXPECT_EQ(client->sent(), 0);  // made without network traffic
    const std::vector<std::string> expected = {"ConnectionEstablished", c.error, kEnd, kEnd, kEnd};
    EXPECT_EQ(drain(stream), expected);
    EXPECT_EQ(client->sent(), c.sent);
    EXPECT_EQ(client->body_reads(), 0);
  }
}

TEST(SyncStream, StopsAtAFramingError) {
  auto client = std::make_shared<ScriptedClient>(
      Scripted{200, "application/vnd.ostrel.bson-stream", {doc(5) + header(2), doc(5)}});
  SyncStream stream(SyncCredentials("https://s.example.com/", "t"), "{}", client);
  const std::vector<std::string> expected = {"ConnectionEstablished", bin(5), kInvalidLength, kEnd, kEnd, kEnd};
  EXPECT_EQ(drain(stream), expected);
  EXPECT_EQ(client->body_reads(), 1);
}

TEST(CheckResponseStatus, OnlyTwoHundredIsSuccess) {
  const struct {
    std::uint16_t status;
    std::optional<OstrelErrorKind> error;
  } cases[] = {
      {200, std::nullopt},
      {401, InvalidCredentials{}},
      {201, UnexpectedStatusCode{201}},
      {204, UnexpectedStatusCode{204}},
      {301, UnexpectedStatusCode{301}},
      {307, UnexpectedStatusCode{307}},
      {403, UnexpectedStatusCode{403}},
      {503, UnexpectedStatusCode{503}},
      {65535, UnexpectedStatusCode{65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Status status = check_response_status(c.status);
    ASSERT_EQ(status.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(status.error().debug(), OstrelError(*c.error).debug());
    }
  }
}

// ---- endpoint resolution -------------------------------------------------------------------------

constexpr const char* kOnlyHttps =
    "Invalid Ostrel endpoint: only https endpoints are accepted (http on a loopback host)";

TEST(ResolveServiceUrl, ResolvesAgainstTheEndpointAndKeepsHttpOnLoopback) {
  const struct {
    const char* endpoint;
    const char* relative;
    const char* expected;  // the URL, or the error's display
  } cases[] = {
      {"https://sync.example.com/base/", "sync/stream", "https://sync.example.com/base/sync/stream"},
      {"https://sync.example.com/base", "sync/stream", "https://sync.example.com/sync/stream"},
      {"https://sync.example.com", "sync/stream", "https://sync.example.com/sync/stream"},
      {"https://sync.example.com/a/b/?q=1#frag", "sync/stream", "https://sync.example.com/a/b/sync/stream"},
      {"https://sync.example.com/a/b?q=1", "write-checkpoint2.json",
       "https://sync.example.com/a/write-checkpoint2.json"},
      {"https://sync.example.com/a/#x", "sync/stream?x=1 2", "https://sync.example.com/a/sync/stream?x=1%202"},
      {"  HTTPS://Sync.Example.COM:443/a/../b/./ ", "sync/stream", "https://sync.example.com/b/sync/stream"},
      {"https://sync.example.com:8443/", "sync/stream", "https://sync.example.com:8443/sync/stream"},
      {"https://user:p%20w@sync.example.com/", "sync/stream", "https://user:p%20w@sync.example.com/sync/stream"},
      {"https://sync.example.com/caf\xC3\xA9/", "sync/stream", "https://sync.example.com/caf%C3%A9/sync/stream"},
      {"http://127.0.0.1:8080/", "sync/stream", "http://127.0.0.1:8080/sync/stream"},
      {"http://127.255.0.9/", "sync/stream", "http://127.255.0.9/sync/stream"},
      {"http://0x7f.1/", "sync/stream", "http://127.0.0.1/sync/stream"},
      {"http://2130706433:80/", "sync/stream", "http://127.0.0.1/sync/stream"},
      {"http://[::1]:9000/x", "sync/stream", "http://[::1]:9000/sync/stream"},
      {"http://[0:0::0:1]/", "sync/stream", "http://[::1]/sync/stream"},
      {"http://LOCALHOST/", "sync/stream", "http://localhost/sync/stream"},
      {"http://sync.example.com/", "sync/stream", kOnlyHttps},
      {"http://128.0.0.1/", "sync/stream", kOnlyHttps},
      {"http://[::2]/", "sync/stream", kOnlyHttps},
      {"http://[::ffff:127.0.0.1]/", "sync/stream", kOnlyHttps},
      {"http://localhost.example.com/", "sync/stream", kOnlyHttps},
      {"http://127.0.0.1.example.com/", "sync/stream", kOnlyHttps},
      {"http://user@127.0.0.1@evil.example.com/", "sync/stream", kOnlyHttps},
      {"ftp://127.0.0.1/", "sync/stream", kOnlyHttps},
      {"wss://sync.example.com/", "sync/stream", kOnlyHttps},
      {"file:///tmp/x", "sync/stream", kOnlyHttps},
      {"mailto:sync@example.com", "sync/stream",
       "invalid argument: URL mailto:sync@example.com must be a valid base URL"},
      {"data:text/plain,x", "sync/stream", "invalid argument: URL data:text/plain,x must be a valid base URL"},
      {"sync.example.com/base", "sync/stream", "Invalid Ostrel endpoint: relative URL without a base"},
      {"", "sync/stream", "Invalid Ostrel endpoint: relative URL without a base"},
      {"https://", "sync/stream", "Invalid Ostrel endpoint: empty host"},
      {"https://sync.example.com:99999/", "sync/stream", "Invalid Ostrel endpoint: invalid port number"},
      {"https://sync.exa mple.com/", "sync/stream", "Invalid Ostrel endpoint: invalid international domain name"},
      {"https://256.1.1.1/", "sync/stream", "Invalid Ostrel endpoint: invalid IPv4 address"},
      {"https://[::1/", "sync/stream", "Invalid Ostrel endpoint: invalid IPv6 address"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "sync/stream", "Invalid Ostrel endpoint: international host names are not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const Result<std::string> url = resolve_service_url(c.endpoint, c.relative);
    EXPECT_EQ(url ? *url : url.error().display(), c.expected);
  }
}

// The resolution against the URL suite of the web-platform-tests, for the cases it can take: http
// and https URLs with ASCII hosts, alone (resolved against the empty reference, which keeps the path
// and drops query and fragment) or as a base for a reference made of a path and maybe a query.
std::optional<json::Value> load_url_suite() {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_CONFORMANCE_DIR) / "wpt" / "urltestdata.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "conformance suite missing: " << path;
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse_value(text);
  if (!value || value->kind() != json::ValueKind::kArray) {
    ADD_FAILURE() << path << " is not an array of cases";
    return std::nullopt;
  }
  return std::move(*value);
}

bool http_scheme(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  std::string lowered;
  for (char c : url.substr(0, 6)) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered.starts_with("http:") || lowered.starts_with("https:");
}

bool has_scheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = reference[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

bool ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the endpoint's authority is ASCII also once percent-decoded.
bool ascii_host(std::string_view endpoint) {
  const std::size_t start = endpoint.find("//") == std::string_view::npos ? 0 : endpoint.find("//") + 2;
  const std::string_view authority = endpoint.substr(start, endpoint.find_first_of("/?#\\", start) - start);
  if (!ascii(authority)) return false;
  for (std::size_t i = authority.find('%'); i != std::string_view::npos; i = authority.find('%', i + 1)) {
    if (i + 1 < authority.size() &&
        std::string_view("89abcdefABCDEF").find(authority[i + 1]) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

TEST(ResolveServiceUrl, AgreesWithTheUrlSuite) {
  const std::optional<json::Value> suite = load_url_suite();
  if (!suite) return;
  int resolved = 0;
  int refused = 0;
  for (const json::Value& c : suite->array()) {
    if (c.kind() != json::ValueKind::kObject) continue;
    const std::string input = text_member(c, "input");
    const json::Value* base_value = c.object().find("base");
    const bool has_base = base_value != nullptr && base_value->kind() == json::ValueKind::kString;
    const bool failure = c.object().find("failure") != nullptr;
    const std::string hostname = text_member(c, "hostname");
    std::string endpoint;
    std::string reference;
    if (!has_base || has_scheme(input)) {
      if (!http_scheme(input)) continue;
      // With a base of its own scheme, "http:x" is a reference to x there, not a URL of its own.
      if (has_base && input.substr(input.find(':') + 1, 2) != "//" &&
          text_member(c, "protocol") == base_value->string().substr(0, base_value->string().find(':') + 1)) {
        continue;
      }
      endpoint = input;
    } else {
      // A reference that is a path (and maybe a query) against an http base.
      const std::string base = base_value->string();
      if (!http_scheme(base) || input.empty() || input[0] == '#' || input.starts_with("//") ||
          input.starts_with("\\\\") || input.starts_with("/\\") || input.starts_with("\\/")) {
        continue;
      }
      if (input.find_first_of("\t\n\r") != std::string::npos || static_cast<unsigned char>(input[0]) <= 0x20 ||
          static_cast<unsigned char>(input.back()) <= 0x20) {
        continue;  // cleaning a reference is the parser's job for page links, not for our own paths
      }
      endpoint = base;
      reference = input;
    }
    if (!ascii_host(endpoint) || hostname.find("xn--") != std::string::npos) {
      continue;  // international host names are refused by design
    }
    SCOPED_TRACE("\"" + input + "\"" + (has_base ? " against " + base_value->string() : ""));
    const Result<ResolvedUrl> url = resolve_url_reference(endpoint, reference);
    if (failure) {
      ++refused;
      if (url) {
        ADD_FAILURE() << "read as " << url->href;
      } else {
        EXPECT_TRUE(std::holds_alternative<InvalidOstrelEndpoint>(url.error().kind())) << url.error().debug();
      }
      continue;
    }
    ++resolved;
    std::string expected = text_member(c, "href");
    expected = expected.substr(0, expected.find('#'));
    if (reference.empty()) expected = expected.substr(0, expected.find('?'));
    ASSERT_TRUE(url.has_value()) << url.error().display() << " instead of " << expected;
    EXPECT_EQ(url->href, expected);
    EXPECT_EQ(url->https, text_member(c, "protocol") == "https:");
  }
  std::cout << "[ COUNTED  ] urltestdata.json: " << resolved << " resolved, " << refused << " refused\n";
  EXPECT_GT(resolved, 100);
  EXPECT_GT(refused, 20);
}

// ---- trace forms ---------------------------------------------------------------------------------

TEST(SyncEventDebug, ShowsLinesByKindAndLengthOnly) {
  auto schema = std::make_shared<const Schema>(std::string("{\"tables\":[]}"));
  std::vector<StreamKey> keys = {make_stream_key("orders", std::string_view("{\"secret\":\"s3cr3t\"}")),
                                 make_stream_key("products", std::nullopt)};
  const struct {
    SyncEvent event;
    const char* expected;
  } cases[] = {
      {sync_event::TextLine{"{\"token\":\"s3cr3t\"}"}, "TextLine { 18 bytes }"},
      {sync_event::TextLine{""}, "TextLine { 0 bytes }"},
      {sync_event::BinaryLine{{5, 0, 0, 0, 0}}, "BinaryLine { 5 bytes }"},
      {sync_event::BinaryLine{{1}}, "BinaryLine { 1 byte }"},
      {sync_event::Stop{}, "Stop"},
      {sync_event::CompletedUpload{}, "CompletedUpload"},
      {sync_event::ConnectionEstablished{}, "ConnectionEstablished"},
      {sync_event::ResponseStreamEnd{}, "ResponseStreamEnd"},
      {sync_event::UpdateSubscriptions{keys},
       "UpdateSubscriptions { keys: [\"orders\" (with parameters), \"products\"] }"},
      {sync_event::UpdateSubscriptions{{}}, "UpdateSubscriptions { keys: [] }"},
      {sync_event::Start{StartDownloadIteration{json::Value(json::Object{}), schema, false, keys}},
       "Start { parameters: 0 members, schema: text, include_defaults: false, active_streams: [\"orders\" (with "
       "parameters), \"products\"] }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.event), c.expected);
  }
}

}  // namespace
}  // namespace ostrel::client
