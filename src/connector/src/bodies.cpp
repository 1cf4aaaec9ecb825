/*
 * Turns queued order, line item and stock movement rows into the JSON objects of their uploads.
 * Line items are first grouped by parent order in one pass, then picked out and sorted for one
 * order, and the resulting pointers go to the order builder, which nests a body for each line. No
 * state is kept between calls and no entry is copied: the pointers lead back into the vector given
 * to the grouping step, so that vector must stay unchanged until the bodies are built.
 */
#include "bodies.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "json/messages.hpp"

namespace quorvel::connector {
namespace {

using ostrel::client::CrudEntry;

constexpr std::string_view kLineItemsTable = "orders_line_items";

// The column's value as the queue holds it, null when the row lacks it.
json::Value column(const json::Object& row, std::string_view name) {
  // A missing column and a column that holds null give the same null, so a body's reader cannot
  // tell them apart.
  const json::Value* value = row.find(name);
  return value ? *value : json::Value();
}

// Reduces `_order` to one signed integer for comparison. 3 gives 3 and -2 gives -2, while 2.0, "2"
// and a missing value give 0, so those lines sort after negative positions and before positive
// ones.
std::int64_t sort_key(const CrudEntry& line_item) {
  const json::Value* order = line_item.data ? line_item.data->find("_order") : nullptr;
  if (order == nullptr || order->kind() != json::ValueKind::kNumber) return 0;
  const json::Number& n = order->number();
  switch (n.kind()) {
    case json::Number::Kind::kUnsigned:
      // The cast keeps the value only up to 2^63 - 1; a larger number counts as 0 instead of
      // turning into a negative key.
      if (n.unsigned_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.unsigned_value());
      }
      return 0;
    case json::Number::Kind::kNegative: return n.negative_value();
    case json::Number::Kind::kFloat: return 0;
  }
  return 0;
}

// Only the JSON integer 1: 1.0, "1" and true are not the flag the till writes.
bool created_offline(const json::Object& row) {
  const json::Value* value = row.find("created_offline");
  return value != nullptr && value->kind() == json::ValueKind::kNumber &&
         value->number() == json::Number::unsigned_integer(1);
}

json::Object object_of(std::vector<json::Member> members) { return json::Object::from_members(std::move(members)); }

}  // namespace

LineItemGroups group_line_items(const std::vector<CrudEntry>& entries) {
  LineItemGroups groups;
  for (const CrudEntry& entry : entries) {
    // The data test also guards the dereference in the next statement; an entry without row data
    // has no parent to be grouped under.
    if (entry.table != kLineItemsTable || !entry.data) continue;
    const json::Value* parent = entry.data->find("_parent_id");
    if (parent == nullptr || parent->kind() != json::ValueKind::kString) continue;
    // Stores the address of the vector's own element, which is why the loop variable has to be a
    // reference.
    groups[parent->string()].push_back(&entry);
  }
  return groups;
}

std::vector<const CrudEntry*> line_items_for_order(const LineItemGroups& groups, const CrudEntry& order) {
  const auto group = groups.find(order.id);
  if (group == groups.end()) return {};
  // A copy of the pointer list, because the groups are const and stay in queue order.
  std::vector<const CrudEntry*> lines = group->second;
  // Stability settles the ties: keys 2, 0, 0 come out as 0, 0, 2 with the two zeros still in queue
  // order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const CrudEntry* a, const CrudEntry* b) { return sort_key(*a) < sort_key(*b); });
  return lines;
}

json::Value coerce_numeric_string(const json::Value& value) {
  if (value.kind() != json::ValueKind::kString) return value;
  // The one decimal parse of the project: an optional sign, then only digits, in range.
  json::Result<std::int64_t> n = json::parse_decimal_int64(value.string());
  // Text that does not parse is passed on, not refused: "42" becomes 42, while "12a" and the
  // out-of-range "9223372036854775808" stay strings.
  if (!n) return value;
  return json::Value(*n);
}

std::optional<json::Object> build_line_item_body(const CrudEntry& line_item) {
  if (!line_item.data) return std::nullopt;
  const json::Object& row = *line_item.data;
  return object_of({
      {"discount", column(row, "discount")},
      {"product", coerce_numeric_string(column(row, "product_id"))},
      {"quantity", column(row, "quantity")},
      {"unitPrice", column(row, "unit_price")},
      {"variant", column(row, "variant")},
  });
}

// Does not compare a line's `_parent_id` with the order's id: whatever lines the caller passes are
// nested, in the order given.
std::expected<json::Object, ConnectorError> build_order_body(const CrudEntry& order,
                                                             std::span<const CrudEntry* const> line_items) {
  if (!order.data) return std::unexpected(MissingData{order.table});
  const json::Object& row = *order.data;
  json::Value::Array lines;
  lines.reserve(line_items.size());
  for (const CrudEntry* line_item : line_items) {
    // A line without row data is left out and does not fail the order, so the array can be shorter
    // than the span. Lines that come from group_line_items have data already.
    if (std::optional<json::Object> body = build_line_item_body(*line_item)) lines.emplace_back(std::move(*body));
  }
  // The id comes from the queue entry, not from a column of the row. `createdOffline` is a boolean
  // even when the row lacks the column: it is then false, not null.
  return object_of({
      {"cashier", column(row, "cashier_id")},
      {"createdOffline", json::Value(created_offline(row))},
      {"customer", coerce_numeric_string(column(row, "customer_id"))},
      {"discountTotal", column(row, "discount_total")},
      {"id", json::Value(order.id)},
      {"lineItems", json::Value(std::move(lines))},
      {"paymentStatus", column(row, "payment_status")},
      {"status", column(row, "status")},
      {"store", column(row, "store_id")},
      {"taxTotal", column(row, "tax_total")},
      {"tenant", column(row, "tenant_id")},
      {"tenderType", column(row, "tender_type")},
      {"terminal", column(row, "terminal")},
      {"terminalName", column(row, "terminal_name")},
      {"total", column(row, "total")},
  });
}

json::Object build_stock_movement_body(const CrudEntry& movement) {
  // Dereferenced without a test, since this builder has no error to return; the caller checks for
  // row data first.
  const json::Object& row = *movement.data;
  return object_of({
      {"clientTimestamp", column(row, "client_timestamp")},
      {"id", json::Value(movement.id)},
      {"product", coerce_numeric_string(column(row, "product_id"))},
      {"quantityDelta", column(row, "quantity_delta")},
      {"reason", column(row, "reason")},
      {"relatedOrder", column(row, "related_order_id")},
      {"sourceTerminal", column(row, "source_terminal")},
      {"store", column(row, "store_id")},
      {"tenant", column(row, "tenant_id")},
      {"variant", column(row, "variant")},
  });
}

}  // namespace quorvel::connector
