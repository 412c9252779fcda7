// Output coalescing: the send path, the list of sockets the loop flushes
// before it waits, shutdown and close with held bytes, and the descriptors
// of closed sockets still draining.
//
// The flush is one function, WriteOut, over the sockets that have held
// bytes: it only calls send on descriptors and records what each call did;
// every other step (consuming the buffers, errors, FD_WRITE, a waiting
// shutdown) runs after it, on the loop's thread, from those records. That is
// what lets a large flush be spread over the flush pool: the pool's threads
// run WriteOut on disjoint parts of the records while the loop thread does
// the same, and the loop reads the records only once all are done.
//
// When the flush is parallel, a round sends only its first few pieces at
// once and holds the rest for the flush, so a fan-out to many sockets is
// spread too, while a lone line still goes out without waiting.
#include "platform/sockets/output.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sockets/async_select.h"
#include "platform/sockets/flush_pool.h"
#include "platform/sockets/wsa_errors.h"
#include "platform/windows/windows.h"

namespace winsock::detail {
namespace {

// One socket's part of a flush: what to write, then what send did.
struct FlushJob {
  SOCKET handle;
  int fd;
  std::string_view bytes;
  ssize_t sent = 0;
  int err = 0;  // errno when sent < 0
};

void WriteOut(std::span<FlushJob> jobs) {
  for (FlushJob& job : jobs) {
    do {
      job.sent = ::send(job.fd, job.bytes.data(), job.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (job.sent < 0 && errno == EINTR);
    job.err = job.sent < 0 ? errno : 0;
  }
}

void WriteOutPart(void* jobs, size_t begin, size_t end) {
  WriteOut(std::span<FlushJob>(static_cast<FlushJob*>(jobs) + begin, end - begin));
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// A send that failed for good ends the output: what is held is dropped, and
// the error waits for the socket's next call.
void TakeResult(SocketEntry& e, const FlushJob& job) {
  if (job.sent >= 0) {
    e.unsent.Consume(static_cast<size_t>(job.sent));
    if (e.unsent.empty() && HeldTotal() > kMaxKeptTotal) e.unsent.Clear();
  } else if (!WouldBlock(job.err)) {
    const int wsa = WsaErrorFromErrno(job.err);
    e.flush_error = wsa;
    e.flush_error_read = false;
    e.unsent.Clear();
    e.shutdown_waits = false;
    AfterSend(e, wsa);
  }
  if (e.unsent.empty() && e.shutdown_waits) {
    e.shutdown_waits = false;
    ::shutdown(e.fd, SHUT_WR);
  }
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
    if (!e->unsent.empty()) jobs->push_back({s, e->fd, e->unsent.View()});
  }
  queued.clear();
  if (jobs->size() >= kMinSpreadJobs) {
    RunSpread(jobs->size(), WriteOutPart, jobs->data());
  } else {
    WriteOut(*jobs);
  }
  for (const FlushJob& job : *jobs) {
    SocketEntry& e = *Sockets().Find(job.handle);  // nothing ran since the lookup
    TakeResult(e, job);
    AfterFlush(e);
  }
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

// A closed socket's descriptor that stays open until its bytes are out.
struct Draining {
  SendBuffer unsent;
  uint64_t deadline_ms = 0;
};

std::unordered_map<int, Draining>& DrainingByFd() {
  static auto* draining = new std::unordered_map<int, Draining>;
  return *draining;
}

size_t draining_bytes = 0;
// Runs while any descriptor drains.
win::LoopTimerId drain_check = 0;

void StopDraining(int fd) {
  auto& all = DrainingByFd();
  auto it = all.find(fd);
  if (it == all.end()) return;
  draining_bytes -= it->second.unsent.size();
  all.erase(it);
  win::UnwatchFd(fd);
  ::close(fd);
  if (all.empty()) {
    win::KillLoopTimer(drain_check);
    drain_check = 0;
  }
}

void CheckDraining() {
  const uint64_t now = win::GetTickCount64();
  std::vector<int> late;
  for (const auto& [fd, d] : DrainingByFd()) {
    if (now >= d.deadline_ms) late.push_back(fd);
  }
  for (int fd : late) StopDraining(fd);
}

void OnDrainable(int fd) {
  auto it = DrainingByFd().find(fd);
  if (it == DrainingByFd().end()) return;
  SendBuffer& unsent = it->second.unsent;
  FlushJob job{0, fd, unsent.View()};
  WriteOut({&job, 1});
  if (job.sent < 0 && WouldBlock(job.err)) return;
  if (job.sent > 0) {
    draining_bytes -= static_cast<size_t>(job.sent);
    unsent.Consume(static_cast<size_t>(job.sent));
  }
  // Done, or the connection failed and nobody is left to tell.
  if (unsent.empty() || job.sent < 0) StopDraining(fd);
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
  // A send the open sockets' total has no room for is unbatched.
  const bool batching = Batching(e, posix_flags) && e.unsent.GrowthFor(bytes.size()) <= Allowance();
  // Held bytes go before new ones, and make room when the new ones do not fit.
  if (!e.unsent.empty() && (!batching || bytes.size() > e.unsent.room())) {
    FlushUnsent(e);
    AfterFlush(e);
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

void FlushUnsent(SocketEntry& e) {
  if (e.unsent.empty()) return;
  FlushJob job{e.handle, e.fd, e.unsent.View()};
  WriteOut({&job, 1});
  TakeResult(e, job);
}

bool ShutdownSendNow(SocketEntry& e) {
  if (e.abortive) e.unsent.Clear();
  FlushUnsent(e);
  if (e.unsent.empty()) return true;
  e.shutdown_waits = true;
  return false;
}

void CloseDescriptor(SocketEntry& e) {
  if (e.abortive) e.unsent.Clear();
  FlushUnsent(e);
  const int fd = e.fd;
  const size_t left = e.unsent.size();
  if (left == 0 || draining_bytes + left > kMaxDrainingBytes ||
      !win::WatchFd(fd, EPOLLOUT, [fd](uint32_t) { OnDrainable(fd); })) {
    e.unsent.Clear();
    ::close(fd);
    return;
  }
  auto& all = DrainingByFd();
  if (all.empty()) drain_check = win::SetLoopTimer(kDrainCheckMs, CheckDraining);
  draining_bytes += left;
  Draining& draining = all[fd];
  draining.unsent = std::move(e.unsent);  // out of the open sockets' total
  draining.deadline_ms = win::GetTickCount64() + kDrainAtCloseMs;
}

void AbandonDraining() {
  std::vector<int> fds;
  for (const auto& [fd, d] : DrainingByFd()) fds.push_back(fd);
  for (int fd : fds) StopDraining(fd);
}

bool KnownEmpty(const SocketEntry& e, int posix_flags, int len) {
  return posix_flags == 0 && len > 0 && e.events != 0 && win::Dispatching() &&
         e.drained_round == win::DispatchRound();
}

void NoteReceived(SocketEntry& e, int posix_flags, int len, ssize_t got) {
  if (posix_flags == 0 && got > 0 && got < len && e.events != 0 && win::Dispatching()) {
    e.drained_round = win::DispatchRound();
  }
}

}  // namespace winsock::detail
