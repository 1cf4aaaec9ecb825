/*
 * Tests the embedded asset table against the front end's build directory on disk, which
 * QUORVEL_FRONTEND_DIST names. The first three tests take a fresh table from embedded_assets() and
 * the last passes one through build_app_context. Content is read through shell::lookup_asset,
 * mostly by way of served_text, so what gets compared is the bytes as served and not the
 * compressed form in the table. The tests share no state, but the build directory has to exist
 * when they run and still hold the build the table was made from.
 */
#include "app_context/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/context.hpp"

namespace {

namespace fs = std::filesystem;

// The page's build output as the build left it, by key.
std::map<std::string, std::string> build_output() {
  std::map<std::string, std::string> files;
  const fs::path dist = QUORVEL_FRONTEND_DIST;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The key is the path below the build folder, with forward slashes and a leading slash:
    // assets/a.js becomes /assets/a.js, the form the table's keys have.
    files["/" + entry.path().lexically_relative(dist).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// A failed lookup comes back as its error text in angle brackets instead of ending the test, so
// the comparison that follows fails on it.
std::string served_text(const shell::AssetTable& table, std::string_view path) {
  const auto served = shell::lookup_asset(table, path);
  if (!served) return "<" + served.error() + ">";
  return std::string(served->bytes.begin(), served->bytes.end());
}

TEST(EmbeddedAssets, ServeTheBuildOutputByteForByte) {
  const shell::AssetTable table = app_context::embedded_assets();
  const std::map<std::string, std::string> files = build_output();
  ASSERT_FALSE(files.empty());

  std::map<std::string, std::string> embedded;
  std::size_t stored = 0;
  std::size_t served = 0;
  for (const shell::EmbeddedAsset& asset : table.assets) {
    embedded[std::string(asset.key)] = served_text(table, asset.key);
    stored += asset.compressed.size();
    served += embedded[std::string(asset.key)].size();
  }
  // Equal counts, together with the loop below that finds each file's key in the table, make the
  // two key sets the same: an extra asset fails here, a missing one there.
  EXPECT_EQ(embedded.size(), files.size());
  // Stored must be under half of served: 40 bytes for 100 pass (80 < 100), 50 for 100 do not.
  EXPECT_LT(stored * 2, served) << "the assets are not stored compressed";
  for (const auto& [key, bytes] : files) {
    // Has to be fatal, because at() on the next line throws for a missing key.
    ASSERT_TRUE(embedded.count(key)) << key << " is missing from the table";
    EXPECT_TRUE(embedded.at(key) == bytes) << key << " differs from the build output";
  }
}

TEST(EmbeddedAssets, AreTheFiveFilesOfThePage) {
  const shell::AssetTable table = app_context::embedded_assets();
  std::map<std::string, int> by_kind;
  std::string script;
  std::string style;
  std::vector<std::string> images;
  for (const shell::EmbeddedAsset& asset : table.assets) {
    const std::string key(asset.key);
    // regex_match must cover the whole key, so /assets/index-Ab3_x-9Z.js matches, while a
    // seven-character hash or a .js.map ending leaves script empty.
    if (std::regex_match(key, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.js"))) script = key;
    if (std::regex_match(key, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.css"))) style = key;
    if (std::regex_match(key, std::regex("/[a-z]+\\.svg"))) images.push_back(key);
  }
  EXPECT_EQ(table.assets.size(), 5U);
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  // Fatal on a mismatch because images[0] and images[1] are read below.
  ASSERT_EQ(images.size(), 2U);

  EXPECT_EQ(shell::lookup_asset(table, script)->content_type, "text/javascript");
  EXPECT_EQ(shell::lookup_asset(table, style)->content_type, "text/css");
  EXPECT_EQ(shell::lookup_asset(table, "/")->content_type, "text/html");
  for (const std::string& image : images) EXPECT_EQ(shell::lookup_asset(table, image)->content_type, "image/svg+xml");

  // The page names its bundle, its style sheet and one of the images (its icon); nothing names the other.
  const std::string page = served_text(table, "/");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">")) << page;
  EXPECT_NE(page.find("<meta charset=\"UTF-8\" />"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />"),
            std::string::npos);
  EXPECT_NE(page.find("<title>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"" + script + "\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  const bool first =
      page.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"" + images[0] + "\" />") != std::string::npos;
  const bool second =
      page.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"" + images[1] + "\" />") != std::string::npos;
  EXPECT_NE(first, second) << "exactly one image is the page's icon";
  EXPECT_EQ(page.find(first ? images[1] : images[0]), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";
}

TEST(EmbeddedAssets, CarryTheHashOfTheScriptBundle) {
  const shell::AssetTable table = app_context::embedded_assets();
  ASSERT_EQ(table.global_script_hashes.size(), 1U);
  const std::string& hash = table.global_script_hashes.front();
  // An opening quote, the seven characters of sha256-, 44 of base64 and a closing quote: 1 + 7 +
  // 44 + 1 = 53.
  EXPECT_EQ(hash.size(), 53U);

  std::string script;
  for (const shell::EmbeddedAsset& asset : table.assets) {
    if (asset.key.ends_with(".js")) script = served_text(table, asset.key);
  }
  unsigned char digest[32];
  unsigned int length = 0;
  // The digest covers the decompressed script, since a browser hashes the text it is given to run
  // and not the form it was stored in.
  ASSERT_EQ(EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // 32 bytes encode as 11 groups of four characters, 44 with padding, and EVP_EncodeBlock adds a
  // terminating zero, hence 45. That zero ends the string built from the buffer below.
  unsigned char base64[45] = {};
  EVP_EncodeBlock(base64, digest, 32);
  EXPECT_EQ(hash, "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'");
}

TEST(EmbeddedAssets, TravelInsideTheContext) {
  const shell::Context context = app_context::build_app_context(app_context::embedded_assets());
  EXPECT_EQ(context.assets.assets.size(), 5U);
  // No asset has the key /settings, so the lookup answers with the page itself.
  EXPECT_EQ(served_text(context.assets, "/settings"), served_text(context.assets, "/index.html"));

  // The window opens its URL under the origin's root: that is the page, not the fallback for a
  // missing file.
  ASSERT_FALSE(context.windows.empty());
  const std::string start = "/" + context.windows.front().url;
  std::vector<std::string> fallbacks;
  const auto page =
      shell::lookup_asset(context.assets, start, [&](std::string_view line) { fallbacks.emplace_back(line); });
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->content_type, "text/html");
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(fallbacks.empty()) << fallbacks.front();
  // The context names the folder its page was taken from, file for file.
  const fs::path dist = context.frontend_dist;
  for (const shell::EmbeddedAsset& asset : context.assets.assets) {
    // Joining an absolute path would replace dist altogether, so relative_path() drops the key's
    // leading slash first: /index.html is looked for as dist/index.html.
    EXPECT_TRUE(fs::is_regular_file(dist / fs::path(asset.key).relative_path())) << asset.key;
  }
}

}  // namespace
