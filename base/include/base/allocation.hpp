// How the process's allocator hands memory back to the system.
//
//   int main() { base::keep_freed_memory(); ... }
#pragma once

namespace base {

// A page query's reply is built and dropped a few megabytes at a time: its cells, its JSON text and
// the copy handed to the webview. With glibc's defaults each of those buffers is a fresh mapping, or
// a heap top given back to the system when it goes, so the next query faults every page in again;
// on this platform a fault costs more than stepping the rows that fill it. After this call freed
// memory is kept for reuse instead: blocks below 16 MiB come from the heaps, and a heap gives its
// free top back only once that exceeds 64 MiB.
// REQUIRES: called first thing in main, before other threads start.
void keep_freed_memory();

}  // namespace base
