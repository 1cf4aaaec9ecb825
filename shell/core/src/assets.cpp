// The custom scheme's asset server: finds a request path in the embedded table, with the fallbacks
// that let the single-page application own every path, and decompresses the stored Brotli bytes.
// Nothing is cached: every request decompresses afresh, and the page asks for each file once.
#include <brotli/decode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "json/utf8.hpp"
#include "url/url.hpp"

namespace shell {
namespace {

// Lets unique_ptr free the decoder on every return path of decompress, the error returns included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes through a 64 KiB buffer, because the table gives no unpacked size to reserve. A file of
// 150000 bytes takes about three passes: 65536, 65536 and 18928 bytes. Empty input is an error, as
// even an empty Brotli stream has bytes.
std::expected<std::vector<std::uint8_t>, std::string> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::unexpected("cannot create a Brotli decoder");
  std::vector<std::uint8_t> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::array<std::uint8_t, 64 * 1024> chunk;
  while (true) {
    // The output window starts afresh on each pass, while available_in and next_in carry over so
    // that decoding resumes where it stopped.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // next_out now stands just past the last byte written. The append comes before the result is
    // examined because the final, successful pass can deliver bytes too.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected("data after the end of the Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // The whole input was handed over at the start, so a wish for more can only mean a truncated
      // stream.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return std::unexpected("the Brotli stream ends early");
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string lower_extension(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension, while
  // "/img/LOGO.PNG" gives ".png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(key.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string content_type_of(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  // The module script is only run when served as JavaScript.
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},         {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".map", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},     {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},         {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  // A key without an extension gives an empty string, which equals no table entry and so falls
  // through to the generic binary type.
  const std::string ext = lower_extension(key);
  for (const Type& type : kTypes) {
    if (type.extension == ext) return std::string(type.type);
  }
  return "application/octet-stream";
}

const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  // The comparison is exact and case-sensitive, and the keys are expected to begin with a slash,
  // as lookup_asset puts one in front of each path.
  for (const EmbeddedAsset& asset : table.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

}  // namespace

std::expected<ServedAsset, std::string> lookup_asset(const AssetTable& table, std::string_view request_path,
                                                     const DebugLog& debug_log) {
  const auto debug = [&](const std::string& line) {
    if (debug_log) debug_log(line);
  };

  std::string_view trimmed = request_path;
  // One trailing slash goes, and before decoding, so an encoded one stays: "/docs/" becomes
  // "/docs", but "/docs%2F" becomes "/docs/".
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Decoded bytes need not be UTF-8, so they are repaired before they enter the lookup and the
  // messages.
  std::string path = json::utf8_lossy(url::percent_decode(trimmed));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    // The leading slash is dropped here and put back in each lookup, so paths given with or
    // without it find the same key.
    path.erase(0, 1);
  }

  // A request for "/orders/42" tries "/orders/42", "/orders/42.html", "/orders/42/index.html" and
  // then "/index.html"; the first hit wins.
  const EmbeddedAsset* asset = find(table, "/" + path);
  if (asset == nullptr) {
    debug("Asset `" + path + "` not found; fallback to " + path + ".html");
    asset = find(table, "/" + path + ".html");
  }
  if (asset == nullptr) {
    debug("Asset `" + path + "` not found; fallback to " + path + "/index.html");
    asset = find(table, "/" + path + "/index.html");
  }
  if (asset == nullptr) {
    debug("Asset `" + path + "` not found; fallback to index.html");
    asset = find(table, "/index.html");
  }
  // Reached only when the table has no "/index.html", since the last fallback accepts any path.
  if (asset == nullptr) return std::unexpected("asset not found: " + path);

  auto bytes = decompress(asset->compressed);
  if (!bytes) return std::unexpected("asset " + std::string(asset->key) + " cannot be decompressed: " + bytes.error());

  // The type follows the key that was found, not the path requested, so a missing "/logo.png"
  // answered with the index page is labelled text/html.
  ServedAsset served{std::move(*bytes), content_type_of(asset->key)};
  if (served.content_type == "text/html") {
    // HTML is served as text: whatever is not UTF-8 in it is replaced, and nothing else changes.
    const std::string text =
        json::utf8_lossy(std::string_view(reinterpret_cast<const char*>(served.bytes.data()), served.bytes.size()));
    served.bytes.assign(text.begin(), text.end());
  }
  return served;
}

}  // namespace shell
