// The JSON layer of the till: one strict pull reader with the system's exact messages and
// positions, record and enum helpers on it, a generic value, conversions from it, and one compact
// writer. See each header for its own example.
#ifndef JSON_JSON_H_
#define JSON_JSON_H_

#include "json/convert.h"
#include "json/error.h"
#include "json/messages.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#endif  // JSON_JSON_H_
