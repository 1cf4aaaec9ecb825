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

// Bytes held in mappings of their own, and bytes the heaps hold without handing them out.
std::size_t mapped() { return mallinfo2().hblkhd; }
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

// Large buffers (a reply's text) are still mappings of their own, each given back when freed: the
// mapping threshold no longer rises to the largest block freed.
TEST(KeepFreedMemory, LargeBlocksAreStillMappedSingly) {
  if (!kSystemAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  base::keep_freed_memory();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t size = std::size_t{2} << 20;
    const std::size_t mapped_before = mapped();
    void* block = touched(size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(mapped(), mapped_before + size);
    std::free(block);
    EXPECT_EQ(mapped(), mapped_before);
  }
}

}  // namespace
