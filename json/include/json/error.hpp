// The one error type of the JSON layer, and the result types built on it.
//
// A JSON error is a message plus, when it arose while reading a text, the place where the reader
// stood: the line (from 1) and the column (bytes from the start of that line). Errors from
// converting an in-memory `Value` have no place. Callers that wrap the error into their own
// subsystem error show `display()`.
//
//   json::Result<int> r = ...;
//   if (!r) log(r.error().display());   // "missing field `name` at line 1 column 17"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace json {

struct Position {
  std::uint64_t line = 1;    // counted from 1
  std::uint64_t column = 0;  // bytes of this line read before the reader stopped

  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), position_(at) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  // The message, followed by " at line L column C" when the error has a place.
  std::string display() const;

  // The same error placed at `at`, unless it already has a place.
  Error located(Position at) &&;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace json
