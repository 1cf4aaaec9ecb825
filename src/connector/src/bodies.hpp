// The JSON bodies of the uploads: one per queued order (with its line items) and one per queued stock
// movement, made from the row data the view triggers queued.
//
//   LineItemGroups groups = group_line_items(tx.entries());
//   std::vector<const CrudEntry*> lines = line_items_for_order(groups, order);
//   QUORVEL_TRY_ASSIGN(json::Object body, build_order_body(order, lines));
//   std::string text = json::to_json(json::Value(std::move(body)));   // keys sorted at every depth
//
// Every body has exactly its fixed keys: a column the row lacks goes out as null, a column no key
// names (a line item's _parent_id and _order, an order's settled_at) is not sent. Values go out as
// the queue holds them (a float stays a float, also a whole one), but for the few numeric-text keys.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector_error.hpp"
#include "json/value.hpp"
#include "ostrel/crud.hpp"

namespace quorvel::connector {

// The transaction's line items by the order id in their `_parent_id` (a string), each list in queue
// order. Pointers into the transaction's entries, which must outlive the groups.
using LineItemGroups = std::unordered_map<std::string, std::vector<const ostrel::client::CrudEntry*>>;

// Every entry of table "orders_line_items" with row data whose `_parent_id` is a JSON string joins the
// group of that string, whatever its operation.
LineItemGroups group_line_items(const std::vector<ostrel::client::CrudEntry>& entries);

// The group of the order's id, sorted by `_order` (a JSON integer in the signed 64-bit range; any other
// value counts as 0), ties in queue order; empty when the order has none.
std::vector<const ostrel::client::CrudEntry*> line_items_for_order(const LineItemGroups& groups,
                                                                   const ostrel::client::CrudEntry& order);

// A string that is an optional sign and one or more ASCII digits, in the signed 64-bit range, becomes
// that integer; every other value (other strings too) stays as it is.
json::Value coerce_numeric_string(const json::Value& value);

// MissingData with the entry's table when the order has no row data.
std::expected<json::Object, ConnectorError> build_order_body(
    const ostrel::client::CrudEntry& order, std::span<const ostrel::client::CrudEntry* const> line_items);
// Nothing when the line item has no row data.
std::optional<json::Object> build_line_item_body(const ostrel::client::CrudEntry& line_item);
// REQUIRES: the entry has row data.
json::Object build_stock_movement_body(const ostrel::client::CrudEntry& movement);

}  // namespace quorvel::connector
