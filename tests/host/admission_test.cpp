// Who the host does not let in, as plain state: the ledger of open
// connections per source address and its pruning, the count of closed
// newcomers that is told at most once per interval, the lines that tell it,
// and the spare descriptor.
#include "platform/host/admission.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace {

using mxhost::AddressLedger;
using mxhost::ClosedCount;
using mxhost::ClosedSummary;

constexpr uint32_t kHome = 0x7F000001;   // 127.0.0.1
constexpr uint32_t kOther = 0x7F000002;  // 127.0.0.2

// Which handles are open connections, and from where, as the socket layer
// would say; counts how often it was asked.
struct FakeConnections {
  std::set<std::pair<int32_t, uint32_t>> open;
  int asked = 0;

  AddressLedger::StillOpen Checker() {
    return [this](int32_t handle, uint32_t address) {
      ++asked;
      return open.count({handle, address}) != 0;
    };
  }
  bool Admit(AddressLedger& ledger, uint32_t address, int32_t handle, uint32_t limit) {
    const bool admitted = ledger.Admit(address, handle, limit);
    if (admitted) open.insert({handle, address});
    return admitted;
  }
};

TEST(AddressLedger, AnAddressAtItsLimitIsRefusedUntilOneOfItsConnectionsCloses) {
  FakeConnections net;
  AddressLedger ledger(net.Checker());
  EXPECT_TRUE(net.Admit(ledger, kHome, 0x100, 2));
  EXPECT_TRUE(net.Admit(ledger, kHome, 0x101, 2));
  EXPECT_FALSE(net.Admit(ledger, kHome, 0x102, 2));
  EXPECT_TRUE(net.Admit(ledger, kOther, 0x103, 2)) << "another address has its own count";
  EXPECT_EQ(ledger.size(), 3u);

  net.open.erase({0x100, kHome});  // the service closed it
  EXPECT_TRUE(net.Admit(ledger, kHome, 0x104, 2));
  EXPECT_FALSE(net.Admit(ledger, kHome, 0x105, 2));
  EXPECT_EQ(ledger.size(), 3u);

  // A handle that now names a connection from somewhere else is not this
  // address's any more (a value handed out again after the counter wrapped).
  net.open.erase({0x101, kHome});
  net.open.insert({0x101, kOther});
  EXPECT_TRUE(net.Admit(ledger, kHome, 0x106, 2));
}

TEST(AddressLedger, TheLayerIsAskedOnlyWhenAnAddressReachesItsLimit) {
  FakeConnections net;
  AddressLedger ledger(net.Checker());
  for (int32_t h = 0; h < 50; ++h) ASSERT_TRUE(net.Admit(ledger, kHome, 0x100 + h, 100));
  EXPECT_EQ(net.asked, 0);
  for (int32_t h = 50; h < 100; ++h) ASSERT_TRUE(net.Admit(ledger, kHome, 0x100 + h, 100));
  EXPECT_FALSE(net.Admit(ledger, kHome, 0x200, 100));
  EXPECT_EQ(net.asked, 100) << "one look at each of the address's handles";
}

TEST(AddressLedger, ForgetAndTheSameHandleAgain) {
  FakeConnections net;
  AddressLedger ledger(net.Checker());
  ASSERT_TRUE(net.Admit(ledger, kHome, 0x100, 1));
  ledger.Forget(kHome, 0x100);
  ledger.Forget(kHome, 0x999);  // never admitted: nothing happens
  ledger.Forget(kOther, 0x100);
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_EQ(ledger.addresses(), 0u);
  EXPECT_TRUE(net.Admit(ledger, kHome, 0x101, 1));
  // The same handle again is the one connection, not a second.
  EXPECT_TRUE(net.Admit(ledger, kOther, 0x102, 1));
  EXPECT_TRUE(ledger.Admit(kOther, 0x102, 1));
  EXPECT_EQ(ledger.size(), 2u);
}

TEST(AddressLedger, NoLimitRecordsNothing) {
  FakeConnections net;
  AddressLedger ledger(net.Checker());
  for (int32_t h = 0; h < 10; ++h) EXPECT_TRUE(ledger.Admit(kHome, 0x100 + h, 0));
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_EQ(net.asked, 0);
}

// Addresses that connect once and leave are pruned with the rest, so the
// ledger stays within twice what is open (or the minimum) however many
// addresses came and went.
TEST(AddressLedger, AddressesSeenOnceDoNotPileUp) {
  FakeConnections net;
  AddressLedger ledger(net.Checker());
  constexpr int kStaying = 10;
  for (int32_t h = 0; h < kStaying; ++h) ASSERT_TRUE(net.Admit(ledger, kHome, h, 100));
  size_t largest = 0;
  for (int32_t h = kStaying; h < 100000; ++h) {
    const uint32_t address = 0x0A000000 + static_cast<uint32_t>(h);  // 10.x.y.z, once each
    ASSERT_TRUE(net.Admit(ledger, address, h, 3));
    net.open.erase({h, address});  // served and gone
    largest = std::max(largest, ledger.size());
  }
  EXPECT_LE(largest, AddressLedger::kMinFullPrune + 1);
  EXPECT_LE(ledger.addresses(), AddressLedger::kMinFullPrune + 1);
  EXPECT_LT(net.asked, 2 * 100000) << "pruning costs a bounded number of looks per accept";
  for (int32_t h = 100; h < 100 + 100 - kStaying; ++h) {
    ASSERT_TRUE(net.Admit(ledger, kHome, 1000000 + h, 100)) << "the staying ones are still counted";
  }
  EXPECT_FALSE(net.Admit(ledger, kHome, 2000000, 100));
}

TEST(ClosedCount, TheFirstLineAtOnceThenAtMostOnePerInterval) {
  ClosedCount count;
  EXPECT_FALSE(count.Due(0));
  EXPECT_FALSE(count.pending());
  count.CountFrom(kHome);
  EXPECT_TRUE(count.Due(5000));
  ClosedSummary first = count.Take(5000);
  EXPECT_EQ(first.closed, 1u);
  EXPECT_EQ(first.addresses, 1u);
  EXPECT_EQ(first.busiest, kHome);

  count.CountFrom(kOther);
  count.CountFrom(kOther);
  count.CountFrom(kHome);
  EXPECT_TRUE(count.pending());
  EXPECT_FALSE(count.Due(5000 + mxhost::kReportIntervalMs - 1));
  EXPECT_TRUE(count.Due(5000 + mxhost::kReportIntervalMs));
  ClosedSummary second = count.Take(5000 + mxhost::kReportIntervalMs);
  EXPECT_EQ(second.closed, 3u);
  EXPECT_EQ(second.addresses, 2u);
  EXPECT_EQ(second.busiest, kOther);
  EXPECT_EQ(second.busiest_count, 2u);
  EXPECT_FALSE(count.pending());
  EXPECT_FALSE(count.Due(100000)) << "nothing to tell";

  count.Count(256);  // addresses not known
  EXPECT_TRUE(count.Due(100000));
  ClosedSummary third = count.Take(100000);
  EXPECT_EQ(third.closed, 256u);
  EXPECT_EQ(third.addresses, 0u);
}

TEST(ClosedCount, Lines) {
  struct Case {
    std::string line;
    const char* expected;
  } cases[] = {
      {mxhost::OutOfDescriptorsLine("SVCKIT32 Test", 64, {1, 0, 0, 0}),
       "mxhost: service \"SVCKIT32 Test\": out of descriptors (limit 64); closed 1 new connection"},
      {mxhost::OutOfDescriptorsLine("S", 1024, {144, 0, 0, 0}),
       "mxhost: service \"S\": out of descriptors (limit 1024); closed 144 new connections"},
      {mxhost::AddressLimitLine("S", 1, {1, 1, kHome, 1}),
       "mxhost: service \"S\": at the limit of 1 client per address; closed 1 new connection from "
       "127.0.0.1"},
      {mxhost::AddressLimitLine("S", 4, {3, 1, 0xC0000201, 3}),
       "mxhost: service \"S\": at the limit of 4 clients per address; closed 3 new connections "
       "from 192.0.2.1"},
      {mxhost::AddressLimitLine("S", 4, {9, 3, kOther, 5}),
       "mxhost: service \"S\": at the limit of 4 clients per address; closed 9 new connections "
       "from 3 addresses, most from 127.0.0.2 (5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

// The process's open descriptors, the listing's own left out.
std::set<int> Descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

TEST(SpareDescriptor, HoldsOneCloseOnExecDescriptorUntilReleased) {
  const std::set<int> before = Descriptors();
  {
    mxhost::SpareDescriptor spare;
    EXPECT_FALSE(spare.held());
    ASSERT_TRUE(spare.Take());
    ASSERT_TRUE(spare.Take());  // taken once however often asked
    EXPECT_TRUE(spare.held());
    std::set<int> added = Descriptors();
    for (int fd : before) added.erase(fd);
    ASSERT_EQ(added.size(), 1u);
    const int fd = *added.begin();
    char path[64];
    char target[64] = "";
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ASSERT_GT(::readlink(path, target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a program the service starts has none";

    spare.Release();
    EXPECT_FALSE(spare.held());
    EXPECT_EQ(Descriptors(), before);

    ASSERT_TRUE(spare.Take());
    mxhost::SpareDescriptor moved = std::move(spare);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(spare.held());  // a moved-from one holds nothing
    EXPECT_EQ(Descriptors().size(), before.size() + 1);
  }
  EXPECT_EQ(Descriptors(), before) << "closed with its owner";
}

}  // namespace
