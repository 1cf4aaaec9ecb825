// Cells and parameters of each kind, in one short call: text("a"), integer(1), real(0.5), blob({}),
// null().

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "bridge/records.hpp"

namespace bridge::testing {

inline SqliteValue text(std::string s) { return SqliteValue{std::move(s)}; }
inline SqliteValue integer(std::int64_t n) { return SqliteValue{n}; }
inline SqliteValue real(double x) { return SqliteValue{x}; }
inline SqliteValue blob(Blob bytes) { return SqliteValue{std::move(bytes)}; }
inline SqliteValue null() { return SqliteValue{std::monostate{}}; }

}  // namespace bridge::testing
