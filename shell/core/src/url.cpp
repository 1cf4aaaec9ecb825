// Absolute-URL parsing after the WHATWG URL Standard's basic URL parser, without a base URL and
// without IDNA. The states of the standard's parser are followed closely where they decide what the
// host, port and path are; the rarely used corners that cannot change those (validation errors,
// Windows drive letters in file URLs) are left out.
#include "shell/url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url_internal.hpp"
#include "json/utf8.hpp"
#include "percent.hpp"

namespace shell {
namespace internal {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for anything but a hexadecimal digit; callers test for that before they use the value.
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "%" is not in this set, so a non-special host keeps its escapes as written.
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
    case '|':
      return true;
    default:
      return false;
  }
}

// Tested on text that is already percent-decoded: "a%2Fb" is refused for the "/" it hides, and
// "%25" for the "%" it turns into.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The standard's IPv4 number parser: decimal, "0x" hexadecimal or leading-"0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is no number, which is what makes "1..2" fail as an address.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    // With nothing after the "0x" the loop below does not run and the value is 0.
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit(c);
    // hex_digit accepts more than the radix may allow: in "09" the leading 0 selects octal, so the
    // 9 is refused here.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 2^32 fails later anyway; saturate instead of overflowing.
    value =
        value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Returns at least one part, even for an empty text, so callers may use back() unchecked. "1.2."
// gives "1", "2" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read the host as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts as well.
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

// Takes one to four parts and writes the usual four decimal bytes, so that different spellings of
// one address compare equal: "127.1" and "0x7f.1" both become 127.0.0.1.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address: too many parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 address: a part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address: a part is out of range");
  }
  // The last part fills the bytes that the others leave over. With four parts the limit is 2^8,
  // with a single part 2^32.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address: the last part is out of range");
  std::uint64_t address = numbers.back();
  // Part i is byte i from the top. In "10.1.258" the 10 is shifted by 24 and the 1 by 16, while
  // 258 is 1 * 256 + 2 and fills the two low bytes: 10.1.1.2.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the text without its brackets. Pieces are filled from the left; `compress` remembers where
// the pieces after a "::" begin, and those are moved to the right end once all input is read.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Past the end this gives -1, which no input byte can equal because bytes are read as unsigned.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  const auto fail = [](const char* why) { return std::unexpected(std::string("invalid IPv6 address: ") + why); };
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
      // Stepping over one piece makes "::" stand for at least one zero piece, so
      // "1:2:3:4:5:6:7::8" runs out of room and is refused.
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
      // The digits were just read as hexadecimal but belong to a decimal number, so go back and
      // read them again.
      p -= length;
      // The four numbers fill two pieces, so the first of them can be piece 6 at the latest.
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
            // A second digit after a 0 is refused, so "01" cannot be taken for octal or decimal.
            return fail("a leading zero in an IPv4 part");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("an IPv4 part out of range");
          ++p;
        }
        // Two numbers share a piece: 192 followed by 168 gives 192 * 0x100 + 168 = 0xC0A8. The
        // piece index therefore moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("an IPv4 part with fewer than four numbers");
      // The loop above ran to the end of the input, so an IPv4 part can only come last.
      break;
    } else if (at(p) == ':') {
      ++p;
      // In "1::" the second colon follows the first, so this test passes and the next round reads
      // it as the "::". "1:" ends here and fails.
      if (at(p) == -1) return fail("a trailing colon");
    } else if (at(p) != -1) {
      return fail("an unexpected character");
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2" the array holds 1, 0, 2 with piece at 3 and `compress` at 2. One swap moves the 2
    // from index 2 to index 7 and leaves zeros between.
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
  // Starting at 1 and replacing only on a longer run keeps a lone zero written as "0" and picks
  // the first of two equal runs.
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
      // Unless the run opens the address, the piece before it has already written one of the two
      // colons.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned value = address[i];
    // The body runs at least once, so a zero piece outside the run gives "0". Leading zeros are
    // dropped: 0x0db8 gives "db8".
    do {
      piece.insert(piece.begin(), kHex[value % 16]);
      value /= 16;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The escaped spellings must count too, or "/a/%2e%2e/b" would keep a segment that means "..".
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower.push_back(to_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// "%" is in none of the sets, so existing escapes pass through and encoding a text twice gives the
// same as once. Control and non-ASCII bytes are in all of them.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return query;
    case EncodeSet::SpecialQuery:
      return query || c == '\'';
    case EncodeSet::Path:
      return path;
    case EncodeSet::Userinfo:
      return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '|';
  }
  return true;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      // The high half of the byte comes first: 0xC3 becomes "%C3". A UTF-8 character of two bytes
      // thus gives two escapes.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Returns the host in one canonical spelling, so that hosts can be compared as strings. A special
// host is decoded, lower-cased and checked for IPv4; a non-special one keeps its case and its
// escapes.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address: no closing \"]\"");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected("forbidden character in host");
      }
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  if (input.empty()) return std::unexpected("empty host");
  const std::string decoded = json::utf8_lossy(percent_decode(input));
  std::string ascii;
  ascii.reserve(decoded.size());
  for (char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    // International names need IDNA mapping to compare; refuse them instead of comparing bytes.
    if (b >= 0x80) return std::unexpected("non-ASCII host names are not supported");
    if (is_forbidden_domain_code_point(b)) return std::unexpected("forbidden character in host");
    ascii.push_back(to_lower(c));
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace internal

using internal::EncodeSet;
using internal::percent_encode;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps a path of "//x" from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

bool is_path_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Splits `rest` (which starts where the path starts) into path, query and fragment.
void parse_path_query_fragment(std::string_view rest, bool special, bool opaque, Url& url) {
  std::size_t i = 0;
  if (opaque) {
    // An opaque path, such as the "a@b" of "mailto:a@b", stays one string: it is not split, and
    // dots in it have no meaning.
    const std::size_t end = rest.find_first_of("?#");
    url.path = percent_encode(rest.substr(0, end), EncodeSet::C0Control);
    i = end == std::string_view::npos ? rest.size() : end;
  } else {
    std::vector<std::string> segments;
    const bool empty_start = rest.empty() || rest[0] == '?' || rest[0] == '#';
    if (!special && empty_start) {
      // A non-special URL with an authority and nothing after it has an empty path.
    } else {
      // Skipping the first separator avoids an empty first segment. A special URL may lack it:
      // "file:x" still gets the path "/x".
      if (i < rest.size() && is_path_separator(rest[i], special)) ++i;
      std::string buffer;
      // At each separator and at the end, `buffer` holds one finished segment. For "/a/./b/../c"
      // the list goes from a, to a and b, back to a, then to a and c, and the path becomes "/a/c".
      while (true) {
        const bool end = i >= rest.size() || rest[i] == '?' || rest[i] == '#';
        if (end || is_path_separator(rest[i], special)) {
          const bool slash = !end;
          if (internal::is_double_dot(buffer)) {
            // At the root there is nothing to remove, so "/../x" gives "/x".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the very end leaves an empty segment behind, which keeps the
            // trailing slash: "/a/b/.." gives "/a/".
            if (!slash) segments.emplace_back();
          } else if (internal::is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            // Empty segments are kept, so "/a//b" stays as it is. A special URL with no path at
            // all gets one empty segment here, and so the path "/".
            segments.push_back(buffer);
          }
          buffer.clear();
          if (end) break;
          ++i;
          continue;
        }
        // Encoding goes byte by byte, so single bytes give the same result as the whole segment.
        // "." and "%" pass unchanged, which the dot tests above rely on.
        buffer += percent_encode(rest.substr(i, 1), EncodeSet::Path);
        ++i;
      }
      for (const std::string& segment : segments) url.path += "/" + segment;
    }
  }
  // Both branches leave `i` at the "?", at the "#" or at the end of `rest`.
  if (i < rest.size() && rest[i] == '?') {
    const std::size_t hash = rest.find('#', i);
    const std::string_view query =
        rest.substr(i + 1, hash == std::string_view::npos ? std::string_view::npos : hash - i - 1);
    // Set even when nothing follows the "?", so an empty query stays distinct from none. A further
    // "?" is part of the query.
    url.query = percent_encode(query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    i = hash == std::string_view::npos ? rest.size() : hash;
  }
  if (i < rest.size() && rest[i] == '#') url.fragment = percent_encode(rest.substr(i + 1), EncodeSet::Fragment);
}

// url.scheme must be set before this call, because the port is compared with that scheme's
// default. A failure can leave `url` partly filled, so the caller has to discard it, as parse_url
// does.
std::expected<void, std::string> parse_authority(std::string_view authority, bool special, Url& url) {
  // The last "@" ends the user information, and earlier ones are encoded into it: "a@b@c" has the
  // user name "a%40b" and the host "c".
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon separates name and password; later ones belong to the password, so "u:p:q"
    // stores "p%3Aq".
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::unexpected("credentials without a host");
  }
  // The port starts at the first ":" outside an IPv6 literal's brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (special && host_text.empty()) return std::unexpected("empty host");
  if (colon != std::string_view::npos && host_text.empty()) return std::unexpected("a port without a host");
  auto host = internal::parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected("invalid port");
    // A colon with nothing after it, as in "h:", means the same as no port.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the number from overflowing, however long the text is.
        // Leading zeros do no harm: "00080" is 80.
        if (port > 65535) return std::unexpected("port out of range");
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return {};
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::string input;
  {
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    // This has to happen before the scheme is read: with a newline inside it, "ht" and "tps:"
    // still join to "https:".
    for (char c : raw.substr(begin, end - begin)) {
      if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    input = json::utf8_lossy(input);
  }

  Url url;
  std::size_t i = 0;
  if (input.empty() || !internal::is_alpha(input[0])) return std::unexpected("relative URL without a base");
  while (i < input.size() && (internal::is_alpha(input[i]) || internal::is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  // The scheme's characters must run right up to a colon. "a/b:c" stops at the "/" and is refused
  // as relative.
  if (i >= input.size() || input[i] != ':') return std::unexpected("relative URL without a base");
  for (char c : std::string_view(input).substr(0, i)) url.scheme.push_back(internal::to_lower(c));
  std::string_view rest = std::string_view(input).substr(i + 1);
  // Depends on the loop above having filled in the scheme in lower case, since is_special_scheme
  // compares exactly and "HTTPS:" must count as special.
  const bool special = url.special();

  if (url.scheme == "file") {
    // A file URL has a host even when none is written; the empty string, unlike nullopt, makes
    // serialize() write the "//".
    url.host = "";
    if (rest.size() >= 2 && is_path_separator(rest[0], true) && is_path_separator(rest[1], true)) {
      rest.remove_prefix(2);
      const std::size_t end = rest.find_first_of("/\\?#");
      const std::string_view host_text = rest.substr(0, end);
      if (!host_text.empty()) {
        // The text is not split into credentials and port here, so an "@" or a ":" outside
        // brackets is refused as a forbidden character.
        auto host = internal::parse_host(host_text, true);
        if (!host) return std::unexpected(host.error());
        url.host = *host == "localhost" ? "" : *host;
      }
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    parse_path_query_fragment(rest, true, false, url);
    return url;
  }

  if (special || rest.starts_with("//")) {
    if (special) {
      while (!rest.empty() && is_path_separator(rest[0], true)) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    const std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    const std::string_view authority = rest.substr(0, end);
    if (auto ok = parse_authority(authority, special, url); !ok) return std::unexpected(ok.error());
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // `rest` is now empty or starts with a path separator, "?" or "#", as the path parser expects.
    parse_path_query_fragment(rest, special, false, url);
    return url;
  }
  // Without an authority: a path beginning with "/" is hierarchical, anything else opaque.
  parse_path_query_fragment(rest, false, !rest.starts_with('/'), url);
  return url;
}

}  // namespace shell
