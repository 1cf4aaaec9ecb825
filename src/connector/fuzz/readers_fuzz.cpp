// Feeds arbitrary bytes to the connector's readers of outside input: the text of a refused request's
// body (under each kind of declared charset), the credentials reply, the numeric text the upload
// bodies turn into integers, and the endpoint URLs the page hands `ostrel_connect`. The first byte
// picks the Content-Type; the rest is the body (or the URL).
//
// What must hold: the reply text is valid UTF-8 (it goes into error messages and the page's JSON);
// a body that already is UTF-8 reads as itself, and under ISO-8859-1 every byte becomes the one code
// point of its value; a token that reads is the one that, written back in either accepted form,
// reads again; a text coerced to an integer is one the decimal reader gives back from its digits;
// an endpoint passes only as https, or as http whose authority, as written, is a loopback host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bodies.hpp"
#include "json/json.hpp"
#include "json/messages.hpp"
#include "reply_text.hpp"
#include "sync_url.hpp"
#include "url/url.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// Decodes strict UTF-8 into code points; nothing when the text is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

struct ContentType {
  const char* value;  // nullptr: no Content-Type
  bool latin1;
};

constexpr ContentType kContentTypes[] = {
    {nullptr, false},
    {"application/json", false},
    {"text/plain; charset=utf-8", false},
    {"text/html; charset=ISO-8859-1", true},
    {"text/plain;charset=\"latin1\"", true},
    {"text/plain; format=flowed; Charset = iso8859-1 ", true},
    {"text/plain; charset=l1; q=1", true},
    {"text/plain; charset=iso-8859-15", false},
    {"text/plain; charset=\"iso_8859-1", false},  // the quote never closes: not the name
};

void check_reply_text(const ContentType& type, std::string_view body) {
  const http::Bytes bytes(body.begin(), body.end());
  const std::optional<std::string> content_type = type.value ? std::optional<std::string>(type.value) : std::nullopt;
  const std::string text = quorvel::connector::reply_text(bytes, content_type);
  const std::optional<std::u32string> points = decode_utf8(text);
  require(points.has_value());
  if (type.latin1) {
    require(points->size() == body.size());
    for (std::size_t i = 0; i < body.size(); ++i) require((*points)[i] == static_cast<unsigned char>(body[i]));
  } else if (decode_utf8(body)) {
    require(text == body);
  }
}

void check_token(std::string_view body) {
  const json::Result<std::string> token = quorvel::connector::read_token_response(body);
  if (!token) {
    require(!token.error().display().empty());
    return;
  }
  const json::Value value(*token);
  const std::string as_object = json::to_json(json::Value(json::Object::from_members({{"token", value}})));
  const std::string as_array = json::to_json(json::Value(json::Value::Array{value}));
  for (const std::string& written : {as_object, as_array}) {
    const json::Result<std::string> again = quorvel::connector::read_token_response(written);
    require(again && *again == *token);
  }
}

void check_coercion(std::string_view body) {
  const json::Value text{std::string(body)};
  const json::Value coerced = quorvel::connector::coerce_numeric_string(text);
  if (coerced.kind() == json::ValueKind::kString) {
    require(coerced == text);
    require(!json::parse_decimal_int64(body));
    return;
  }
  require(coerced.kind() == json::ValueKind::kNumber && coerced.number().is_integer());
  const json::Result<std::int64_t> n = json::parse_decimal_int64(body);
  require(n && coerced == json::Value(*n));
  // The digits of the integer read back to it, and the text held only a sign, zeros and those digits.
  const std::string digits = std::to_string(*n);
  require(json::parse_decimal_int64(digits) == *n);
  std::string_view rest = body;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::string_view magnitude = std::string_view(digits).substr(*n < 0 ? 1 : 0);
  while (rest.size() > magnitude.size() && rest.front() == '0') rest.remove_prefix(1);
  require(rest == magnitude);
  // Every other kind of value passes through as it is.
  require(quorvel::connector::coerce_numeric_string(coerced) == coerced);
}

bool ascii_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

void check_endpoint(std::string_view text) {
  const auto checked = quorvel::connector::check_sync_url("apiBaseUrl", text);
  if (!checked) {
    require(checked.error().find("apiBaseUrl: only https URLs are accepted") != std::string::npos);
    return;
  }
  const auto parsed = url::parse_url(text);
  require(parsed && parsed->host);
  if (parsed->scheme == "https") {
    require(ascii_prefix(text, "https://"));
    return;
  }
  require(parsed->scheme == "http" && parsed->username.empty() && parsed->password.empty());
  const std::string& host = *parsed->host;
  const bool loopback = host == "localhost" || host == "[::1]" ||
                        (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos);
  require(loopback);
  // What the HTTP client reads as the authority is the text up to the path: the host and a port.
  require(ascii_prefix(text, "http://"));
  std::string_view authority = text.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  require(ascii_prefix(authority, host));
  const std::string_view port = authority.substr(host.size());
  require(port.empty() || (port.front() == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ContentType& type = kContentTypes[data[0] % std::size(kContentTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  check_reply_text(type, body);
  check_token(body);
  check_coercion(body);
  check_endpoint(body);
  return 0;
}
