// fetch_sync_credentials against the development back end, as the back end's request log sees it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connector_fixture.hpp"
#include "credentials.hpp"

namespace quorvel::connector::testing {
namespace {

using CredentialsTest = ConnectorTest;

// A fetch fails with one of two error kinds, and the tests below tell them apart with this pair.
// Http covers transport failures and 200 replies that cannot be used, while UploadError covers
// replies with a refusing status.
bool is_http_kind(const client::OstrelError& error) { return std::holds_alternative<client::Http>(error.kind()); }
bool is_upload_kind(const client::OstrelError& error) {
  return std::holds_alternative<client::UploadError>(error.kind());
}

// Pins the exact request that one fetch puts on the wire, then the outcome. With store 1 the path
// ends in ?storeId=1, and with no store the query is left out altogether.
TEST_F(CredentialsTest, TheRequestIsOneGetWithTheTokenAndTheUrlBuiltFromBaseAndStore) {
  struct Case {
    std::optional<std::int64_t> store_id;
    std::string base_suffix;
    std::string path;
    std::optional<std::uint16_t> refused_with;  // none: the back end hands out a token
  };
  // The negative store id shows that the sign is passed on unchanged and that refusing it is left
  // to the back end. The last row shows that base and path are joined as plain text: a base ending
  // in a slash gives a double slash, which the back end answers with 404.
  const std::vector<Case> cases = {
      {std::nullopt, "", "/api/ostrel/token", std::nullopt},
      {1, "", "/api/ostrel/token?storeId=1", std::nullopt},  // the cashier's own branch
      {-7, "", "/api/ostrel/token?storeId=-7", 400},
      {std::nullopt, "/", "//api/ostrel/token", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string base = backend_->api_url() + c.base_suffix;
    auto state = make_state(c.store_id, base);
    // The mark is taken after the state is made and just before the fetch, so the count below
    // covers this case's request and not those of earlier rows.
    const std::int64_t mark = log_mark();
    client::Result<client::SyncCredentials> credentials = fetch(state);

    std::vector<ApiRequest> sent = api_requests_since(mark);
    // Fatal on purpose, because the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].header("Authorization"), "JWT " + signed_in_token());
    EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(sent[0].body, "");
    if (!c.refused_with) {
      ASSERT_TRUE(credentials) << credentials.error().display();
      EXPECT_EQ(credentials->endpoint, backend_->sync_url());
      EXPECT_FALSE(credentials->token.empty());
      // The sync token must differ from the sign-in token, otherwise a fetch that merely echoed
      // its own credential would pass.
      EXPECT_NE(credentials->token, signed_in_token());
    } else {
      ASSERT_FALSE(credentials);
      EXPECT_TRUE(is_upload_kind(credentials.error()));
      // The expected URL is rebuilt here from the case, independently of the code under test.
      // Store -7 gives ?storeId=-7.
      const std::string query = c.store_id ? "?storeId=" + std::to_string(*c.store_id) : "";
      const std::string url = base + "/api/ostrel/token" + query;
      // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
      // "starts with". The back end's own wording after the colon is left open.
      EXPECT_EQ(credentials.error().display().rfind(
                    "Error in upload_data: HTTP " + std::to_string(*c.refused_with) + " calling " + url + ": ", 0),
                0u)
          << credentials.error().display();
    }
  }
}

// Feeds hand-written 200 replies to the token parser. Unknown members are skipped and a
// one-element array is accepted in place of an object, but duplicates, wrong types and trailing
// text are refused.
TEST_F(CredentialsTest, TokenRepliesAreReadStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> token;  // none: the Http kind with this decoding text
    std::string failure;
  };
  const std::string decoding = "HTTP error: error decoding response body: ";
  // Columns count characters from 1 and point at where parsing stopped. In {"token":5} the brace
  // is 1, the quoted key 2 to 8, the colon 9 and the 5 is 10. A repeated key is reported at its
  // closing quote, column 21, before its value is read. Empty input gives column 0.
  const std::vector<Case> cases = {
      {R"({"token":"t1","expires":3600})", "t1", ""},
      {R"({"n":{"deep":[1,2,{"x":null}]},"token":"t1"})", "t1", ""},
      {R"(["t1"])", "t1", ""},
      {" \t\r\n{\"token\":\"t\\u00e91\"} \n",
       "t\xC3\xA9"
       "1",
       ""},
      {R"({"token":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({})", std::nullopt, "missing field `token` at line 1 column 2"},
      {R"(["t1","t2"])", std::nullopt, "trailing characters at line 1 column 7"},
      {R"({"token":"t1","token":"t2"})", std::nullopt, "duplicate field `token` at line 1 column 21"},
      {R"({"token":"t1"} x)", std::nullopt, "trailing characters at line 1 column 16"},
      {R"("t1")", std::nullopt, "invalid type: string \"t1\", expected struct TokenResponse at line 1 column 4"},
      {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct TokenResponse at line 1 column 1"},
      {R"({"token":"t1","x":[1,]})", std::nullopt, "trailing comma at line 1 column 22"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  auto state = make_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The fault is a run of JSON members without outer braces, left open after "body": so that
    // append_quoted can finish it. Quoting is needed because the bodies hold quotes, tabs and line
    // breaks themselves.
    std::string fault = R"("kind":"status","status":200,"headers":{"Content-Type":"application/json"},"body":)";
    json::append_quoted(fault, c.body);
    api_fault(fault);
    client::Result<client::SyncCredentials> credentials = fetch(state);
    if (c.token) {
      ASSERT_TRUE(credentials) << credentials.error().display();
      EXPECT_EQ(credentials->token, *c.token);
      // The endpoint comes from the state and not from the reply, whose bodies here name no
      // endpoint.
      EXPECT_EQ(credentials->endpoint, backend_->sync_url());
    } else {
      ASSERT_FALSE(credentials);
      EXPECT_TRUE(is_http_kind(credentials.error()));
      EXPECT_EQ(credentials.error().display(), decoding + c.failure);
    }
  }
}

// A status other than success yields an error that names the status, the URL and the body text.
// The whole message is compared, so an empty body must leave the text ending right after the colon
// and space.
TEST_F(CredentialsTest, RefusedRepliesCarryStatusUrlAndBodyText) {
  struct Case {
    std::uint16_t status;
    std::string headers;  // the fault's headers member
    std::string body;
    std::string text;  // the body as the error shows it
  };
  // In the ISO-8859-1 rows the bytes C3 A9 count as two characters, U+00C3 and U+00E9's second
  // byte U+00A9, and each is written again as UTF-8: C3 83 and C2 A9. The 503 row adds a
  // capitalised parameter name, a quoted value and the latin1 alias.
  const std::vector<Case> cases = {
      {401, "{}", "denied", "denied"},
      {403, R"({"Content-Type":"application/json"})", R"({"error":"Store not permitted for this user"})",
       R"({"error":"Store not permitted for this user"})"},
      // The back end writes its text as UTF-8; a reply that declares ISO-8859-1 is read byte for byte.
      {500, R"({"Content-Type":"text/plain; charset=utf-8"})", "caf\xC3\xA9", "caf\xC3\xA9"},
      {500, R"({"Content-Type":"text/plain; charset=ISO-8859-1"})", "caf\xC3\xA9", "caf\xC3\x83\xC2\xA9"},
      {503, R"({"Content-Type":"text/html; Charset=\"latin1\""})", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
      {502, "{}", "", ""},
      // No redirect is followed, so the token goes nowhere else.
      {302, R"({"Location":"/api/ostrel/token"})", "", ""},
  };
  auto state = make_state();
  const std::string url = backend_->api_url() + "/api/ostrel/token";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string fault =
        R"("kind":"status","status":)" + std::to_string(c.status) + R"(,"headers":)" + c.headers + R"(,"body":)";
    json::append_quoted(fault, c.body);
    api_fault(fault);
    const std::int64_t mark = log_mark();
    client::Result<client::SyncCredentials> credentials = fetch(state);
    ASSERT_FALSE(credentials);
    EXPECT_TRUE(is_upload_kind(credentials.error()));
    EXPECT_EQ(credentials.error().display(),
              "Error in upload_data: HTTP " + std::to_string(c.status) + " calling " + url + ": " + c.text);
    // One request means that the fetch neither followed the 302 nor tried again by itself.
    EXPECT_EQ(api_requests_since(mark).size(), 1u);
  }
}

// Replies up to 1 MiB are read whole; past it, declared so or not, the reply is left unread and the
// error says why (rather than carry a huge body into every status event).
TEST_F(CredentialsTest, RepliesAreReadUpToOneMebibyte) {
  const std::size_t mib = kMaxReplyBytes;
  // Pads a valid reply with spaces, which JSON allows after a value, so size is the one thing that
  // differs between accepted and refused replies. The size must be at least the 14 characters of
  // the text, since the unsigned subtraction would wrap below that.
  const auto token_reply = [](std::size_t size) {
    std::string text = R"({"token":"t1"})";
    text.append(size - text.size(), ' ');
    return text;
  };
  const std::string url = backend_->api_url() + "/api/ostrel/token";
  const std::string refused = "Error in upload_data: HTTP 500 calling " + url + ": ";
  const std::string token_too_large = "HTTP error: error decoding response body: token reply larger than 1 MiB";
  const std::string body_too_large = refused + "error body larger than 1 MiB";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool chunked;          // no length declared
    std::string expected;  // the error's display; empty: the token t1
  };
  // Both sides of the limit are tried with a declared length and, for token replies, without one,
  // because a chunked reply can be found too large only while it is being read. A body of exactly
  // the limit is still accepted in full.
  const std::vector<Case> cases = {
      {"a token reply of 1 MiB", 200, token_reply(mib), false, ""},
      {"a token reply of 1 MiB, undeclared", 200, token_reply(mib), true, ""},
      {"a token reply a byte past 1 MiB", 200, token_reply(mib + 1), false, token_too_large},
      {"a token reply a byte past 1 MiB, undeclared", 200, token_reply(mib + 1), true, token_too_large},
      {"an error body of 1 MiB", 500, std::string(mib, 'x'), false, refused + std::string(mib, 'x')},
      {"an error body a byte past 1 MiB", 500, std::string(mib + 1, 'x'), false, body_too_large},
      {"an error body growing past 1 MiB, undeclared", 500, std::string(2 * mib, 'x'), true, body_too_large},
  };
  // The start of a long text, for the failure messages.
  const auto shown = [](const std::string& text) {
    // Keeps a failing case from printing a mebibyte of padding: text past 160 bytes is cut there
    // and its full size is added.
    return text.size() <= 160 ? text : text.substr(0, 160) + "... (" + std::to_string(text.size()) + " bytes)";
  };
  auto state = make_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault = R"("kind":"status","status":)" + std::to_string(c.status) +
                        R"(,"headers":{"Content-Type":"application/json"},"chunked":)" +
                        (c.chunked ? "true" : "false") + R"(,"body":)";
    json::append_quoted(fault, c.body);
    api_fault(fault);
    client::Result<client::SyncCredentials> credentials = fetch(state);
    // An empty expectation can stand for success because each failing row has a non-empty message.
    if (c.expected.empty()) {
      ASSERT_TRUE(credentials) << shown(credentials.error().display());
      EXPECT_EQ(credentials->token, "t1");
    } else {
      ASSERT_FALSE(credentials);
      // The status alone decides the kind: an oversized 200 is a decoding failure of the Http
      // kind, while a 500 stays a refusal even when its body was too large to show.
      EXPECT_EQ(std::holds_alternative<client::Http>(credentials.error().kind()), c.status == 200);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands in full, about 1
      // MiB each.
      EXPECT_TRUE(credentials.error().display() == c.expected)
          << shown(credentials.error().display()) << "\nwanted " << shown(c.expected);
    }
  }
}

// The same state is fetched with three times while its token changes in between. Credentials kept
// from the first call would make the second succeed, and a token copied when the state was made
// would do the same.
TEST_F(CredentialsTest, EveryCallAsksAgainWithTheTokenOfThatMoment) {
  auto state = make_state();
  const std::int64_t mark = log_mark();
  client::Result<client::SyncCredentials> first = fetch(state);
  ASSERT_TRUE(first) << first.error().display();
  set_token(*state, "replaced-token");
  EXPECT_EQ(current_token(*state), "replaced-token");
  client::Result<client::SyncCredentials> second = fetch(state);
  ASSERT_FALSE(second);  // the back end does not know the new token
  EXPECT_EQ(second.error().display(), "Error in upload_data: HTTP 401 calling " + backend_->api_url() +
                                          "/api/ostrel/token: {\"error\":\"Not authenticated\"}");
  set_token(*state, signed_in_token());
  client::Result<client::SyncCredentials> third = fetch(state);
  ASSERT_TRUE(third) << third.error().display();

  // Three logged requests for three calls show that the success was not reused and the refusal was
  // not retried.
  std::vector<ApiRequest> sent = api_requests_since(mark);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), "JWT " + signed_in_token());
  EXPECT_EQ(sent[1].header("Authorization"), "JWT replaced-token");
  EXPECT_EQ(sent[2].header("Authorization"), "JWT " + signed_in_token());
}

// Failures with no usable HTTP reply must arrive as the Http kind, not as an upload error.
TEST_F(CredentialsTest, TransportFailuresAreTheHttpKind) {
  struct Case {
    std::string name;
    std::string fault;  // on the store server; empty: the server is stopped
    std::optional<std::string> token;
    std::string display_prefix;
  };
  const std::vector<Case> cases = {
      {"dropped connection", R"("kind":"drop")", std::nullopt, "HTTP error: "},
      {"server down", "", std::nullopt, "HTTP error: "},
      // Refused before anything is sent, and the text does not show the value.
      {"token with a line break", "", "line\nbreak", "HTTP error: Invalid header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(std::nullopt, std::nullopt, c.token);
    // An empty fault has two meanings in the table: with no token of its own the row stops the
    // server, and with one the bad header value alone must cause the failure while the server is
    // up.
    const bool stop = c.fault.empty() && !c.token;
    if (!c.fault.empty()) api_fault(c.fault);
    if (stop) control("POST", "/servers/stop", R"({"servers":["api"]})");
    client::Result<client::SyncCredentials> credentials = fetch(state);
    // The server is started again before the first assertion, since ASSERT_FALSE returns from the
    // test and would leave it stopped.
    if (stop) control("POST", "/servers/start", R"({"servers":["api"]})");
    ASSERT_FALSE(credentials);
    EXPECT_TRUE(is_http_kind(credentials.error())) << credentials.error().debug();
    EXPECT_EQ(credentials.error().display().rfind(c.display_prefix, 0), 0u) << credentials.error().display();
    if (c.token) {
      // The rejected token must not be quoted in the error, because error text is shown and logged
      // elsewhere.
      EXPECT_EQ(credentials.error().display().find(*c.token), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvel::connector::testing
