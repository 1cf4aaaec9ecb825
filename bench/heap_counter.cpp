/*
 * Replaces the global operator new and delete with versions over malloc that keep a running total
 * of usable bytes and its peak. The array, nothrow and sized forms here all end in the plain new
 * or the plain delete, so a block is counted once when taken and once when given back.
 */
#include "heap_counter.hpp"

#include <malloc.h>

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

}  // namespace bench

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would be taken for a failure, while new must give a non-null
  // pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t usable = malloc_usable_size(p);
  std::size_t now = g_heap_now.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop also ends when another thread has stored a higher
  // one.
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
  // The size must be read before free, and equals what new added.
  g_heap_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
