// The BSON reader against the BSON corpus, read the way a generic consumer reads a whole document:
// every element walked, nested documents and arrays included, each value read with the reader's
// accessor for its type.
//
// - Every decode error must be refused, except the few the reader accepts by its design (below).
// - Every valid document (its canonical form, and its degenerate and converted forms where the case
//   has them) whose element types are all ones the reader knows must be read, and the values must
//   be those of the case's extended JSON; any other valid document must be refused at its first
//   element of an unknown type, with the parser's own failure.
//
// The corpus lives outside the repository (QUORVEL_CONFORMANCE_DIR); a missing folder fails the
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "bson/parser.hpp"
#include "bson/reader.hpp"
#include "bson_corpus.hpp"

namespace ostrel::core::bson {
namespace {

using testing::Bytes;
using Ext = testing::ExtJson;

// The element types the reader knows: those of bson::ElementType, which are all that
// Parser::read_element_type lets through.
constexpr std::uint8_t kKnownTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 18};

bool is_known_type(std::uint8_t t) { return std::ranges::find(kKnownTypes, t) != std::end(kKnownTypes); }

// Element types of BSON that the reader does not know. A decode error in the value of one is
// refused at its type byte, before the fault is reached; those are counted apart.
constexpr std::uint8_t kOtherTypes[] = {11, 12, 13, 14, 15, 19, 127, 255};

// Decode errors that the reader accepts by its design, which bson_parser_test holds
// (ValuesAndOffsets): a boolean is false for 0 and true for any other byte, and the byte after a
// string's text is passed over whatever it is. Each must still be accepted: a case the reader comes
// to refuse leaves this table.
struct AcceptedByDesign {
  std::string_view file;
  std::string_view description;
};
constexpr AcceptedByDesign kAcceptedByDesign[] = {
    {"boolean.json", "Invalid boolean value of 2"},
    {"boolean.json", "Invalid boolean value of -1"},
    {"string.json", "string is not null-terminated"},
};

// ---- The consumer: what the reader gives for each element ---------------------------------------

struct Entry;
struct Value {
  ElementType type{};
  double number = 0;                 // double
  std::string text;                  // string
  std::vector<std::uint8_t> bytes;   // binary, ObjectId
  bool flag = false;                 // boolean
  std::int64_t integer = 0;          // int32, int64
  std::uint64_t unsigned_value = 0;  // date-time, timestamp
  std::vector<Entry> elements;       // document, array (keys of an array are not read)
};
struct Entry {
  std::string key;
  Value value;
};

Result<std::vector<Entry>> read_elements(Parser& p);

Result<Value> read_value(Parser& p, ElementType t) {
  Value v;
  v.type = t;
  switch (t) {
    case ElementType::kDouble: {
      QUORVEL_TRY_ASSIGN(v.number, p.read_double());
      break;
    }
    case ElementType::kString: QUORVEL_TRY(read_text(p, t, v.text)); break;
    case ElementType::kDocument: {
      QUORVEL_TRY_ASSIGN(Parser inner, p.read_document());
      QUORVEL_TRY_ASSIGN(v.elements, read_elements(inner));
      break;
    }
    case ElementType::kArray:
      QUORVEL_TRY(read_list(p, t, [&](Parser& in, ElementType et) -> Status {
        QUORVEL_TRY_ASSIGN(Value item, read_value(in, et));
        v.elements.push_back(Entry{"", std::move(item)});
        return {};
      }));
      break;
    case ElementType::kBinary: {
      QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, p.read_binary());
      v.bytes.assign(b.begin(), b.end());
      break;
    }
    case ElementType::kObjectId: {
      QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b, p.read_object_id());
      v.bytes.assign(b.begin(), b.end());
      break;
    }
    case ElementType::kUndefined: QUORVEL_TRY(p.skip_value(t)); break;
    case ElementType::kNull: {
      std::optional<std::string> none = "not reset";
      QUORVEL_TRY(read_optional_text(p, t, none));
      if (none) return error_at(p, "null read as a value");
      break;
    }
    case ElementType::kBoolean: QUORVEL_TRY(read_bool(p, t, v.flag)); break;
    case ElementType::kInt32: {
      QUORVEL_TRY_ASSIGN(v.integer, read_int32(p, t));
      break;
    }
    case ElementType::kInt64: {
      std::optional<std::int64_t> n;
      QUORVEL_TRY(read_optional_int64(p, t, n));
      if (!n) return error_at(p, "int64 read as null");
      v.integer = *n;
      break;
    }
    case ElementType::kDateTime:
    case ElementType::kTimestamp: {
      QUORVEL_TRY_ASSIGN(const Integer n, read_integer(p, t));
      if (!n.is_unsigned) return error_at(p, "date-time or timestamp read as signed");
      v.unsigned_value = n.unsigned_value;
      break;
    }
  }
  return v;
}

Result<std::vector<Entry>> read_elements(Parser& p) {
  std::vector<Entry> out;
  while (true) {
    QUORVEL_TRY_ASSIGN(const std::optional<Element> e, next_element(p));
    if (!e) return out;
    QUORVEL_TRY_ASSIGN(Value v, read_value(p, e->type));
    out.push_back(Entry{std::string(e->name), std::move(v)});
  }
}

// A whole input that should be one document. The line reader passes over bytes after the document
// (a sync line's frame may carry them); a consumer holding exactly one document refuses them.
Result<Value> read_whole(const Bytes& bytes) {
  QUORVEL_TRY_ASSIGN(Parser doc, Parser::open_line(bytes));
  Value v;
  v.type = ElementType::kDocument;
  QUORVEL_TRY_ASSIGN(v.elements, read_elements(doc));
  if (doc.offset() != bytes.size()) return error_at(doc, "bytes after the document");
  return v;
}

// ---- What the extended JSON says ----------------------------------------------------------------

// The value of `ext` when it is an object of the one member `key`, e.g. {"$numberInt": "5"}.
const Ext* wrapped(const Ext& ext, std::string_view key) {
  if (ext.kind != json::ValueKind::kObject || ext.members.size() != 1 || ext.members[0].key != key) return nullptr;
  return &ext.members[0].value;
}

const Ext* wrapped_string(const Ext& ext, std::string_view key) {
  const Ext* v = wrapped(ext, key);
  return v != nullptr && v->kind == json::ValueKind::kString ? v : nullptr;
}

template <class T>
std::optional<T> number_in(std::string_view s) {
  T out{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> unsigned_member(const Ext& obj, std::string_view key) {
  const Ext* v = obj.member(key);
  if (v == nullptr || v->kind != json::ValueKind::kNumber || v->number.kind() != json::Number::Kind::kUnsigned)
    return std::nullopt;
  return v->number.unsigned_value();
}

// Where the value the reader gave differs from `ext`, one line per difference.
void compare(const Value& v, const Ext& ext, const std::string& path, std::vector<std::string>& out) {
  auto differ = [&](const std::string& what) { out.push_back(path + ": " + what); };
  switch (v.type) {
    case ElementType::kDouble: {
      const Ext* s = wrapped_string(ext, "$numberDouble");
      const auto want = s ? number_in<double>(s->text) : std::nullopt;
      if (!want) return differ("expected a $numberDouble");
      // Compared bit for bit, so -0.0 is not 0.0; NaN's payload is not kept by the text.
      const bool same = std::isnan(*want)
                            ? std::isnan(v.number)
                            : std::bit_cast<std::uint64_t>(*want) == std::bit_cast<std::uint64_t>(v.number);
      if (!same) differ("double " + std::to_string(v.number) + ", expected " + s->text);
      return;
    }
    case ElementType::kString:
      if (ext.kind != json::ValueKind::kString) return differ("a string where the JSON has none");
      if (v.text != ext.text) differ("string \"" + v.text + "\", expected \"" + ext.text + "\"");
      return;
    case ElementType::kDocument: {
      if (ext.kind != json::ValueKind::kObject) return differ("a document where the JSON has no object");
      if (v.elements.size() != ext.members.size())
        return differ(std::to_string(v.elements.size()) + " elements, expected " + std::to_string(ext.members.size()));
      for (std::size_t i = 0; i < v.elements.size(); ++i) {
        const std::string inner = path + "." + v.elements[i].key;
        if (v.elements[i].key != ext.members[i].key)
          differ("element " + std::to_string(i) + " is \"" + v.elements[i].key + "\", expected \"" +
                 ext.members[i].key + "\"");
        else compare(v.elements[i].value, ext.members[i].value, inner, out);
      }
      return;
    }
    case ElementType::kArray:
      if (ext.kind != json::ValueKind::kArray) return differ("an array where the JSON has none");
      if (v.elements.size() != ext.items.size())
        return differ(std::to_string(v.elements.size()) + " items, expected " + std::to_string(ext.items.size()));
      for (std::size_t i = 0; i < v.elements.size(); ++i)
        compare(v.elements[i].value, ext.items[i], path + "[" + std::to_string(i) + "]", out);
      return;
    case ElementType::kBinary: {
      // The reader does not hand on the subtype, so only the bytes are compared.
      const Ext* b = wrapped(ext, "$binary");
      const Ext* base64 = b ? b->member("base64") : nullptr;
      const auto want =
          base64 && base64->kind == json::ValueKind::kString ? testing::from_base64(base64->text) : std::nullopt;
      if (!want) return differ("expected a $binary with base64");
      if (v.bytes != *want) differ("binary " + testing::to_hex(v.bytes) + ", expected " + testing::to_hex(*want));
      return;
    }
    case ElementType::kUndefined: {
      const Ext* u = wrapped(ext, "$undefined");
      if (u == nullptr || u->kind != json::ValueKind::kBool || !u->flag) differ("expected {\"$undefined\": true}");
      return;
    }
    case ElementType::kObjectId: {
      const Ext* s = wrapped_string(ext, "$oid");
      const auto want = s ? testing::from_hex(s->text) : std::nullopt;
      if (!want) return differ("expected an $oid");
      if (v.bytes != *want) differ("ObjectId " + testing::to_hex(v.bytes) + ", expected " + s->text);
      return;
    }
    case ElementType::kBoolean:
      if (ext.kind != json::ValueKind::kBool) return differ("a boolean where the JSON has none");
      if (v.flag != ext.flag) differ(std::string("boolean ") + (v.flag ? "true" : "false"));
      return;
    case ElementType::kNull:
      if (ext.kind != json::ValueKind::kNull) differ("null where the JSON has a value");
      return;
    case ElementType::kInt32:
    case ElementType::kInt64: {
      const Ext* s = wrapped_string(ext, v.type == ElementType::kInt32 ? "$numberInt" : "$numberLong");
      const auto want = s ? number_in<std::int64_t>(s->text) : std::nullopt;
      if (!want) return differ("expected a $numberInt or $numberLong of the element's width");
      if (v.integer != *want) differ("integer " + std::to_string(v.integer) + ", expected " + s->text);
      return;
    }
    case ElementType::kDateTime: {
      // The reader gives a date-time as its unsigned 64 bits.
      const Ext* d = wrapped(ext, "$date");
      const Ext* s = d ? wrapped_string(*d, "$numberLong") : nullptr;
      const auto want = s ? number_in<std::int64_t>(s->text) : std::nullopt;
      if (!want) return differ("expected a $date of a $numberLong");
      if (v.unsigned_value != static_cast<std::uint64_t>(*want))
        differ("date-time " + std::to_string(static_cast<std::int64_t>(v.unsigned_value)) + ", expected " + s->text);
      return;
    }
    case ElementType::kTimestamp: {
      const Ext* ts = wrapped(ext, "$timestamp");
      const auto t = ts ? unsigned_member(*ts, "t") : std::nullopt;
      const auto i = ts ? unsigned_member(*ts, "i") : std::nullopt;
      if (!t || !i) return differ("expected a $timestamp of t and i");
      if (v.unsigned_value != (*t << 32 | *i))
        differ("timestamp " + std::to_string(v.unsigned_value) + ", expected t " + std::to_string(*t) + " i " +
               std::to_string(*i));
      return;
    }
  }
}

// ---- The corpus ---------------------------------------------------------------------------------

const testing::BsonCorpus& corpus() {
  static const testing::BsonCorpus loaded =
      testing::load_bson_corpus(std::filesystem::path(QUORVEL_CONFORMANCE_DIR) / "bson-corpus");
  return loaded;
}

std::string describe(const Error& e) {
  return "\"" + e.text + "\" at " + (e.offset ? std::to_string(*e.offset) : "no offset");
}

TEST(BsonCorpus, DecodeErrorsAreRefused) {
  const testing::BsonCorpus& c = corpus();
  ASSERT_TRUE(c.error.empty()) << c.error;
  std::map<std::pair<std::string_view, std::string_view>, bool> by_design;
  for (const AcceptedByDesign& a : kAcceptedByDesign) by_design.emplace(std::pair(a.file, a.description), false);

  int refused_at_fault = 0;
  int refused_at_other_type = 0;
  int accepted_by_design = 0;
  for (const testing::CorpusFile& file : c.files) {
    for (const testing::CorpusDecodeError& e : file.decode_errors) {
      const std::string name = file.name + ": " + e.description;
      const Result<Value> r = read_whole(e.bson);
      const auto design = by_design.find(std::pair(std::string_view(file.name), std::string_view(e.description)));
      if (design != by_design.end()) {
        design->second = true;
        EXPECT_TRUE(r.has_value()) << name << ": now refused (" << describe(r.error())
                                   << "); take it out of kAcceptedByDesign";
        ++accepted_by_design;
        continue;
      }
      if (r.has_value()) {
        ADD_FAILURE() << name << ": accepted";
        continue;
      }
      // Every refusal is placed within the input.
      ASSERT_TRUE(r.error().offset.has_value()) << name << ": " << describe(r.error());
      EXPECT_LE(*r.error().offset, e.bson.size()) << name << ": " << describe(r.error());
      const bool at_other_type =
          std::ranges::any_of(kOtherTypes, [&](std::uint8_t t) { return r.error().text == unknown_element_code(t); });
      ++(at_other_type ? refused_at_other_type : refused_at_fault);
    }
  }
  for (const auto& [key, seen] : by_design)
    EXPECT_TRUE(seen) << key.first << ": " << key.second << ": in kAcceptedByDesign, but not in the corpus";
  std::cout << "[ COUNTED  ] BSON corpus: " << refused_at_fault + refused_at_other_type << " decode errors refused ("
            << refused_at_fault << " at their fault, " << refused_at_other_type
            << " at an element type the reader does not know), " << accepted_by_design << " accepted by design\n";
  EXPECT_GT(refused_at_fault, 0);
}

TEST(BsonCorpus, ValidDocumentsAreReadOrRefusedByType) {
  const testing::BsonCorpus& c = corpus();
  ASSERT_TRUE(c.error.empty()) << c.error;

  std::map<std::string_view, std::pair<int, int>> counts;  // form: read, refused as unknown
  for (const testing::CorpusFile& file : c.files) {
    for (const testing::CorpusValid& v : file.valid) {
      for (const testing::CorpusForm& form : v.forms) {
        const std::string name = file.name + ": " + v.description + " (" + std::string(form.name) + ")";
        const std::optional<std::vector<testing::ScannedElement>> elements = testing::scan_elements(form.bson);
        ASSERT_TRUE(elements.has_value()) << name << ": not a well-formed document";
        const auto unknown =
            std::ranges::find_if(*elements, [](const testing::ScannedElement& s) { return !is_known_type(s.type); });
        const Result<Value> r = read_whole(form.bson);
        if (unknown != elements->end()) {
          // Refused where the first element of an unknown type stands, before its key is read.
          const Error want{unknown_element_code(unknown->type), unknown->offset};
          if (r.has_value()) ADD_FAILURE() << name << ": read, though it holds element type " << int{unknown->type};
          else EXPECT_EQ(describe(r.error()), describe(want)) << name;
          ++counts[form.name].second;
          continue;
        }
        if (!r.has_value()) {
          ADD_FAILURE() << name << ": refused: " << describe(r.error());
          continue;
        }
        std::vector<std::string> differences;
        compare(*r, form.extjson, "$", differences);
        for (const std::string& d : differences) ADD_FAILURE() << name << ": " << d;
        ++counts[form.name].first;
      }
    }
  }
  for (const auto& [form, n] : counts)
    std::cout << "[ COUNTED  ] BSON corpus, " << form << " documents: " << n.first << " read, " << n.second
              << " refused for an element type the reader does not know\n";
  EXPECT_GT(counts["canonical"].first, 0);
  EXPECT_GT(counts["canonical"].second, 0);
}

}  // namespace
}  // namespace ostrel::core::bson
