// The table from SOCKET handles to descriptors, and what the layer keeps per
// socket: its connection state and its asynchronous-select state.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sockets/send_buffer.h"
#include "platform/sockets/telnet_codec.h"
#include "platform/sockets/winsock.h"

namespace winsock::detail {

enum class SocketState { kFresh, kListening, kConnecting, kConnected };

// The storage the send buffers of all open sockets hold, in bytes: each
// entry's buffer counts itself in, and the output layer bounds the sum
// (kMaxHeldTotal in output.h).
size_t& HeldTotal();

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
  // accept ran out of descriptors: the timer that re-arms FD_ACCEPT (0: none).
  win::LoopTimerId accept_backoff = 0;
  bool close_known = false;   // the connection ended (peer close, reset, local shutdown)
  int close_error = 0;        // the WSA error FD_CLOSE reports
  bool close_posted = false;  // FD_CLOSE goes out once per socket
  int conn_error = 0;         // a reset that recv or send reported before the close was seen

  // What the loop watches for it (EPOLL* bits); 0 while nothing is wanted.
  bool watched = false;
  uint32_t interest = 0;

  // Output held back while the loop dispatches (see output.h).
  SendBuffer unsent{&HeldTotal()};
  uint64_t direct_round = 0;      // the dispatch round of the last send that went straight out
  bool flush_queued = false;      // on the list of sockets the loop flushes before it waits
  bool abortive = false;          // SO_LINGER {1, 0}: a close or shutdown discards unsent
  bool shutdown_waits = false;    // shutdown(SD_SEND) is done once unsent has gone out
  int flush_error = 0;            // a flush failed: the next send (or recv, once) reports it
  bool flush_error_read = false;  // recv has reported flush_error
  uint64_t drained_round = 0;     // a recv found the socket empty in this dispatch round

  // Telnet (telnet_connection.h): a listener's connections get the mode; a
  // connection that has it decodes what it reads and encodes what it sends.
  bool telnet_listener = false;
  std::unique_ptr<TelnetCodec> telnet;
};

// Handles come from a counter starting at kFirstSocket, so a value is handed
// out again only after the counter wraps (and never while still in use).
//
// Every socket call looks its handle up, a fan-out once per client, so the
// lookup is one probe or two: an open-addressed table of a power-of-two size
// at most half full, in which handles handed out one after another take
// slots one after another.
class SocketTable {
 public:
  static constexpr SOCKET kFirstSocket = 0x100;

  SocketEntry* Find(SOCKET s) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(s);; i = Next(i)) {
      const Slot& slot = slots_[i];
      if (slot.handle == s && slot.entry) return slot.entry.get();
      if (slot.handle == kEmpty) return nullptr;
    }
  }
  SocketEntry& Add(int fd);  // entries stay where they are until removed
  void Remove(SOCKET s);
  std::vector<SOCKET> Handles() const;
  size_t size() const { return size_; }

 private:
  static constexpr SOCKET kEmpty = -1;    // never used: the probe stops here
  static constexpr SOCKET kRemoved = -2;  // was used: the probe goes on
  static constexpr size_t kFirstSlots = 64;

  struct Slot {
    SOCKET handle = kEmpty;
    std::unique_ptr<SocketEntry> entry;
  };

  size_t Home(SOCKET s) const { return static_cast<size_t>(s) & (slots_.size() - 1); }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void Place(SOCKET s, std::unique_ptr<SocketEntry> entry);
  void Rebuild(size_t slots);

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t used_ = 0;  // slots in use or removed: what the probes have to pass
  SOCKET next_ = kFirstSocket;
};

SocketTable& Sockets();

}  // namespace winsock::detail
