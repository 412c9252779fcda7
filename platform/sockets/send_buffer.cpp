// SendBuffer: append at the back, consume from the front by offset.
#include "platform/sockets/send_buffer.h"

#include <algorithm>

namespace winsock::detail {

size_t SendBuffer::Append(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), room());
  if (n == 0) return 0;
  // The consumed front goes before the string grows, so the storage never
  // exceeds twice the bound.
  if (head_ > 0 && data_.size() + n > data_.capacity()) {
    data_.erase(0, head_);
    head_ = 0;
  }
  data_.append(bytes.data(), n);
  return n;
}

void SendBuffer::Consume(size_t n) {
  if (n >= size()) {
    Clear();
    return;
  }
  head_ += n;
}

void SendBuffer::Clear() noexcept {
  std::string().swap(data_);
  head_ = 0;
}

}  // namespace winsock::detail
