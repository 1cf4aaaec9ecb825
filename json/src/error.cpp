/*
 * Attaches a position to an error and renders it after the message.
 */
#include "json/error.hpp"

namespace json {

std::string Error::display() const {
  if (!position_) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(position_->line);
  out += " column ";
  out += std::to_string(position_->column);
  return out;
}

// A position already set stays, so the innermost one wins.
Error Error::located(Position at) && {
  if (!position_) position_ = at;
  return std::move(*this);
}

}  // namespace json
