/*
 * Checks how shell::lookup_asset turns a request path into the bytes and content type of an
 * embedded asset. A Fixture packs small files into Brotli streams with stored_brotli and lends
 * them out as an AssetTable, and the lookup must give back the original content. One parameterized
 * test runs a table of requests and compares bytes, content type and the debug lines that trace
 * the fallbacks. Separate tests cover a long file, a site without an index page and damaged
 * streams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "test_names.hpp"

namespace {

// A valid Brotli stream (RFC 7932) that stores `data` in uncompressed meta-blocks. Whatever the
// encoder chose, the decoder must give back the bytes; this keeps the fixtures independent of one.
std::vector<std::uint8_t> stored_brotli(std::string_view data) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  // Bits fill each byte from the lowest up, as Brotli reads them. A byte is pushed once it holds
  // eight bits, so `count` stays below 8 between calls.
  const auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      bits |= ((value >> i) & 1U) << count;
      if (++count == 8) {
        out.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        count = 0;
      }
    }
  };
  const auto align = [&] {
    if (count > 0) put(0, 8 - count);
  };
  put(0, 1);  // WBITS 16
  // For "<svg/>" the result is 10 bytes: 21 header bits padded to 3 bytes, the 6 bytes of data and
  // 1 closing byte. Empty data skips the loop and leaves a single byte.
  for (std::size_t pos = 0; pos < data.size();) {
    // The cap keeps length - 1 within its 16-bit field, and the loop condition keeps length above
    // 0, so the subtraction cannot wrap.
    const std::size_t length = std::min<std::size_t>(data.size() - pos, 4096);
    put(0, 1);                                        // ISLAST
    put(0, 2);                                        // MNIBBLES: 4
    put(static_cast<std::uint32_t>(length - 1), 16);  // MLEN - 1
    put(1, 1);                                        // ISUNCOMPRESSED
    // Raw bytes start on a byte boundary; without the padding they would be inserted ahead of
    // header bits still waiting in `bits`.
    align();
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  // The data blocks are all marked as not last, so an empty last block has to end the stream.
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  align();
  return out;
}

struct Fixture {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  std::vector<shell::EmbeddedAsset> assets;
  // Adding can move the strings and buffers already held, so a table taken earlier must not be
  // used afterwards.
  void add(std::string key, std::string_view content) { files.emplace_back(std::move(key), stored_brotli(content)); }
  // The table views this object's own strings and buffers, so it is made afresh where it is used.
  shell::AssetTable table() {
    // Without this, a second call on the same fixture would list each file twice.
    assets.clear();
    for (const auto& [key, stored] : files) assets.push_back(shell::EmbeddedAsset{key, stored});
    return shell::AssetTable{assets, {}};
  }
};

const std::string kIndex = "<!doctype html><div id=\"root\"></div>";

// Leaving out the index page removes the last fallback, so that a lookup can fail at all.
Fixture make_site(bool with_index = true) {
  Fixture f;
  if (with_index) f.add("/index.html", kIndex);
  f.add("/assets/index-ChaE6ubM.js", "console.log('till');");
  f.add("/assets/index-BXPdOKu-.css", "body{margin:0}");
  f.add("/till.svg", "<svg/>");
  f.add("/about.html", "<p>about</p>");
  f.add("/docs/index.html", "<p>docs</p>");
  f.add("/caf\xC3\xA9.txt", "accent");
  // The key is U+FFFD, the replacement character, in UTF-8. "/%FF.txt" finds it once the invalid
  // byte has been replaced.
  f.add("/\xEF\xBF\xBD.txt", "replacement");
  f.add("/LOGO.SVG", "<svg id=\"upper\"/>");
  // The length is explicit because the first byte is NUL, where a plain C string would end.
  f.add("/data.bin", std::string_view("\x00\x01\xFE\xFF", 4));
  // The literal is split because a `b` straight after \xFF would be read as part of the hex
  // escape.
  f.add("/broken.html",
        "a\xFF"
        "b\xE2\x82");
  f.add("/raw.js",
        "a\xFF"
        "b");
  f.add("/big.js", std::string(10000, 'x') + "end");
  return f;
}

std::string text_of(const shell::ServedAsset& served) { return std::string(served.bytes.begin(), served.bytes.end()); }

struct LookupCase {
  std::string_view request;
  std::string_view served;  // the bytes expected, by their content
  std::string_view content_type;
  std::vector<std::string_view> debug_lines;
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << shell_test::printable(c.request) << '"'; }
};

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesWithFallbacksAndContentTypes) {
  Fixture site = make_site();
  const LookupCase& c = GetParam();
  std::vector<std::string> lines;
  const auto served = shell::lookup_asset(site.table(), c.request, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(served.has_value()) << c.request << ": " << served.error();
  EXPECT_EQ(text_of(*served), c.served) << c.request;
  EXPECT_EQ(served->content_type, c.content_type) << c.request;
  EXPECT_EQ(lines, std::vector<std::string>(c.debug_lines.begin(), c.debug_lines.end())) << c.request;
}

// The debug lines pin the order of the fallbacks: path.html, path/index.html, then index.html.
// "/docs/" becomes `docs`, misses docs.html and stops at docs/index.html, so it expects two lines;
// "/settings" goes through all three.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetLookup,
    testing::Values(
        // The origin itself.
        LookupCase{"/", kIndex, "text/html", {}}, LookupCase{"", kIndex, "text/html", {}},
        LookupCase{"/index.html", kIndex, "text/html", {}},
        // One trailing "/" is dropped; a second one is part of the path and falls through.
        LookupCase{"/index.html/", kIndex, "text/html", {}},
        LookupCase{"/index.html//",
                   kIndex,
                   "text/html",
                   {"Asset `index.html/` not found; fallback to index.html/.html",
                    "Asset `index.html/` not found; fallback to index.html//index.html",
                    "Asset `index.html/` not found; fallback to index.html"}},
        // A made-up path gets the page after both fallbacks failed.
        LookupCase{"/settings",
                   kIndex,
                   "text/html",
                   {"Asset `settings` not found; fallback to settings.html",
                    "Asset `settings` not found; fallback to settings/index.html",
                    "Asset `settings` not found; fallback to index.html"}},
        LookupCase{"/about", "<p>about</p>", "text/html", {"Asset `about` not found; fallback to about.html"}},
        LookupCase{
            "/docs/",
            "<p>docs</p>",
            "text/html",
            {"Asset `docs` not found; fallback to docs.html", "Asset `docs` not found; fallback to docs/index.html"}},
        // Without its leading "/", a path means the same.
        LookupCase{"till.svg", "<svg/>", "image/svg+xml", {}},
        // Content types by the key's extension, whatever its case.
        LookupCase{"/assets/index-ChaE6ubM.js", "console.log('till');", "text/javascript", {}},
        LookupCase{"/assets/index-BXPdOKu-.css", "body{margin:0}", "text/css", {}},
        LookupCase{"/LOGO.SVG", "<svg id=\"upper\"/>", "image/svg+xml", {}},
        LookupCase{"/data.bin", std::string_view("\x00\x01\xFE\xFF", 4), "application/octet-stream", {}},
        // Percent-escapes are decoded (as UTF-8, invalid sequences replaced) before the lookup.
        LookupCase{"/index%2Ehtml", kIndex, "text/html", {}}, LookupCase{"/%69ndex.html", kIndex, "text/html", {}},
        LookupCase{"/caf%C3%A9.txt", "accent", "text/plain", {}},
        LookupCase{"/%FF.txt", "replacement", "text/plain", {}},
        LookupCase{"/%zz",
                   kIndex,
                   "text/html",
                   {"Asset `%zz` not found; fallback to %zz.html", "Asset `%zz` not found; fallback to %zz/index.html",
                    "Asset `%zz` not found; fallback to index.html"}},
        // HTML is read as text, with what is not UTF-8 replaced; other files are served as stored.
        LookupCase{"/broken.html",
                   "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD",
                   "text/html",
                   {}},
        LookupCase{"/raw.js",
                   "a\xFF"
                   "b",
                   "text/javascript",
                   {}}));

// The 10003 bytes are stored as blocks of 4096, 4096 and 1811, and the "end" marker shows that the
// last one arrives too.
TEST(AssetLookupBytes, ServesLongFilesWhole) {
  Fixture site = make_site();
  const auto served = shell::lookup_asset(site.table(), "/big.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(text_of(*served), std::string(10000, 'x') + "end");
}

// All three fallbacks are reported even though the last one fails as well. The error names the
// path without its slashes, and "/" is named as index.html.
TEST(AssetLookupFailure, NamesThePathWhenNothingMatches) {
  Fixture site = make_site(/*with_index=*/false);
  std::vector<std::string> lines;
  const auto served =
      shell::lookup_asset(site.table(), "/settings/", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "asset not found: settings");
  EXPECT_EQ(lines.size(), 3U);
  EXPECT_EQ(shell::lookup_asset(site.table(), "/").error(), "asset not found: index.html");
}

TEST(AssetLookupFailure, ReportsDamagedStoredBytes) {
  std::vector<std::uint8_t> truncated = stored_brotli("<p>hello</p>");
  // The full stream is 16 bytes; cutting 3 takes the closing byte and the last two bytes of
  // content.
  truncated.resize(truncated.size() - 3);
  const std::vector<std::uint8_t> trailing = [] {
    auto bytes = stored_brotli("<p>hello</p>");
    // The stream itself is complete here, so the lookup has to notice input left over after its
    // end.
    bytes.push_back(0);
    return bytes;
  }();
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<std::uint8_t>* damaged[] = {&truncated, &trailing, &garbage};
  for (const std::vector<std::uint8_t>* stored : damaged) {
    const shell::EmbeddedAsset assets[] = {{"/index.html", *stored}};
    const auto served = shell::lookup_asset(shell::AssetTable{assets, {}}, "/");
    ASSERT_FALSE(served.has_value());
    // Just the prefix is compared; the rest of the message may differ between the three kinds of
    // damage.
    EXPECT_TRUE(served.error().starts_with("asset /index.html cannot be decompressed: ")) << served.error();
  }
}

}  // namespace
