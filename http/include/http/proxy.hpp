// Which proxy, if any, a request goes through.
//
// A till sits behind whatever the shop's network has, and the usual way to say so on a Linux desktop
// is the environment: http_proxy, https_proxy, all_proxy and no_proxy, in lower or upper case. curl
// on its own reads only some of these (it ignores upper-case HTTP_PROXY), so the client reads them
// itself, once, when it is created, and tells curl for every request exactly which proxy to use.
//
//   http::ProxySettings settings = http::ProxySettings::from_environment();
//   std::string_view proxy = settings.proxy_for("https");  // "" for a direct connection
//
// Rules: for a URL's scheme, the scheme's own variable wins over all_proxy; for each name the
// lower-case variable wins over the upper-case one when both are set; an empty variable counts as
// unset. no_proxy (a comma-separated list of host names, domain suffixes, IP addresses or CIDR
// ranges, or "*") is handed to curl, which matches it against the URL's host. A request to this
// machine's loopback (localhost, 127.0.0.0/8, ::1) never goes through a proxy, whatever the
// settings: plain http is safe for a token only while it stays on the machine. Upper-case HTTP_PROXY
// is ignored when REQUEST_METHOD is set: under CGI that variable comes from the client's "Proxy:"
// request header, not from whoever runs the program.

#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace http {

struct ProxySettings {
  std::string http{};      // proxy URL for http:// requests; "" for none
  std::string https{};     // proxy URL for https:// requests; "" for none
  std::string no_proxy{};  // hosts that bypass the proxy; "" for none

  // `lookup` returns a variable's value, or nullptr when it is not set.
  using Lookup = std::function<const char*(const char* name)>;
  static ProxySettings from_lookup(const Lookup& lookup);
  // REQUIRES: no thread changes the environment meanwhile (getenv is not safe against setenv).
  static ProxySettings from_environment();

  // The proxy for a lower-case scheme ("http" or "https"); "" for a direct connection. Neither
  // no_proxy nor the loopback rule is consulted here: both are applied to the URL's host.
  std::string_view proxy_for(std::string_view scheme) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

}  // namespace http
