// The JSON layer of the till: one strict pull reader with the system's exact messages and
// positions, record and enum helpers on it, a generic value, conversions from it, and one compact
// writer. See each header for its own example.
#pragma once

#include "json/convert.hpp"
#include "json/error.hpp"
#include "json/messages.hpp"
#include "json/number.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
