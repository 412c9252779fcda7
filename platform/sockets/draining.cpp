// Closed sockets' descriptors kept open, by descriptor, until their bytes
// are out, the connection fails, or their time is up.
#include "platform/sockets/draining.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sockets/write_out.h"
#include "platform/windows/windows.h"

namespace winsock::detail {
namespace {

struct Draining {
  SendBuffer unsent;  // counted in no total: the socket is closed
  uint64_t deadline_ms = 0;
};

std::unordered_map<int, Draining>& DrainingByFd() {
  static auto* draining = new std::unordered_map<int, Draining>;
  return *draining;
}

size_t draining_bytes = 0;
// Set while any descriptor drains.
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
  FlushJob job{nullptr, fd, unsent.View()};
  WriteOut({&job, 1});
  if (job.sent < 0 && WouldBlock(job.err)) return;
  if (job.sent > 0) {
    draining_bytes -= static_cast<size_t>(job.sent);
    unsent.Consume(static_cast<size_t>(job.sent));
  }
  // Done, or the connection failed and nobody is left to tell.
  if (unsent.empty() || job.sent < 0) StopDraining(fd);
}

}  // namespace

// A failed last flush needs no report: the socket is gone.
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

}  // namespace winsock::detail
