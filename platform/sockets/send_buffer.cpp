// SendBuffer: append at the back, consume from the front by offset; the
// waiting bytes move to the front only when the back has no room, and the
// storage never exceeds the bound.
#include "platform/sockets/send_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace winsock::detail {

// The waiting bytes lie between head_ and tail_ in one allocation. Append gets a size from
// StorageFor, has Reshape compact or reallocate if needed, then copies. Each change of capacity_
// is paired with a Count call, so the shared total matches the storage held.
SendBuffer& SendBuffer::operator=(SendBuffer&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  // Both totals are adjusted while other.capacity_ still holds the size; the exchange below zeroes
  // it.
  other.Count(0, other.capacity_);
  Count(other.capacity_, 0);
  data_ = std::move(other.data_);
  capacity_ = std::exchange(other.capacity_, 0);
  head_ = std::exchange(other.head_, 0);
  tail_ = std::exchange(other.tail_, 0);
  return *this;
}

size_t SendBuffer::StorageFor(size_t n) const {
  const size_t needed = size() + std::min(n, room());
  if (needed <= capacity_) return capacity_;
  // With 200 bytes waiting in 256 and 100 more coming, needed is 300 and doubling gives 512.
  return std::min(kBound, std::max({needed, 2 * capacity_, kFirstStorage}));
}

size_t SendBuffer::Append(std::string_view bytes, size_t max_growth) {
  // Growth may be refused: with max_growth 0, that same buffer stays at 256 and takes only 56
  // bytes. Capping max_growth keeps the sum from overflowing.
  const size_t storage =
      std::min(StorageFor(bytes.size()), capacity_ + std::min(max_growth, kBound));
  const size_t n = std::min(bytes.size(), storage - size());
  if (n == 0) return 0;
  if (storage > capacity_ || tail_ + n > capacity_) Reshape(storage);
  std::memcpy(data_.get() + tail_, bytes.data(), n);
  tail_ += n;
  return n;
}

void SendBuffer::Consume(size_t n) {
  if (n < size()) {
    head_ += n;
    return;
  }
  head_ = tail_ = 0;
  if (capacity_ > kKeptStorage) Clear();
}

void SendBuffer::Clear() noexcept {
  Count(0, capacity_);
  data_.reset();
  capacity_ = head_ = tail_ = 0;
}

void SendBuffer::Reshape(size_t capacity) {
  const size_t n = size();
  if (capacity == capacity_) {
    // Source and destination can overlap here, so memcpy would not do.
    std::memmove(data_.get(), data_.get() + head_, n);
  } else {
    auto storage = std::make_unique_for_overwrite<char[]>(capacity);
    if (n > 0) std::memcpy(storage.get(), data_.get() + head_, n);
    Count(capacity, capacity_);
    data_ = std::move(storage);
    capacity_ = capacity;
  }
  head_ = 0;
  tail_ = n;
}

void SendBuffer::Count(size_t added, size_t removed) noexcept {
  if (total_ != nullptr) *total_ = *total_ + added - removed;
}

}  // namespace winsock::detail
