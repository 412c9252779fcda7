// Test helpers that drive the message loop: pump until a condition holds, or
// for a stretch of real time. Header-only; include as "tests/support/pump.h"
// (the repository root on the include path) and link user32.
#pragma once

#include <chrono>
#include <functional>

#include "platform/windows/windows.h"

namespace testsupport {

// Pumps (10 ms waits) until done() is true; false when timeout_ms of real
// time passed first. done() is checked before every pump.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    win::PumpMessages(10);
  }
  return true;
}

// Pumps for ms of real time, dispatching whatever comes. Returns the number
// of pumps, so a test can tell an idle loop from a spinning one.
inline int PumpFor(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int pumps = 0;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    win::PumpMessages(static_cast<int>(left) + 1);
    ++pumps;
  }
  return pumps;
}

}  // namespace testsupport
