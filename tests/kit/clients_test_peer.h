// What the kit's tests read of a Clients object beyond its members: the
// state behind them, and the reference walk that CheckTimeouts' index must
// agree with. A peer of the class (its friend), so that none of this is
// compiled into the kit's library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/clients.h"

namespace kit {

class ClientsTestPeer {
 public:
  explicit ClientsTestPeer(Clients& clients) : clients_(clients) {}

  // CheckTimeouts by reading every record from Start on, without the index
  // that CheckTimeouts answers from: the reference its answers must match.
  int32_t CheckTimeoutsByScan(int32_t Start, int32_t& Mask) const;

  int32_t UpperBound() const;
  int32_t ListenSocket() const;
  int32_t NotifyWindow() const;
  // Outside the table: IsFree true, the others false or 0.
  bool IsFree(int32_t ClientHandle) const;
  // The kit dropped the connection (an overlong line or output over its limit).
  bool IsDropped(int32_t ClientHandle) const;
  bool CanSend(int32_t ClientHandle) const;
  size_t PendingInput(int32_t ClientHandle) const;   // bytes in InBuffer
  size_t PendingOutput(int32_t ClientHandle) const;  // bytes in OutBuffer
  size_t TotalOutput() const;                        // bytes in every OutBuffer
  // Storage of every in-use client's buffers: what the total bound counts.
  size_t TotalMemory() const;
  // Why the kit dropped the client; empty when it did not.
  std::string DropReason(int32_t ClientHandle) const;
  // The client's input is held until slow readers catch up.
  bool InputHeld(int32_t ClientHandle) const;
  // The client's queue is above the high water mark and its peer takes
  // next to nothing: it holds nobody.
  bool StoppedReader(int32_t ClientHandle) const;
  // Sets the total memory bound, dropping the largest holders at once when
  // the clients hold more.
  void SetMaxTotalOutput(size_t bytes) const;

 private:
  bool InTable(int32_t ClientHandle) const;

  Clients& clients_;
};

}  // namespace kit
