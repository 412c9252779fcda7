// A fuzz input read as a sequence of choices: numbers, byte strings and
// texts taken from the front. Once the input is used up every read gives
// zero or nothing, so a target's loop ends by checking Empty().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ == size_; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Little-endian; each half is read before the next (the two reads in one
  // expression would be unsequenced).
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  uint64_t U64() {
    const uint64_t low = U32();
    return low | static_cast<uint64_t>(U32()) << 32;
  }
  bool Bit() { return (Byte() & 1) != 0; }

  // Up to n bytes, fewer at the end of the input.
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // A text of up to max_units UTF-16 units, its length read first.
  std::u16string Text(size_t max_units) {
    size_t units = Byte() % (max_units + 1);
    std::u16string out;
    while (units-- > 0 && !Empty()) out.push_back(static_cast<char16_t>(U16()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
