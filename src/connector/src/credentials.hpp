// The connector's requests to the store back end: the credentials request, and what every request
// shares (the header, the refused-status error).
#pragma once

#include <memory>
#include <string>

#include "http/client.hpp"
#include "http/response.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"
#include "state.hpp"

namespace quorvel::connector {

// GET {api}/api/ostrel/token[?storeId=N] with the current token; the sync service's URL and the
// back end's token on a 2xx reply. A reply that does not read is the Http kind ("error decoding
// response body: " and the reader's message); any other status the UploadError kind with HttpStatus.
runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials(
    std::shared_ptr<StoreConnectorState> state);

// "JWT " and the token, read afresh under the token's lock.
http::Header authorization(const StoreConnectorState& state);

bool is_success(std::uint16_t status);

// The UploadError for a reply outside 2xx: its body read as text (empty when it breaks off).
runtime::Task<ostrel::client::OstrelError> refused(http::Response response, std::string url);

}  // namespace quorvel::connector
