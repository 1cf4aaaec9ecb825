#include "base/allocation.hpp"

#include <malloc.h>

namespace base {

void keep_freed_memory() {
  // Fixed values: setting either also ends glibc's own adjustment of both, which only ever raises
  // the mapping threshold to the largest block freed so far and so still trims every heap top.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace base
