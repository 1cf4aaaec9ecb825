// The URL Standard's basic URL parser, without state overrides (nothing here sets a single
// component of a URL). The states and their order are the standard's, so that a reader of both can
// follow one beside the other; validation errors that do not fail the parse are not reported.
//
// The parser walks UTF-8 bytes rather than code points. Every decision it makes is on an ASCII
// byte, and percent-encoding a code point's UTF-8 bytes one by one gives the same text, so the two
// readings agree once the input is well-formed UTF-8, which it is made first.
#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/try.hpp"
#include "json/utf8.hpp"

namespace url {

// Compares exact bytes, so the scheme must already be in lower case, as the parser stores it:
// "HTTP" would not count as special.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // No default for "file" and non-special schemes. An empty optional equals no port number, so a
  // port given with such a scheme is kept.
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// A path written as segments always begins with "/"; without a host nothing else can.
bool Url::has_opaque_path() const { return !host && !path.starts_with('/'); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password alone still needs the "@" and its colon, as in ":pw@host"; an empty password
    // leaves no trace.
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

// Outside the 0 to 255 range of input bytes, so that even a NUL byte in the input is not taken for
// the end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }

// Encoded dots count as dots, since otherwise "%2e" would stay in the path as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  // At two bytes only ".." can match; the other spellings are four or six bytes long and are
  // compared in lower case.
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower.push_back(to_lower(static_cast<unsigned char>(c)));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Accepts "C|" as well as "C:". The parser turns the bar into a colon when it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The letter must be a whole segment: "C|/x" and "C|" qualify, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The cast to char makes c the same byte whether it comes as 0 to 255 or as a negative signed
// char. kEof must not be passed, as it would turn into byte 0xFF.
std::string encode_byte(int c, EncodeSet set) { return percent_encode(std::string(1, static_cast<char>(c)), set); }

// The URL record while it is parsed: the path as its list of segments, or as one opaque string.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Selects which path field counts: opaque_path when true, the segment list when false.
  bool opaque = false;
  std::string opaque_path;
  // Segments without their slashes. A last empty segment stands for a trailing slash: "a", "" is
  // "/a/", while an empty list is an empty path.
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  // Drops the last segment, for ".." and for relative references. A file URL's lone drive stays,
  // so ".." cannot leave "C:", and an empty path stays empty, so ".." cannot climb above the root.
  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // The reverse of to_url, needed because relative parsing works on segments. "/a/b/" becomes "a",
  // "b" and "", which to_url joins to the same text.
  static Record from(const Url& url) {
    Record r{url.scheme, url.username, url.password, url.host,    url.port, url.has_opaque_path(),
             {},         {},           url.query,    url.fragment};
    if (r.opaque) {
      r.opaque_path = url.path;
    } else if (!url.path.empty()) {
      // The first slash only opens the path; left in, it would yield an extra empty segment in
      // front.
      std::string_view rest = std::string_view(url.path).substr(1);
      for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        r.path.emplace_back(rest.substr(0, slash));
      }
      r.path.emplace_back(rest);
    }
    return r;
  }

  // Moves the strings out, hence callable on an rvalue only: the record is spent afterwards.
  Url to_url() && {
    Url url{std::move(scheme), std::move(username), std::move(password), std::move(host), port, {},
            std::move(query),  std::move(fragment)};
    if (opaque) {
      url.path = std::move(opaque_path);
    } else {
      for (const std::string& segment : path) url.path += "/" + segment;
    }
    return url;
  }
};

// What the byte at the parser's position means. A state either consumes that byte or steps back so
// that the next state reads it again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Leading and trailing C0 controls and spaces go, tabs and newlines go anywhere, and bytes that
// are not UTF-8 become U+FFFD, as a page's string would have them.
std::string preprocess(std::string_view raw) {
  // Trimming comes before the removal of tabs and newlines, and compares unsigned bytes: as signed
  // values, bytes of 0x80 and up would be negative and be trimmed too.
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return json::utf8_lossy(input);
}

// A state machine over text that preprocess has already treated. Each turn handles one byte, plus
// one turn for the end of input, where pending text is stored. A null base means there is nothing
// to be relative to; otherwise base has to outlive the call.
std::expected<Record, Error> basic_parse(std::string_view input, const Record* base) {
  Record url;
  State state = State::kSchemeStart;
  // Text gathered by the current state. It must be empty when another state begins to gather,
  // except where kFileHost hands a drive letter to kPath.
  std::string buffer;
  bool at_sign_seen = false;
  // True between "[" and "]", where a colon belongs to an IPv6 address and does not start a port.
  bool inside_brackets = false;
  // Lasts across several "@": once the first colon is seen, all later user information goes to the
  // password.
  bool password_token_seen = false;
  // Signed, because the position drops to -1 when the first byte has to be read again.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto fail = [](ErrorKind kind, const char* why) { return std::unexpected(Error{kind, why}); };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    // The text after the current byte, for looking ahead; from_here below includes the current
    // byte.
    const std::string_view remaining = p + 1 < size ? input.substr(static_cast<std::size_t>(p + 1)) : "";
    const std::string_view from_here = p < size ? input.substr(static_cast<std::size_t>(p)) : "";
    // Taken before the switch, so it does not reflect a scheme that a state sets during this turn.
    const bool special = url.special();
    // The characters that end an authority, a host or a port.
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Cancels the loop's ++p, so the next state sees the same byte. Other states use the
          // same step.
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // The order matters: "file" is special too but has its own states, and a scheme shared
          // with the base must be noticed before the general special case, since "http:x" may then
          // be relative.
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining.starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::kOpaquePath;
          }
        } else {
          // What looked like a scheme was not one. For "sync/stream" the gathered "sync" is
          // dropped here and read again as path; kept, it would appear twice.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;  // start over, reading the input as relative
        }
        break;

      case State::kNoScheme:
        // An opaque path has no segments to resolve against, so only a fragment may be added to
        // such a base; even an empty input is refused.
        if (base == nullptr || (base->opaque && c != '#')) {
          return fail(ErrorKind::kRelativeWithoutBase, "relative URL without a base");
        }
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining.starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // The base is not null here: both states that lead to this one have checked it.
        url.scheme = base->scheme;
        // Asks url.special() afresh, because `special` was computed before the scheme was copied
        // from the base.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // A bare query replaces the base's query but keeps its whole path. Empty input keeps
          // both, and the base's fragment is dropped in either case.
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // The base's last segment gives way to the new path. With base path "/api/", the list
            // "api", "" becomes "api", and "sync/stream" then makes "/api/sync/stream".
            url.shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // Two slashes start a new authority, so nothing but the scheme is taken from the base; a
        // single one keeps the base's host, port and credentials and starts an empty path.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Goes on to the authority whether or not the slashes are there: without a base of the
        // same scheme, "https:h" and "https:/h" both name the host "h".
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining.starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Only the last "@" ends the user information; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // For "a:b@c@h" the first "@" stores "a" and "b"; at the second the buffer is "%40c",
          // whose "%" is not encoded again, so the password ends as "b%40c". Later colons are
          // encoded as "%3A".
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            (password_token_seen ? url.password : url.username) += encode_byte(b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail(ErrorKind::kMissingHost, "credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(ErrorKind::kMissingHost, "a port without a host");
          QUORVEL_TRY_ASSIGN(url.host, parse_host(buffer, special));
          buffer.clear();
          state = State::kPort;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail(ErrorKind::kMissingHost, "empty host");
          QUORVEL_TRY_ASSIGN(url.host, parse_host(buffer, special));
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested at each digit, so a long run of digits cannot overflow: the value is at
              // most 65535 * 10 + 9 before the test. Leading zeros do no harm, "00080" being 80.
              if (port > 65535) return fail(ErrorKind::kInvalidPort, "port out of range");
            }
            url.port = default_port(url.scheme) == port ? std::nullopt : std::optional<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return fail(ErrorKind::kInvalidPort, "invalid port");
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_here)) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_here) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::kPath;  // "file://c:/x" names a drive: the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            QUORVEL_TRY_ASSIGN(std::string host, parse_host(buffer, true));
            url.host = host == "localhost" ? "" : std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special && c == '\\');
        // A segment is complete. It is stored here, at the byte that ends it, and dot segments are
        // resolved against the segments already stored.
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            url.shorten_path();
            // With no slash after it, ".." still names a directory: "/a/b/.." leaves "a", and the
            // empty segment makes it "/a/". When a slash follows, the next segment fills that
            // place.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive. One spelling is stored,
            // because shorten_path recognises the colon form alone.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          // Also needed after the move above, which leaves the buffer in an unspecified state.
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Encoded on the way in, so the dot tests see the final text; "%2e" from the input
          // arrives unchanged because "%" is not in the set.
          buffer += encode_byte(c, EncodeSet::Path);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?' || c == '#') {
          // Spaces at the end of an opaque path would not survive a second parse of the URL,
          // which trims them when nothing follows.
          while (url.opaque_path.ends_with(' ')) url.opaque_path.pop_back();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else {
            url.fragment = "";
            state = State::kFragment;
          }
        } else if (c != kEof) {
          url.opaque_path += encode_byte(c, EncodeSet::C0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          *url.query += percent_encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Kept raw until the query ends and then encoded in one go. A further "?" is ordinary
          // text here.
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        // Nothing but the end of input ends a fragment, and "#" is not in its set: "x#b#c" has the
        // fragment "b#c".
        if (c != kEof) *url.fragment += encode_byte(c, EncodeSet::Fragment);
        break;
    }
    // Tested after the switch, so the end of input is handled once by the current state. A state
    // that stepped back from it has lowered p, and the loop goes on until some state accepts the
    // end.
    if (p >= size) break;
  }
  return url;
}

}  // namespace

std::expected<Url, Error> parse_url(std::string_view input) {
  QUORVEL_TRY_ASSIGN(Record record, basic_parse(preprocess(input), nullptr));
  return std::move(record).to_url();
}

std::expected<Url, Error> parse_url(std::string_view input, const Url& base) {
  // The base is split into segments once and only read during the parse, so the caller's URL is
  // unchanged. Its components are copied without being encoded again, which relies on their being
  // in canonical form already.
  const Record base_record = Record::from(base);
  QUORVEL_TRY_ASSIGN(Record record, basic_parse(preprocess(input), &base_record));
  return std::move(record).to_url();
}

}  // namespace url
