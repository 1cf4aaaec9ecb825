// What malloc has in use and holds from the system, for the bridge's handle counts: a long run reads
// them to tell the page caches filling to their bound, and malloc keeping what was freed around them,
// from a leak.
#pragma once

#include <cstdint>

namespace bridge::internal {

// In bytes; -1 where the C library gives no reading (not glibc's, or a sanitizer's allocator in its
// place).
struct HeapFigures {
  std::int64_t in_use = -1;
  std::int64_t held = -1;  // in use or free
};

HeapFigures heap_figures();

}  // namespace bridge::internal
