// The table from SOCKET handles to descriptors, and what the layer keeps per
// socket: its connection state and its asynchronous-select state.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "send_buffer.h"
#include "winsock.h"

namespace winsock::detail {

enum class SocketState { kFresh, kListening, kConnecting, kConnected };

struct SocketEntry {
  SOCKET handle;
  int fd;
  SocketState state = SocketState::kFresh;
  bool nonblocking = false;
  bool recv_shut = false;  // the application shut the receive side
  bool send_shut = false;  // the application shut the send side

  // Asynchronous select. An `*_armed` flag is the platform's re-enabling
  // state: the event may be posted when it next occurs.
  win::HWND hwnd = 0;
  win::UINT msg = 0;
  long events = 0;
  bool read_armed = false;
  bool write_armed = false;
  bool accept_armed = false;
  bool accept_backoff = false;  // accept ran out of descriptors; waiting before re-arming
  bool close_known = false;     // the connection ended (peer close, reset, local shutdown)
  int close_error = 0;          // the WSA error FD_CLOSE reports
  bool close_posted = false;    // FD_CLOSE goes out once per socket
  int conn_error = 0;           // a reset that recv or send reported before the close was seen

  // What the loop watches for it (EPOLL* bits); 0 while nothing is wanted.
  bool watched = false;
  uint32_t interest = 0;

  // Output held back while the loop dispatches (see output.h).
  SendBuffer unsent;
  uint64_t direct_round = 0;      // the dispatch round of the last send that went straight out
  bool flush_queued = false;      // on the list of sockets the loop flushes before it waits
  bool abortive = false;          // SO_LINGER {1, 0}: a close or shutdown discards unsent
  bool shutdown_waits = false;    // shutdown(SD_SEND) is done once unsent has gone out
  int flush_error = 0;            // a flush failed: the next send (or recv, once) reports it
  bool flush_error_read = false;  // recv has reported flush_error
  uint64_t drained_round = 0;     // a recv found the socket empty in this dispatch round
};

// Handles come from a counter starting at kFirstSocket, so a value is handed
// out again only after the counter wraps (and never while still in use).
class SocketTable {
 public:
  static constexpr SOCKET kFirstSocket = 0x100;

  SocketEntry* Find(SOCKET s) {
    auto it = entries_.find(s);
    return it == entries_.end() ? nullptr : &it->second;
  }
  SocketEntry& Add(int fd);  // entries stay where they are until removed
  void Remove(SOCKET s) { entries_.erase(s); }
  std::vector<SOCKET> Handles() const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<SOCKET, SocketEntry> entries_;
  SOCKET next_ = kFirstSocket;
};

SocketTable& Sockets();

}  // namespace winsock::detail
