/*
 * Renders a connector failure in a display and a debug form and packs both into the sync client's
 * upload error. Each form visits the variant with one lambda per alternative and no catch-all, so
 * a new alternative in ConnectorError does not compile until both have a text for it.
 */
#include "connector_error.hpp"

#include <utility>

#include "base/overload.hpp"

namespace quorvel::connector {

using ostrel::client::debug_quoted;

std::string display(const ConnectorError& error) {
  return std::visit(
      base::Overload{
          [](const HttpStatus& e) { return "HTTP " + std::to_string(e.status) + " calling " + e.url + ": " + e.body; },
          [](const MissingData& e) { return "local CRUD entry for table '" + e.table + "' is missing its row data"; },
      },
      error);
}

std::string debug(const ConnectorError& error) {
  return std::visit(base::Overload{
                        [](const HttpStatus& e) {
                          return "HttpStatus { status: " + std::to_string(e.status) + ", url: " + debug_quoted(e.url) +
                                 ", body: " + debug_quoted(e.body) + " }";
                        },
                        [](const MissingData& e) { return "MissingData { table: " + debug_quoted(e.table) + " }"; },
                    },
                    error);
}

// Only the two texts travel on; the status or table name can no longer be read as a field of its
// own.
ostrel::client::OstrelError to_ostrel_error(const ConnectorError& error) {
  return ostrel::client::ostrel_error_from_kind(
      ostrel::client::UploadError{ostrel::client::InnerError{display(error), debug(error)}});
}

}  // namespace quorvel::connector
