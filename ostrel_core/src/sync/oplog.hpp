// Storing the operations of a data line in ot_oplog, with the bucket's checksum bookkeeping.
//
// Per bucket, ot_buckets keeps two wrapping 32-bit sums: add_checksum over the operations that left
// no row (MOVE, REMOVE, replaced rows, a CLEAR), op_checksum over the hash of the rows in ot_oplog.
// Their sum is the bucket's checksum, which a checkpoint is compared against. Checksums are bound
// as signed 32-bit integers, so hashes of 2^31 and above are stored negative; the closing update
// masks both sums back into 0..2^32-1.
#pragma once

#include <cstddef>

#include <sqlite3.h>

#include "error.hpp"
#include "sync/line_records.hpp"

namespace ostrel::core {

class BucketStorage;

// REQUIRES: inside the caller's transaction. `size` is the line's length in bytes as received.
// Runs the storage's kept statements and leaves them reset, whatever the outcome.
CoreResult<void> insert_oplog_entries(BucketStorage& storage, const DataLine& line, std::size_t size);

}  // namespace ostrel::core
