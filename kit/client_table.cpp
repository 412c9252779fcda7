// ClientTable: records, free and in-use indexes, the socket index.
#include "kit/client_table.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace kit {

// Handle 0 has a record but is never put in free_, so TakeFreeIndex cannot return it. by_handle_
// points into records_, whose elements must therefore stay where they are as it grows.
ClientTable::ClientTable()
    : records_(2), by_handle_{&records_[0], &records_[1]}, in_use_bits_(1, 0) {
  records_[1].Free = true;
  free_.insert(1);
}

void ClientTable::OutOfRange(int32_t handle) {
  throw std::out_of_range("client handle " + std::to_string(handle) + " outside the table");
}

// The handle stays in free_ until MarkInUse takes it, so a second call before that can return the
// same one.
int32_t ClientTable::TakeFreeIndex() {
  if (!free_.empty()) return *free_.begin();
  records_.emplace_back();
  const auto handle = static_cast<int32_t>(by_handle_.size());
  try {
    // One word covers 64 handles: handle 63 still fits the first, handle 64 adds a second.
    if (in_use_bits_.size() * 64 <= static_cast<size_t>(handle)) in_use_bits_.push_back(0);
    if (by_handle_.size() == by_handle_.capacity()) by_handle_.reserve(2 * by_handle_.size());
    free_.insert(handle);
  } catch (...) {
    records_.pop_back();
    throw;
  }
  by_handle_.push_back(&records_.back());  // cannot throw: the room was reserved
  records_.back().Free = true;
  return handle;
}

void ClientTable::MarkInUse(int32_t handle, int32_t socket) {
  ClientRecord& record = At(handle);
  // Moving the node between the sets allocates nothing, so putting it back after a failure needs
  // no memory.
  auto node = free_.extract(handle);
  if (node.empty()) throw std::logic_error("record is not free");
  std::vector<int32_t>* holders = nullptr;
  try {
    holders = &by_socket_[socket];
    // Kept in ascending order, so FindBySocket returns the lowest handle on a socket.
    holders->insert(std::lower_bound(holders->begin(), holders->end(), handle), handle);
  } catch (...) {
    // The lookup may have just created an empty list, which must not remain.
    if (holders != nullptr && holders->empty()) by_socket_.erase(socket);
    free_.insert(std::move(node));
    throw;
  }
  in_use_.insert(std::move(node));
  // Handle 70, for example, is bit 6 of word 1.
  in_use_bits_[static_cast<size_t>(handle) / 64] |= uint64_t{1} << (handle % 64);
  record.Free = false;
  record.Socket = socket;
}

// The handle is not range-checked here; a second call for a free record does nothing.
void ClientTable::MarkFree(int32_t handle) noexcept {
  ClientRecord& record = *by_handle_[static_cast<size_t>(handle)];
  if (record.Free) return;
  record.Free = true;
  if (handle == 0) return;
  // Relies on Socket being unchanged since MarkInUse, as it is the key to the index.
  if (auto it = by_socket_.find(record.Socket); it != by_socket_.end()) {
    std::vector<int32_t>& holders = it->second;
    holders.erase(std::find(holders.begin(), holders.end(), handle));
    if (holders.empty()) by_socket_.erase(it);
  }
  free_.insert(in_use_.extract(handle));
  in_use_bits_[static_cast<size_t>(handle) / 64] &= ~(uint64_t{1} << (handle % 64));
}

int32_t ClientTable::FindBySocket(int32_t socket) const {
  auto it = by_socket_.find(socket);
  return it == by_socket_.end() ? -1 : it->second.front();
}

}  // namespace kit
