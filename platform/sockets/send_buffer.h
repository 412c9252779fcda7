// SendBuffer: the bytes a socket has taken from send and not yet given to
// the system, in order, up to a fixed bound, with no memory held while empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace winsock::detail {

class SendBuffer {
 public:
  // What one socket holds back at most, like a kernel's send buffer: past it
  // send gives the system what it takes and refuses the rest.
  static constexpr size_t kBound = 64 * 1024;
  // Once a full buffer has drained below this, the socket may be written to
  // again (FD_WRITE), so a writer refills it in big pieces, not byte by byte.
  static constexpr size_t kLowWater = kBound / 2;

  SendBuffer() = default;
  SendBuffer(SendBuffer&& other) noexcept { *this = std::move(other); }
  SendBuffer& operator=(SendBuffer&& other) noexcept {
    data_.swap(other.data_);
    head_ = other.head_;
    other.Clear();
    return *this;
  }

  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  size_t room() const { return kBound - size(); }
  // The waiting bytes, oldest first, in one piece.
  std::string_view View() const { return std::string_view(data_).substr(head_); }

  // Appends at most room() bytes; returns how many it took.
  size_t Append(std::string_view bytes);
  // Drops the first n bytes (all when n is larger than size()); an emptied
  // buffer gives its memory back.
  void Consume(size_t n);
  void Clear() noexcept;

 private:
  std::string data_;
  size_t head_ = 0;
};

}  // namespace winsock::detail
