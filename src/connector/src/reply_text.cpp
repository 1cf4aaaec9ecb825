/*
 * Decodes reply bodies in two ways: a refusal's body into UTF-8 text, and a credentials reply into
 * its token. The text path picks a decoder by the charset found in the Content-Type and falls back
 * to lossy UTF-8, so it reports no errors. The token path is strict and hands back the JSON
 * reader's error.
 */
#include "reply_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "base/try.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"

namespace quorvel::connector {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 0x7F may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a Content-Type value, lower-cased and unquoted; "" when there is none.
std::string declared_charset(std::string_view content_type) {
  // Starting at the first ';' skips the media type. For `text/plain; a=b; charset="Latin1"` the
  // first round passes over a=b and the second returns latin1.
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::string_view rest = content_type.substr(start + 1);
    const std::size_t end = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, end));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && lower_ascii(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower_ascii(value);
    }
    // `end` counts from start + 1, so the sum is the position of the next ';' in the whole value.
    start = end == std::string_view::npos ? std::string_view::npos : start + 1 + end;
  }
  return "";
}

// Compares exactly, so the name must already be in lower case, as declared_charset returns it.
bool is_latin1(std::string_view charset) {
  static constexpr std::array<std::string_view, 5> kNames = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1"};
  return std::find(kNames.begin(), kNames.end(), charset) != kNames.end();
}

enum class TokenField : std::uint8_t { kToken };

}  // namespace

std::string reply_text(const http::Bytes& body, const std::optional<std::string>& content_type) {
  if (content_type && is_latin1(declared_charset(*content_type))) {
    std::string text;
    text.reserve(body.size());
    // An ISO-8859-1 byte equals its code point: 0xE9 becomes U+00E9, two bytes in UTF-8, so the
    // text may outgrow the reserved size.
    for (const std::uint8_t byte : body) json::append_utf8(text, byte);
    return text;
  }
  return json::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

json::Result<std::string> read_token_response(std::string_view body) {
  static constexpr auto kFields = json::named_fields<TokenField>({{TokenField::kToken, "token"}});
  static constexpr json::RecordShape kShape{"TokenResponse", kFields, json::ArrayForm::kAllFields};
  json::Reader reader(body);
  std::string token;
  QUORVEL_TRY(json::read_record(reader, kShape, [&](std::size_t, json::Reader& in) { return in.read(token); }));
  // Without this step, content after the first JSON value would go unnoticed.
  QUORVEL_TRY(reader.finish());
  return token;
}

}  // namespace quorvel::connector
