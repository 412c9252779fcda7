// SendBuffer: append at the back, consume from the front by offset.
#include "send_buffer.h"

#include <algorithm>
#include <vector>

namespace winsock::detail {
namespace {

// Only the loop's thread fills and empties buffers.
std::vector<std::string>& Spares() {
  static auto* spares = new std::vector<std::string>;
  return *spares;
}

}  // namespace

size_t SendBuffer::Append(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), room());
  if (n == 0) return 0;
  if (data_.capacity() == 0 && !Spares().empty()) {
    data_.swap(Spares().back());
    Spares().pop_back();
  }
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
  head_ = 0;
  if (data_.capacity() == 0) return;
  data_.clear();
  std::vector<std::string>& spares = Spares();
  if (spares.size() < kSpareStorage && data_.capacity() <= 2 * kBound) {
    try {
      spares.push_back(std::move(data_));
    } catch (...) {  // no room on the list: the storage goes back instead
    }
  }
  std::string().swap(data_);
}

}  // namespace winsock::detail
