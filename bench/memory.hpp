// Memory figures of the benchmarks: the rise of the resident set, SQLite's own high water, and the
// C++ allocations counted apart, so that a client's or the engine's own memory can be told apart from
// SQLite's (which allocates through malloc). Linking memory.cpp replaces every form of operator new and
// delete in the program; the counters are atomic, since clients allocate on several threads.
//
//   bench::MemoryMark mark = bench::start_memory_count();   // when the clock starts
//   ... the scenario ...
//   bench::MemoryFigures used = bench::memory_since(mark);
#pragma once

#include <cstddef>

namespace bench {

// Bytes allocated through operator new and not yet deleted (usable sizes).
std::size_t heap_now();
// The highest heap_now() since the last reset.
std::size_t heap_peak();
// Starts a new peak at the present level; returns that level.
std::size_t reset_heap_peak();

struct MemoryMark {
  long resident_kib = 0;
  std::size_t heap = 0;
};
// Takes the resident set and the heap now, starts a new heap peak and resets SQLite's high water.
MemoryMark start_memory_count();

struct MemoryFigures {
  long peak_kib = 0;    // rise of the peak resident set above the resident set at the mark
  long sqlite_kib = 0;  // SQLite's own high water since the mark: page cache and sorts
  long heap_kib = 0;    // rise of the peak of C++ allocations above the heap at the mark
};
MemoryFigures memory_since(const MemoryMark& mark);

}  // namespace bench
