// Handle allocation and the open-addressed table of entries.
#include "platform/sockets/socket_table.h"

#include <algorithm>
#include <utility>

namespace winsock::detail {

SocketEntry& SocketTable::Add(int fd) {
  while (Find(next_) != nullptr) next_ = next_ == INT32_MAX ? kFirstSocket : next_ + 1;
  SOCKET s = next_;
  next_ = next_ == INT32_MAX ? kFirstSocket : next_ + 1;
  // Grown (or swept of removed slots) before it is more than half used.
  if (2 * (used_ + 1) > slots_.size()) {
    Rebuild(std::max(kFirstSlots, slots_.size() * (4 * (size_ + 1) > slots_.size() ? 2 : 1)));
  }
  auto entry = std::make_unique<SocketEntry>();
  entry->handle = s;
  entry->fd = fd;
  SocketEntry& e = *entry;
  Place(s, std::move(entry));
  ++size_;
  return e;
}

void SocketTable::Remove(SOCKET s) {
  if (slots_.empty()) return;
  for (size_t i = Home(s);; i = Next(i)) {
    Slot& slot = slots_[i];
    if (slot.handle == kEmpty) return;
    if (slot.handle == s && slot.entry) {
      slot.entry.reset();
      slot.handle = kRemoved;
      --size_;
      return;
    }
  }
}

std::vector<SOCKET> SocketTable::Handles() const {
  std::vector<SOCKET> handles;
  handles.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.entry) handles.push_back(slot.handle);
  }
  return handles;
}

void SocketTable::Place(SOCKET s, std::unique_ptr<SocketEntry> entry) {
  size_t i = Home(s);
  while (slots_[i].entry) i = Next(i);
  if (slots_[i].handle == kEmpty) ++used_;
  slots_[i].handle = s;
  slots_[i].entry = std::move(entry);
}

// The entries move to a new table as they are (their addresses stay).
void SocketTable::Rebuild(size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  used_ = 0;
  for (Slot& slot : old) {
    if (slot.entry) Place(slot.handle, std::move(slot.entry));
  }
}

size_t& HeldTotal() {
  static size_t total = 0;
  return total;
}

SocketTable& Sockets() {
  static SocketTable* table = new SocketTable;  // outlives static destruction at exit
  return *table;
}

}  // namespace winsock::detail
