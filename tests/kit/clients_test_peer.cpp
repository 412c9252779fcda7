// The test peer of Clients (clients_test_peer.h), reading the class's inside.
#include "tests/kit/clients_test_peer.h"

#include <climits>

#include "kit/clients_impl.h"
#include "kit/due_index.h"
#include "kit/trap.h"

namespace kit {

int32_t ClientsTestPeer::CheckTimeoutsByScan(int32_t Start, int32_t& Mask) const {
  Clients::Impl& impl = *clients_.impl_;
  return Trap<int32_t>(0, [&] {
    if (Start == INT32_MAX) return 0;
    const int32_t first = Start < 1 ? 1 : Start + 1;
    for (int32_t handle = impl.table.NextInUse(first - 1); handle != -1;
         handle = impl.table.NextInUse(handle)) {
      Mask = DueMask(impl.table.At(handle), impl.env->LoopTickNanoseconds());
      if (Mask != 0) return handle;
    }
    return 0;
  });
}

bool ClientsTestPeer::InTable(int32_t ClientHandle) const {
  return ClientHandle >= 0 && ClientHandle <= UpperBound();
}

int32_t ClientsTestPeer::UpperBound() const {
  return clients_.impl_->table.UpperBound();
}

int32_t ClientsTestPeer::ListenSocket() const {
  return clients_.impl_->listen_socket;
}

int32_t ClientsTestPeer::NotifyWindow() const {
  return clients_.impl_->notify_window;
}

bool ClientsTestPeer::IsFree(int32_t ClientHandle) const {
  return !InTable(ClientHandle) || clients_.impl_->table.At(ClientHandle).Free;
}

bool ClientsTestPeer::IsDropped(int32_t ClientHandle) const {
  return InTable(ClientHandle) && clients_.impl_->table.At(ClientHandle).Dropped;
}

bool ClientsTestPeer::CanSend(int32_t ClientHandle) const {
  return InTable(ClientHandle) && clients_.impl_->table.At(ClientHandle).CanSend;
}

size_t ClientsTestPeer::PendingInput(int32_t ClientHandle) const {
  return InTable(ClientHandle) ? clients_.impl_->table.At(ClientHandle).InBuffer.Size() : 0;
}

size_t ClientsTestPeer::PendingOutput(int32_t ClientHandle) const {
  return InTable(ClientHandle) ? clients_.impl_->table.At(ClientHandle).OutBuffer.Size() : 0;
}

size_t ClientsTestPeer::TotalOutput() const {
  return clients_.impl_->total_output;
}

size_t ClientsTestPeer::TotalMemory() const {
  return clients_.impl_->total_memory;
}

std::string ClientsTestPeer::DropReason(int32_t ClientHandle) const {
  return InTable(ClientHandle) ? clients_.impl_->table.At(ClientHandle).DropReason : std::string();
}

bool ClientsTestPeer::InputHeld(int32_t ClientHandle) const {
  return clients_.impl_->flow.Held(ClientHandle);
}

bool ClientsTestPeer::StoppedReader(int32_t ClientHandle) const {
  return clients_.impl_->flow.Stopped(ClientHandle);
}

void ClientsTestPeer::SetMaxTotalOutput(size_t bytes) const {
  clients_.impl_->max_total_output = bytes;
  clients_.impl_->DropLargestHolders();
}

}  // namespace kit
