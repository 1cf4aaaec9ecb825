// Which back-end and sync-service URLs `ostrel_connect` takes: https, or plain http when the host is
// this machine's loopback (development and tests), so that the back-end token and the sync token
// never cross a network in the clear.
//
//   if (auto refused = check_sync_url("apiBaseUrl", args.api_base_url); !refused) return refused;
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::connector {

// Refuses `text` with "invalid argument: {argument}: only https URLs are accepted (http on a
// loopback host)" unless it is an https URL, or an http URL whose host is localhost, an address of
// 127.0.0.0/8 or [::1], written plainly (see sync_url.cpp for what "plainly" rules out).
std::expected<void, std::string> check_sync_url(std::string_view argument, std::string_view text);

}  // namespace quorvel::connector
