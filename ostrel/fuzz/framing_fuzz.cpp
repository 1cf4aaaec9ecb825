// Feeds arbitrary bytes to the two framings of the streaming sync response, as a body cut into
// chunks. The first byte picks the framing and whether the body ends or fails after its last chunk;
// the second seeds the chunk sizes (empty chunks included; 0 is the body in one chunk); the rest is
// the body.
//
// What must hold: the items are those of the body read whole by the framing's rule (written out
// again below, from the header comments of sync/stream.hpp), whatever the cut; after the end or the
// one error, every read is the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "runtime/executor.hpp"
#include "sync/stream.hpp"
#include "sync/sync_event.hpp"

namespace {

using ostrel::client::OstrelError;
using ostrel::client::Result;
using ostrel::client::SyncEvent;

void require(bool holds) {
  if (!holds) std::abort();
}

const std::string kBodyError =
    "error " + ostrel::client::http_error(http::Error(http::ErrorKind::kBody, "connection reset")).display();

class ScriptedBody final : public ostrel::client::HttpBodyStream {
 public:
  ScriptedBody(std::deque<http::Bytes> chunks, bool fails) : chunks_(std::move(chunks)), fails_(fails) {}

  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    if (chunks_.empty()) {
      if (fails_) {
        co_return Result<http::Bytes>(
            std::unexpected(ostrel::client::http_error(http::Error(http::ErrorKind::kBody, "connection reset"))));
      }
      co_return std::nullopt;
    }
    http::Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return Result<http::Bytes>(std::move(chunk));
  }

 private:
  std::deque<http::Bytes> chunks_;
  bool fails_;
};

std::string describe(const std::optional<Result<SyncEvent>>& item) {
  if (!item) return "end";
  if (!*item) return "error " + item->error().display();
  if (const auto* line = std::get_if<ostrel::client::sync_event::BinaryLine>(&**item)) {
    return "bin " + std::string(line->data.begin(), line->data.end());
  }
  if (const auto* line = std::get_if<ostrel::client::sync_event::TextLine>(&**item)) return "text " + line->data;
  std::abort();  // a framing yields lines only
}

// The framing runs on an io_context of this thread: the scripted body never waits, and handing
// each input to the runtime's threads would cost more than the framing itself.
template <class Framer>
std::vector<std::string> frame(std::deque<http::Bytes> chunks, bool fails) {
  static asio::io_context context;
  Framer framer(std::make_unique<ScriptedBody>(std::move(chunks), fails));
  std::optional<std::vector<std::string>> result;
  auto task = [](Framer& f) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      std::optional<Result<SyncEvent>> item = co_await f.next();
      out.push_back(describe(item));
      if (!item || !*item) break;
    }
    for (int i = 0; i < 2; ++i) {
      std::optional<Result<SyncEvent>> item = co_await f.next();
      out.push_back(describe(item));
    }
    co_return out;
  };
  asio::co_spawn(context, task(framer), [&result](std::exception_ptr error, std::vector<std::string> items) {
    if (error) std::abort();
    result = std::move(items);
  });
  context.restart();
  context.run();
  require(result.has_value());
  return std::move(*result);
}

std::string parsing_error(const char* text) {
  return "error " + OstrelError(ostrel::client::SyncServiceResponseParsing{text}).display();
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || text.size() - i < n) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A closed item list: after its last item, the two reads that must be ends.
std::vector<std::string> closed(std::vector<std::string> items, std::string last) {
  items.push_back(std::move(last));
  items.insert(items.end(), {"end", "end"});
  return items;
}

std::vector<std::string> expected_documents(std::string_view body, bool fails) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t left = body.size() - pos;
    if (left == 0) return closed(items, fails ? kBodyError : "end");
    if (left < 4) return closed(items, fails ? kBodyError : parsing_error("stream ended in object"));
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + pos);
    const auto length = static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                                  (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
    if (length < 5) return closed(items, parsing_error("Invalid length header for BSON"));
    if (static_cast<std::size_t>(length) > ostrel::client::kMaxSyncLineBytes) {
      return closed(items, parsing_error("BSON document larger than 64 MiB"));
    }
    if (left < static_cast<std::size_t>(length)) {
      return closed(items, fails ? kBodyError : parsing_error("stream ended in object"));
    }
    items.push_back("bin " + std::string(body.substr(pos, static_cast<std::size_t>(length))));
    pos += static_cast<std::size_t>(length);
  }
}

std::vector<std::string> expected_lines(std::string_view body, bool fails) {
  static const std::string kNotText = parsing_error("Expected text lines, but got utf-8 decoding error.");
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t feed = body.find('\n', pos);
    if (feed == std::string_view::npos) break;
    const std::string_view line = body.substr(pos, feed - pos);
    if (!is_utf8(line)) return closed(items, kNotText);
    items.push_back("text " + std::string(line));
    pos = feed + 1;
  }
  if (fails) return closed(items, kBodyError);  // the unfinished line is not handed on
  const std::string_view last = body.substr(pos);
  if (last.empty()) return closed(items, "end");
  if (!is_utf8(last)) return closed(items, kNotText);
  items.push_back("text " + std::string(last));
  return closed(items, "end");
}

// Cuts `body` into chunks whose sizes come from a small generator seeded by `seed`; some are empty.
std::deque<http::Bytes> cut(std::string_view body, std::uint8_t seed) {
  std::deque<http::Bytes> chunks;
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t pos = 0;
  while (pos < body.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = std::min<std::size_t>((state >> 16) % 9, body.size() - pos);
    chunks.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(pos),
                        body.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  if (seed % 5 == 0) chunks.emplace_back();  // an empty chunk just before the end
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool bson = (data[0] & 1) != 0;
  const bool fails = (data[0] & 2) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  // One cut per input (the body whole when the seed says 0): each framing pass allocates coroutine
  // frames of a few kB, which the sanitizer fills, so two passes would halve the executions.
  std::deque<http::Bytes> pieces;
  if (data[1] != 0) {
    pieces = cut(body, data[1]);
  } else if (!body.empty()) {
    pieces.emplace_back(body.begin(), body.end());
  }
  const std::vector<std::string> expected = bson ? expected_documents(body, fails) : expected_lines(body, fails);
  const std::vector<std::string> items = bson ? frame<ostrel::client::BsonFramer>(std::move(pieces), fails)
                                              : frame<ostrel::client::LineFramer>(std::move(pieces), fails);
  require(items == expected);
  return 0;
}
