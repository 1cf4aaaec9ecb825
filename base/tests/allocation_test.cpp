// The hand-back policy, seen through glibc's own account of its heaps. Sanitizers bring their own
// allocator, which neither takes the policy nor keeps this account.
#include "base/allocation.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

TEST(KeepFreedMemory, ReplySizedBlocksComeFromTheHeapAndStayThereWhenFreed) {
  if (!kSystemAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  base::keep_freed_memory();
  // Sizes of a large page reply's buffers: glibc's default would map each of them singly.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{6} << 20, std::size_t{12} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t mapped_before = mapped();
    void* block = touched(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mapped(), mapped_before) << "mapped on its own, so its pages go back when it is freed";
    std::free(block);
    EXPECT_GE(kept_free(), size) << "the heap gave the block's pages back";
  }
}

TEST(KeepFreedMemory, BlocksPastTheBoundAreStillMappedSingly) {
  if (!kSystemAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  base::keep_freed_memory();
  const std::size_t size = std::size_t{32} << 20;
  const std::size_t mapped_before = mapped();
  void* block = touched(size);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(mapped(), mapped_before + size);
  std::free(block);
  EXPECT_EQ(mapped(), mapped_before);
}

}  // namespace
