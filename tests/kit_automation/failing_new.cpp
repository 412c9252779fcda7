// The test program's operator new and delete, over malloc and free, with the
// one-shot failure of failing_new.h. Kept in a file of its own so that no
// call site sees both halves inlined.
#include "tests/kit_automation/failing_new.h"

#include <cstdlib>
#include <new>

std::atomic<bool> fail_next_allocation{false};

void* operator new(std::size_t size) {
  if (fail_next_allocation.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
