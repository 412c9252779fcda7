// The kit's one error trap: a member's result is its preset unless its body
// runs to the end; whatever the body throws ends it there, and what it
// changed before stays changed. Nothing escapes.
#pragma once

#include <type_traits>

namespace kit {

template <typename T, typename Body>
T Trap(std::type_identity_t<T> preset, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return preset;
  }
}

template <typename Body>
void Trap(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace kit
