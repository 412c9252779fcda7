// ByteQueue and LineBuffer: the client record's output queue and input
// framing.
#include "kit/line_buffer.h"

#include <algorithm>

namespace kit {
namespace {

// The consumed front is dropped once it is at least this large and at least
// half the storage, so moving the rest costs no more than consuming it did.
constexpr size_t kCompactFront = 4096;
// An emptied queue whose storage grew past this gives the storage back.
constexpr size_t kRetainedCapacity = 64 * 1024;

constexpr std::string_view kLineEnds = "\r\n";

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// The first CR or LF at or after `from`, or npos. A loop over the bytes:
// find_first_of would search the set of two for every byte.
size_t FindLineEnd(std::string_view bytes, size_t from) {
  for (size_t i = from; i < bytes.size(); ++i) {
    if (IsLineEnd(bytes[i])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void ByteQueue::Append(std::string_view bytes) {
  data_.append(bytes);
}

char* ByteQueue::Extend(size_t n) {
  const size_t end = data_.size();
  data_.resize(end + n);
  return data_.data() + end;
}

void ByteQueue::Consume(size_t n) {
  head_ += std::min(n, Size());
  if (head_ == data_.size()) {
    Clear();
  } else if (head_ >= kCompactFront && head_ * 2 >= data_.size()) {
    Compact();
  }
}

void ByteQueue::Truncate(size_t n) {
  if (n >= Size()) return;
  data_.resize(head_ + n);
  if (n == 0) Clear();
}

void ByteQueue::Clear() noexcept {
  if (data_.capacity() > kRetainedCapacity) {
    std::string().swap(data_);
  } else {
    data_.clear();
  }
  head_ = 0;
}

size_t ByteQueue::Capacity() const {
  static const size_t kInPlace = std::string().capacity();
  return data_.capacity() > kInPlace ? data_.capacity() : 0;
}

void ByteQueue::Shrink() {
  if (Empty()) {
    std::string().swap(data_);
    head_ = 0;
    return;
  }
  Compact();
  data_.shrink_to_fit();
}

void ByteQueue::Compact() {
  data_.erase(0, head_);
  head_ = 0;
}

bool LineBuffer::Append(std::string_view bytes, size_t max_line) {
  if (in_run_) bytes.remove_prefix(std::min(bytes.find_first_not_of(kLineEnds), bytes.size()));
  if (bytes.empty()) return true;  // a run that goes on stays one
  in_run_ = false;
  last_was_line_end_ = IsLineEnd(bytes.back());
  size_t old_size = bytes_.Size();
  bytes_.Append(bytes);
  std::string_view all = bytes_.View();
  // Every line that the new bytes end or extend is measured, so the limit
  // holds however the stream was cut.
  size_t line_start = tail_start_;
  for (size_t end = FindLineEnd(all, old_size); end != kNone; end = FindLineEnd(all, end + 1)) {
    if (end - line_start > max_line) break;
    if (first_end_ == kNone) first_end_ = end;
    line_start = end + 1;
  }
  if (all.size() - line_start > max_line) {
    bytes_.Truncate(line_start);
    tail_start_ = line_start;
    return false;
  }
  tail_start_ = line_start;
  return true;
}

void LineBuffer::ContinueRun() {
  in_run_ = last_was_line_end_;
}

std::string_view LineBuffer::NextLine() const {
  if (first_end_ == kNone) return {};
  return bytes_.View().substr(0, first_end_);
}

void LineBuffer::DropLine() {
  if (first_end_ == kNone) return;
  std::string_view all = bytes_.View();
  size_t next = first_end_;
  while (next < all.size() && IsLineEnd(all[next])) ++next;
  // The run of line ends stops at or before the byte after the last one.
  bytes_.Consume(next);
  tail_start_ -= next;
  first_end_ = tail_start_ == 0 ? kNone : FindLineEnd(bytes_.View(), 0);
}

void LineBuffer::DiscardUnterminated() {
  bytes_.Truncate(tail_start_);
}

void LineBuffer::Trim() {
  DiscardUnterminated();
  bytes_.Shrink();
}

void LineBuffer::Clear() noexcept {
  bytes_.Clear();
  first_end_ = kNone;
  tail_start_ = 0;
  last_was_line_end_ = false;
  in_run_ = false;
}

}  // namespace kit
