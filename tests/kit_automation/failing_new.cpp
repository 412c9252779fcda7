// The test program's operator new and delete, over malloc and free, with the
// one-shot failure of failing_new.h. Kept in a file of its own so that no
// call site sees both halves inlined. Every unaligned form is replaced, the
// nothrow and array ones too: an allocation from a form left to the runtime
// (a sanitizer's, say) would otherwise be handed to this free.
#include "tests/kit_automation/failing_new.h"

#include <cstdlib>
#include <new>

std::atomic<bool> fail_next_allocation{false};

namespace {

// Null when the one-shot failure is armed or memory is out.
void* Allocate(std::size_t size) noexcept {
  if (fail_next_allocation.exchange(false)) return nullptr;
  return std::malloc(size ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return AllocateOrThrow(size);
}

void* operator new[](std::size_t size) {
  return AllocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
