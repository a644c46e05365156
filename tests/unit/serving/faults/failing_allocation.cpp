/*
 * Replaces this binary's global operator new and delete, so that a test can make a chosen
 * allocation fail. FailAllocationAfter sets a countdown, Allocate lowers it at each request on the
 * same thread, and the request that finds it at zero gets std::bad_alloc.
 */
#include "failing_allocation.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tolvex::testing {
namespace {

// One per thread: the call that arms it must run on the thread whose allocation is to fail.
thread_local int allocationsBeforeFailure = -1;  // -1: none fails

void* Allocate(std::size_t n, std::size_t alignment) {
  // Armed with 2, two requests pass and the third throws. That one leaves -1 behind, so later
  // requests succeed.
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would read as out of memory below.
  if (n == 0) n = 1;
  // aligned_alloc gets a multiple of the alignment: 100 bytes at 64 become 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void FailAllocationAfter(int allocations) { allocationsBeforeFailure = allocations; }

}  // namespace tolvex::testing

// Every form of the global operator new and delete, so that all of this binary's
// allocations go through the one above (and its sanitizers see malloc and free pairs).
void* operator new(std::size_t n) { return tolvex::testing::Allocate(n, 0); }
void* operator new[](std::size_t n) { return tolvex::testing::Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return tolvex::testing::Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return tolvex::testing::Allocate(n, static_cast<std::size_t>(a));
}
// Here a requested failure shows as null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tolvex::testing::Allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tolvex::testing::Allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
