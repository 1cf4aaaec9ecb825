// The connector's own failures, and how every failure of the connector reaches the sync client.
//
// A ConnectorError never goes out bare: it travels inside the client's UploadError kind, for the
// credentials request as much as for uploads, so the page sees "Error in upload_data: HTTP 401
// calling https://.../api/ostrel/token: denied". Transport failures go out as the client's Http kind.
//
//   return std::unexpected(to_ostrel_error(ConnectorError(HttpStatus{401, url, "denied"})));
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ostrel/error.hpp"

namespace quorvel::connector {

// "HTTP {status} calling {url}: {body}". The URL is the one the connector built (with the store id,
// never a header); the body is the back end's reply as text.
struct HttpStatus {
  std::uint16_t status = 0;
  std::string url;
  std::string body;
};

// "local CRUD entry for table '{table}' is missing its row data".
struct MissingData {
  std::string table;
};

using ConnectorError = std::variant<HttpStatus, MissingData>;

std::string display(const ConnectorError& error);
// The variant's name and its fields in declared order, strings quoted:
// HttpStatus { status: 401, url: "...", body: "denied" }.
std::string debug(const ConnectorError& error);

// The client's UploadError carrying the error's display and debug forms.
ostrel::client::OstrelError to_ostrel_error(const ConnectorError& error);

}  // namespace quorvel::connector
