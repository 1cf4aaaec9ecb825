// A slow disk for the benchmarks: a VFS over the process's default one whose every sync takes a
// fixed time longer, as a slow memory card's does, registered as the default so that every
// connection opened from then on goes through it. The delay comes from the environment, so that one
// build gives the figures of both disks:
//
//   QUORVEL_BENCH_SYNC_DELAY_MS=5 build-release/bench/sync_download_bench
//
//   int main() {
//     const int delay_ms = bench::slow_disk_from_environment();   // before any connection opens
//     std::printf("sync delay %d ms\n", delay_ms);
//   }
#pragma once

namespace bench {

// Installs the slow disk when QUORVEL_BENCH_SYNC_DELAY_MS is a positive number of milliseconds and
// gives that number; 0 (nothing installed) when it is unset or 0. A value that is no number ends the
// program with a message.
// REQUIRES: no connection is open yet.
int slow_disk_from_environment();

}  // namespace bench
