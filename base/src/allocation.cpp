#include "base/allocation.hpp"

#include <malloc.h>

namespace base {

void keep_freed_memory() {
  // Setting the trim threshold also ends glibc's own adjustment of both thresholds, which would
  // otherwise raise the mapping threshold to the largest block freed so far and keep trimming the
  // heap tops at twice that.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace base
