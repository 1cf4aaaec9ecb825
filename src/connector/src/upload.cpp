/*
 * Reads the queue's oldest transaction, turns its entries one after another into POSTs and
 * completes the transaction once each POST has been answered with success. The line items are
 * grouped before the loop, so an order's body can take in its lines wherever they stand in the
 * queue. Routing only decides and builds, and sending is left to a separate coroutine. The first
 * failure returns before the completion, so the next call starts again from the first entry and
 * repeats POSTs that had already succeeded.
 */
#include "upload.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stderr_line.hpp"
#include "base/try.hpp"
#include "bodies.hpp"
#include "credentials.hpp"
#include "json/writer.hpp"
#include "ostrel/crud.hpp"

namespace quorvel::connector {
namespace {

using ostrel::client::CrudEntry;
using ostrel::client::OstrelError;
using ostrel::client::Status;
using ostrel::client::UpdateType;

constexpr std::string_view kOrdersTable = "orders";
constexpr std::string_view kStockMovementsTable = "stock_movements";
constexpr std::string_view kLineItemsTable = "orders_line_items";

// The state and both texts come by value, so the coroutine's own frame keeps them alive across its
// awaits.
runtime::Task<Status> post(std::shared_ptr<StoreConnectorState> state, std::string url, std::string body) {
  // `url` is not moved here: refused() below still needs it for the error.
  http::Request request("POST", url, {authorization(*state), http::Header("Content-Type", "application/json")},
                        http::Bytes(body.begin(), body.end()));
  std::expected<http::Response, http::Error> response = co_await state->http.send(std::move(request));
  if (!response) co_return std::unexpected(ostrel::client::http_error(std::move(response).error()));
  // A 2xx body is of no use to the upload; the response goes unread.
  if (is_success(response->status())) co_return Status();
  OstrelError error = co_await refused(std::move(*response), std::move(url));
  co_return std::unexpected(std::move(error));
}

void log_ignored_change(const CrudEntry& entry) {
  base::write_stderr_line("[connector] ignoring non-insert change on " + entry.table + " id=" + entry.id);
}

// What one entry asks for: a POST of `body` to `path`, or nothing (after its line, if it has one).
struct Routed {
  std::string_view path;
  std::string body;
};

// There are three outcomes: a Routed is sent, std::nullopt skips the entry and lets the loop go
// on, and an error ends the upload with the transaction still queued.
std::expected<std::optional<Routed>, ConnectorError> route(const CrudEntry& entry, const LineItemGroups& groups) {
  if (entry.table == kOrdersTable) {
    if (entry.op != UpdateType::kPut) {
      log_ignored_change(entry);
      return std::nullopt;
    }
    std::vector<const CrudEntry*> lines = line_items_for_order(groups, entry);
    QUORVEL_TRY_ASSIGN(json::Object body, build_order_body(entry, lines));
    return Routed{"/api/sync/orders", json::to_json(json::Value(std::move(body)))};
  }
  if (entry.table == kLineItemsTable) return std::nullopt;  // they travel inside their order
  if (entry.table == kStockMovementsTable) {
    if (entry.op != UpdateType::kPut) {
      log_ignored_change(entry);
      return std::nullopt;
    }
    // build_stock_movement_body cannot report an error, so missing data is caught before the call;
    // for orders build_order_body reports it.
    if (!entry.data) return std::unexpected(MissingData{entry.table});
    return Routed{"/api/sync/stock-movements", json::to_json(json::Value(build_stock_movement_body(entry)))};
  }
  base::write_stderr_line("[connector] no upload handler for table '" + entry.table + "' (id=" + entry.id +
                          "), dropping");
  return std::nullopt;
}

}  // namespace

runtime::Task<Status> upload_data(std::shared_ptr<StoreConnectorState> state) {
  QUORVEL_CO_TRY_ASSIGN(ostrel::client::SyncDatabase database, state->database());
  ostrel::client::CrudCursor cursor(database);
  QUORVEL_CO_TRY_ASSIGN(std::optional<ostrel::client::CrudTransaction> transaction,
                        co_await ostrel::client::next_crud_transaction(cursor));
  if (!transaction) co_return Status();

  const LineItemGroups groups = group_line_items(transaction->entries());
  for (const CrudEntry& entry : transaction->entries()) {
    std::expected<std::optional<Routed>, ConnectorError> routed = route(entry, groups);
    if (!routed) co_return std::unexpected(to_ostrel_error(routed.error()));
    if (!*routed) continue;
    std::string url = state->api_base_url + std::string((*routed)->path);
    QUORVEL_CO_TRY(co_await post(state, std::move(url), std::move((*routed)->body)));
  }
  // Reached once each entry was either skipped or accepted. A transaction with nothing but skipped
  // entries is completed too, without a single request.
  runtime::Task<Status> completing = ostrel::client::complete(std::move(*transaction), std::nullopt);
  co_return co_await std::move(completing);
}

}  // namespace quorvel::connector
