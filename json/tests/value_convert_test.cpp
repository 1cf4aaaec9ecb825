// Values read first and converted afterwards: native command arguments and bridge commands.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/try.hpp"
#include "json/json.hpp"

namespace {

// Records a failed parse as a test failure and goes on with a default value, so callers can use
// the return without checking it. ASSERT_TRUE is no choice here, as it needs a function returning
// void.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : json::Value();
}

// Gives the value or the error message as text, so a table needs one column per conversion for
// both outcomes.
template <class T>
std::string show(const json::Result<T>& r) {
  if (!r) return r.error().display();
  // std::to_string does not take a string_view, so the choice must be made at compile time.
  // Doubles go through it too and get six decimals, hence "9100.500000" in the tables.
  if constexpr (std::is_same_v<T, std::string_view>) return std::string(*r);
  else return std::to_string(*r);
}

TEST(ValueParse, LastDuplicateCountsAndKeysAreSorted) {
  json::Value v = parse(R"({"b":1,"a":2,"b":3,"\u0061":4})");
  ASSERT_EQ(v.kind(), json::ValueKind::kObject);
  const json::Object& o = v.object();
  ASSERT_EQ(o.size(), 2u);
  // The object iterates in key order, so "a" comes first although "b" was written first.
  EXPECT_EQ(o.begin()->key, "a");
  EXPECT_EQ(*o.find("a"), json::Value(4));
  EXPECT_EQ(*o.find("b"), json::Value(3));
  // An absent key gives a null pointer, which must be checked before it is dereferenced.
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_EQ(json::describe(parse("[1]")), "sequence");
  EXPECT_EQ(json::describe(parse(R"({"a":1})")), "map");
  EXPECT_EQ(json::describe(parse(R"("x\"y")")), R"(string "x\"y")");
  EXPECT_EQ(json::describe(parse("-0")), "floating point `-0.0`");
}

TEST(ValueConvert, ScalarsWithTheirMessages) {
  struct Case {
    std::string_view json;
    std::string u16;
    std::string u64;
    std::string i64;
    std::string f64;
    std::string text;
  };
  // The messages are the reader's without the line and column, since a parsed value no longer
  // knows its place. Integers convert to double, rounding when needed: 18446744073709551615
  // becomes 18446744073709551616. Null is refused by every conversion and never read as 0 or as
  // empty text, while the empty string is a valid string.
  const Case cases[] = {
      {"65535", "65535", "65535", "65535", "65535.000000", "invalid type: integer `65535`, expected a string"},
      {"65536", "invalid value: integer `65536`, expected uint16_t", "65536", "65536", "65536.000000",
       "invalid type: integer `65536`, expected a string"},
      {"-5", "invalid value: integer `-5`, expected uint16_t", "invalid value: integer `-5`, expected uint64_t", "-5",
       "-5.000000", "invalid type: integer `-5`, expected a string"},
      {"9100.5", "invalid type: floating point `9100.5`, expected uint16_t",
       "invalid type: floating point `9100.5`, expected uint64_t",
       "invalid type: floating point `9100.5`, expected int64_t", "9100.500000",
       "invalid type: floating point `9100.5`, expected a string"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected uint16_t",
       "18446744073709551615", "invalid value: integer `18446744073709551615`, expected int64_t",
       "18446744073709551616.000000", "invalid type: integer `18446744073709551615`, expected a string"},
      {"null", "invalid type: null, expected uint16_t", "invalid type: null, expected uint64_t",
       "invalid type: null, expected int64_t", "invalid type: null, expected double",
       "invalid type: null, expected a string"},
      {R"("")", R"(invalid type: string "", expected uint16_t)", R"(invalid type: string "", expected uint64_t)",
       R"(invalid type: string "", expected int64_t)", R"(invalid type: string "", expected double)", ""},
      {"[]", "invalid type: sequence, expected uint16_t", "invalid type: sequence, expected uint64_t",
       "invalid type: sequence, expected int64_t", "invalid type: sequence, expected double",
       "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected uint16_t", "invalid type: map, expected uint64_t",
       "invalid type: map, expected int64_t", "invalid type: map, expected double",
       "invalid type: map, expected a string"},
      {"false", "invalid type: boolean `false`, expected uint16_t", "invalid type: boolean `false`, expected uint64_t",
       "invalid type: boolean `false`, expected int64_t", "invalid type: boolean `false`, expected double",
       "invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) {
    json::Value v = parse(c.json);
    EXPECT_EQ(show(json::get_int<std::uint16_t>(v)), c.u16) << c.json;
    EXPECT_EQ(show(json::get_int<std::uint64_t>(v)), c.u64) << c.json;
    EXPECT_EQ(show(json::get_int<std::int64_t>(v)), c.i64) << c.json;
    EXPECT_EQ(show(json::get_double(v)), c.f64) << c.json;
    EXPECT_EQ(show(json::get_string(v)), c.text) << c.json;
  }
  // The second argument replaces the default "a string" in the expected part of the message.
  EXPECT_EQ(show(json::get_string(parse("1"), json::kExpectBorrowedString)),
            "invalid type: integer `1`, expected a borrowed string");
}

struct ReceiptLine {
  std::string name;
  double quantity = 0, unit_price = 0, line_total = 0;
};

// Converts one record through convert_record, which matches members or array elements to fields
// and calls the lambda with the field's index and value. An error from the lambda ends the
// conversion and becomes the result, so no half-filled line is returned.
json::Result<ReceiptLine> convert_line(const json::Value& v) {
  // The order matters twice: the lambda tells fields by their index here, and in array form the
  // elements are taken in this order. Moving an entry means changing the lambda as well.
  static constexpr json::Field kFields[] = {{"name"}, {"quantity"}, {"unitPrice"}, {"lineTotal"}};
  static constexpr json::RecordShape kShape{"ReceiptLineInput", kFields, json::ArrayForm::kAllFields};
  ReceiptLine line;
  QUORVEL_TRY(json::convert_record(v, kShape, [&](std::size_t field, const json::Value& value) -> json::Status {
    if (field == 0) {
      auto name = json::get_string(value);
      if (!name) return std::unexpected(name.error());
      // Copies the characters out of the view. The test passes a temporary value, which is gone
      // before the line is looked at.
      line.name = *name;
      return {};
    }
    // Fields 1 to 3 are all doubles and share this path; the conditional below picks the member to
    // assign, with every index other than 1 and 2 going to line_total.
    auto number = json::get_double(value);
    if (!number) return std::unexpected(number.error());
    (field == 1 ? line.quantity : field == 2 ? line.unit_price : line.line_total) = *number;
    return {};
  }));
  return line;
}

TEST(ValueConvert, RecordsInObjectAndArrayForm) {
  struct Case {
    std::string_view json;
    std::string result;
  };
  // Unknown members such as "note" are ignored, whatever their type. Of several missing fields the
  // first in field order is named: with name and quantity given it is `unitPrice`, not
  // `lineTotal`. In array form a surplus fifth element is not converted, so its "x" gives the
  // length error and no type error.
  const Case cases[] = {
      {R"({"lineTotal":3,"name":"Milk","quantity":1.5,"unitPrice":2,"note":[]})", "Milk 1.5 2 3"},
      {R"(["Milk",1.5,2,3])", "Milk 1.5 2 3"},
      {R"(["Milk",1.5])", "invalid length 2, expected struct ReceiptLineInput with 4 elements"},
      {R"(["Milk",1.5,2,3,4])", "invalid length 5, expected fewer elements in array"},
      // The elements present are converted before the length is judged.
      {R"(["Milk","x"])", R"(invalid type: string "x", expected double)"},
      {R"(["Milk",1,2,3,"x"])", "invalid length 5, expected fewer elements in array"},
      {R"({"name":"Milk","quantity":1})", "missing field `unitPrice`"},
      {R"({})", "missing field `name`"},
      // Members are converted in byte order of their keys: name before quantity.
      {R"({"quantity":"x","name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"quantity":"x","name":"a"})", R"(invalid type: string "x", expected double)"},
      {R"("Milk")", R"(invalid type: string "Milk", expected struct ReceiptLineInput)"},
  };
  for (const Case& c : cases) {
    auto line = convert_line(parse(c.json));
    std::string got = line ? "" : line.error().display();
    if (line) {
      // Drops a trailing ".0" so that whole amounts read as "2" or "3"; 1.5 stays as it is. The
      // three amounts differ, so swapped fields would show.
      auto plain = [](double x) {
        std::string s = json::format_float(x, json::FloatStyle::kShortest);
        return s.ends_with(".0") ? s.substr(0, s.size() - 2) : s;
      };
      got = line->name + " " + plain(line->quantity) + " " + plain(line->unit_price) + " " + plain(line->line_total);
    }
    EXPECT_EQ(got, c.result) << c.json;
    if (!line) {
      EXPECT_FALSE(line.error().position().has_value());
    }
  }
}

TEST(ValueConvert, ExternallyTaggedEnums) {
  struct Case {
    std::string_view json;
    std::string result;
  };
  // A variant is either a bare string, which is a name without payload, or a map with exactly one
  // member, whose key is the name. Two members or none make a wrong value; any other kind is a
  // wrong type.
  const Case cases[] = {
      {R"({"CloseHandle":3})", "CloseHandle 3"},
      {R"("Void")", "Void -"},
      {R"({"ExecuteSql":{},"CloseHandle":1})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"12", "invalid type: integer `12`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    // Kept in a named variable so that it outlives the variant, whose payload is a pointer.
    json::Value v = parse(c.json);
    auto variant = json::get_variant(v);
    // The payload pointer is null for the bare string form and is shown as "-", so it must be
    // tested before it is written out.
    std::string got =
        variant ? std::string(variant->name) + " " + (variant->payload ? json::to_json(*variant->payload) : "-")
                : variant.error().display();
    EXPECT_EQ(got, c.result) << c.json;
  }
}

}  // namespace
