// Handle allocation for the socket table.
#include "socket_table.h"

namespace winsock::detail {

SocketEntry& SocketTable::Add(int fd) {
  while (entries_.count(next_) != 0) next_ = next_ == INT32_MAX ? kFirstSocket : next_ + 1;
  SOCKET s = next_;
  next_ = next_ == INT32_MAX ? kFirstSocket : next_ + 1;
  SocketEntry& e = entries_[s];
  e.handle = s;
  e.fd = fd;
  return e;
}

std::vector<SOCKET> SocketTable::Handles() const {
  std::vector<SOCKET> handles;
  handles.reserve(entries_.size());
  for (const auto& [s, e] : entries_) handles.push_back(s);
  return handles;
}

SocketTable& Sockets() {
  static SocketTable* table = new SocketTable;  // outlives static destruction at exit
  return *table;
}

}  // namespace winsock::detail
