// The Clients class: members in the order of the interface, each a preset
// and one trap around the steps of its algorithm, then the private routines
// that the socket events and SendData share.
#include "kit/clients.h"

#include <algorithm>
#include <climits>

#include "codepage/codepage.h"
#include "kit/client_table.h"

namespace kit {
namespace {

// Asynchronous-select event bits in lp; the error code above them is not looked at.
constexpr int32_t kRead = 1;    // FD_READ
constexpr int32_t kWrite = 2;   // FD_WRITE
constexpr int32_t kAccept = 8;  // FD_ACCEPT
constexpr int32_t kClose = 32;  // FD_CLOSE

// Result mask bits.
constexpr int32_t kDataArrived = 1;
constexpr int32_t kSendOpen = 2;
constexpr int32_t kClientGone = 4;
constexpr int32_t kAccepted = 8;

constexpr int32_t kIdleBit = 1;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

constexpr std::string_view kLineEnd = "\r\n";

// Slot indexes are 1 to kSlotCount.
size_t Slot(int32_t index) {
  if (index < 1 || index > kSlotCount) {
    throw std::out_of_range("slot index " + std::to_string(index) + " outside 1 to 20");
  }
  return static_cast<size_t>(index - 1);
}

}  // namespace

struct Clients::Impl {
  explicit Impl(std::shared_ptr<Environment> environment) : env(std::move(environment)) {}

  Deadline SecondsFromNow(int64_t seconds) const {
    return env->MonotonicNanoseconds() + seconds * kNanosecondsPerSecond;
  }

  void ResetIdle(int32_t handle);
  void ReceivePending(int32_t handle);
  bool ReadInput(ClientRecord& record, size_t budget);
  bool FlushOutput(int32_t handle);
  bool CloseAfterSending(int32_t handle);
  bool CheckClientTimeouts(int32_t handle, int32_t& Mask);
  void Drop(ClientRecord& record);
  void Teardown();

  std::shared_ptr<Environment> env;
  int32_t listen_socket = -1;
  int32_t notify_window = -1;
  ClientTable table;
};

Clients::Clients(std::shared_ptr<Environment> env)
    : impl_(std::make_unique<Impl>(std::move(env))) {}

Clients::~Clients() {
  impl_->Teardown();
}

void Clients::Impl::Teardown() {
  try {
    for (int32_t handle = table.NextInUse(0); handle != -1; handle = table.NextInUse(handle)) {
      env->CloseSocket(table.At(handle).Socket);
      table.MarkFree(handle);
    }
    if (listen_socket != -1) env->CloseSocket(listen_socket);
    env->MarlixServerDeleteContext();
    env->WSACleanup();
  } catch (...) {
  }
}

int32_t Clients::StartupService(const std::u16string& SName, const std::u16string& SVendor,
                                int32_t SVersion, int32_t hWnd) {
  int32_t result = -1;
  try {
    int32_t socket = impl_->env->DrmStartupService(hWnd, SName, SVendor, SVersion, kAcceptMessage);
    if (socket == -1) return result;
    hostapi::ServiceRecord service{};
    service.Port = 0;
    impl_->env->vbGetServiceByName(SName, service);
    impl_->listen_socket = socket;
    result = service.Port;
    impl_->notify_window = hWnd;
  } catch (...) {
  }
  return result;
}

int32_t Clients::Add(int32_t Socket) {
  int32_t result = 0;
  try {
    ClientTable& table = impl_->table;
    // Everything that can fail comes before the record changes.
    Deadline idle = impl_->SecondsFromNow(kIdleSeconds);
    double created = impl_->env->LocalNow();
    int32_t handle = table.TakeFreeIndex();
    table.MarkInUse(handle, Socket);
    ClientRecord& record = table.At(handle);
    record.Status = 0;
    record.CanSend = false;
    record.CloseWhenDone = false;
    record.IdleDeadline = idle;
    record.Created = created;
    record.OutBuffer.Clear();
    record.InBuffer.Clear();
    record.Dropped = false;
    result = handle;
  } catch (...) {
    try {
      impl_->env->CloseSocket(Socket);
    } catch (...) {
    }
  }
  return result;
}

int32_t Clients::ProcessIncoming(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  int32_t result = 0;
  try {
    if (wp != impl_->listen_socket || (lp & kAccept) == 0) return result;
    int32_t socket = impl_->env->DrmAcceptConnection(impl_->listen_socket, impl_->notify_window,
                                                     static_cast<int16_t>(kClientMessage));
    // A failed accept comes back as the invalid socket: there is no connection,
    // so nothing is added (a record for it would collect output and linger
    // until it idled out, one more at every accept event while descriptors
    // run out).
    if (socket == -1) return result;
    ClientHandle = Add(socket);
    result = kAccepted;
  } catch (...) {
  }
  return result;
}

// A record that is already free holds no connection of its own: its old
// socket number may belong to someone else by now, so nothing is closed.
void Clients::CloseClient(int32_t ClientHandle) {
  try {
    ClientRecord& record = impl_->table.At(ClientHandle);
    if (record.Free) return;
    impl_->table.MarkFree(ClientHandle);
    impl_->env->CloseSocket(record.Socket);
  } catch (...) {
  }
}

// No trap of its own: the handle is tested against the bounds before any
// record is touched, and the routines it calls absorb their own failures.
int32_t Clients::ProcessMessage(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  int32_t mask = 0;
  ClientHandle = impl_->table.FindBySocket(wp);
  if (ClientHandle < 1 || ClientHandle > impl_->table.UpperBound()) return mask;
  ClientRecord& record = impl_->table.At(ClientHandle);
  if (record.Dropped) return kClientGone;
  if ((lp & kRead) != 0) {
    impl_->ResetIdle(ClientHandle);
    impl_->ReceivePending(ClientHandle);
    mask |= kDataArrived;
    if (record.Dropped) return mask | kClientGone;
  }
  if ((lp & kClose) != 0) {
    mask |= kClientGone;
  } else if ((lp & kWrite) != 0) {
    impl_->ResetIdle(ClientHandle);
    record.CanSend = true;
    if (impl_->FlushOutput(ClientHandle)) mask |= kDataArrived;
    mask |= kSendOpen;
    if (record.Free) mask |= kClientGone;
  }
  return mask;
}

bool Clients::DataReady(int32_t ClientHandle) {
  bool result = false;
  try {
    result = impl_->table.At(ClientHandle).InBuffer.HasLine();
  } catch (...) {
  }
  return result;
}

std::u16string Clients::ReadData(int32_t ClientHandle) {
  std::u16string result;
  try {
    LineBuffer& in = impl_->table.At(ClientHandle).InBuffer;
    if (!in.HasLine()) return result;
    // Converted before it is removed, so a failure loses no line.
    result = codepage::Decode(in.NextLine());
    in.DropLine();
  } catch (...) {
    result.clear();
  }
  return result;
}

void Clients::CloseWhenDoneSending(int32_t ClientHandle) {
  try {
    impl_->table.At(ClientHandle).CloseWhenDone = true;
  } catch (...) {
  }
}

bool Clients::SendData(int32_t ClientHandle, const std::u16string& Str) {
  bool result = true;
  try {
    ClientRecord& record = impl_->table.At(ClientHandle);
    if (record.Free || record.Dropped) return false;
    std::string bytes = codepage::Encode(Str);
    bytes.append(kLineEnd);
    if (bytes.size() > kMaxOutputQueue - record.OutBuffer.Size()) {
      impl_->Drop(record);
      return false;
    }
    record.OutBuffer.Append(bytes);
    if (record.CanSend) {
      impl_->ResetIdle(ClientHandle);
      impl_->FlushOutput(ClientHandle);
    }
  } catch (...) {
    result = false;
  }
  return result;
}

int32_t Clients::CheckTimeouts(int32_t Start, int32_t& Mask) {
  int32_t result = 0;
  try {
    if (Start == INT32_MAX) return result;
    int32_t first = Start < 1 ? 1 : Start + 1;
    for (int32_t handle = impl_->table.NextInUse(first - 1); handle != -1;
         handle = impl_->table.NextInUse(handle)) {
      if (impl_->CheckClientTimeouts(handle, Mask)) return handle;
    }
  } catch (...) {
  }
  return result;
}

void Clients::SetStatus(int32_t ClientHandle, int32_t nStatus) {
  try {
    impl_->table.At(ClientHandle).Status = nStatus;
  } catch (...) {
  }
}

void Clients::SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) {
  try {
    impl_->table.At(ClientHandle).Flags.at(Slot(FlagIndex)) = nFlag;
  } catch (...) {
  }
}

void Clients::SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime) {
  try {
    ClientRecord& record = impl_->table.At(ClientHandle);
    size_t slot = Slot(TOIndex);
    record.Timeouts.at(slot) = impl_->SecondsFromNow(nTime);
  } catch (...) {
  }
}

void Clients::SetMiscData(int32_t ClientHandle, int32_t DataIndex, const std::u16string& data) {
  try {
    impl_->table.At(ClientHandle).MiscData.at(Slot(DataIndex)) = data;
  } catch (...) {
  }
}

int32_t Clients::Status(int32_t ClientHandle) {
  int32_t result = -1;
  try {
    result = impl_->table.At(ClientHandle).Status;
  } catch (...) {
  }
  return result;
}

int32_t Clients::flags(int32_t ClientHandle, int32_t FlagIndex) {
  int32_t result = -1;
  try {
    result = impl_->table.At(ClientHandle).Flags.at(Slot(FlagIndex));
  } catch (...) {
  }
  return result;
}

std::u16string Clients::MiscData(int32_t ClientHandle, int32_t DataIndex) {
  std::u16string result;
  try {
    result = impl_->table.At(ClientHandle).MiscData.at(Slot(DataIndex));
  } catch (...) {
  }
  return result;
}

int32_t Clients::SocketHandle(int32_t ClientHandle) {
  int32_t result = -1;
  try {
    result = impl_->table.At(ClientHandle).Socket;
  } catch (...) {
  }
  return result;
}

double Clients::ClientCreate(int32_t ClientHandle) {
  double result = 0.0;
  try {
    result = impl_->table.At(ClientHandle).Created;
  } catch (...) {
  }
  return result;
}

// ClientCount and IterateClients read the table's own indexes, which cannot
// fail, so they need no trap.
int32_t Clients::ClientCount() {
  return impl_->table.InUseCount();
}

int32_t Clients::IterateClients(int32_t Start) {
  return impl_->table.NextInUse(std::max(Start, 0));
}

int32_t Clients::UpperBound() const {
  return impl_->table.UpperBound();
}
int32_t Clients::ListenSocket() const {
  return impl_->listen_socket;
}
int32_t Clients::NotifyWindow() const {
  return impl_->notify_window;
}

bool Clients::IsFree(int32_t ClientHandle) const {
  return ClientHandle < 0 || ClientHandle > UpperBound() || impl_->table.At(ClientHandle).Free;
}

bool Clients::IsDropped(int32_t ClientHandle) const {
  return ClientHandle >= 0 && ClientHandle <= UpperBound() && impl_->table.At(ClientHandle).Dropped;
}

bool Clients::CanSend(int32_t ClientHandle) const {
  return ClientHandle >= 0 && ClientHandle <= UpperBound() && impl_->table.At(ClientHandle).CanSend;
}

size_t Clients::PendingInput(int32_t ClientHandle) const {
  if (ClientHandle < 0 || ClientHandle > UpperBound()) return 0;
  return impl_->table.At(ClientHandle).InBuffer.Size();
}

size_t Clients::PendingOutput(int32_t ClientHandle) const {
  if (ClientHandle < 0 || ClientHandle > UpperBound()) return 0;
  return impl_->table.At(ClientHandle).OutBuffer.Size();
}

void Clients::Impl::ResetIdle(int32_t handle) {
  try {
    table.At(handle).IdleDeadline = SecondsFromNow(kIdleSeconds);
  } catch (...) {
  }
}

void Clients::Impl::ReceivePending(int32_t handle) {
  try {
    ReadInput(table.At(handle), kMaxReadPerEvent);
  } catch (...) {
  }
}

// Reads at most `budget` bytes of what waits in the socket into InBuffer;
// true when anything came. A line over kMaxLineLength drops the client.
bool Clients::Impl::ReadInput(ClientRecord& record, size_t budget) {
  char area[kReceiveChunk];
  size_t read = 0;
  while (read < budget) {
    int n = env->Recv(record.Socket, area, static_cast<int>(std::min(sizeof area, budget - read)));
    if (n <= 0) return read > 0;
    size_t got = std::min(static_cast<size_t>(n), sizeof area);
    read += got;
    if (!record.InBuffer.Append(std::string_view(area, got), kMaxLineLength)) {
      Drop(record);
      return true;
    }
  }
  // The bound stopped the reading, not the socket: what follows belongs to
  // the same delivery, so a run of line ends cut here stays one line end.
  if (env->BytesWaiting(record.Socket) > 0) record.InBuffer.ContinueRun();
  return true;
}

// True when closing the client read input (see CloseAfterSending).
bool Clients::Impl::FlushOutput(int32_t handle) {
  try {
    ClientRecord& record = table.At(handle);
    if (!record.CanSend) return false;
    for (;;) {
      if (record.OutBuffer.Empty()) return record.CloseWhenDone && CloseAfterSending(handle);
      std::string_view queued = record.OutBuffer.View();
      int length = static_cast<int>(std::min(queued.size(), static_cast<size_t>(INT_MAX)));
      int n = env->Send(record.Socket, queued.data(), length);
      if (n <= 0) {
        record.CanSend = false;
        return false;
      }
      record.OutBuffer.Consume(static_cast<size_t>(n));
    }
  } catch (...) {
  }
  return false;
}

// The last queued byte went out after CloseWhenDoneSending. Input that had
// arrived meanwhile is still the client's: it is read first and handed out
// after the close, and with nothing left unread in the socket the close is
// an orderly one rather than a reset. True when input was read.
bool Clients::Impl::CloseAfterSending(int32_t handle) {
  ClientRecord& record = table.At(handle);
  bool read = !record.Dropped && ReadInput(record, kMaxInputAtClose);
  table.MarkFree(handle);
  env->CloseSocket(record.Socket);
  return read;
}

bool Clients::Impl::CheckClientTimeouts(int32_t handle, int32_t& Mask) {
  const ClientRecord& record = table.At(handle);
  Mask = 0;
  Deadline now = env->MonotonicNanoseconds();
  if (now > record.IdleDeadline) Mask |= kIdleBit;
  for (int i = 1; i <= kSlotCount; ++i) {
    if (now > record.Timeouts[static_cast<size_t>(i - 1)]) Mask |= 1 << (i + 1);
  }
  return Mask != 0;
}

// Overlong line or output over its limit: the connection is reset, its
// queue given back, and the caller learns the client is gone at the next event.
void Clients::Impl::Drop(ClientRecord& record) {
  record.OutBuffer.Clear();
  record.Dropped = true;
  env->AbortSocket(record.Socket);
}

}  // namespace kit
