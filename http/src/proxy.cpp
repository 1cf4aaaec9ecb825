/*
 * Reads proxy settings through a lookup function, normally the process environment, and picks the
 * proxy for a URL scheme. Lower-case names win over upper-case ones, and the all_proxy pair fills
 * in whichever scheme has no proxy of its own.
 */
#include "http/proxy.hpp"

#include <cstdlib>

namespace http {
namespace {

// The first of the names that is set to something non-empty, or "".
std::string first_set(const ProxySettings::Lookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxySettings ProxySettings::from_lookup(const Lookup& lookup) {
  const bool under_cgi = lookup("REQUEST_METHOD") != nullptr;
  const std::string all = first_set(lookup, {"all_proxy", "ALL_PROXY"});

  ProxySettings settings;
  // A CGI server passes a request's Proxy header on as HTTP_PROXY, so under CGI only the
  // lower-case name is read.
  settings.http = under_cgi ? first_set(lookup, {"http_proxy"}) : first_set(lookup, {"http_proxy", "HTTP_PROXY"});
  if (settings.http.empty()) settings.http = all;
  settings.https = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
  if (settings.https.empty()) settings.https = all;
  settings.no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"});
  return settings;
}

ProxySettings ProxySettings::from_environment() {
  return from_lookup([](const char* name) -> const char* { return std::getenv(name); });
}

// Expects a lower-case scheme; any other gets an empty view, meaning no proxy.
std::string_view ProxySettings::proxy_for(std::string_view scheme) const {
  if (scheme == "http") return http;
  if (scheme == "https") return https;
  return {};
}

}  // namespace http
