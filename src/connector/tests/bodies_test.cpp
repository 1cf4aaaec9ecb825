// The upload bodies as JSON text, from queued entries built here: numeric texts, the line items'
// order, the offline flag, values carried over unchanged and columns the row lacks.
#include "bodies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace quorvel::connector {
namespace {

using ostrel::client::CrudEntry;
using ostrel::client::UpdateType;

// A text that does not parse records a failure and yields null instead of ending the test, so the
// other cases still run. The message with value.error() is evaluated only when the check fails,
// when there is an error to read.
json::Value parse(const std::string& text) {
  json::Result<json::Value> value = json::parse_value(text);
  EXPECT_TRUE(value) << text << ": " << value.error().display();
  return value ? *value : json::Value();
}

// An entry whose row data is the JSON object `data`, or none for "".
CrudEntry entry(std::string table, std::string id, const std::string& data, UpdateType op = UpdateType::kPut) {
  CrudEntry e;
  e.op = op;
  e.table = std::move(table);
  e.id = std::move(id);
  // "" leaves `data` unset, while "{}" gives a row that is present but has no columns. The body
  // builders treat the two differently: an order without data is an error, an empty row gives a
  // full body.
  if (!data.empty()) e.data = parse(data).object();
  return e;
}

// The bodies are compared as written JSON, so key order, number form and quoting all count.
std::string text_of(json::Object body) { return json::to_json(json::Value(std::move(body))); }

// Each input is parsed, coerced and written back, so the quotes in `out` tell a text from an
// integer: "0042" becomes 42, while "4.2" keeps its quotes. Values that are not strings pass
// through as they are, and so does a string inside an array, since the coercion does not descend.
TEST(CoerceNumericStringTest, OnlySignedDecimalTextsInRangeBecomeIntegers) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Both ends of the signed 64-bit range become integers, and the numbers one step beyond them
  // stay text instead of wrapping or being clamped. The long run of zeros ending in 1 becomes 1,
  // so the range is judged by value and not by the length of the text.
  const std::vector<Case> cases = {
      {R"("42")", "42"},
      {R"("0042")", "42"},
      {R"("+42")", "42"},
      {R"("-42")", "-42"},
      {R"("-0")", "0"},
      {R"("+0")", "0"},
      {R"("9223372036854775807")", "9223372036854775807"},
      {R"("-9223372036854775808")", "-9223372036854775808"},
      {R"("9223372036854775808")", R"("9223372036854775808")"},
      {R"("-9223372036854775809")", R"("-9223372036854775809")"},
      {R"("00000000000000000000000000001")", "1"},
      {R"("4.2")", R"("4.2")"},
      {R"("4 2")", R"("4 2")"},
      {R"(" 42")", R"(" 42")"},
      {R"("42 ")", R"("42 ")"},
      {R"("")", R"("")"},
      {R"("+")", R"("+")"},
      {R"("-")", R"("-")"},
      {R"("+-1")", R"("+-1")"},
      {R"("1e3")", R"("1e3")"},
      {R"("0x10")", R"("0x10")"},
      {"\"\xD9\xA4\xD9\xA2\"", "\"\xD9\xA4\xD9\xA2\""},  // digits of another script
      {"42", "42"},
      {"-42", "-42"},
      {"4.0", "4.0"},
      {"null", "null"},
      {"true", "true"},
      {R"(["42"])", R"(["42"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(coerce_numeric_string(parse(c.in))), c.out) << c.in;
  }
}

TEST(LineItemOrderTest, SortedByIntegerOrderWithTiesInQueueOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> orders;  // the `_order` member of line i (named "i"), "" for none
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain", {"2", "0", "1"}, {"1", "2", "0"}},
      {"ties keep queue order", {"1", "0", "1", "0"}, {"1", "3", "0", "2"}},
      {"negative before absent", {"", "-1"}, {"1", "0"}},
      {"non-integers count as 0", {"1", "1.0", "\"3\"", "true", "null", "2.0"}, {"1", "2", "3", "4", "5", "0"}},
      {"beyond the signed range counts as 0", {"1", "18446744073709551615", "-1"}, {"2", "1", "0"}},
      {"the range's ends", {"9223372036854775807", "-9223372036854775808", "0"}, {"1", "2", "0"}},
  };
  // Enough equal keys that a sort that is not stable shows it (short runs are sorted by insertion,
  // which keeps ties by chance).
  Case many{"many ties", {}, {}};
  for (int key = 0; key < 3; ++key) {
    for (int i = 0; i < 60; ++i) {
      if (i % 3 == 2 - key) many.expected.push_back(std::to_string(i));
    }
  }
  for (int i = 0; i < 60; ++i) many.orders.push_back(std::to_string(2 - i % 3));
  std::vector<Case> all = cases;
  all.push_back(many);
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::vector<CrudEntry> entries = {entry("orders", "o1", "{}")};
    for (std::size_t i = 0; i < c.orders.size(); ++i) {
      std::string data = R"({"_parent_id":"o1")";
      // The text is pasted in as raw JSON, so "\"3\"" makes a string member and "1.0" a number
      // with a fraction. An empty text leaves the member out altogether.
      if (!c.orders[i].empty()) data += R"(,"_order":)" + c.orders[i];
      entries.push_back(entry("orders_line_items", std::to_string(i), data + "}"));
    }
    LineItemGroups groups = group_line_items(entries);
    std::vector<std::string> ids;
    for (const CrudEntry* line : line_items_for_order(groups, entries[0])) ids.push_back(line->id);
    EXPECT_EQ(ids, c.expected);
  }
}

// Joining depends on the exact table name, on the row having data and on a `_parent_id` that is a
// string equal to the order's id. The kind of change plays no part: the patch entry joins like the
// put. A numeric parent 1 is not turned into text to find a match.
TEST(LineItemGroupsTest, OnlyLineItemsWithDataAndATextParentJoin) {
  const std::vector<CrudEntry> entries = {
      entry("orders", "o1", "{}"),
      entry("orders_line_items", "joins", R"({"_parent_id":"o1","_order":1})"),
      entry("orders_line_items", "patch joins too", R"({"_parent_id":"o1","_order":2})", UpdateType::kPatch),
      entry("orders_line_items", "number parent", R"({"_parent_id":1})"),
      entry("orders_line_items", "no parent", R"({"_order":0})"),
      entry("orders_line_items", "no data", ""),
      entry("Orders_Line_Items", "other table", R"({"_parent_id":"o1"})"),
      entry("stock_movements", "movement", R"({"_parent_id":"o1"})"),
      entry("orders_line_items", "another order", R"({"_parent_id":"o2"})"),
  };
  LineItemGroups groups = group_line_items(entries);
  std::vector<std::string> ids;
  for (const CrudEntry* line : line_items_for_order(groups, entries[0])) ids.push_back(line->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"joins", "patch joins too"}));
  // An order that no line refers to gets an empty list, so callers need no separate check for a
  // missing group.
  EXPECT_TRUE(line_items_for_order(groups, entry("orders", "o3", "{}")).empty());
}

// The flag looks at the JSON kind as well as the value: 1.0, "1" and true all give false, and so
// does the integer 2. A missing or null column gives false too, where other columns give null.
TEST(OrderBodyTest, CreatedOfflineOnlyForTheInteger1) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"created_offline":1})", true},
      {R"({"created_offline":0})", false},
      {R"({"created_offline":1.0})", false},
      {R"({"created_offline":"1"})", false},
      {R"({"created_offline":true})", false},
      {R"({"created_offline":null})", false},
      {R"({})", false},
      {R"({"created_offline":2})", false},
      {R"({"created_offline":-1})", false},
  };
  for (const auto& [data, flag] : cases) {
    auto body = build_order_body(entry("orders", "o1", data), {});
    ASSERT_TRUE(body) << data;
    // The key is in the body even when the row lacks the column, which is why the result of find
    // is dereferenced without a check.
    EXPECT_EQ(*body->find("createdOffline"), json::Value(flag)) << data;
  }
}

// Comparing whole texts pins down both the set of keys and their alphabetical order, which holds
// in nested objects too: the tender type's "z" and "a" come out as "a", "z". The id is the entry's
// own, so a row column "id" with the value "other" does not replace "o1".
TEST(OrderBodyTest, EveryKeyAlwaysAndNothingElse) {
  struct Case {
    std::string name;
    std::string data;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an empty row", "{}",
       R"({"cashier":null,"createdOffline":false,"customer":null,"discountTotal":null,"id":"o1","lineItems":[],)"
       R"("paymentStatus":null,"status":null,"store":null,"taxTotal":null,"tenant":null,"tenderType":null,)"
       R"("terminal":null,"terminalName":null,"total":null})"},
      {"columns without a key stay home",
       R"({"settled_at":"x","synced_at":"y","id":"other","_parent_id":"p","tenant_id":1,"kra_qr_code":"q"})",
       R"({"cashier":null,"createdOffline":false,"customer":null,"discountTotal":null,"id":"o1","lineItems":[],)"
       R"("paymentStatus":null,"status":null,"store":null,"taxTotal":null,"tenant":1,"tenderType":null,)"
       R"("terminal":null,"terminalName":null,"total":null})"},
      {"values as queued",
       R"({"cashier_id":"7","customer_id":"+42","tax_total":16,"discount_total":16.0,"total":1e16,)"
       R"("store_id":"3","tenant_id":-0.0,"tender_type":{"z":1,"a":{"y":[{"b":1,"a":2}],"x":null}},)"
       R"("status":"q\"\\\u0001\n/\u00e9","payment_status":[3,"2"],"terminal":1.5e-7,"terminal_name":0.00001})",
       R"({"cashier":"7","createdOffline":false,"customer":42,"discountTotal":16.0,"id":"o1","lineItems":[],)"
       R"("paymentStatus":[3,"2"],"status":"q\"\\\u0001\n/)"
       "\xC3\xA9"
       R"(","store":"3","taxTotal":16,)"
       R"("tenant":-0.0,"tenderType":{"a":{"x":null,"y":[{"a":2,"b":1}]},"z":1},"terminal":1.5e-7,)"
       R"("terminalName":0.00001,"total":1e16})"},
  };
  for (const Case& c : cases) {
    auto body = build_order_body(entry("orders", "o1", c.data), {});
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(text_of(std::move(*body)), c.body) << c.name;
  }
}

// l2 is queued first, but l1 has `_order` 0 and so leads the list. The product is coerced as in
// the other bodies: "0012" becomes 12, and "4.5" stays text. The row's `id`, `_parent_id` and
// `_order` do not appear in the line's body.
TEST(OrderBodyTest, LineItemsCarryTheirFiveKeysInOrder) {
  const std::vector<CrudEntry> entries = {
      entry("orders", "o1", R"({"total":100.0})"),
      entry("orders_line_items", "l2",
            R"({"_parent_id":"o1","_order":1,"product_id":"0012","quantity":2,"unit_price":50.0,"discount":0,)"
            R"("id":"x"})"),
      entry("orders_line_items", "l1", R"({"_parent_id":"o1","_order":0,"variant":"1kg","product_id":"4.5"})"),
  };
  LineItemGroups groups = group_line_items(entries);
  auto body = build_order_body(entries[0], line_items_for_order(groups, entries[0]));
  ASSERT_TRUE(body);
  EXPECT_EQ(json::to_json(*body->find("lineItems")),
            R"([{"discount":null,"product":"4.5","quantity":null,"unitPrice":null,"variant":"1kg"},)"
            R"({"discount":0,"product":12,"quantity":2,"unitPrice":50.0,"variant":null}])");
  // A line item without data has no body and is left out of its order's list.
  EXPECT_EQ(build_line_item_body(entry("orders_line_items", "l3", "")), std::nullopt);
  // The line is handed to build_order_body directly because group_line_items would already have
  // left it out. It has a name because the list holds pointers, and the entry must outlive the
  // call.
  const CrudEntry bare = entry("orders_line_items", "l3", "");
  auto with_bare = build_order_body(entries[0], std::vector<const CrudEntry*>{&entries[1], &bare});
  ASSERT_TRUE(with_bare);
  EXPECT_EQ(with_bare->find("lineItems")->array().size(), 1u);
}

// Missing data stops the order instead of sending a body full of nulls. The display form is a
// sentence for messages, and the debug form shows the error's kind and fields.
TEST(OrderBodyTest, AnOrderWithoutDataIsMissingData) {
  auto body = build_order_body(entry("orders", "o1", ""), {});
  ASSERT_FALSE(body);
  EXPECT_EQ(display(body.error()), "local CRUD entry for table 'orders' is missing its row data");
  EXPECT_EQ(debug(body.error()), "MissingData { table: \"orders\" }");
}

// Only the product is coerced: "-12" becomes -12, while the related order "12" and the store "1"
// stay text. `server_timestamp` and `flagged_for_review` have no key in the body, and an empty row
// still yields all ten keys, null except for the entry's id.
TEST(StockMovementBodyTest, TenKeysWithTheProductCoerced) {
  struct Case {
    std::string data;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"{}", R"({"clientTimestamp":null,"id":"m1","product":null,"quantityDelta":null,"reason":null,)"
             R"("relatedOrder":null,"sourceTerminal":null,"store":null,"tenant":null,"variant":null})"},
      {R"({"product_id":"-12","related_order_id":"12","quantity_delta":-3,"store_id":"1","server_timestamp":"s",)"
       R"("flagged_for_review":1,"client_timestamp":"2026-12-16T09:31:00.000Z","reason":"sale","variant":"v",)"
       R"("source_terminal":"t","tenant_id":1})",
       R"({"clientTimestamp":"2026-12-16T09:31:00.000Z","id":"m1","product":-12,"quantityDelta":-3,"reason":"sale",)"
       R"("relatedOrder":"12","sourceTerminal":"t","store":"1","tenant":1,"variant":"v"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(build_stock_movement_body(entry("stock_movements", "m1", c.data))), c.body) << c.data;
  }
}

// The body text contains a quote to tell the two forms apart: display prints it as it is, debug
// escapes it.
TEST(ConnectorErrorTest, DisplayAndDebugForms) {
  const ConnectorError status = HttpStatus{401, "http://h/api/ostrel/token?storeId=-7", "de\"nied"};
  EXPECT_EQ(display(status), "HTTP 401 calling http://h/api/ostrel/token?storeId=-7: de\"nied");
  EXPECT_EQ(debug(status),
            "HttpStatus { status: 401, url: \"http://h/api/ostrel/token?storeId=-7\", body: \"de\\\"nied\" }");
  // Wrapping puts "Error in upload_data: " before the display text. The debug form only has to
  // contain the original one, so its surroundings may change without breaking the test.
  ostrel::client::OstrelError wrapped = to_ostrel_error(status);
  EXPECT_EQ(wrapped.display(), "Error in upload_data: HTTP 401 calling http://h/api/ostrel/token?storeId=-7: de\"nied");
  EXPECT_NE(wrapped.debug().find(debug(status)), std::string::npos) << wrapped.debug();
}

}  // namespace
}  // namespace quorvel::connector
