// URLs and URL patterns, as far as the shell checks them against its allow-lists.
//
// `parse_url` reads a URL the way a browser does (the URL Standard's basic URL parser), alone or
// against a base URL, and yields its components in their canonical, serialised form: the scheme in
// lower case; a special scheme's host percent-decoded and mapped to its ASCII form (international
// names through UTS #46, so that every spelling of a name gives one host), numbers written as dotted
// IPv4 or bracketed IPv6; the port dropped when it is the scheme's default; the path with its dot
// segments resolved and percent-encoded.
//
// `UrlPattern` reads a URL Pattern constructor string of the form
//     scheme "://" [user [":" password] "@"] host [":" port] [pathname] ["?" search] ["#" hash]
// (or scheme ":" pathname for URLs without an authority; after a scheme that can be a special one
// the authority follows even without "//"), where "*" anywhere is a wildcard over any run of
// characters. Named groups (":" followed by a name), regular-expression groups, braces, escapes
// and modifiers are not part of this subset: a pattern that uses them does not parse, rather than
// being read otherwise than URL Pattern reads it. Components the string leaves out are wildcards,
// except the port, which is the scheme's default when a host is given. Unlike URL Pattern, a
// pathname of "/" (or none, before a search or hash) is a wildcard too, and so is an empty search
// before a hash.
//
//   auto pattern = shell::UrlPattern::parse("https://api.example.com/*");
//   auto url = shell::parse_url("https://API.example.com:443/orders?where=1");
//   bool ok = pattern && url && pattern->matches(*url);  // true
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // "/a/b" for hierarchical URLs; the opaque path otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // A URL without a host whose path is not a list of segments, such as "mailto:a@b.example".
  bool has_opaque_path() const;
  // The canonical text of the URL. Hand this, not the text the URL was parsed from, to anything that
  // reads URLs by other rules (an HTTP client, the system's URL handler), so that what was checked is
  // what is used.
  std::string serialize() const;
};

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, std::string> parse_url(std::string_view input);
// `input` read relative to `base`, as a link in a page at `base` would be.
std::expected<Url, std::string> parse_url(std::string_view input, const Url& base);

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view constructor_string);

  bool matches(const Url& url) const;

 private:
  // One component: literal runs separated by wildcards, kept as the canonical text with "*".
  struct Component {
    std::vector<std::string> literals;  // literals.size() == wildcards + 1
    bool matches(std::string_view value) const;
  };
  static Component wildcard();
  static Component literal_or_glob(std::string_view canonical);

  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace shell
