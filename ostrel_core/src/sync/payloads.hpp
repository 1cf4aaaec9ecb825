// Readers of the JSON payloads of ostrel_control: the start record, the list of stream keys of a
// subscription update, and a subscription change.
//
//   json::Result<StartSyncStream> start = parse_start_sync_stream(R"({"include_defaults":false})");
//   if (!start) return fail(error_invalid_argument_json(start.error()));
//
// Each payload is one whole document (only blanks may follow). Records are objects whose unknown
// members are skipped, or arrays of their values in field order; a start array must hold all seven
// values, a stream key or subscribe array at least its first. Failures are the JSON layer's errors
// with their positions.
#pragma once

#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "sync/control_records.hpp"

namespace ostrel::core {

json::Result<StartSyncStream> parse_start_sync_stream(std::string_view text);
json::Result<StreamKeyList> parse_stream_key_list(std::string_view text);
json::Result<SubscriptionChange> parse_subscription_change(std::string_view text);

// A bucket priority where a record holds one: an integer from 0 to 2147483646. Outside the signed
// 32-bit range: "int too large"; negative or 2147483647: the display text of the InvalidArgument
// error "Invalid bucket priority value"; any other value: a wrong type expecting "a priority as an
// integer between 0 and 3 (inclusive)".
json::Result<std::int32_t> read_bucket_priority(json::Reader& r);

}  // namespace ostrel::core
