#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/url_pattern.hpp"
#include "test_names.hpp"
#include "url/url.hpp"

namespace {

struct PatternCase {
  std::string_view pattern;
  std::string_view url;
  bool matches;
  friend void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << shell_test::printable(c.pattern) << " on " << shell_test::printable(c.url);
  }
};

class UrlPatternMatch : public testing::TestWithParam<PatternCase> {};

TEST_P(UrlPatternMatch, MatchesCanonicalUrls) {
  const PatternCase& c = GetParam();
  const auto pattern = shell::UrlPattern::parse(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  const auto url = url::parse_url(c.url);
  ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().text;
  EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " against " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    BackEndEntry, UrlPatternMatch,
    testing::Values(
        // Query and fragment are free; the filtered back-end queries need that.
        PatternCase{"https://api.example.com/*",
                    "https://api.example.com/api/shifts?where%5Bstatus%5D%5Bequals%5D=open&limit=1", true},
        PatternCase{"https://api.example.com/*", "https://api.example.com", true},
        PatternCase{"https://api.example.com/*", "https://API.EXAMPLE.com:443/x#frag", true},
        PatternCase{"https://api.example.com/*", "https://user:pw@api.example.com/x", true},
        // Scheme, host and port must be the entry's.
        PatternCase{"https://api.example.com/*", "http://api.example.com/x", false},
        PatternCase{"https://api.example.com/*", "wss://api.example.com/x", false},
        PatternCase{"https://api.example.com/*", "https://api.example.com:8443/x", false},
        PatternCase{"https://api.example.com/*", "https://sub.api.example.com/x", false},
        PatternCase{"https://api.example.com/*", "https://api.example.com.evil.example/x", false},
        PatternCase{"https://api.example.com/*", "https://evil.example/api.example.com/", false},
        PatternCase{"https://api.example.com/*", "https://api.example.com@evil.example/", false},
        PatternCase{"https://api.example.com/*", "https://api.example.com%2eevil.example/", false}));

INSTANTIATE_TEST_SUITE_P(LoopbackEntry, UrlPatternMatch,
                         testing::Values(PatternCase{"http://localhost:3011/*",
                                                     "http://localhost:3011/any/path/at/all?x=1#y", true},
                                         PatternCase{"http://localhost:3011/*", "http://LOCALHOST:03011", true},
                                         PatternCase{"http://localhost:3011/*", "http://localhost:3012/", false},
                                         PatternCase{"http://localhost:3011/*", "http://localhost/", false},
                                         PatternCase{"http://localhost:3011/*", "https://localhost:3011/", false},
                                         // Hosts are compared as written after canonicalisation, not resolved.
                                         PatternCase{"http://localhost:3011/*", "http://127.0.0.1:3011/", false},
                                         PatternCase{"http://127.0.0.1:3011/*", "http://127.1:3011/x", true},
                                         PatternCase{"http://[::1]:3011/*", "http://[0:0::1]:3011/x", true},
                                         PatternCase{"http://localhost:80/*", "http://localhost/x", true}));

INSTANTIATE_TEST_SUITE_P(
    OtherForms, UrlPatternMatch,
    testing::Values(
        // An absent, empty or "/" pathname is a wildcard.
        PatternCase{"https://api.example.com", "https://api.example.com/x/y", true},
        PatternCase{"https://api.example.com/", "https://api.example.com/x/y", true},
        // A literal path is matched after the URL's dot segments are resolved.
        PatternCase{"https://api.example.com/api/*", "https://api.example.com/api/orders", true},
        PatternCase{"https://api.example.com/api/*", "https://api.example.com/apix", false},
        PatternCase{"https://api.example.com/api/*", "https://api.example.com/api/../secret", false},
        PatternCase{"https://api.example.com/api/*", "https://api.example.com/API/orders", false},
        PatternCase{"https://api.example.com/a b/*", "https://api.example.com/a%20b/c", true},
        PatternCase{"https://api.example.com/orders", "https://api.example.com/orders?x=1", true},
        PatternCase{"https://api.example.com/orders", "https://api.example.com/orders/1", false},
        // Given search and hash components must match.
        PatternCase{"https://api.example.com/orders?limit=*", "https://api.example.com/orders?limit=1", true},
        PatternCase{"https://api.example.com/orders?limit=*", "https://api.example.com/orders?page=1", false},
        PatternCase{"https://api.example.com/orders?limit=*", "https://api.example.com/orders", false},
        PatternCase{"https://api.example.com/*#top", "https://api.example.com/x#top", true},
        PatternCase{"https://api.example.com/*#top", "https://api.example.com/x#end", false},
        // Wildcards in the scheme, the host and the port.
        PatternCase{"*://api.example.com/*", "http://api.example.com/x", true},
        PatternCase{"*://api.example.com/*", "http://api.example.com:8080/x", false},
        PatternCase{"https://*.example.com/*", "https://api.example.com/x", true},
        PatternCase{"https://*.example.com/*", "https://example.com/x", false},
        PatternCase{"https://api.example.com:*/*", "https://api.example.com:8443/x", true},
        // Given user information must match.
        PatternCase{"https://till@api.example.com/*", "https://till@api.example.com/x", true},
        PatternCase{"https://till@api.example.com/*", "https://api.example.com/x", false},
        // A special scheme's authority follows its ":" even without "//", as in URL Pattern (where
        // "https:api..." would open a group named "api").
        PatternCase{"https:*.example.com/*", "https://api.example.com/x", true},
        PatternCase{"https:*.example.com/*", "https://evil.example/.example.com/x", false},
        // Without an authority: the URL must have no host either.
        PatternCase{"mailto:*", "mailto:shop@example.com", true}, PatternCase{"mailto:*", "mailto://host/x", false}));

TEST(UrlPatternParse, RefusesWhatTheSubsetDoesNotCover) {
  for (std::string_view pattern :
       {"https://api.example.com/:id", "https://api.example.com/(.*)", "https://api.example.com/{a}?",
        "https://api.example.com/a+", "https://api.example.com/a\\*", "https://api.example.com/*?x",
        "https://api.example.com/x?a:b", "/relative/*", "api.example.com/*", "://api.example.com/*",
        "https://api.example.com:99999/*", "https://api.example.com:8o/*", "https://[::1/*", "https://[::1]x/*",
        "https://api.example.com/a/../b", "https://api.example.com/./b", "https://exa mple.com/*",
        "ht tp://api.example.com/*",
        // Read by URL Pattern as named groups, not as a scheme or a user name and password.
        "data:foobar", "https://:user::pass@api.example.com/*", "http://[::ab]/*",
        // URL Pattern ends the user information at the first "@" and then fails on the host.
        "https://a@b@api.example.com/*"}) {
    EXPECT_FALSE(shell::UrlPattern::parse(pattern).has_value()) << pattern;
  }
}

// ---- The two plugins' tests over scopes ----------------------------------------------------------------

shell::ResolvedScope scope_of(std::initializer_list<std::string_view> allow,
                              std::initializer_list<std::string_view> deny = {}) {
  shell::ResolvedScope scope;
  for (std::string_view url : allow) scope.allow.push_back(shell::ScopeEntry{std::string(url)});
  for (std::string_view url : deny) scope.deny.push_back(shell::ScopeEntry{std::string(url)});
  return scope;
}

TEST(HttpScope, AllowsOnlyWhatAnEntryOfEitherScopeAllows) {
  const shell::ResolvedScope command =
      scope_of({"http://localhost:3011/*", "https://api.example.com/*", "https://updates.example.com/*"});
  const shell::CommandScope scope{&command, nullptr};
  EXPECT_TRUE(shell::http_scope_allows(scope, "https://api.example.com/api/users/login"));
  EXPECT_TRUE(shell::http_scope_allows(scope, "https://updates.example.com/latest/version.json"));
  EXPECT_TRUE(shell::http_scope_allows(scope, "http://localhost:3011/api/ostrel/token?storeId=0"));
  EXPECT_FALSE(shell::http_scope_allows(scope, "https://sync.example.com/sync/stream"));
  EXPECT_FALSE(shell::http_scope_allows(scope, "not a url"));
  // A backslash ends the authority, so this is the back end's host; the request must go to the
  // serialised form, in which the rest is plainly path.
  EXPECT_TRUE(shell::http_scope_allows(scope, "https://api.example.com\\@evil.example/"));
  EXPECT_EQ(url::parse_url("https://api.example.com\\@evil.example/")->serialize(),
            "https://api.example.com/@evil.example/");

  const shell::ResolvedScope global = scope_of({"https://other.example/*"});
  EXPECT_TRUE(shell::http_scope_allows(shell::CommandScope{nullptr, &global}, "https://other.example/"));
  EXPECT_TRUE(shell::http_scope_allows(shell::CommandScope{&command, &global}, "https://other.example/"));
  EXPECT_FALSE(shell::http_scope_allows(shell::CommandScope{}, "https://api.example.com/"));
}

TEST(HttpScope, DenyEntriesWinAndUnreadableEntriesFailClosed) {
  const shell::ResolvedScope command = scope_of({"https://api.example.com/*"}, {"https://api.example.com/admin/*"});
  const shell::CommandScope scope{&command, nullptr};
  EXPECT_TRUE(shell::http_scope_allows(scope, "https://api.example.com/api/orders"));
  EXPECT_FALSE(shell::http_scope_allows(scope, "https://api.example.com/admin/users"));
  EXPECT_FALSE(shell::http_scope_allows(scope, "https://api.example.com/x/../admin/users"));

  // A deny entry in the global scope applies to the command's allow list too.
  const shell::ResolvedScope global = scope_of({}, {"https://api.example.com/api/*"});
  EXPECT_FALSE(shell::http_scope_allows(shell::CommandScope{&command, &global}, "https://api.example.com/api/orders"));

  const shell::ResolvedScope bad_allow = scope_of({"https://api.example.com/:id"});
  EXPECT_FALSE(shell::http_scope_allows(shell::CommandScope{&bad_allow, nullptr}, "https://api.example.com/1"));
  const shell::ResolvedScope bad_deny = scope_of({"https://api.example.com/*"}, {"https://(evil"});
  EXPECT_FALSE(shell::http_scope_allows(shell::CommandScope{&bad_deny, nullptr}, "https://api.example.com/1"));
}

struct OpenerCase {
  std::string_view url;
  bool allowed;
  friend void PrintTo(const OpenerCase& c, std::ostream* os) { *os << '"' << shell_test::printable(c.url) << '"'; }
};

class OpenerScope : public testing::TestWithParam<OpenerCase> {};

TEST_P(OpenerScope, OpensOnlyMailTelephoneAndWebUrls) {
  const shell::ResolvedScope global = scope_of({"mailto:*", "tel:*", "http://*", "https://*"});
  EXPECT_EQ(shell::opener_scope_allows(shell::CommandScope{nullptr, &global}, GetParam().url), GetParam().allowed)
      << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenerScope,
                         testing::Values(OpenerCase{"https://updates.example.com/latest/QuorvelTill-Setup.exe", true},
                                         OpenerCase{"http://example.com", true}, OpenerCase{"mailto:a@b.example", true},
                                         OpenerCase{"tel:+254700000000", true}, OpenerCase{"https://", true},
                                         OpenerCase{"file:///etc/passwd", false},
                                         OpenerCase{"HTTPS://example.com", false},
                                         OpenerCase{"javascript:alert(1)", false}, OpenerCase{" https://x", false},
                                         OpenerCase{"ftp://example.com", false}, OpenerCase{"", false}));

TEST(OpenerScope, DenyEntriesWin) {
  const shell::ResolvedScope global = scope_of({"https://*"}, {"https://internal.example/*"});
  const shell::CommandScope scope{nullptr, &global};
  EXPECT_TRUE(shell::opener_scope_allows(scope, "https://example.com/"));
  EXPECT_FALSE(shell::opener_scope_allows(scope, "https://internal.example/x"));
  const shell::ResolvedScope bad_deny = scope_of({"https://*"}, {"https://[unterminated"});
  EXPECT_FALSE(shell::opener_scope_allows(shell::CommandScope{nullptr, &bad_deny}, "https://example.com/"));
}

// ---- Spellings of an allowed host --------------------------------------------------------------------
//
// The entry's host and the URL's host are both mapped as the URL Standard maps them before they are
// compared, so every spelling of the allowed name reaches that name, and the request goes to the
// URL's canonical form. Each case states the host the URL names once parsed (none when it does not
// parse); a URL is allowed exactly when that host is the entry's.

struct SpellingCase {
  std::string_view url;
  std::optional<std::string_view> host;
  friend void PrintTo(const SpellingCase& c, std::ostream* os) { *os << shell_test::printable(c.url); }
};

class AllowedHostSpelling : public testing::TestWithParam<SpellingCase> {};

TEST_P(AllowedHostSpelling, ReachesTheAllowedHostOnlyWhenItIsThatHost) {
  const SpellingCase& c = GetParam();
  const auto url = url::parse_url(c.url);
  ASSERT_EQ(url.has_value(), c.host.has_value()) << (url ? url->serialize() : url.error().text);
  if (url) {
    EXPECT_EQ(url->host, c.host);
  }
  // Every spelling of the entry reads as the same pattern.
  for (std::string_view entry : {"https://api.example.com/*", "https://API.EXAMPLE.COM/*",
                                 "https://api\xEF\xBC\x8E"
                                 "example.com/*",
                                 "https://api.example.com:443/*"}) {
    const shell::ResolvedScope allowed = scope_of({entry});
    EXPECT_EQ(shell::http_scope_allows(shell::CommandScope{&allowed, nullptr}, c.url), c.host == "api.example.com")
        << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ApiHost, AllowedHostSpelling,
    testing::Values(
        // The same name, as the Standard maps it.
        SpellingCase{"https://API.Example.COM/x", "api.example.com"},
        SpellingCase{"https://api\xEF\xBC\x8E"  // U+FF0E FULLWIDTH FULL STOP
                     "example\xE3\x80\x82"      // U+3002 IDEOGRAPHIC FULL STOP
                     "com/x",
                     "api.example.com"},
        // Fullwidth letters; a soft hyphen and U+200B ZERO WIDTH SPACE, which mapping drops.
        SpellingCase{"https://\xEF\xBD\x81\xEF\xBD\x90\xEF\xBD\x89.example.com/", "api.example.com"},
        SpellingCase{"https://api.exam\xC2\xADple.com/", "api.example.com"},
        SpellingCase{"https://api.example\xE2\x80\x8B.com/", "api.example.com"},
        SpellingCase{"https://%61pi.example.com/", "api.example.com"},
        SpellingCase{"https://api%2Eexample%2ecom/", "api.example.com"},
        SpellingCase{"https://api%EF%BC%8Eexample.com/", "api.example.com"},  // an escaped fullwidth stop
        // Other names: a trailing dot, a look-alike letter, a different name after mapping.
        SpellingCase{"https://api.example.com./x", "api.example.com."},
        SpellingCase{"https://api.example.com%2E/x", "api.example.com."},
        SpellingCase{"https://\xD0\xB0pi.example.com/", "xn--pi-6kc.example.com"},  // U+0430 CYRILLIC A
        SpellingCase{"https://api.example.c\xD0\xBEm/", "api.example.xn--cm-fmc"},  // U+043E CYRILLIC O
        SpellingCase{"https://api.example.com%2eevil.example/", "api.example.com.evil.example"},
        SpellingCase{"https://api.example.com\xEF\xBC\x8F@evil.example/", "evil.example"},  // a fullwidth "/"
        // Refused: hosts that map to a forbidden code point or are not valid names.
        SpellingCase{"https://api.example.com\xEF\xBC\x8F"
                     "evil.example/",
                     std::nullopt},
        SpellingCase{"https://api.example.com%00.evil.example/", std::nullopt},
        SpellingCase{"https://api.example.com%2F.evil.example/", std::nullopt},
        SpellingCase{"https://xn--api-.example.com/", std::nullopt},  // Punycode of plain ASCII
        SpellingCase{"https://xn--.example.com/", std::nullopt},
        SpellingCase{"https://api.xn--example-.com/", std::nullopt}));

TEST(AllowedHostSpelling, InternationalNamesMatchInEitherForm) {
  // "bücher.example", written in Unicode, decomposed, in upper case and in its ASCII form.
  const std::string_view spellings[] = {
      "b\xC3\xBC"
      "cher.example",
      "bu\xCC\x88"
      "cher.example",
      "B\xC3\x9C"
      "CHER.example",
      "xn--bcher-kva.example", "XN--BCHER-KVA.example"};
  for (std::string_view entry : spellings) {
    const shell::ResolvedScope allowed = scope_of({"https://" + std::string(entry) + "/*"});
    const shell::CommandScope scope{&allowed, nullptr};
    for (std::string_view host : spellings) {
      EXPECT_TRUE(shell::http_scope_allows(scope, "https://" + std::string(host) + "/x")) << entry << " / " << host;
    }
    EXPECT_FALSE(shell::http_scope_allows(scope, "https://bucher.example/x")) << entry;
    EXPECT_FALSE(shell::http_scope_allows(scope, "https://xn--bcher-kva.example./x")) << entry;
  }
  // Nontransitional mapping keeps "ß" apart from "ss": the two are different names.
  const shell::ResolvedScope strasse = scope_of({"https://strasse.example/*"});
  EXPECT_FALSE(shell::http_scope_allows(shell::CommandScope{&strasse, nullptr},
                                        "https://stra\xC3\x9F"
                                        "e.example/"));
  EXPECT_EQ(url::parse_url("https://stra\xC3\x9F"
                           "e.example/")
                ->host,
            "xn--strae-oqa.example");
}

}  // namespace
