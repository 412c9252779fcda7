// ClientTable: the client records of a Clients object, addressed by handle
// (the record's index), with the indexes that keep every lookup off a scan
// of the whole table: the free indexes and the in-use indexes in order (and
// as a bitmap, which the walks over every client read), the in-use records
// by socket, and the number in use.
//
// Record 0 exists but is no client slot: it is never free for Take, never
// counted, walked or found by socket. Index 1 up to the upper bound are the
// client slots; the table grows by one record when Take finds none free and
// never shrinks.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/clients.h"
#include "kit/line_buffer.h"

namespace kit {

// A deadline on the monotonic clock, in nanoseconds. A timer that was never
// set holds kNeverSet, which every clock reading is later than.
using Deadline = int64_t;
constexpr Deadline kNeverSet = std::numeric_limits<Deadline>::min();

struct ClientRecord {
  bool Free = false;
  int32_t Status = 0;
  int32_t Socket = 0;
  bool CanSend = false;
  bool CloseWhenDone = false;
  Deadline IdleDeadline = kNeverSet;
  double Created = 0.0;  // local date and time as a Date day count
  ByteQueue OutBuffer;
  LineBuffer InBuffer;
  std::array<int32_t, kSlotCount> Flags{};
  std::array<std::u16string, kSlotCount> MiscData;
  std::array<Deadline, kSlotCount> Timeouts = NeverSetTimers();
  // The kit dropped the connection (overlong line, output over its limit):
  // nothing more is read or sent, and every event reports the client gone.
  bool Dropped = false;
  std::string DropReason;
  // Bytes its socket has taken, in all: the flow control measures progress by it.
  uint64_t BytesSent = 0;
  // Its lines used up the work of this read event: the rest waits for the
  // read event the kit posted.
  bool TurnOver = false;
  // A read event left its socket unread (complete lines were still waiting):
  // it gets one posted once they are taken.
  bool ReadOwed = false;
  // The storage of its buffers as last counted in the total.
  size_t Footprint = 0;

  static constexpr std::array<Deadline, kSlotCount> NeverSetTimers() {
    std::array<Deadline, kSlotCount> timers{};
    timers.fill(kNeverSet);
    return timers;
  }
};

class ClientTable {
 public:
  ClientTable();  // records 0 and 1; record 1 free

  int32_t UpperBound() const { return static_cast<int32_t>(by_handle_.size()) - 1; }
  // The record for a handle; throws std::out_of_range outside 0 to the upper bound.
  ClientRecord& At(int32_t handle) {
    if (static_cast<uint32_t>(handle) >= by_handle_.size()) OutOfRange(handle);
    return *by_handle_[static_cast<size_t>(handle)];
  }
  const ClientRecord& At(int32_t handle) const {
    return const_cast<ClientTable&>(*this).At(handle);
  }

  // The lowest free index, growing the table by one record when none is
  // free. The record stays free until MarkInUse.
  int32_t TakeFreeIndex();
  // Puts a free record from index 1 up in use with that socket. Throws
  // (std::bad_alloc) with nothing changed when the socket index cannot grow.
  void MarkInUse(int32_t handle, int32_t socket);
  // Sets Free; from index 1 up also takes the record out of the in-use
  // indexes. Never throws; a record already free is left as it is.
  void MarkFree(int32_t handle) noexcept;

  // The lowest in-use index holding that socket, or -1.
  int32_t FindBySocket(int32_t socket) const;
  // The lowest in-use index above `after`, or -1. Here, not in the .cpp:
  // a walk over every client calls it once a client.
  int32_t NextInUse(int32_t after) const {
    if (after >= UpperBound()) return -1;
    size_t index = after < 0 ? 0 : static_cast<size_t>(after) + 1;
    size_t word = index / 64;
    if (word >= in_use_bits_.size()) return -1;
    uint64_t bits = in_use_bits_[word] & (~uint64_t{0} << (index % 64));
    while (bits == 0) {
      if (++word == in_use_bits_.size()) return -1;
      bits = in_use_bits_[word];
    }
    return static_cast<int32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
  }
  int32_t InUseCount() const { return static_cast<int32_t>(in_use_.size()); }

 private:
  [[noreturn]] static void OutOfRange(int32_t handle);

  std::deque<ClientRecord> records_;  // a deque never moves a record as it grows
  // Every record by handle: indexing a deque divides, and every member
  // call looks a record up.
  std::vector<ClientRecord*> by_handle_;
  // Both hold indexes from 1 up; a record moves between them as a set node,
  // so freeing never allocates.
  std::set<int32_t> free_;
  std::set<int32_t> in_use_;
  // One bit per record, set while it is in use: a walk over all clients
  // reads a few words instead of a tree.
  std::vector<uint64_t> in_use_bits_;
  // In-use indexes by socket, ascending; more than one only when a caller
  // added the same socket twice.
  std::unordered_map<int32_t, std::vector<int32_t>> by_socket_;
};

}  // namespace kit
