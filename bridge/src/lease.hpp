// The page's time limits and its connection leases: a time-out or ttl in seconds as a duration, and
// a lease of a reader or the writer that is given up when a deadline passes first.
//
//   QUORVEL_TRY_ASSIGN(auto limit, page_duration(5.0, "timeout"));      // 5 s
//   auto lease = co_await lease_within(database, /*write=*/true, runtime::Deadline::after(limit));
//   // nullopt: the deadline passed, and nothing stays leased or waiting in the pool
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "bridge/error.hpp"
#include "ostrel/database.hpp"
#include "runtime/time.hpp"

namespace bridge::internal {

// Seconds, as the page gives them, from 0 up to but not including 2^64 (a negative zero is 0), to the
// nearest nanosecond. Values past what a nanosecond count holds (about 292 years) stay at its
// largest, which every deadline treats as none. Anything else (negative, not a number, infinite, too
// large) is ClientError(ArgumentError "{what} must be a number of seconds from 0 to below 2^64").
BridgeResult<std::chrono::nanoseconds> page_duration(double seconds, std::string_view what);

// The database's one-time initialisation, then a reader (write false, a pool with readers) or the
// writer, both against `deadline`. nullopt when it passed first: the wait is then abandoned and
// waited out, and a lease that arrived as it passed is given back, so the pool holds nothing for
// this call once it returns. The initialisation's failure is its error.
runtime::Task<std::optional<ostrel::client::Result<ostrel::client::ConnectionLease>>> lease_within(
    ostrel::client::SyncDatabase database, bool write, runtime::Deadline deadline);

}  // namespace bridge::internal
