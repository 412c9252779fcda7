// Allocation that a test can make fail once, for the out-of-memory path of
// the members. The library, loaded into the test program, allocates through
// the program's operator new too.
#pragma once

#include <atomic>

// The next allocation fails (operator new throws std::bad_alloc, its nothrow
// form returns null), then this is false again.
extern std::atomic<bool> fail_next_allocation;
