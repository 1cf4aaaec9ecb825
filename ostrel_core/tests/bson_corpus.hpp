// The BSON corpus's test files as the corpus test reads them, and what the test needs to judge them
// without the reader under test: the bytes of a case, its extended JSON with members in their
// written order (json::Value sorts them), and the element types a well-formed document holds.
//
//   const testing::BsonCorpus c = testing::load_bson_corpus(folder);   // c.error says why not
//   for (const testing::CorpusFile& f : c.files)
//     for (const testing::CorpusDecodeError& e : f.decode_errors) ... e.bson ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/number.hpp"
#include "json/reader.hpp"

namespace ostrel::core::testing {

using Bytes = std::vector<std::uint8_t>;

struct ExtMember;

// An extended JSON value, objects keeping their members' order and repeats.
struct ExtJson {
  json::ValueKind kind = json::ValueKind::kNull;
  bool flag = false;
  json::Number number;
  std::string text;
  std::vector<ExtJson> items;
  std::vector<ExtMember> members;

  // The first member named `key`, if any.
  const ExtJson* member(std::string_view key) const;
};

struct ExtMember {
  std::string key;
  ExtJson value;
};

json::Result<ExtJson> parse_ext_json(std::string_view text);

// A valid case holds its canonical document, and may hold a degenerate one (read as the canonical
// extended JSON) and a converted one (read as the converted extended JSON).
struct CorpusForm {
  std::string_view name;  // "canonical", "degenerate", "converted"
  Bytes bson;
  ExtJson extjson;
};

struct CorpusValid {
  std::string description;
  std::vector<CorpusForm> forms;
};

struct CorpusDecodeError {
  std::string description;
  Bytes bson;
};

struct CorpusFile {
  std::string name;
  std::vector<CorpusValid> valid;
  std::vector<CorpusDecodeError> decode_errors;
};

struct BsonCorpus {
  std::vector<CorpusFile> files;  // by name
  std::string error;              // empty when the folder was read whole
};

// Every *.json file of `folder`; a missing folder, or a file or case that cannot be read, is an
// error.
BsonCorpus load_bson_corpus(const std::filesystem::path& folder);

// An element of a document, at the offset of its type byte.
struct ScannedElement {
  std::uint8_t type;
  std::size_t offset;
};
// The elements of `bson` in the order a reader meets them, nested documents and arrays included
// (a JavaScript scope is not looked into); nothing when `bson` is not one well-formed document.
std::optional<std::vector<ScannedElement>> scan_elements(std::span<const std::uint8_t> bson);

std::optional<Bytes> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> from_base64(std::string_view text);

}  // namespace ostrel::core::testing
