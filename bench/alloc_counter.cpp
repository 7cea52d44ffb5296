// Kept out of the benchmarks' own files: g++ flags free() after an inlined replacement new.
#include "bench/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
size_t allocations = 0;
}

size_t AllocationCount() { return allocations; }

void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
