/*
 * Counts the bytes operator new hands out by replacing the global allocation functions, and sets
 * them beside the kernel's resident set and SQLite's high water. An allocation raises g_heap_now
 * and perhaps g_heap_peak; a deletion lowers g_heap_now alone. start_memory_count notes the levels
 * and restarts the heap's and SQLite's peaks, and memory_since reads the later peaks against that
 * mark.
 */
#include "memory.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

}  // namespace

namespace bench {

std::size_t heap_now() { return g_heap_now.load(); }
std::size_t heap_peak() { return g_heap_peak.load(); }
std::size_t reset_heap_peak() {
  const std::size_t now = g_heap_now.load();
  g_heap_peak.store(now);
  return now;
}

namespace {

// The second field of statm counts pages: 2560 pages of 4096 bytes give 2560 * 4 = 10240 KiB. An
// unreadable file gives 0.
long resident_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

MemoryMark start_memory_count() {
  MemoryMark mark;
  mark.resident_kib = resident_kib();
  mark.heap = reset_heap_peak();
  sqlite3_int64 current = 0, highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, /*reset=*/1);
  return mark;
}

MemoryFigures memory_since(const MemoryMark& mark) {
  MemoryFigures figures;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB over the whole life of the process, so a peak from before the
  // mark counts too.
  figures.peak_kib = usage.ru_maxrss - mark.resident_kib;
  sqlite3_int64 current = 0, highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
  figures.sqlite_kib = static_cast<long>(highest / 1024);
  figures.heap_kib = static_cast<long>((heap_peak() - mark.heap) / 1024);
  return figures;
}

}  // namespace bench

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size is counted, not the requested one, because a delete given only the pointer can
  // ask for the same number again.
  const std::size_t usable = malloc_usable_size(p);
  std::size_t now = g_heap_now.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak. With now 900 and peak 800, another thread storing 950 makes
  // the exchange fail, and the loop ends with 950 kept.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
// Libraries take temporary buffers from the nothrow forms; they must pair with the delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free gives the block up.
  g_heap_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
