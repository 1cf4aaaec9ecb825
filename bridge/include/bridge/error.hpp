// BridgeError: the one error type of the bridge, and how it reaches the page (its display text as a
// plain JSON string, without a code or a kind).
#pragma once

#include <string>
#include <variant>

#include "bridge/records.hpp"
#include "ostrel/error.hpp"

namespace bridge {

struct ClientError {
  ostrel::client::OstrelError error;
};
struct InvalidHandle {
  HandleId id = 0;
};
struct WrongHandleType {};
struct ConnectionTimeout {};

struct BridgeError {
  std::variant<ClientError, InvalidHandle, WrongHandleType, ConnectionTimeout> kind;

  // ClientError: the wrapped error's display text; InvalidHandle: "Handle {id} is not valid for the
  // caller."; WrongHandleType: "Passed handle of wrong type"; ConnectionTimeout: "Could not obtain
  // connection within timeout".
  std::string display() const;
};

template <class T>
using BridgeResult = std::expected<T, BridgeError>;

// The failure value of the bridge command: the display text as a JSON string.
std::string bridge_error_text(const BridgeError& error);

}  // namespace bridge
