/*
 * Gives each kind of BridgeError its text, and wraps that text as a JSON string, the form in which
 * the command handler rejects a call.
 */
#include "bridge/error.hpp"

#include <string>
#include <type_traits>

#include "json/writer.hpp"

namespace bridge {

std::string BridgeError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using Kind = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<Kind, ClientError>) {
          return error.error.display();
        } else if constexpr (std::is_same_v<Kind, InvalidHandle>) {
          return "Handle " + std::to_string(error.id) + " is not valid for the caller.";
        } else if constexpr (std::is_same_v<Kind, WrongHandleType>) {
          return "Passed handle of wrong type";
        } else {
          // The last kind is not tested for, so a kind added to the variant without its own branch
          // would report this time-out.
          return "Could not obtain connection within timeout";
        }
      },
      kind);
}

std::string bridge_error_text(const BridgeError& error) {
  json::Writer w;
  w.string(error.display());
  return w.take();
}

}  // namespace bridge
