// The BSON form of a sync line: one document whose first element names the kind and holds the
// kind's record, as a document (fields by name) or an array (fields by position).
//
//   std::vector<std::uint8_t> bytes = ...;  // {"token_expires_in": int32 30}
//   CoreResult<ReceivedLine> line = read_binary_line(bytes);
//   // std::get<TokenExpiresIn>(line->line).seconds == 30
//
// The kinds, records and texts are the text form's (sync/line_vocabulary.hpp); the value forms are
// those of the BSON reader (bson/reader.hpp). Differences from the text form (sync/text_line.cpp),
// all of them deliberate:
// - only the first element of the line's document is read; later elements and bytes after the
//   document are ignored;
// - a record in array form may leave out only its last field (when that is optional); an array
//   that stops earlier meets the end of the array ("unexpected end of file"), and elements after
//   the record's last field are never read;
// - an operation given as a one-element document is refused ("expected a string value");
// - binary data and ObjectIds count as text when their bytes are UTF-8, date-times and timestamps
//   as unsigned integers; undefined is a unit value that no field accepts.
// Every failure is SyncProtocol "invalid binary line" with the BSON reader's failure as its cause:
// with the offset of the byte where it was found, or without one for the "custom " messages of the
// record readers.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"
#include "sync/line_records.hpp"

namespace ostrel::core {

CoreResult<ReceivedLine> read_binary_line(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::core
