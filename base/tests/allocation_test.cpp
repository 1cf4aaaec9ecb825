// The hand-back policy, seen through glibc's own account of its heaps. Sanitizers bring their own
// allocator, which neither takes the policy nor keeps this account.
#include "base/allocation.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif

// Bytes the heaps hold without handing them out.
std::size_t kept_free() { return mallinfo2().fordblks; }

void* touched(std::size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) std::memset(block, 1, size);
  return block;
}

// The rows of a large result: many small blocks, together far past glibc's default trim threshold.
TEST(KeepFreedMemory, SmallBlocksFreedTogetherStayInTheHeap) {
  if (!kSystemAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  base::keep_freed_memory();
  constexpr std::size_t kBlock = 480;  // a row of twelve cells
  constexpr std::size_t kCount = 20000;
  std::vector<void*> blocks;
  blocks.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    blocks.push_back(touched(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* block : blocks) std::free(block);
  EXPECT_GE(kept_free(), kBlock * kCount) << "the heap gave the rows' pages back";
}

}  // namespace
