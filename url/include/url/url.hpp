// URLs as a browser reads them, for everything of ours that must agree with one: the shell's
// allow-lists and the sync client's endpoints.
//
// `parse_url` reads a URL the way a browser does (the URL Standard's basic URL parser), alone or
// against a base URL, and yields its components in their canonical, serialised form: the scheme in
// lower case; a special scheme's host percent-decoded and mapped to its ASCII form (international
// names through UTS #46, so that every spelling of a name gives one host), numbers written as dotted
// IPv4 or bracketed IPv6; the port dropped when it is the scheme's default; the path with its dot
// segments resolved and percent-encoded.
//
//   auto base = url::parse_url("https://Sync.Example.COM:443/api/");
//   auto stream = base ? url::parse_url("sync/stream", *base) : base;
//   if (stream) send_to(stream->serialize());  // "https://sync.example.com/api/sync/stream"
//   else if (stream.error().kind == url::ErrorKind::kInvalidPort) ...
//
// The host parser and percent-coding are public too, for code that canonicalises pieces of URLs the
// way the parser does (the shell's URL patterns).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {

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
  // Such a URL cannot be a base for anything but a fragment.
  bool has_opaque_path() const;
  // The canonical text of the URL. Hand this, not the text the URL was parsed from, to anything that
  // reads URLs by other rules (an HTTP client, the system's URL handler), so that what was checked is
  // what is used.
  std::string serialize() const;
};

// Why a text is not a URL (or not a host), for callers that answer reasons differently; `text` says it
// in words, for messages.
enum class ErrorKind {
  kRelativeWithoutBase,     // no scheme, and no base to read it against (or only an opaque one)
  kMissingHost,             // a special URL, user information or a port without a host
  kInvalidPort,             // not digits, or past 65535
  kInvalidIpv4,             // a host ending in a number that is no IPv4 address
  kInvalidIpv6,             // a bracketed host that is no IPv6 address
  kForbiddenHostCodePoint,  // a host holding a character no host may hold
  kInvalidDomain,           // a domain that UTS #46 refuses or cannot map here
};

struct Error {
  ErrorKind kind;
  std::string text;  // "port out of range", "invalid IPv6 address: too many pieces", ...
};

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

std::expected<Url, Error> parse_url(std::string_view input);
// `input` read relative to `base`, as a link in a page at `base` would be.
std::expected<Url, Error> parse_url(std::string_view input, const Url& base);

// The host parser: IPv6 literals in brackets; for non-special schemes an opaque host; for special
// schemes percent-decoding, domain to ASCII (UTS #46 processing with the URL Standard's options), the
// forbidden-code-point check and IPv4 numbers. The result is the host as `Url::host` holds it.
// REQUIRES: `input` is not empty when `special`.
std::expected<std::string, Error> parse_host(std::string_view input, bool special);

// The percent-encode sets of the URL Standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
// Every byte of `text` in `set` as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, EncodeSet set);
// Decodes every "%" followed by two hexadecimal digits into its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace url
