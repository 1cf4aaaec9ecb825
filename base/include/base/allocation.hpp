// How the process's allocator hands memory back to the system.
//
//   int main() { base::keep_freed_memory(); ... }
#pragma once

namespace base {

// A page query's result is built and dropped a few megabytes at a time, most of it in small blocks
// (its rows and their texts). With glibc's defaults the heap top those leave is given back to the
// system when they go, so the next query faults every page in again; on this platform a fault costs
// more than stepping the rows that fill it. After this call a heap gives its free top back only once
// that exceeds 64 MiB. A block of 128 KiB or more that the heap has no free room for is a mapping of
// its own, given back when freed, as glibc starts out.
// REQUIRES: called first thing in main, before other threads start.
void keep_freed_memory();

}  // namespace base
