// ConsoleBuffer: bounded whole-line queueing, the drop count and its notice.
#include "console_buffer.h"

#include <algorithm>

namespace testsvc {

ConsoleBuffer::ConsoleBuffer(size_t capacity) : capacity_(capacity) {}

std::string ConsoleBuffer::DropNotice(uint64_t lines) {
  return "kittest: " + std::to_string(lines) + " console lines dropped (standard output not read)";
}

bool ConsoleBuffer::Push(std::string_view line) {
  std::string notice;
  if (unannounced_ > 0) notice = DropNotice(unannounced_);
  const size_t need = (notice.empty() ? 0 : notice.size() + 1) + line.size() + 1;
  if (need > capacity_ || Size() > capacity_ - need) {
    ++unannounced_;
    ++dropped_;
    return false;
  }
  if (!notice.empty()) {
    Append(notice);
    unannounced_ = 0;
  }
  Append(line);
  return true;
}

void ConsoleBuffer::AnnounceDrops() {
  if (unannounced_ == 0) return;
  Append(DropNotice(unannounced_));
  unannounced_ = 0;
}

std::string_view ConsoleBuffer::NextWrite(size_t max) const {
  const std::string_view waiting = std::string_view(data_).substr(head_);
  if (waiting.size() <= max) return waiting;  // it always ends with a line end
  const size_t last = max == 0 ? std::string_view::npos : waiting.rfind('\n', max - 1);
  if (last != std::string_view::npos) return waiting.substr(0, last + 1);
  return waiting.substr(0, waiting.find('\n') + 1);
}

void ConsoleBuffer::Consume(size_t bytes) {
  head_ += std::min(bytes, Size());
  if (!Empty()) return;
  Discard();
  AnnounceDrops();
}

uint64_t ConsoleBuffer::Discard() {
  const uint64_t lines =
      std::count(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end(), '\n');
  data_.clear();
  head_ = 0;
  return lines;
}

void ConsoleBuffer::Append(std::string_view line) {
  const size_t need = line.size() + 1;
  if (data_.size() + need > data_.capacity()) {
    // Written bytes make room first. When the storage must grow it grows to
    // the bound at once: one allocation whose pages are touched only as
    // lines fill them, where growing step by step would leave the steps'
    // freed blocks behind in the heap.
    data_.erase(0, head_);
    head_ = 0;
    if (data_.size() + need > data_.capacity())
      data_.reserve(std::max(capacity_, data_.size()) + need);
  }
  data_.append(line);
  data_.push_back('\n');
}

}  // namespace testsvc
