// Who the host lets in on a service's listening socket, when letting in is
// not the answer: the descriptor it keeps in reserve so that a newcomer can
// be closed at once while the process is out of descriptors, the ledger of
// open connections per source address behind the optional limit, and the
// count of closed newcomers that goes to standard error at most once per
// interval. Plain state and policy; the host's routines (host_state.cpp) do
// the socket calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace mxhost {

// Newcomers closed in one accept event while out of descriptors; the rest
// wait for the next event, one back-off later.
constexpr int kMaxClosedPerAccept = 256;
// At most one line per service and reason in this time.
constexpr uint64_t kReportIntervalMs = 10000;
// How often a line held back by the interval is looked at again.
constexpr uint32_t kReportCheckMs = 1000;

// One descriptor held open (/dev/null, close-on-exec) and given up only for
// the moment it takes to accept a newcomer and close it.
class SpareDescriptor {
 public:
  SpareDescriptor() = default;
  ~SpareDescriptor() { Release(); }
  SpareDescriptor(SpareDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SpareDescriptor& operator=(SpareDescriptor&& other) noexcept;
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Holds the descriptor (opens it unless held); false, with errno, when it
  // cannot be opened.
  bool Take();
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The connections a service accepted and still has open, per source
// address (IPv4, host byte order). The host does not see a connection
// closed; `still_open(handle, address)` says whether a handle it accepted is
// still an open connection from that address, and closed ones are pruned:
// an address's own when it reaches its limit, and all of them whenever the
// ledger has grown to twice what the last full prune left (at least
// kMinFullPrune), so addresses seen once do not pile up.
class AddressLedger {
 public:
  using StillOpen = std::function<bool(int32_t handle, uint32_t address)>;
  static constexpr size_t kMinFullPrune = 1024;

  explicit AddressLedger(StillOpen still_open) : still_open_(std::move(still_open)) {}

  // Records `handle` for `address` unless the address already has `limit`
  // open connections; false when it has (nothing is recorded then). A limit
  // of 0 is no limit: nothing is recorded, and every handle is admitted.
  bool Admit(uint32_t address, int32_t handle, uint32_t limit);
  // A handle admitted but not handed out after all (closed at once).
  void Forget(uint32_t address, int32_t handle);
  // Handles recorded, closed or not, over all addresses.
  size_t size() const { return size_; }
  size_t addresses() const { return by_address_.size(); }

 private:
  void Prune(std::map<uint32_t, std::set<int32_t>>::iterator it);
  void PruneAll();

  StillOpen still_open_;
  std::map<uint32_t, std::set<int32_t>> by_address_;
  size_t size_ = 0;
  size_t next_full_prune_ = kMinFullPrune;
};

// What was closed for one reason since the last line about it.
struct ClosedSummary {
  uint64_t closed = 0;
  size_t addresses = 0;        // distinct source addresses (0 when not known)
  uint32_t busiest = 0;        // the address closed most often
  uint64_t busiest_count = 0;  // and how often
};

// Counts newcomers closed for one reason and lets a line about them out at
// most once per kReportIntervalMs: the first at once, later ones when the
// interval since the last line has passed.
class ClosedCount {
 public:
  void Count(uint64_t closed);       // more closed, their addresses not known
  void CountFrom(uint32_t address);  // one more closed, from this address
  bool pending() const { return closed_ > 0; }
  // A line is due: something to tell and the interval has passed.
  bool Due(uint64_t now_ms) const;
  // What was counted since the last line; the interval starts anew.
  ClosedSummary Take(uint64_t now_ms);

 private:
  uint64_t closed_ = 0;
  std::map<uint32_t, uint64_t> by_address_;
  bool told_ = false;
  uint64_t last_line_ms_ = 0;
};

// "1 new connection", "3 new connections".
std::string NewConnections(uint64_t count);
// "127.0.0.1".
std::string AddressText(uint32_t address);

// mxhost: service "NAME": out of descriptors (limit 64); closed 3 new connections
std::string OutOfDescriptorsLine(const std::string& service, uint64_t limit,
                                 const ClosedSummary& what);
// mxhost: service "NAME": at the limit of 4 clients per address; closed 3 new
// connections from 127.0.0.2 (or: from 5 addresses, most from 127.0.0.2 (2))
std::string AddressLimitLine(const std::string& service, uint32_t limit, const ClosedSummary& what);

}  // namespace mxhost
