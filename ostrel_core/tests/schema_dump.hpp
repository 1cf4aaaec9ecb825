// A compact text of parsed schema records, for comparing with expected outputs.
#pragma once

#include <string>

#include "schema/schema.hpp"

namespace ostrel::core::testing {

std::string dump(const Schema& schema);
std::string dump(const RawTable& table);

}  // namespace ostrel::core::testing
