// Test-only BSON encoding: a builder for hand-made (also malformed) documents, and the BSON twin
// of a JSON text (members kept in their order and repeats kept, integers as int32 when they fit,
// else int64, numbers with a fraction or exponent as doubles, arrays keyed "0", "1", ...).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.hpp"

namespace ostrel::core::testing {

using Bytes = std::vector<std::uint8_t>;

// The body holds just the elements; size field and final 0 are added by bytes(). The adding
// methods return the builder for chaining and check neither order nor repeated keys. Numbers are
// copied in the host's byte order, so the result is BSON on a little-endian host.
class BsonDoc {
 public:
  BsonDoc& i32(std::string_view k, std::int32_t v) {
    head(16, k);
    put(&v, 4);
    return *this;
  }
  BsonDoc& i64(std::string_view k, std::int64_t v) {
    head(18, k);
    put(&v, 8);
    return *this;
  }
  // The type code is open so that other element types with an eight-byte value can use the same
  // method.
  BsonDoc& u64(std::string_view k, std::uint64_t v, std::uint8_t type = 9) {
    head(type, k);
    put(&v, 8);
    return *this;
  }
  BsonDoc& dbl(std::string_view k, double v) {
    head(1, k);
    put(&v, 8);
    return *this;
  }
  BsonDoc& str(std::string_view k, std::string_view v) {
    head(2, k);
    // The length counts the trailing 0: "ab" is written as 3, 'a', 'b', 0. Zero bytes inside the
    // value are kept, because the view's size is used.
    std::int32_t n = static_cast<std::int32_t>(v.size() + 1);
    put(&n, 4);
    put(v.data(), v.size());
    body_.push_back(0);
    return *this;
  }
  BsonDoc& bin(std::string_view k, std::string_view v) {
    head(5, k);
    // Unlike a string, a binary's length leaves out the subtype byte and there is no trailing 0:
    // two data bytes give a length of 2, then subtype 0, then the data.
    std::int32_t n = static_cast<std::int32_t>(v.size());
    put(&n, 4);
    body_.push_back(0);
    put(v.data(), v.size());
    return *this;
  }
  BsonDoc& boolean(std::string_view k, bool v) {
    head(8, k);
    body_.push_back(v ? 1 : 0);
    return *this;
  }
  BsonDoc& null(std::string_view k) {
    head(10, k);
    return *this;
  }
  BsonDoc& undefined(std::string_view k) {
    head(6, k);
    return *this;
  }
  // The nested document is encoded at this moment, so later additions to it do not show up here.
  BsonDoc& doc(std::string_view k, const BsonDoc& d) {
    head(3, k);
    append(d.bytes());
    return *this;
  }
  // The keys are taken as the caller set them; numbering them "0", "1" and so on is the caller's
  // job.
  BsonDoc& arr(std::string_view k, const BsonDoc& d) {
    head(4, k);
    append(d.bytes());
    return *this;
  }
  // Anything, for malformed documents.
  BsonDoc& raw(const Bytes& b) {
    append(b);
    return *this;
  }
  // Writes an element without its value, which a following raw() can supply or leave cut short.
  BsonDoc& type_and_key(std::uint8_t type, std::string_view k) {
    head(type, k);
    return *this;
  }

  // Builds a fresh copy and leaves the body alone, so more elements can be added afterwards. The
  // first four bytes are held open and filled last, when the total is known; an empty builder
  // gives 5, 0, 0, 0, 0.
  Bytes bytes() const {
    Bytes out(4);
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0);
    std::int32_t n = static_cast<std::int32_t>(out.size());
    std::memcpy(out.data(), &n, 4);
    return out;
  }

 private:
  // The key is closed by a 0 byte and has no length, so a 0 inside it would end it early for a
  // reader.
  void head(std::uint8_t type, std::string_view k) {
    body_.push_back(type);
    put(k.data(), k.size());
    body_.push_back(0);
  }
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
  }
  void append(const Bytes& b) { body_.insert(body_.end(), b.begin(), b.end()); }

  Bytes body_;
};

// Nothing when `text` is not one JSON object (the twin of a malformed text line does not exist).
class JsonToBson {
 public:
  // One pass of recursive descent over a shared cursor, i_. Each parsing method starts on the
  // first character of its item and, on success, leaves the cursor just behind it. A failure at
  // any depth returns false up to here, where the half-filled builder is dropped.
  static std::optional<Bytes> convert(std::string_view text) {
    JsonToBson c(text);
    c.ws();
    if (c.peek() != '{') return std::nullopt;
    BsonDoc d;
    if (!c.object(d)) return std::nullopt;
    c.ws();
    // Anything but whitespace after the closing brace rejects the text, so "{} {}" has no twin.
    if (c.i_ != text.size()) return std::nullopt;
    return d.bytes();
  }

 private:
  explicit JsonToBson(std::string_view t) : t_(t) {}
  // The '\0' at the end of the text equals no character the callers look for, so they need no
  // bounds check of their own.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool object(BsonDoc& d) {
    ++i_;
    ws();
    // The empty object is handled before the loop because the loop demands a key each time round.
    // That is also why a comma before the closing brace fails.
    if (peek() == '}') return ++i_, true;
    while (true) {
      ws();
      std::string key;
      if (peek() != '"' || !string(key)) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      if (!value(d, key)) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') return ++i_, true;
      return false;
    }
  }
  bool array(BsonDoc& d) {
    ++i_;
    ws();
    if (peek() == ']') return ++i_, true;
    // Numbering starts again at "0" for each array, nested ones included. After a comma another
    // value is required, so "[1,]" fails in value().
    for (int n = 0;; ++n) {
      if (!value(d, std::to_string(n))) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') return ++i_, true;
      return false;
    }
  }
  bool value(BsonDoc& d, const std::string& key) {
    ws();
    const char c = peek();
    if (c == '{') {
      // The inner document gets its own builder because its size stands before its content and is
      // known only once it has been parsed.
      BsonDoc inner;
      if (!object(inner)) return false;
      d.doc(key, inner);
      return true;
    }
    if (c == '[') {
      BsonDoc inner;
      if (!array(inner)) return false;
      d.arr(key, inner);
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      d.str(key, s);
      return true;
    }
    for (std::string_view word : {"true", "false", "null"}) {
      // This matches a prefix only. For "truex" the word is taken, and the caller then fails on
      // the 'x', where it wants a comma or a closing bracket.
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        if (word == "null") d.null(key);
        else d.boolean(key, word == "true");
        return true;
      }
    }
    const std::size_t start = i_;
    bool fraction = false;
    while (i_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[i_]) != std::string_view::npos) {
      if (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E') fraction = true;
      ++i_;
    }
    // Nothing number-like was found, so this is no value. The end of the text and a stray ']' both
    // finish here.
    if (i_ == start) return false;
    // The C conversion functions need a terminated string, which a view into the text is not.
    const std::string number(t_.substr(start, i_ - start));
    if (!fraction) {
      // strtoll sets errno on overflow but does not clear it on success, so an old error would
      // otherwise look like an overflow.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(number.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') {
        // 2147483647 becomes an int32 and 2147483648 an int64. An integer too large for int64,
        // such as 9223372036854775808, fails the check above and becomes a double below.
        if (v >= INT32_MIN && v <= INT32_MAX) d.i32(key, static_cast<std::int32_t>(v));
        else d.i64(key, v);
        return true;
      }
    }
    // The spelling decides, not the value: "1e2" is stored as the double 100.
    d.dbl(key, std::strtod(number.c_str(), nullptr));
    return true;
  }
  // Starts on the opening quote and ends behind the closing one. Bytes outside escapes are copied
  // unchanged, so UTF-8 in the text passes straight through.
  bool string(std::string& out) {
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      c = t_[i_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          auto hex = [&]() -> long {
            // Fewer than four characters left gives -1, which both callers reject: the first by
            // its sign, the second by the range check.
            if (i_ + 4 > t_.size()) return -1;
            const std::string h(t_.substr(i_, 4));
            i_ += 4;
            return std::strtol(h.c_str(), nullptr, 16);
          };
          long cp = hex();
          if (cp < 0) return false;
          // A high surrogate must be followed at once by an escaped low one, and the two form one
          // code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. Encoding the halves
          // separately would not be valid UTF-8.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (t_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            const long lo = hex();
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          json::append_utf8(out, static_cast<std::uint32_t>(cp));
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: out += c;
      }
    }
    // The loop also stops at the end of the text, which means the closing quote is absent.
    if (i_ >= t_.size()) return false;
    ++i_;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace ostrel::core::testing
