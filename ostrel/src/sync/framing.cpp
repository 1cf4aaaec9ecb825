// The two framings of the streaming response's body. Both hand on each document or line as soon as it
// is complete and keep only the unfinished one. A chunk may hold many of them, so it is read from a
// position rather than cut, and neither framing reserves room for what a length header promises:
// the service is not trusted to send what it announces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/stream.hpp"

namespace ostrel::client {
namespace {

using Item = std::optional<Result<SyncEvent>>;
using Chunk = std::optional<Result<http::Bytes>>;

Item parse_failure(const char* text) {
  return Result<SyncEvent>(std::unexpected(OstrelError(SyncServiceResponseParsing{text})));
}

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

Item text_line(std::string line) {
  if (!is_utf8(line)) return parse_failure("Expected text lines, but got utf-8 decoding error.");
  return Result<SyncEvent>(sync_event::TextLine{std::move(line)});
}

}  // namespace

BsonFramer::BsonFramer(std::unique_ptr<HttpBodyStream> body) : body_(std::move(body)) {}

runtime::Task<Item> BsonFramer::next() {
  while (body_) {
    if (chunk_pos_ == chunk_.size()) {
      Chunk item = co_await body_->next();
      if (!item) {
        body_.reset();
        if (in_header_ && missing_ == 4) co_return std::nullopt;
        co_return parse_failure("stream ended in object");
      }
      if (!*item) {
        body_.reset();
        co_return Result<SyncEvent>(std::unexpected(std::move(*item).error()));  // the body's own, unchanged
      }
      // An empty chunk is not the end: only the body's end ends the framing.
      chunk_ = std::move(**item);
      chunk_pos_ = 0;
      continue;
    }
    const std::size_t take = std::min(missing_, chunk_.size() - chunk_pos_);
    const auto from = chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_);
    document_.insert(document_.end(), from, from + static_cast<std::ptrdiff_t>(take));
    chunk_pos_ += take;
    missing_ -= take;
    if (missing_ > 0) continue;
    if (in_header_) {
      const std::uint32_t raw = std::uint32_t{document_[0]} | (std::uint32_t{document_[1]} << 8) |
                                (std::uint32_t{document_[2]} << 16) | (std::uint32_t{document_[3]} << 24);
      const auto length = static_cast<std::int32_t>(raw);
      if (length < 5) {
        body_.reset();
        co_return parse_failure("Invalid length header for BSON");
      }
      if (static_cast<std::size_t>(length) > kMaxSyncLineBytes) {
        body_.reset();
        co_return parse_failure("BSON document larger than 64 MiB");
      }
      in_header_ = false;
      missing_ = static_cast<std::size_t>(length) - 4;
      continue;
    }
    in_header_ = true;
    missing_ = 4;
    std::vector<std::uint8_t> document = std::move(document_);
    document_.clear();
    co_return Result<SyncEvent>(sync_event::BinaryLine{std::move(document)});
  }
  co_return std::nullopt;
}

LineFramer::LineFramer(std::unique_ptr<HttpBodyStream> body) : body_(std::move(body)) {}

runtime::Task<Item> LineFramer::next() {
  while (!done_) {
    const auto* data = reinterpret_cast<const char*>(chunk_.data());
    const std::size_t left = chunk_.size() - chunk_pos_;
    const void* feed = left == 0 ? nullptr : std::memchr(data + chunk_pos_, '\n', left);
    if (feed != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - (data + chunk_pos_));
      if (partial_.size() + length > kMaxSyncLineBytes) break;
      std::string line = std::move(partial_);
      partial_.clear();
      line.append(data + chunk_pos_, length);
      chunk_pos_ += length + 1;
      Item item = text_line(std::move(line));
      if (!*item) done_ = true;
      co_return item;
    }
    // The rest of the chunk starts a line that ends in a later one: only then are its bytes copied
    // twice, and each byte is searched once.
    if (partial_.size() + left > kMaxSyncLineBytes) break;
    // Doubling from whatever size the first piece had can land just short of the limit, and the
    // growth past it then holds old and new copies at once: nearly twice the limit. Past a quarter
    // of the limit the buffer goes to the limit in one step instead, so no copy is of more than half.
    if (partial_.size() + left > partial_.capacity() && partial_.capacity() > kMaxSyncLineBytes / 4) {
      partial_.reserve(kMaxSyncLineBytes);
    }
    partial_.append(data + chunk_pos_, left);
    chunk_.clear();
    chunk_pos_ = 0;
    if (!body_) {
      // The body has ended: what is left is the last line, if anything is.
      done_ = true;
      if (partial_.empty()) co_return std::nullopt;
      std::string line = std::move(partial_);
      partial_.clear();
      co_return text_line(std::move(line));
    }
    Chunk item = co_await body_->next();
    if (!item) {
      body_.reset();
      continue;
    }
    if (!*item) {
      done_ = true;
      body_.reset();
      co_return Result<SyncEvent>(std::unexpected(std::move(*item).error()));
    }
    chunk_ = std::move(**item);
  }
  if (done_) co_return std::nullopt;
  done_ = true;
  body_.reset();
  co_return parse_failure("Text line longer than 64 MiB");
}

}  // namespace ostrel::client
