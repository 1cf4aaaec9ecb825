// The connector's requests to the store back end: the credentials request, and what every request
// shares (the header, the refused-status error).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "http/response.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"
#include "state.hpp"

namespace quorvel::connector {

// No reply body is read past this, nor a buffer sized from a larger declared length: a token reply
// is a few hundred bytes, and a refusal's body becomes the upload error that every status event
// carries. The sync client bounds its write-checkpoint reply alike.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

// GET {api}/api/ostrel/token[?storeId=N] with the current token; the sync service's URL and the
// back end's token on a 2xx reply. A reply that does not read is the Http kind ("error decoding
// response body: " and the reader's message, or "token reply larger than 1 MiB"); any other status
// the UploadError kind with HttpStatus.
runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials(
    std::shared_ptr<StoreConnectorState> state);

// "JWT " and the token, read afresh under the token's lock.
http::Header authorization(const StoreConnectorState& state);

bool is_success(std::uint16_t status);

// The UploadError for a reply outside 2xx: its body read as text (empty when it breaks off, "error
// body larger than 1 MiB" past kMaxReplyBytes).
runtime::Task<ostrel::client::OstrelError> refused(http::Response response, std::string url);

}  // namespace quorvel::connector
