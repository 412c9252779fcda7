// The Clients class: members in the order of the interface, each a preset
// and one trap around the steps of its algorithm, then the private routines
// that the socket events and SendData share.
#include "kit/clients.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kit/clients_impl.h"
#include "kit/settings.h"
#include "kit/trap.h"
#include "platform/codepage/codepage.h"

namespace kit {
namespace {

// Event bits are tested on the whole lp; the error code above them is not looked at.
constexpr int32_t kRead = svckit32::kEventRead;
constexpr int32_t kWrite = svckit32::kEventWrite;
constexpr int32_t kAccept = svckit32::kEventAccept;
constexpr int32_t kClose = svckit32::kEventClose;
constexpr int32_t kDataArrived = svckit32::kResultDataArrived;
constexpr int32_t kSendOpen = svckit32::kResultSendOpen;
constexpr int32_t kClientGone = svckit32::kResultClientGone;
constexpr int32_t kAccepted = svckit32::kResultAccepted;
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

Clients::Impl::Impl(std::shared_ptr<Environment> environment)
    : env(std::move(environment)), max_total_output(MaxTotalOutputFromEnvironment(*env)) {}

Deadline Clients::Impl::SecondsFromNow(int64_t seconds) const {
  return env->LoopTickNanoseconds() + seconds * kNanosecondsPerSecond;
}

Clients::Clients(std::shared_ptr<Environment> env)
    : impl_(std::make_unique<Impl>(std::move(env))) {}

Clients::~Clients() {
  impl_->Teardown();
}

void Clients::Impl::Teardown() {
  Trap([&] {
    for (int32_t handle = table.NextInUse(0); handle != -1; handle = table.NextInUse(handle)) {
      env->CloseSocket(table.At(handle).Socket);
      table.MarkFree(handle);
    }
    if (listen_socket != -1) env->CloseSocket(listen_socket);
    CallHost([&] { return env->MarlixServerDeleteContext(); });
    env->WSACleanup();
  });
}

int32_t Clients::StartupService(const std::u16string& SName, const std::u16string& SVendor,
                                int32_t SVersion, int32_t hWnd) {
  return Trap<int32_t>(-1, [&] {
    int32_t socket = impl_->CallHost([&] {
      return impl_->env->DrmStartupService(hWnd, SName, SVendor, SVersion, kAcceptMessage);
    });
    if (socket == -1) return -1;
    hostapi::ServiceRecord service{};
    service.Port = 0;
    impl_->CallHost([&] { return impl_->env->vbGetServiceByName(SName, service); });
    impl_->listen_socket = socket;
    impl_->notify_window = hWnd;
    return service.Port;
  });
}

// A record that cannot be made closes the socket: no record holds it.
int32_t Clients::Add(int32_t Socket) {
  int32_t result = Trap<int32_t>(0, [&] {
    ClientTable& table = impl_->table;
    // Everything that can fail comes before the record changes.
    Deadline idle = impl_->SecondsFromNow(kIdleSeconds);
    double created = impl_->env->LocalNow();
    int32_t handle = table.TakeFreeIndex();
    impl_->due.Track(handle);
    table.MarkInUse(handle, Socket);
    ClientRecord& record = table.At(handle);
    record.Status = 0;
    record.CanSend = false;
    record.CloseWhenDone = false;
    record.IdleDeadline = idle;
    impl_->due.Changed(handle, EarliestDeadline(record));  // its timers may be a former client's
    record.Created = created;
    impl_->ClearQueue(record);
    record.OutBuffer.Shrink();
    record.InBuffer.Clear();
    record.InBuffer.Trim();
    record.Dropped = false;
    record.DropReason.clear();
    record.BytesSent = 0;
    record.TurnOver = false;
    record.ReadOwed = false;
    impl_->Account(handle);
    return handle;
  });
  if (result == 0) Trap([&] { impl_->env->CloseSocket(Socket); });
  return result;
}

int32_t Clients::ProcessIncoming(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  impl_->current_sender = -1;
  impl_->turn_client = -1;
  return Trap<int32_t>(0, [&] {
    if (wp != impl_->listen_socket || (lp & kAccept) == 0) return 0;
    int32_t socket = impl_->CallHost([&] {
      return impl_->env->DrmAcceptConnection(impl_->listen_socket, impl_->notify_window,
                                             static_cast<int16_t>(kClientMessage));
    });
    // A failed accept comes back as the invalid socket: there is no connection,
    // so nothing is added (a record for it would collect output and linger
    // until it idled out, one more at every accept event while descriptors
    // run out).
    if (socket == -1) return 0;
    ClientHandle = Add(socket);
    return kAccepted;
  });
}

// A record that is already free holds no connection of its own: its old
// socket number may belong to someone else by now, so nothing is closed.
void Clients::CloseClient(int32_t ClientHandle) {
  Trap([&] {
    ClientRecord& record = impl_->table.At(ClientHandle);
    if (record.Free) return;
    impl_->Free(ClientHandle);
    impl_->env->CloseSocket(record.Socket);
  });
}

// No trap of its own: the handle is tested against the bounds before any
// record is touched, and the routines it calls absorb their own failures.
int32_t Clients::ProcessMessage(int32_t wp, int32_t lp, int32_t& ClientHandle) {
  int32_t mask = 0;
  impl_->current_sender = -1;
  impl_->turn_client = -1;
  ClientHandle = impl_->table.FindBySocket(wp);
  if (ClientHandle < 1 || ClientHandle > impl_->table.UpperBound()) return mask;
  ClientRecord& record = impl_->table.At(ClientHandle);
  if (record.Dropped) return kClientGone;
  if ((lp & kRead) != 0) {
    impl_->StartTurn(ClientHandle);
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

// A line that waits is not reported while its client is held or its read
// event's work is spent: the rest comes with a later read event. A closed or
// dropped client's lines are all handed out.
bool Clients::DataReady(int32_t ClientHandle) {
  return Trap<bool>(false, [&] {
    ClientRecord& record = impl_->table.At(ClientHandle);
    if (!record.InBuffer.HasLine()) {
      if (record.ReadOwed) impl_->PostRead(ClientHandle);
      return false;
    }
    if (record.Free || record.Dropped || impl_->notify_window == -1) return true;
    if (impl_->flow.Held(ClientHandle) || record.TurnOver) return false;
    return !impl_->TurnSpent(ClientHandle);
  });
}

std::u16string Clients::ReadData(int32_t ClientHandle) {
  return Trap<std::u16string>(u"", [&] {
    LineBuffer& in = impl_->table.At(ClientHandle).InBuffer;
    if (!in.HasLine()) return std::u16string();
    // Converted before it is removed, so a failure loses no line.
    std::u16string line = codepage::Decode(in.NextLine());
    in.DropLine();
    impl_->Account(ClientHandle);
    impl_->current_sender = ClientHandle;
    if (ClientHandle == impl_->turn_client) ++impl_->turn_work;
    return line;
  });
}

void Clients::CloseWhenDoneSending(int32_t ClientHandle) {
  Trap([&] { impl_->table.At(ClientHandle).CloseWhenDone = true; });
}

// Queuing succeeds (True) unless something fails.
bool Clients::SendData(int32_t ClientHandle, std::u16string_view Str) {
  return Trap<bool>(false, [&] {
    ClientRecord& record = impl_->table.At(ClientHandle);
    if (record.Free || record.Dropped) return false;
    // One byte per character: the code page is a single-byte one.
    if (Str.size() + kLineEnd.size() > kMaxOutputQueue - record.OutBuffer.Size()) {
      impl_->Drop(ClientHandle, "output queue over " + std::to_string(kMaxOutputQueue) + " bytes");
      return false;
    }
    if (impl_->current_sender == impl_->turn_client && impl_->turn_client != -1) {
      ++impl_->turn_work;
    }
    // Nothing queued before it and nobody's flow to weigh: the line goes
    // from its one encoding to the socket, and only what the socket does
    // not take is queued.
    if (record.CanSend && record.OutBuffer.Empty() && !record.CloseWhenDone &&
        Str.size() <= kEncodeOnceLimit && impl_->flow.Quiet()) {
      return impl_->SendAtOnce(ClientHandle, record, Str);
    }
    impl_->Queue(record, Str);
    if (record.CanSend) {
      impl_->ResetIdle(ClientHandle);
      impl_->FlushOutput(ClientHandle);
    }
    impl_->AfterQueue(ClientHandle, Str.size() + kLineEnd.size());
    // Dropped after the line was queued: False, since it will not go out;
    // unless the drop came from the close that followed its last byte.
    return !record.Dropped || record.Free;
  });
}

int32_t Clients::CheckTimeouts(int32_t Start, int32_t& Mask) {
  impl_->current_sender = -1;
  impl_->turn_client = -1;
  return Trap<int32_t>(0, [&] {
    if (!impl_->flow.Quiet()) impl_->CheckFlow(impl_->env->LoopTickNanoseconds());
    impl_->TrimIfMuchFreed();
    if (Start == INT32_MAX) return 0;
    return impl_->NextDue(Start < 1 ? 1 : Start + 1, Mask);
  });
}

void Clients::SetStatus(int32_t ClientHandle, int32_t nStatus) {
  Trap([&] { impl_->table.At(ClientHandle).Status = nStatus; });
}

void Clients::SetFlag(int32_t ClientHandle, int32_t FlagIndex, int32_t nFlag) {
  Trap([&] { impl_->table.At(ClientHandle).Flags.at(Slot(FlagIndex)) = nFlag; });
}

void Clients::SetTimeout(int32_t ClientHandle, int32_t TOIndex, int32_t nTime) {
  Trap([&] {
    ClientRecord& record = impl_->table.At(ClientHandle);
    size_t slot = Slot(TOIndex);
    record.Timeouts.at(slot) = impl_->SecondsFromNow(nTime);
    impl_->due.Changed(ClientHandle, record.Timeouts[slot]);
  });
}

void Clients::SetMiscData(int32_t ClientHandle, int32_t DataIndex, const std::u16string& data) {
  Trap([&] { impl_->table.At(ClientHandle).MiscData.at(Slot(DataIndex)) = data; });
}

int32_t Clients::Status(int32_t ClientHandle) {
  return Trap<int32_t>(-1, [&] { return impl_->table.At(ClientHandle).Status; });
}

int32_t Clients::flags(int32_t ClientHandle, int32_t FlagIndex) {
  return Trap<int32_t>(-1, [&] { return impl_->table.At(ClientHandle).Flags.at(Slot(FlagIndex)); });
}

std::u16string Clients::MiscData(int32_t ClientHandle, int32_t DataIndex) {
  return Trap<std::u16string>(
      u"", [&] { return impl_->table.At(ClientHandle).MiscData.at(Slot(DataIndex)); });
}

int32_t Clients::SocketHandle(int32_t ClientHandle) {
  return Trap<int32_t>(-1, [&] { return impl_->table.At(ClientHandle).Socket; });
}

double Clients::ClientCreate(int32_t ClientHandle) {
  return Trap<double>(0.0, [&] { return impl_->table.At(ClientHandle).Created; });
}

// ClientCount and IterateClients read the table's own indexes, which cannot
// fail, so they need no trap.
int32_t Clients::ClientCount() {
  return impl_->table.InUseCount();
}

int32_t Clients::IterateClients(int32_t Start) {
  return impl_->table.NextInUse(std::max(Start, 0));
}

void Clients::Impl::ResetIdle(int32_t handle) {
  Trap([&] { ResetIdle(handle, table.At(handle)); });
}

void Clients::Impl::ResetIdle(int32_t handle, ClientRecord& record) noexcept {
  Trap([&] {
    Deadline idle = SecondsFromNow(kIdleSeconds);
    // The loop's tick is read once per round, so every event of a round (a
    // fan-out's writes to all its readers) gives the same deadline; writing
    // it again would only make the index forget what it knows of the
    // client, and the next CheckTimeouts read its record anew.
    if (record.IdleDeadline == idle) return;
    record.IdleDeadline = idle;
    due.Changed(handle, idle);
  });
}

namespace {

// a and b hold the same n units. Eight bytes at a time, inline: a line sent
// to every client is compared once a client, and memcmp's call and its
// choice of method cost more than the comparing of a short line.
bool SameUnits(const char16_t* a, const char16_t* b, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  size_t bytes = n * sizeof(char16_t);
  for (; bytes >= sizeof(uint64_t); bytes -= sizeof(uint64_t)) {
    uint64_t x, y;
    std::memcpy(&x, p, sizeof x);
    std::memcpy(&y, q, sizeof y);
    if (x != y) return false;
    p += sizeof x;
    q += sizeof y;
  }
  for (; bytes > 0; --bytes) {
    if (*p++ != *q++) return false;
  }
  return true;
}

}  // namespace

std::string_view Clients::Impl::Encoded(std::u16string_view text) {
  const bool same = encoded_valid && text.size() == encoded_text.size() &&
                    SameUnits(text.data(), encoded_text.data(), text.size());
  if (!same) {
    encoded_valid = false;
    encoded_bytes.resize(text.size() + kLineEnd.size());
    codepage::EncodeTo(text, encoded_bytes.data());
    kLineEnd.copy(encoded_bytes.data() + text.size(), kLineEnd.size());
    encoded_text.assign(text);
    encoded_valid = true;
  }
  return encoded_bytes;
}

// SendData on a writable client with an empty queue: the socket gets the
// encoded line itself. The part it does not take is queued and handled as
// a queued line's would be (the flush goes on, a failure ends the output),
// so what the caller sees does not depend on which way the line went.
bool Clients::Impl::SendAtOnce(int32_t handle, ClientRecord& record, std::u16string_view text) {
  std::string_view bytes = Encoded(text);
  const size_t length = bytes.size();
  ResetIdle(handle, record);
  const int n = env->Send(record.Socket, bytes.data(), static_cast<int>(length));
  if (n > 0) {
    const size_t taken = std::min(static_cast<size_t>(n), length);
    record.BytesSent += taken;
    if (taken == length) return true;
    bytes.remove_prefix(taken);
  }
  record.OutBuffer.Append(bytes);
  total_output += bytes.size();
  if (n > 0) {
    FlushOutput(handle);
  } else {
    record.CanSend = false;
    if (n < 0 && env->LastError() != kWsaWouldBlock) SendFailed(handle);
  }
  AfterQueue(handle, length);
  return !record.Dropped || record.Free;
}

// A held client is not read: its bytes wait in the socket (and TCP holds
// back its sender) until the read event that the release posts. Nor is a
// client whose complete lines from earlier read events still wait beyond the
// read bound: it is owed a read event once they are taken.
void Clients::Impl::ReceivePending(int32_t handle) {
  Trap([&] {
    if (flow.Held(handle)) return;
    ClientRecord& record = table.At(handle);
    const size_t waiting = record.InBuffer.CompleteLength();
    if (waiting >= kMaxReadPerEvent) {
      record.ReadOwed = true;
      return;
    }
    record.ReadOwed = false;
    ReadInput(handle, kMaxReadPerEvent - waiting);
  });
}

// Reads at most `budget` bytes of what waits in the socket into InBuffer;
// true when anything came. A line over kMaxLineLength drops the client.
bool Clients::Impl::ReadInput(int32_t handle, size_t budget) {
  ClientRecord& record = table.At(handle);
  char area[kReceiveChunk];
  size_t read = 0;
  while (read < budget) {
    int n = env->Recv(record.Socket, area, static_cast<int>(std::min(sizeof area, budget - read)));
    if (n <= 0) break;
    size_t got = std::min(static_cast<size_t>(n), sizeof area);
    read += got;
    if (!record.InBuffer.Append(std::string_view(area, got), kMaxLineLength)) {
      Drop(handle, "input line over " + std::to_string(kMaxLineLength) + " bytes");
      return true;
    }
  }
  // The bound stopped the reading, not the socket: what follows belongs to
  // the same delivery, so a run of line ends cut here stays one line end.
  if (read >= budget && env->BytesWaiting(record.Socket) > 0) record.InBuffer.ContinueRun();
  if (read > 0 && !record.Free) {
    Account(handle);
    DropLargestHolders();
  }
  return read > 0;
}

// True when closing the client read input (see CloseAfterSending).
bool Clients::Impl::FlushOutput(int32_t handle) {
  return Trap<bool>(false, [&] {
    ClientRecord& record = table.At(handle);
    if (!record.CanSend) return false;
    for (;;) {
      if (record.OutBuffer.Empty()) return record.CloseWhenDone && CloseAfterSending(handle);
      std::string_view queued = record.OutBuffer.View();
      int length = static_cast<int>(std::min(queued.size(), static_cast<size_t>(INT_MAX)));
      int n = env->Send(record.Socket, queued.data(), length);
      if (n <= 0) {
        record.CanSend = false;
        if (n < 0 && env->LastError() != kWsaWouldBlock) SendFailed(handle);
        return false;
      }
      record.BytesSent += static_cast<size_t>(n);
      Unqueue(handle, static_cast<size_t>(n));
    }
  });
}

// The last queued byte went out after CloseWhenDoneSending. Input that had
// arrived meanwhile is still the client's: it is read first and handed out
// after the close, and with nothing left unread in the socket the close is
// an orderly one rather than a reset. True when input was read.
bool Clients::Impl::CloseAfterSending(int32_t handle) {
  ClientRecord& record = table.At(handle);
  bool read = !record.Dropped && ReadInput(handle, kMaxInputAtClose);
  Free(handle);
  env->CloseSocket(record.Socket);
  return read;
}

// CheckTimeouts' walk, answered from the index: the same result and Mask as
// reading every record in use from `first` on (DueMask) until one is due,
// with the clock read once for the whole walk.
int32_t Clients::Impl::NextDue(int32_t first, int32_t& Mask) {
  const Deadline now = env->LoopTickNanoseconds();
  int32_t handle = table.NextInUse(first - 1);
  if (due.Quiet(now)) {
    if (handle != -1) Mask = 0;  // the walk would have cleared it at the first record
    return 0;
  }
  Deadline quiet = DueIndex::kNever;
  for (; handle != -1; handle = table.NextInUse(handle)) {
    Deadline stays_until;
    if (!due.Remembered(handle, now, &Mask, &stays_until)) {
      Mask = due.Remember(handle, table.At(handle), now, &stays_until);
    }
    if (Mask != 0) return handle;
    quiet = std::min(quiet, stays_until);
  }
  if (first == 1) due.SetQuiet(quiet);
  return 0;
}

// Frees a record (its socket is the caller's to close): its queue and the
// line it was still receiving are given back, and it no longer takes part in
// flow control. Complete lines stay to be read.
void Clients::Impl::Free(int32_t handle) {
  ClientRecord& record = table.At(handle);
  table.MarkFree(handle);
  ClearQueue(record);
  record.OutBuffer.Shrink();
  record.InBuffer.Trim();
  Account(handle);
  ReadAgain(flow.Gone(handle));
}

// Overlong line or a bound passed: the connection is reset, its queue and
// unfinished line given back, and the caller learns the client is gone at
// the next event.
void Clients::Impl::Drop(int32_t handle, const std::string& reason) {
  ClientRecord& record = table.At(handle);
  ClearQueue(record);
  record.OutBuffer.Shrink();
  record.InBuffer.Trim();
  record.Dropped = true;
  record.DropReason = reason;
  Account(handle);
  ReadAgain(flow.Gone(handle));
  env->AbortSocket(record.Socket);
  env->Warn("svckit32: dropped client " + std::to_string(handle) + " (socket " +
            std::to_string(record.Socket) + "): " + reason);
}

void Clients::Impl::Queue(ClientRecord& record, std::u16string_view text) {
  char* out = record.OutBuffer.Extend(text.size() + kLineEnd.size());
  codepage::EncodeTo(text, out);
  kLineEnd.copy(out + text.size(), kLineEnd.size());
  total_output += text.size() + kLineEnd.size();
}

// Bytes the socket took leave the queue; a lagging reader that is back
// below the low water mark may let the held senders go.
void Clients::Impl::Unqueue(int32_t handle, size_t n) {
  ClientRecord& record = table.At(handle);
  n = std::min(n, record.OutBuffer.Size());
  record.OutBuffer.Consume(n);
  total_output -= n;
  Account(handle);
  if (record.OutBuffer.Size() < kOutputLowWater && !flow.Quiet() && flow.Lagging(handle)) {
    ReadAgain(flow.Shrank(handle, record.OutBuffer.Size(), env->LoopTickNanoseconds()));
  }
}

void Clients::Impl::ClearQueue(ClientRecord& record) {
  total_output -= record.OutBuffer.Size();
  record.OutBuffer.Clear();
}

// After `bytes` were queued for a client: its queue above the high water
// mark (or still lagging) takes part in flow control, which may hold the
// client whose line is being handled; lagging readers' progress is measured
// now and then; the total memory bound drops the largest holders.
void Clients::Impl::AfterQueue(int32_t handle, size_t bytes) {
  ClientRecord& record = table.At(handle);
  Account(handle);
  if (notify_window != -1 && !record.Dropped && !record.Free &&
      (record.OutBuffer.Size() > kOutputHighWater || (!flow.Quiet() && flow.Lagging(handle)))) {
    const Deadline now = env->LoopTickNanoseconds();
    int32_t sender = -1;
    if (current_sender >= 0 && current_sender <= table.UpperBound()) {
      const ClientRecord& line_from = table.At(current_sender);
      if (!line_from.Free && !line_from.Dropped) sender = current_sender;
    }
    flow.Queued(handle, record.OutBuffer.Size(), sender, bytes, now,
                [this](int32_t h) { return Delivered(h); });
    CheckFlow(now);
  }
  DropLargestHolders();
}

// Lagging readers' progress: those stalled too long are dropped, and the
// senders that only stopped readers held are read again.
void Clients::Impl::CheckFlow(Deadline now) {
  std::vector<int32_t> stalled_out;
  std::vector<int32_t> released;
  flow.Check(
      now, [this](int32_t h) { return Delivered(h); }, stalled_out, released);
  ReadAgain(released);
  for (int32_t h : stalled_out) {
    Drop(h, "output queue above " + std::to_string(kOutputHighWater) + " bytes, taking under " +
                std::to_string(kMinDrainRate) + " bytes/s for " + std::to_string(kMaxLagSeconds) +
                " s");
  }
}

// What the client's peer has received: all its socket took, less what is
// still on the way.
uint64_t Clients::Impl::Delivered(int32_t handle) {
  const ClientRecord& record = table.At(handle);
  const size_t in_flight = env->OutputInFlight(record.Socket);
  return record.BytesSent > in_flight ? record.BytesSent - in_flight : 0;
}

// Held senders are read again by the read event they missed.
void Clients::Impl::ReadAgain(const std::vector<int32_t>& senders) {
  for (int32_t h : senders) PostRead(h);
}

void Clients::Impl::PostRead(int32_t handle) {
  ClientRecord& sender = table.At(handle);
  sender.ReadOwed = false;
  if (!sender.Free && !sender.Dropped && notify_window != -1) {
    env->PostMessage(notify_window, kClientMessage, sender.Socket, kRead);
  }
}

// The connection failed (reset, broken pipe): nothing queued will ever go
// out, so the client stops lagging at once, and if its own input is held it
// is read again, so that its close is noticed now rather than when the
// others' wait runs out.
void Clients::Impl::SendFailed(int32_t handle) {
  ClearQueue(table.At(handle));
  Account(handle);
  ReadAgain(flow.Gone(handle));
}

void Clients::Impl::Account(int32_t handle) {
  ClientRecord& record = table.At(handle);
  // A free or dropped record counts nothing: what it still holds is complete
  // lines for the caller to take, and nothing more comes in. Record 0 is no
  // client (its queue has the per-client bound only).
  const size_t footprint = record.Free || record.Dropped || handle == 0
                               ? 0
                               : record.OutBuffer.Capacity() + record.InBuffer.Capacity();
  if (footprint == record.Footprint) return;
  if (footprint < record.Footprint) freed_since_trim += record.Footprint - footprint;
  total_memory = total_memory - record.Footprint + footprint;
  record.Footprint = footprint;
}

// Past the bound, the clients holding the most for themselves go first:
// queued output and the line still being received. Complete lines waiting to
// be handed out are the kit's own work in hand (at most a read bound's
// worth a client), so a client holding only those goes last, the one with
// the most storage first. Dropping goes on a little below the bound, so
// that the next few bytes do not start it again.
void Clients::Impl::DropLargestHolders() {
  if (total_memory <= max_total_output) return;
  struct Holder {
    size_t holds;
    size_t footprint;
    int32_t handle;
    bool operator>(const Holder& o) const {
      return holds != o.holds ? holds > o.holds : footprint > o.footprint;
    }
  };
  std::vector<Holder> holders;
  for (int32_t h = table.NextInUse(0); h != -1; h = table.NextInUse(h)) {
    const ClientRecord& record = table.At(h);
    const size_t holds = record.OutBuffer.Size() + record.InBuffer.UnterminatedLength();
    if (!record.Dropped && record.Footprint > 0) holders.push_back({holds, record.Footprint, h});
  }
  std::sort(holders.begin(), holders.end(), std::greater<>());
  const size_t target = max_total_output - max_total_output / 16;
  for (const Holder& holder : holders) {
    if (total_memory <= target) break;
    Drop(holder.handle, "memory of all clients over " + std::to_string(max_total_output) +
                            " bytes, this client holding the most (" +
                            std::to_string(holder.holds) + " bytes queued or unfinished, " +
                            std::to_string(holder.footprint) + " of storage)");
  }
}

// Storage given back to the allocator stays with the process until it is
// trimmed; after much has been freed (clients that left), it goes back to
// the system.
void Clients::Impl::TrimIfMuchFreed() {
  if (freed_since_trim < kTrimAfterFreed) return;
  freed_since_trim = 0;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Clients::Impl::StartTurn(int32_t handle) {
  turn_client = handle;
  turn_work = 0;
  table.At(handle).TurnOver = false;
}

// The client's read event has caused all the work it may: its remaining
// lines wait for the read event posted now, which comes after the others'.
bool Clients::Impl::TurnSpent(int32_t handle) {
  if (handle != turn_client || turn_work < kMaxWorkPerTurn) return false;
  table.At(handle).TurnOver = true;
  PostRead(handle);
  return true;
}

}  // namespace kit
