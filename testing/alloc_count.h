// Replaces the global allocator with one that adds up what a thread
// allocates and frees while it is armed. The replacements are ordinary
// (non-inline) definitions, as the language demands of them, so a program
// includes this header from exactly one of its files: the test that wants
// to see the allocations, built as a program of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace sonavel::testing::alloc_count {
// Whether this thread's allocations and frees are counted.
inline thread_local bool armed = false;
// Bytes asked for by armed allocations.
inline std::atomic<std::size_t> bytes{0};
// Armed allocations and frees, one each.
inline std::atomic<long> calls{0};

inline void* Allocate(std::size_t n, std::size_t align = 0) {
  if (armed) {
    bytes.fetch_add(n, std::memory_order_relaxed);
    calls.fetch_add(1);
  }
  void* p =
      align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void Free(void* p) {
  if (p && armed) calls.fetch_add(1);
  std::free(p);
}
}  // namespace sonavel::testing::alloc_count

void* operator new(std::size_t n) { return sonavel::testing::alloc_count::Allocate(n); }
void* operator new[](std::size_t n) { return sonavel::testing::alloc_count::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return sonavel::testing::alloc_count::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return sonavel::testing::alloc_count::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { sonavel::testing::alloc_count::Free(p); }
void operator delete[](void* p) noexcept { sonavel::testing::alloc_count::Free(p); }
void operator delete(void* p, std::size_t) noexcept { sonavel::testing::alloc_count::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { sonavel::testing::alloc_count::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { sonavel::testing::alloc_count::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept {
  sonavel::testing::alloc_count::Free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  sonavel::testing::alloc_count::Free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  sonavel::testing::alloc_count::Free(p);
}
