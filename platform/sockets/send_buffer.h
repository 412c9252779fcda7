// SendBuffer: the bytes a socket has taken from send and not yet given to
// the system, in order, up to a fixed bound, in storage it counts into a
// running total so that the storage of many buffers can be bounded together.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace winsock::detail {

class SendBuffer {
 public:
  // What one socket holds back at most, like a kernel's send buffer: past it
  // send gives the system what it takes and refuses the rest.
  static constexpr size_t kBound = 64 * 1024;
  // Once a full buffer has drained below this, the socket may be written to
  // again (FD_WRITE), so a writer refills it in big pieces, not byte by byte.
  static constexpr size_t kLowWater = kBound / 2;
  // A buffer that drains keeps storage up to this size for its next bytes,
  // so a socket written to every loop round does not allocate every round;
  // larger storage is given back.
  static constexpr size_t kKeptStorage = 4 * 1024;
  // The least storage a buffer allocates; it grows by doubling up to kBound.
  static constexpr size_t kFirstStorage = 256;

  // The buffer adds the size of its storage to *storage_total while it holds
  // it (none when storage_total is null).
  explicit SendBuffer(size_t* storage_total = nullptr) : total_(storage_total) {}
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  // Takes other's bytes and storage, which move from other's total to this
  // buffer's; other is left empty and without storage.
  SendBuffer& operator=(SendBuffer&& other) noexcept;
  ~SendBuffer() { Clear(); }

  size_t size() const { return tail_ - head_; }
  bool empty() const { return size() == 0; }
  size_t room() const { return kBound - size(); }
  // The storage held, in bytes, whether filled or not.
  size_t capacity() const { return capacity_; }
  // The waiting bytes, oldest first, in one piece.
  std::string_view View() const {
    return empty() ? std::string_view() : std::string_view(data_.get() + head_, size());
  }

  // How much the storage would grow for Append to take n more bytes (or as
  // many of them as fit in room()).
  size_t GrowthFor(size_t n) const { return StorageFor(n) - capacity_; }
  // Appends at most room() bytes, growing the storage by at most
  // max_growth; returns how many it took.
  size_t Append(std::string_view bytes, size_t max_growth = kBound);
  // Appends all of bytes when they fit behind the waiting ones in the
  // storage already held, and says so; otherwise takes nothing. What a
  // socket written to many times in a round does for every piece but the
  // first, so it is here, inline.
  bool AppendInPlace(std::string_view bytes) {
    if (bytes.size() > capacity_ - tail_) return false;
    std::memcpy(data_.get() + tail_, bytes.data(), bytes.size());
    tail_ += bytes.size();
    return true;
  }
  // Drops the first n bytes (all when n is larger than size()); an emptied
  // buffer keeps its storage up to kKeptStorage and gives larger back.
  void Consume(size_t n);
  // Drops every byte and gives the storage back.
  void Clear() noexcept;

 private:
  size_t StorageFor(size_t n) const;
  // Moves the waiting bytes to the front of storage of the given size.
  void Reshape(size_t capacity);
  void Count(size_t added, size_t removed) noexcept;

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t head_ = 0;  // the first waiting byte
  size_t tail_ = 0;  // one past the last
  size_t* total_;
};

}  // namespace winsock::detail
