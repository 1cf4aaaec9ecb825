// The plugin scopes: URL patterns for the HTTP plugin, globs for the URL opener.
//
// Both tests refuse when a deny entry matches, then allow when an allow entry matches, and refuse
// otherwise. An entry that does not parse can allow nothing; as a deny entry it refuses everything,
// since an unreadable refusal must not turn into permission.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "shell/glob.hpp"
#include "shell/url_pattern.hpp"
#include "url/url.hpp"

namespace shell {
namespace {

using url::EncodeSet;

// Characters of the URL Pattern syntax that this subset does not take: groups, regular expressions,
// modifiers and escapes. A pattern using one is refused rather than read as a literal.
bool has_unsupported_syntax(std::string_view text) {
  return text.find_first_of("(){}+\\") != std::string_view::npos || text.find("*?") != std::string_view::npos;
}

// In URL Pattern a ":" followed by a code point that can start a name opens a named group, wherever
// it stands: "data:foobar" has no scheme but a group named "foobar", and "https://:user@host" a
// group in place of the user name. Non-ASCII code points are taken as name starts, which refuses a
// few patterns URL Pattern would read but never reads a group as a literal.
bool has_named_group(std::string_view text) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon + 1 >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[colon + 1]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80) return true;
  }
  return false;
}

// The literal runs around each "*", empty ones included; one run when there is no "*".
std::vector<std::string> split_stars(std::string_view text) {
  std::vector<std::string> runs(1);
  for (char c : text) {
    if (c == '*') {
      runs.emplace_back();
    } else {
      runs.back().push_back(c);
    }
  }
  return runs;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string segment = lower(path.substr(start, end - start));
    if (segment == "." || segment == ".." || segment == "%2e" || segment == ".%2e" || segment == "%2e." ||
        segment == "%2e%2e") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Encodes the literal pieces between wildcards of one component.
std::string encode_pieces(std::string_view text, EncodeSet set) {
  std::string out;
  const std::vector<std::string> pieces = split_stars(text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '*';
    out += url::percent_encode(pieces[i], set);
  }
  return out;
}

}  // namespace

bool UrlPattern::Component::matches(std::string_view value) const {
  if (literals.size() == 1) return value == literals.front();
  const std::string& first = literals.front();
  const std::string& last = literals.back();
  if (value.size() < first.size() + last.size()) return false;
  if (!value.starts_with(first) || !value.ends_with(last)) return false;
  // Leftmost placement of each middle piece leaves the most room for the ones after it.
  std::size_t pos = first.size();
  const std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const std::size_t found = value.substr(0, end).find(literals[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + literals[i].size();
  }
  return true;
}

UrlPattern::Component UrlPattern::wildcard() { return Component{{"", ""}}; }

UrlPattern::Component UrlPattern::literal_or_glob(std::string_view canonical) {
  return Component{split_stars(canonical)};
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern `" + std::string(text) + "`: " + std::string(why));
  };
  if (has_unsupported_syntax(text)) return fail("groups, modifiers and escapes are not supported");
  if (has_named_group(text)) return fail("named groups are not supported");

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("no scheme");
  const std::string_view protocol_text = text.substr(0, colon);
  for (char c : protocol_text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '*';
    if (!ok) return fail("invalid scheme");
  }
  const std::string protocol = lower(protocol_text);
  const bool literal_protocol = protocol.find('*') == std::string::npos;
  const bool special = literal_protocol && url::is_special_scheme(protocol);

  UrlPattern pattern;
  pattern.protocol_ = literal_or_glob(protocol);
  pattern.username_ = wildcard();
  pattern.password_ = wildcard();

  // As in URL Pattern, an authority follows "//", and follows the scheme at once when the scheme
  // pattern can match a special scheme.
  bool may_be_special = false;
  for (std::string_view scheme : {"http", "https", "ws", "wss", "ftp", "file"}) {
    may_be_special = may_be_special || pattern.protocol_.matches(scheme);
  }

  std::string_view rest = text.substr(colon + 1);
  std::string hostname;
  std::string port;
  if (rest.starts_with("//") || may_be_special) {
    if (rest.starts_with("//")) rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
      // URL Pattern ends the user information at the first "@", and a second one in the host
      // cannot be canonicalised; the URL parser would take the last.
      if (authority.find('@', at + 1) != std::string_view::npos) return fail("more than one \"@\"");
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t user_colon = userinfo.find(':');
      pattern.username_ = literal_or_glob(encode_pieces(userinfo.substr(0, user_colon), EncodeSet::Userinfo));
      if (user_colon != std::string_view::npos) {
        pattern.password_ = literal_or_glob(encode_pieces(userinfo.substr(user_colon + 1), EncodeSet::Userinfo));
      }
      authority = authority.substr(at + 1);
    }
    std::size_t port_colon = std::string_view::npos;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return fail("text after an IPv6 literal");
        port_colon = close + 1;
      }
    } else {
      port_colon = authority.find(':');
    }
    const std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.find('*') == std::string_view::npos) {
      if (host_text.empty()) {
        hostname.clear();
      } else {
        auto host = url::parse_host(host_text, special);
        if (!host) return fail(host.error().text);
        hostname = *host;
      }
    } else {
      if (host_text.starts_with('[')) return fail("wildcards inside an IPv6 literal");
      for (char c : host_text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b >= 0x7F || std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos) {
          return fail("forbidden character in host");
        }
      }
      hostname = lower(host_text);
    }
    if (port_colon != std::string_view::npos) {
      const std::string_view port_text = authority.substr(port_colon + 1);
      if (port_text == "*") {
        port = "*";
      } else if (!port_text.empty()) {
        if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid port");
        unsigned long value = 0;
        for (char c : port_text) {
          value = value * 10 + static_cast<unsigned long>(c - '0');
          if (value > 65535) return fail("port out of range");
        }
        const auto default_value = literal_protocol ? url::default_port(protocol) : std::nullopt;
        if (!(default_value && *default_value == value)) port = std::to_string(value);
      }
    }
  }
  // A host given without a port means the scheme's default port; a pattern without an authority
  // has the empty host and port, as the URLs it is meant for have none.
  pattern.hostname_ = literal_or_glob(hostname);
  pattern.port_ = port == "*" ? wildcard() : literal_or_glob(port);

  const std::size_t hash_at = rest.find('#');
  const std::size_t query_at = rest.substr(0, hash_at).find('?');
  const std::string_view pathname = rest.substr(0, std::min(query_at, hash_at));
  const bool has_search = query_at != std::string_view::npos;
  const bool has_hash = hash_at != std::string_view::npos;
  const std::string_view search =
      has_search ? rest.substr(query_at + 1, has_hash ? hash_at - query_at - 1 : std::string_view::npos)
                 : std::string_view{};
  const std::string_view hash = has_hash ? rest.substr(hash_at + 1) : std::string_view{};

  // In the pattern syntax ":" opens a named group and "?" right after "*" makes it optional.
  if (pathname.find(':') != std::string_view::npos || search.find_first_of(":?") != std::string_view::npos ||
      hash.find_first_of(":?") != std::string_view::npos) {
    return fail("named groups and modifiers are not supported");
  }
  if (has_dot_segment(pathname)) return fail("dot segments in the path");

  pattern.pathname_ =
      (pathname.empty() || pathname == "/") ? wildcard() : literal_or_glob(encode_pieces(pathname, EncodeSet::Path));
  pattern.search_ = search.empty()
                        ? wildcard()
                        : literal_or_glob(encode_pieces(search, special ? EncodeSet::SpecialQuery : EncodeSet::Query));
  pattern.hash_ = hash.empty() ? wildcard() : literal_or_glob(encode_pieces(hash, EncodeSet::Fragment));
  return pattern;
}

bool UrlPattern::matches(const url::Url& url) const {
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  return protocol_.matches(url.scheme) && username_.matches(url.username) && password_.matches(url.password) &&
         hostname_.matches(url.host.value_or("")) && port_.matches(port) && pathname_.matches(url.path) &&
         search_.matches(url.query.value_or("")) && hash_.matches(url.fragment.value_or(""));
}

namespace {

template <typename Matches>
bool scope_allows(const CommandScope& scope, Matches&& matches) {
  const ResolvedScope* scopes[] = {scope.command, scope.global};
  for (const ResolvedScope* s : scopes) {
    if (s == nullptr) continue;
    for (const ScopeEntry& entry : s->deny) {
      if (matches(entry, /*as_deny=*/true)) return false;
    }
  }
  for (const ResolvedScope* s : scopes) {
    if (s == nullptr) continue;
    for (const ScopeEntry& entry : s->allow) {
      if (matches(entry, /*as_deny=*/false)) return true;
    }
  }
  return false;
}

}  // namespace

bool http_scope_allows(const CommandScope& scope, std::string_view url) {
  const auto parsed = url::parse_url(url);
  if (!parsed) return false;
  return scope_allows(scope, [&](const ScopeEntry& entry, bool as_deny) {
    const auto pattern = UrlPattern::parse(entry.url);
    if (!pattern) return as_deny;
    return pattern->matches(*parsed);
  });
}

bool opener_scope_allows(const CommandScope& scope, std::string_view url) {
  return scope_allows(scope, [&](const ScopeEntry& entry, bool as_deny) {
    const auto glob = Glob::parse(entry.url);
    if (!glob) return as_deny;
    return glob->matches(url);
  });
}

}  // namespace shell
