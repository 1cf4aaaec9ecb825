// The URL Standard's host parser: IPv6 and IPv4 addresses, opaque hosts, and domains through
// "domain to ASCII".
//
// Domains are mapped with UTS #46 processing from the system's Unicode library (ICU), with the
// options the URL Standard gives when it is not strict: no STD3 rules, no hyphen checks, no DNS
// length checks, bidi and joiner checks on, nontransitional. The hyphen and length checks are
// reported by ICU like any other and are ignored here; the one hyphen rule that does hold with
// hyphen checks off (a label must not begin with "xn--" once decoded) is applied here, since the
// ICU of Debian 12 predates it. libidn2, the other IDNA library of the system, is not a substitute:
// it applies IDNA2008's own rules after the UTS #46 mapping, with no switch to leave them out, and so
// refuses names the URL Standard accepts (symbols such as U+2665, hyphens at the ends of labels,
// labels over 63 bytes).
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/utf8.hpp"
#include "internal.hpp"
#include "url/url.hpp"

namespace url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The labels of a domain, empty ones included.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('.', start);
    if (at == std::string_view::npos) {
      runs.push_back(text.substr(start));
      return runs;
    }
    runs.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// ---- IPv4 ---------------------------------------------------------------------------------------

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-"0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 2^32 fails later anyway; saturate instead of overflowing.
    value =
        value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, Error> parse_ipv4(std::string_view host) {
  const auto fail = [](const char* why) {
    return std::unexpected(Error{ErrorKind::kInvalidIpv4, std::string("invalid IPv4 address: ") + why});
  };
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("too many parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail("a part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("a part is out of range");
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("the last part is out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ---------------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, Error> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  const auto fail = [](const char* why) {
    return std::unexpected(Error{ErrorKind::kInvalidIpv6, std::string("invalid IPv6 address: ") + why});
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("a lone leading colon");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail("too many pieces");
    if (at(p) == ':') {
      if (compress) return fail("more than one \"::\"");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("an empty IPv4 part");
      p -= length;
      if (piece > 6) return fail("no room for an IPv4 part");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("a malformed IPv4 part");
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail("a malformed IPv4 part");
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail("a leading zero in an IPv4 part");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("an IPv4 part out of range");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("an IPv4 part with fewer than four numbers");
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail("a trailing colon");
    } else if (at(p) != -1) {
      return fail("an unexpected character");
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("too few pieces");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned value = address[i];
    do {
      piece.insert(piece.begin(), kHex[value % 16]);
      value /= 16;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Domains ------------------------------------------------------------------------------------

struct UidnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Immutable once opened, and so shared by every thread.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, UidnaClose>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

// The errors of checks that the URL Standard turns off: CheckHyphens and VerifyDnsLength.
constexpr std::uint32_t kUncheckedErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

enum class Direction { kToAscii, kToUnicode };

// One pass of UTS #46 processing over `domain`; nullopt when it records an error that counts.
std::optional<std::string> process(const UIDNA* idna, std::string_view domain, Direction direction) {
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto run = direction == Direction::kToAscii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
    const int32_t length = run(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kUncheckedErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

std::unexpected<Error> invalid_domain() {
  return std::unexpected(Error{ErrorKind::kInvalidDomain, "invalid international domain name"});
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, Error> internal::domain_to_ascii(std::string_view domain) {
  std::string result;
  bool has_ace_label = false;
  for (std::string_view label : split_dots(domain)) has_ace_label = has_ace_label || has_ace_prefix(label);
  if (is_ascii(domain) && !has_ace_label) {
    // UTS #46 maps an ASCII name without "xn--" labels to its lower case, and with these options
    // refuses none; the shortcut keeps the common case away from the Unicode library.
    result = ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) {
      return std::unexpected(Error{ErrorKind::kInvalidDomain, "international domain names cannot be mapped here"});
    }
    auto ascii = process(idna, domain, Direction::kToAscii);
    if (!ascii || !is_ascii(*ascii)) return invalid_domain();
    // With hyphen checks off a label may hold "--" anywhere, but must not begin with "xn--" once
    // decoded: such a label would read as a different name on its way back.
    const auto unicode = process(idna, domain, Direction::kToUnicode);
    if (!unicode) return invalid_domain();
    for (std::string_view label : split_dots(*unicode)) {
      if (has_ace_prefix(label)) return invalid_domain();
    }
    result = std::move(*ascii);
  }
  if (result.empty()) return std::unexpected(Error{ErrorKind::kMissingHost, "empty host"});
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(Error{ErrorKind::kForbiddenHostCodePoint, "forbidden character in host"});
    }
  }
  return result;
}

std::string internal::idna_unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return std::to_string(version[0]) + "." + std::to_string(version[1]);
}

std::expected<std::string, Error> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (input.size() < 2 || input.back() != ']') {
      return std::unexpected(Error{ErrorKind::kInvalidIpv6, "invalid IPv6 address: no closing \"]\""});
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(Error{ErrorKind::kForbiddenHostCodePoint, "forbidden character in host"});
      }
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  if (input.empty()) return std::unexpected(Error{ErrorKind::kMissingHost, "empty host"});
  // Invalid UTF-8 after decoding becomes U+FFFD, which no domain may hold.
  auto ascii = internal::domain_to_ascii(json::utf8_lossy(percent_decode(input)));
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace url
