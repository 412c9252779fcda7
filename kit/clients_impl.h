// The inside of the Clients class: its state and the private routines that
// the socket events and SendData share (defined in clients.cpp). Apart from
// clients.cpp only the test peer (tests/kit/clients_test_peer.h) includes
// it; it is no part of the SDK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/host.h"
#include "kit/client_table.h"
#include "kit/clients.h"
#include "kit/due_index.h"
#include "kit/flow_control.h"

namespace kit {

struct Clients::Impl {
  explicit Impl(std::shared_ptr<Environment> environment);

  Deadline SecondsFromNow(int64_t seconds) const;

  // A host call; a host library or routine that cannot be bound is named on
  // the log before the failure ends the member.
  template <typename Call>
  auto CallHost(Call&& call) {
    try {
      return call();
    } catch (const hostapi::HostError& e) {
      env->Warn(std::string("svckit32: ") + e.what());
      throw;
    }
  }

  void ResetIdle(int32_t handle);
  void ResetIdle(int32_t handle, ClientRecord& record) noexcept;
  // The line as its bytes with the line end, encoded once for every client
  // it goes to: a fan-out reuses the bytes while the text stays the same.
  std::string_view Encoded(std::u16string_view text);
  bool SendAtOnce(int32_t handle, ClientRecord& record, std::u16string_view text);
  void ReceivePending(int32_t handle);
  bool ReadInput(int32_t handle, size_t budget);
  bool FlushOutput(int32_t handle);
  bool CloseAfterSending(int32_t handle);
  int32_t NextDue(int32_t first, int32_t& Mask);
  void Free(int32_t handle);
  void Drop(int32_t handle, const std::string& reason);
  void Teardown();

  // Output accounting and flow control.
  // The text in the code page and a line end, at the back of the queue.
  void Queue(ClientRecord& record, std::u16string_view text);
  void Unqueue(int32_t handle, size_t n);
  void ClearQueue(ClientRecord& record);
  void AfterQueue(int32_t handle, size_t bytes);
  void ReadAgain(const std::vector<int32_t>& senders);
  void PostRead(int32_t handle);
  void SendFailed(int32_t handle);
  void CheckFlow(Deadline now);
  uint64_t Delivered(int32_t handle);

  // Memory accounting: the storage of a live record's buffers, counted
  // again after each change, and the bound on their total.
  void Account(int32_t handle);
  void DropLargestHolders();
  void TrimIfMuchFreed();

  // The work of one read event (see kMaxWorkPerTurn).
  void StartTurn(int32_t handle);
  bool TurnSpent(int32_t handle);

  std::shared_ptr<Environment> env;
  int32_t listen_socket = -1;
  int32_t notify_window = -1;
  ClientTable table;
  DueIndex due;

  size_t total_output = 0;
  size_t total_memory = 0;
  size_t max_total_output;
  size_t freed_since_trim = 0;
  // The client whose line is being handled: ReadData names it, a new event
  // forgets it.
  int32_t current_sender = -1;
  // The client whose read event is being handled, and the work its lines
  // have caused since.
  int32_t turn_client = -1;
  size_t turn_work = 0;
  FlowControl flow;
  // The last text Encoded encoded and its bytes; valid only once both are
  // complete, so a failure halfway never pairs a text with another's bytes.
  std::u16string encoded_text;
  std::string encoded_bytes;
  bool encoded_valid = false;
};

}  // namespace kit
