// Output coalescing: the send path, the list of sockets the loop flushes
// before it waits, and shutdown with held bytes.
//
// The flush before the wait gives each socket with held bytes one send
// (WriteOut in write_out.h), which only calls send on descriptors and
// records what each call did; every other step (consuming the buffers,
// errors, FD_WRITE, a waiting shutdown) runs after it, on the loop's thread,
// from those records. That is what lets a large flush be spread over the
// flush pool: the pool's threads run WriteOut on disjoint parts of the
// records while the loop thread does the same, and the loop reads the
// records only once all are done.
//
// When the flush is parallel, a round sends only its first few pieces at
// once and holds the rest for the flush, so a fan-out to many sockets is
// spread too, while a lone line still goes out without waiting.
#include "platform/sockets/output.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sockets/async_select.h"
#include "platform/sockets/flush_pool.h"
#include "platform/sockets/wsa_errors.h"
#include "platform/windows/windows.h"

namespace winsock::detail {
namespace {

void WriteOutPart(void* jobs, size_t begin, size_t end) {
  WriteOut(std::span<FlushJob>(static_cast<FlushJob*>(jobs) + begin, end - begin));
}

// The sockets with bytes held in this round, by handle: a socket closed
// before the flush is no longer found.
std::vector<SOCKET>& Queued() {
  static auto* queued = new std::vector<SOCKET>;
  return *queued;
}

// Hands free memory back to the system after a large release (kTrimAfterRelease).
void GiveBackIfReleased() {
  static size_t highest = 0;
  highest = std::max(highest, HeldTotal());
  if (highest - HeldTotal() < kTrimAfterRelease) return;
  ::malloc_trim(0);
  highest = HeldTotal();
}

// Each queued socket is looked up once; its job keeps the entry, which
// stays where it is while only sends run.
void FlushQueued() {
  GiveBackIfReleased();
  std::vector<SOCKET>& queued = Queued();
  if (queued.empty()) return;
  static auto* jobs = new std::vector<FlushJob>;
  jobs->clear();
  for (SOCKET s : queued) {
    SocketEntry* e = Sockets().Find(s);
    if (e == nullptr) continue;
    e->flush_queued = false;
    if (!e->unsent.empty()) jobs->push_back({e, e->fd, e->unsent.View()});
  }
  queued.clear();
  if (jobs->size() >= kMinSpreadJobs) {
    RunSpread(jobs->size(), WriteOutPart, jobs->data());
  } else {
    WriteOut(*jobs);
  }
  for (const FlushJob& job : *jobs) AfterFlush(*job.entry, TakeResult(job));
  GiveBackIfReleased();
}

void QueueFlush(SocketEntry& e) {
  if (e.flush_queued) return;
  e.flush_queued = true;
  Queued().push_back(e.handle);
}

bool Batching(const SocketEntry& e, int posix_flags) {
  return posix_flags == 0 && e.events != 0 && e.state == SocketState::kConnected &&
         win::Dispatching();
}

// Whether the first piece of this round for a socket may go out at once:
// always with the inline flush (sending now or at the flush costs the loop
// thread the same), and with the parallel flush for the round's first
// kDirectPerRound pieces only, or a piece too large to hold whole.
bool SendAtOnce(size_t bytes) {
  static uint64_t round = 0;
  static size_t sent_in_round = 0;
  if (ChosenFlushMode() == FlushMode::kInline || bytes > SendBuffer::kBound) return true;
  if (round != win::DispatchRound()) {
    round = win::DispatchRound();
    sent_in_round = 0;
  }
  return sent_in_round++ < kDirectPerRound;
}

// How much the open sockets' buffers may still grow together.
size_t Allowance() {
  return kMaxHeldTotal - std::min(HeldTotal(), kMaxHeldTotal);
}

}  // namespace

void InstallFlush() {
  win::SetBeforeWaitHook(FlushQueued);
}

// Every socket is closed by then, so what is queued names closed handles.
void RemoveFlush() {
  win::SetBeforeWaitHook(nullptr);
  Queued().clear();
}

int SendOrHold(SocketEntry& e, const char* buf, int len, int posix_flags) {
  if (e.flush_error != 0) return Fail(e.flush_error);
  const std::string_view bytes(buf, static_cast<size_t>(len));
  // Bytes behind others held for this round's flush, with room for them in
  // the storage held: everything below would decide to hold them too. (A
  // socket is on the flush's list only from a held send until the flush
  // before the loop waits, so the loop is still dispatching.)
  if (posix_flags == 0 && e.flush_queued && !e.unsent.empty() && e.events != 0 &&
      e.state == SocketState::kConnected && e.unsent.AppendInPlace(bytes)) {
    return len;
  }
  // A send the open sockets' total has no room for is unbatched.
  const bool batching = Batching(e, posix_flags) && e.unsent.GrowthFor(bytes.size()) <= Allowance();
  // Held bytes go before new ones, and make room when the new ones do not fit.
  if (!e.unsent.empty() && (!batching || bytes.size() > e.unsent.room())) {
    AfterFlush(e, FlushUnsent(e));
    if (e.flush_error != 0) return Fail(e.flush_error);
  }
  size_t taken = 0;
  // The first piece of a round goes out at once, so a lone line is never
  // held back; so does everything outside a dispatch.
  if (e.unsent.empty() &&
      (!batching || (e.direct_round != win::DispatchRound() && SendAtOnce(bytes.size())))) {
    ssize_t n = ::send(e.fd, buf, bytes.size(), posix_flags | MSG_NOSIGNAL);
    const int err = n < 0 ? errno : 0;
    if (n < 0 && (!batching || !WouldBlock(err))) {
      const int wsa = WsaErrorFromErrno(err);
      AfterSend(e, wsa);
      return Fail(wsa);
    }
    e.direct_round = win::DispatchRound();
    taken = n > 0 ? static_cast<size_t>(n) : 0;
    if (!batching || taken == bytes.size()) return static_cast<int>(taken);
  }
  const size_t held = e.unsent.Append(bytes.substr(taken), Allowance());
  if (held > 0) QueueFlush(e);
  if (taken + held == 0) {
    AfterSend(e, WSAEWOULDBLOCK);
    return Fail(WSAEWOULDBLOCK);
  }
  return static_cast<int>(taken + held);
}

bool ShutdownSendNow(SocketEntry& e) {
  if (e.abortive) e.unsent.Clear();
  AfterSend(e, FlushUnsent(e));
  if (e.unsent.empty()) return true;
  e.shutdown_waits = true;
  return false;
}

}  // namespace winsock::detail
