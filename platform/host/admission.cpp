// The spare descriptor, the per-address ledger and the counts of closed
// newcomers with the lines that tell them.
#include "platform/host/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace mxhost {

// Holds the state and arithmetic behind turning newcomers away and leaves the socket calls to the
// caller. A descriptor is kept in reserve, given up for a moment and taken again. A ledger records
// accepted handles per address and, at the limit, discards those no longer open before it refuses.
// Refusals are tallied until a line is due; Take empties the tally and restarts the interval
// without checking the time itself, so Due is asked first. The text functions turn the summary
// into that line.
SpareDescriptor& SpareDescriptor::operator=(SpareDescriptor&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool SpareDescriptor::Take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void SpareDescriptor::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AddressLedger::Admit(uint32_t address, int32_t handle, uint32_t limit) {
  if (limit == 0) return true;
  // The full prune comes before the entry is looked up, since it erases entries and would leave an
  // iterator taken earlier dangling.
  if (size_ >= next_full_prune_) PruneAll();
  auto it = by_address_.try_emplace(address).first;
  if (it->second.count(handle) != 0) {
    // A handle value comes back only after the layer's counter wrapped: the
    // connection it named is gone, and this one takes its place.
    it->second.erase(handle);
    --size_;
  }
  if (it->second.size() >= limit) Prune(it);
  // Prune erases the entry when none of its handles is open, so `it` may be dangling and is
  // fetched again. With a limit of 4 and four handles of which one has closed, three remain and
  // the newcomer becomes the fourth.
  it = by_address_.try_emplace(address).first;
  if (it->second.size() >= limit) return false;
  it->second.insert(handle);
  ++size_;
  return true;
}

void AddressLedger::Forget(uint32_t address, int32_t handle) {
  auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second.erase(handle) == 0) return;
  --size_;
  if (it->second.empty()) by_address_.erase(it);
}

// Drops the address's closed handles, and the address when none is left.
void AddressLedger::Prune(std::map<uint32_t, std::set<int32_t>>::iterator it) {
  std::set<int32_t>& open = it->second;
  for (auto h = open.begin(); h != open.end();) {
    if (still_open_(*h, it->first)) {
      ++h;
    } else {
      h = open.erase(h);
      --size_;
    }
  }
  if (open.empty()) by_address_.erase(it);
}

void AddressLedger::PruneAll() {
  // The iterator moves on before Prune runs, because Prune may erase the entry it is given.
  for (auto it = by_address_.begin(); it != by_address_.end();) Prune(it++);
  // With 1500 handles left the next full prune comes at 3000; with 100 left, at 1024.
  next_full_prune_ = std::max(kMinFullPrune, 2 * size_);
}

void ClosedCount::Count(uint64_t closed) {
  closed_ += closed;
}

void ClosedCount::CountFrom(uint32_t address) {
  ++closed_;
  ++by_address_[address];
}

bool ClosedCount::Due(uint64_t now_ms) const {
  return closed_ > 0 && (!told_ || now_ms - last_line_ms_ >= kReportIntervalMs);
}

ClosedSummary ClosedCount::Take(uint64_t now_ms) {
  ClosedSummary what;
  what.closed = closed_;
  what.addresses = by_address_.size();
  for (const auto& [address, count] : by_address_) {
    // On a tie the lowest address wins: the map runs in ascending order and only a greater count
    // replaces the one held.
    if (count > what.busiest_count) {
      what.busiest = address;
      what.busiest_count = count;
    }
  }
  closed_ = 0;
  by_address_.clear();
  told_ = true;
  last_line_ms_ = now_ms;
  return what;
}

std::string NewConnections(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " new connection" : " new connections");
}

std::string AddressText(uint32_t address) {
  in_addr addr{};
  addr.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::string OutOfDescriptorsLine(const std::string& service, uint64_t limit,
                                 const ClosedSummary& what) {
  return "mxhost: service \"" + service + "\": out of descriptors (limit " + std::to_string(limit) +
         "); closed " + NewConnections(what.closed);
}

std::string AddressLimitLine(const std::string& service, uint32_t limit,
                             const ClosedSummary& what) {
  std::string line = "mxhost: service \"" + service + "\": at the limit of " +
                     std::to_string(limit) + (limit == 1 ? " client" : " clients") +
                     " per address; closed " + NewConnections(what.closed);
  if (what.addresses == 1) return line + " from " + AddressText(what.busiest);
  return line + " from " + std::to_string(what.addresses) + " addresses, most from " +
         AddressText(what.busiest) + " (" + std::to_string(what.busiest_count) + ")";
}

}  // namespace mxhost
