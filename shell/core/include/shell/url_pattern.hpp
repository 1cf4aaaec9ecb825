// URL patterns, as far as the shell checks URLs (url/url.hpp) against its allow-lists.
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
// before a hash. Literals are canonicalised as the URL parser canonicalises the components they
// are matched against.
//
//   auto pattern = shell::UrlPattern::parse("https://api.example.com/*");
//   auto url = url::parse_url("https://API.example.com:443/orders?where=1");
//   bool ok = pattern && url && pattern->matches(*url);  // true
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace shell {

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view constructor_string);

  bool matches(const url::Url& url) const;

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
