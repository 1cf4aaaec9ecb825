/*
 * Loads a folder of JSON test files into byte strings paired with expected values, and walks raw
 * BSON on its own so its answers can be set against a parser's. Loading goes from the folder to
 * `read_file`, then through `cases_of` and `read_valid` to the hex and extended JSON helpers.
 * Failures travel up as text that gains the case and file name on the way. The scan is a mutual
 * recursion of `scan_document` and `value_end`, which share one output vector and pass down the
 * limit a value may not cross. The hex and base64 helpers stand apart and give nothing for
 * malformed text.
 */
#include "bson_corpus.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/try.hpp"
#include "json/value.hpp"

namespace ostrel::core::testing {
namespace {

// Recurses once per array item or member value, and the first reader error ends the whole descent.
// `kind` tells which field was filled; the others keep their defaults.
json::Result<ExtJson> read_ext(json::Reader& r) {
  ExtJson e;
  QUORVEL_TRY_ASSIGN(e.kind, r.peek());
  switch (e.kind) {
    case json::ValueKind::kNull: QUORVEL_TRY(r.read_null("null")); break;
    case json::ValueKind::kBool: {
      QUORVEL_TRY_ASSIGN(e.flag, r.read_bool());
      break;
    }
    case json::ValueKind::kNumber: {
      QUORVEL_TRY_ASSIGN(const json::NumberToken n, r.read_number("a number"));
      e.number = n.value;
      break;
    }
    case json::ValueKind::kString: {
      QUORVEL_TRY_ASSIGN(e.text, r.read_string());
      break;
    }
    case json::ValueKind::kArray: {
      QUORVEL_TRY(r.begin_array());
      while (true) {
        QUORVEL_TRY_ASSIGN(const bool more, r.next_element());
        if (!more) break;
        QUORVEL_TRY_ASSIGN(ExtJson item, read_ext(r));
        e.items.push_back(std::move(item));
      }
      break;
    }
    case json::ValueKind::kObject: {
      QUORVEL_TRY(r.begin_object("an object"));
      while (true) {
        QUORVEL_TRY_ASSIGN(const std::optional<json::StringToken> key, r.next_key());
        if (!key) break;
        std::string name(key->text);  // the view lasts only until the next key
        QUORVEL_TRY_ASSIGN(ExtJson value, read_ext(r));
        e.members.push_back(ExtMember{std::move(name), std::move(value)});
      }
      break;
    }
  }
  return e;
}

using Loaded = std::expected<CorpusFile, std::string>;

// Absent and not-a-string both come back as null, so callers report either as missing. `obj` must
// already be known to be an object. The pointer leads into `obj` and lives no longer than it.
const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.object().find(key);
  return v != nullptr && v->kind() == json::ValueKind::kString ? &v->string() : nullptr;
}

// An empty string is valid hex here and gives zero bytes, not an error.
std::expected<Bytes, std::string> hex_member(const json::Value& obj, std::string_view key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr) return std::unexpected(std::string(key) + " missing");
  auto b = from_hex(*s);
  if (!b) return std::unexpected(std::string(key) + " is not hex");
  return *b;
}

// The member is a JSON string whose text is itself JSON, so it is parsed a second time, by the
// parser that keeps member order.
std::expected<ExtJson, std::string> ext_member(const json::Value& obj, std::string_view key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr) return std::unexpected(std::string(key) + " missing");
  auto e = parse_ext_json(*s);
  if (!e) return std::unexpected(std::string(key) + ": " + e.error().display());
  return *std::move(e);
}

// The cases of `key` ("valid", "decodeErrors"), each an object with a description.
std::vector<const json::Value*> cases_of(const json::Value& doc, std::string_view key) {
  std::vector<const json::Value*> out;
  const json::Value* list = doc.object().find(key);
  // A file without this list simply has no such cases; that is not an error. The pointers
  // collected below lead into `doc`, which must outlive them.
  if (list == nullptr || list->kind() != json::ValueKind::kArray) return out;
  for (const json::Value& c : list->array()) out.push_back(&c);
  return out;
}

std::expected<void, std::string> read_valid(const json::Value& c, CorpusValid& out) {
  struct FormKeys {
    std::string_view name, bson, extjson;
  };
  // `CorpusForm::name` is a view, which stays valid after this function returns because it points
  // at these string literals.
  constexpr FormKeys kForms[] = {{"canonical", "canonical_bson", "canonical_extjson"},
                                 {"degenerate", "degenerate_bson", "canonical_extjson"},
                                 {"converted", "converted_bson", "converted_extjson"}};
  for (const FormKeys& k : kForms) {
    // The canonical form is never skipped, so a case lacking its bytes fails in `hex_member`. The
    // other two are optional, but once their bytes are present the matching extended JSON is
    // required.
    if (k.name != "canonical" && c.object().find(k.bson) == nullptr) continue;
    CorpusForm form;
    form.name = k.name;
    QUORVEL_TRY_ASSIGN(form.bson, hex_member(c, k.bson));
    QUORVEL_TRY_ASSIGN(form.extjson, ext_member(c, k.extjson));
    out.forms.push_back(std::move(form));
  }
  return {};
}

Loaded read_file(std::string name, const json::Value& doc) {
  if (doc.kind() != json::ValueKind::kObject) return std::unexpected(name + ": not an object");
  CorpusFile f;
  f.name = std::move(name);
  for (const bool valid : {true, false}) {
    for (const json::Value* c : cases_of(doc, valid ? "valid" : "decodeErrors")) {
      // The kind is tested first because `string_member` needs an object.
      const std::string* description =
          c->kind() == json::ValueKind::kObject ? string_member(*c, "description") : nullptr;
      if (description == nullptr) return std::unexpected(f.name + ": a case without a description");
      // Starts out as success; the branches below overwrite it when a case cannot be read.
      std::expected<void, std::string> read;
      if (valid) {
        // The case is added before its forms are read. If reading then fails, the error return
        // drops all of `f`, so no half-filled case gets out.
        CorpusValid& v = f.valid.emplace_back();
        v.description = *description;
        read = read_valid(*c, v);
      } else {
        auto bson = hex_member(*c, "bson");
        if (bson) f.decode_errors.push_back(CorpusDecodeError{*description, *std::move(bson)});
        else read = std::unexpected(bson.error());
      }
      if (!read) return std::unexpected(f.name + ": " + *description + ": " + read.error());
    }
  }
  return f;
}

std::optional<std::int32_t> i32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Testing `at` first keeps the unsigned subtraction from wrapping round.
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  // Little-endian: the highest byte goes in first. 05 00 00 00 gives 5, and FF FF FF FF gives -1
  // after the cast.
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}

// Declared ahead because documents and arrays make `value_end` call back into it.
std::optional<std::size_t> scan_document(std::span<const std::uint8_t> b, std::size_t at,
                                         std::vector<ScannedElement>& out);

// The end of the value of `type` that starts at `pos` and must end by `limit`.
std::optional<std::size_t> value_end(std::span<const std::uint8_t> b, std::uint8_t type, std::size_t pos,
                                     std::size_t limit, std::vector<ScannedElement>& out) {
  auto fixed = [&](std::size_t at, std::size_t n) -> std::optional<std::size_t> {
    if (at > limit || limit - at < n) return std::nullopt;
    return at + n;
  };
  // A length, then `extra` bytes and as many as it says.
  auto counted = [&](std::size_t at, std::size_t extra) -> std::optional<std::size_t> {
    // Cutting the span at `limit` keeps the length itself from being read out of bytes beyond the
    // enclosing document.
    const auto n = i32_at(b.first(limit), at);
    if (!n || *n < 0) return std::nullopt;
    return fixed(at, 4 + extra + static_cast<std::size_t>(*n));
  };
  auto cstring = [&](std::size_t at) -> std::optional<std::size_t> {
    if (at >= limit) return std::nullopt;
    const void* nul = std::memchr(b.data() + at, 0, limit - at);
    if (nul == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - b.data()) + 1;
  };
  switch (type) {
    case 1:
    case 9:
    case 17:
    case 18: return fixed(pos, 8);
    case 2:
    case 13:
    // For the text "a" the length is 2, so the value ends at pos + 4 + 2.
    case 14: return counted(pos, 0);  // the length counts the final 0
    case 3:
    // The cut span still starts at the outermost byte, so nested offsets stay relative to the
    // whole input.
    case 4: return scan_document(b.first(limit), pos, out);
    case 5: return counted(pos, 1);  // the subtype byte
    case 6:
    case 10:
    case 127:
    // These types carry no value bytes, so the value ends where it starts.
    case 255: return pos;
    case 7: return fixed(pos, 12);
    case 8: return fixed(pos, 1);
    // Two zero-terminated strings back to back; the second starts where the first ends.
    case 11: {
      const auto pattern_end = cstring(pos);
      return pattern_end ? cstring(*pattern_end) : std::nullopt;
    }
    case 12: {
      const auto name_end = counted(pos, 0);
      return name_end ? fixed(*name_end, 12) : std::nullopt;
    }
    case 15: {  // its length counts itself, the code and the scope
      const auto n = i32_at(b.first(limit), pos);
      return n && *n >= 4 ? fixed(pos, static_cast<std::size_t>(*n)) : std::nullopt;
    }
    case 16: return fixed(pos, 4);
    case 19: return fixed(pos, 16);
    // Without a known width the next element cannot be found, so the scan has to give up.
    default: return std::nullopt;
  }
}

// The end of the document at `at`; its elements are appended to `out`.
std::optional<std::size_t> scan_document(std::span<const std::uint8_t> b, std::size_t at,
                                         std::vector<ScannedElement>& out) {
  const auto size = i32_at(b, at);
  // The smallest document is 5 bytes: the length and the final 0. The size counts from `at`, its
  // own four bytes included.
  if (!size || *size < 5 || b.size() - at < static_cast<std::size_t>(*size)) return std::nullopt;
  const std::size_t last = at + static_cast<std::size_t>(*size) - 1;  // the final 0
  if (b[last] != 0) return std::nullopt;
  std::size_t pos = at + 4;
  while (pos < last) {
    const std::uint8_t type = b[pos];
    // Recorded before its value is scanned, so a parent comes ahead of its nested elements. A
    // later failure leaves entries in `out`, which `scan_elements` discards.
    out.push_back(ScannedElement{type, pos});
    // The search stops short of `last`, so the document's final 0 cannot pass for the end of a
    // key. In 08 00 00 00 0A 61 00 00, `last` is 7, the key ends at 6, and the type 10 value
    // starts and ends at 7, which closes the loop.
    const void* nul = std::memchr(b.data() + pos + 1, 0, last - pos - 1);
    if (nul == nullptr) return std::nullopt;
    const auto value_at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - b.data()) + 1;
    const auto end = value_end(b, type, value_at, last, out);
    if (!end) return std::nullopt;
    pos = *end;
  }
  if (pos != last) return std::nullopt;
  return last + 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position in the alphabet is the digit's value. '=' is not in it, so padding anywhere but the
// end is refused.
int base64_digit(char c) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// The pointer leads into `members` and is lost if that vector changes.
const ExtJson* ExtJson::member(std::string_view key) const {
  for (const ExtMember& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

json::Result<ExtJson> parse_ext_json(std::string_view text) {
  json::Reader r(text);
  QUORVEL_TRY_ASSIGN(ExtJson e, read_ext(r));
  QUORVEL_TRY(r.finish());
  return e;
}

BsonCorpus load_bson_corpus(const std::filesystem::path& folder) {
  BsonCorpus c;
  if (!std::filesystem::is_directory(folder)) {
    c.error = "conformance suite missing: " + folder.string() +
              " (point QUORVEL_CONFORMANCE_DIR at the folder that holds bson-corpus/)";
    return c;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  // Directory iteration has no specified order; sorting makes the file order, and which error is
  // met first, repeatable.
  std::ranges::sort(paths);
  if (paths.empty()) c.error = "no test files in " + folder.string();
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    // The first failure stops the load but leaves earlier files in `c.files`, so callers must look
    // at `error` before using them.
    if (!in) {
      c.error = name + ": cannot be opened";
      return c;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto doc = json::parse_value(text);
    if (!doc) {
      c.error = name + ": " + doc.error().display();
      return c;
    }
    // Copies what it needs out of `doc`, which is gone at the end of this pass.
    Loaded f = read_file(name, *doc);
    if (!f) {
      c.error = f.error();
      return c;
    }
    c.files.push_back(*std::move(f));
  }
  return c;
}

std::optional<std::vector<ScannedElement>> scan_elements(std::span<const std::uint8_t> bson) {
  std::vector<ScannedElement> out;
  const auto end = scan_document(bson, 0, out);
  // `scan_document` tolerates bytes after its document, as nested ones need; at the top level they
  // mean failure.
  if (!end || *end != bson.size()) return std::nullopt;
  return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Writes upper case, while `from_hex` takes either case.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<Bytes> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are counted as padding; a third stays among the digits and is refused there.
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);
  Bytes out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : digits) {
    const int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    // At most 6 bits are left over before a digit is added, so `bits` never holds more than 12.
    // For "TQ==", 19 and 16 make 1232 with 12 bits held; shifting by 4 gives the byte 77 and
    // leaves 0. "TR==" would leave 1 and be refused after the loop.
    bits = bits << 6 | static_cast<std::uint32_t>(d);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // the padding's bits must be zero
  return out;
}

}  // namespace ostrel::core::testing
