// Counting of C++ allocations for the benchmarks, so that a client's or the engine's own memory can be
// told apart from SQLite's (which allocates through malloc). Linking heap_counter.cpp replaces every
// form of operator new and delete in the program; the counters are atomic, since clients allocate on
// several threads.
#pragma once

#include <cstddef>

namespace bench {

// Bytes allocated through operator new and not yet deleted (usable sizes).
std::size_t heap_now();
// The highest heap_now() since the last reset.
std::size_t heap_peak();
// Starts a new peak at the present level; returns that level.
std::size_t reset_heap_peak();

}  // namespace bench
