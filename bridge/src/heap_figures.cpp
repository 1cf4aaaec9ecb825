#include "heap_figures.hpp"

// After a C library header, which says whether it is glibc's. A sanitizer's allocator stands in for
// malloc, and glibc's figures would then count nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZER_HEAP 1
#endif
#endif
#if defined(__GLIBC__) && !defined(QUORVEL_SANITIZER_HEAP)
#define QUORVEL_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace bridge::internal {

HeapFigures heap_figures() {
#if defined(QUORVEL_GLIBC_HEAP)
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<std::int64_t>(info.uordblks + info.hblkhd), static_cast<std::int64_t>(info.arena + info.hblkhd)};
#else
  return {};
#endif
}

}  // namespace bridge::internal
