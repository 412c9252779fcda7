// Time-outs: the due mask, SetTimeout, the walk of CheckTimeouts, and
// deadlines that follow the monotonic clock, not the wall clock.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <utility>
#include <vector>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

constexpr int32_t kAllTimers = 0x3FFFFC;  // bit numbers 2 to 21

class Timeouts : public KitFixture {
 protected:
  void SetAllTimers(int32_t handle, int32_t seconds) {
    for (int i = 1; i <= kit::kSlotCount; ++i) kit->SetTimeout(handle, i, seconds);
  }
};

TEST_F(Timeouts, FreshSlotHasEveryTimerDueThenTheIdleBit) {
  kit->Add(5);
  int32_t mask = 0;
  EXPECT_EQ(kit->CheckTimeouts(0, mask), 1);
  EXPECT_EQ(mask, kAllTimers);
  AdvanceSeconds(300);
  EXPECT_EQ(DueMask(), kAllTimers) << "due only when the clock is past the deadline";
  env->monotonic_ns += 1;
  EXPECT_EQ(DueMask(), kAllTimers | 1);
}

TEST_F(Timeouts, SlotGrownForASecondClientStartsWithEveryTimerDue) {
  kit->Add(5);
  SetAllTimers(1, 3600);
  kit->Add(6);
  int32_t mask = 0;
  EXPECT_EQ(kit->CheckTimeouts(0, mask), 2);
  EXPECT_EQ(mask, kAllTimers);
}

TEST_F(Timeouts, TimersAnHourAwayLeaveOnlyTheIdleBit) {
  kit->Add(5);
  SetAllTimers(1, 3600);
  EXPECT_EQ(DueMask(), -1);
  AdvanceSeconds(301);
  EXPECT_EQ(DueMask(), 1);
  AdvanceSeconds(3600 - 301);
  EXPECT_EQ(DueMask(), 1) << "the hour is up only after the hour";
  env->monotonic_ns += 1;
  EXPECT_EQ(DueMask(), kAllTimers | 1);
}

TEST_F(Timeouts, SingleTimerBits) {
  struct Case {
    int32_t index;
    int32_t seconds;
    int64_t later_ns;
    int32_t mask;  // -1: nothing due
  };
  const Case cases[] = {
      {3, -1, 0, 16},       {3, 0, 0, -1},  {3, 0, 1, 16},   {1, -1, 0, 4},
      {20, -5, 0, 1 << 21}, {0, -1, 0, -1}, {21, -1, 0, -1},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnvironment>();
    kit::Clients kit(env);
    kit.Add(5);
    for (int i = 1; i <= kit::kSlotCount; ++i) kit.SetTimeout(1, i, 3600);
    kit.SetTimeout(1, c.index, c.seconds);
    env->monotonic_ns += c.later_ns;
    int32_t mask = -1;
    if (kit.CheckTimeouts(0, mask) == 0) mask = -1;
    EXPECT_EQ(mask, c.mask) << "timer " << c.index << " at " << c.seconds << " s";
  }
}

TEST_F(Timeouts, SetTimeoutOutsideTheTableChangesNothing) {
  kit->Add(5);
  SetAllTimers(1, 3600);
  kit->SetTimeout(2, 1, -1);
  kit->SetTimeout(-1, 1, -1);
  EXPECT_EQ(DueMask(), -1);
}

TEST_F(Timeouts, SetTimeoutOnAFreeRecordStoresForItsNextClient) {
  kit->Add(5);
  kit->CloseClient(1);
  SetAllTimers(1, 3600);
  EXPECT_EQ(DueMask(), -1) << "free records are never reported";
  kit->Add(6);
  EXPECT_EQ(DueMask(), -1);
}

TEST_F(Timeouts, StartPositions) {
  for (int32_t s : {5, 6, 7}) kit->Add(s);
  SetAllTimers(2, 3600);
  int32_t mask = 0;
  EXPECT_EQ(kit->CheckTimeouts(-5, mask), 1);
  EXPECT_EQ(kit->CheckTimeouts(0, mask), 1);
  EXPECT_EQ(kit->CheckTimeouts(1, mask), 3) << "client 2 has nothing due";
  EXPECT_EQ(mask, kAllTimers);
  mask = 12345;
  EXPECT_EQ(kit->CheckTimeouts(3, mask), 0) << "nothing after 3";
  EXPECT_EQ(mask, 12345) << "no record examined, Mask as the caller set it";
  EXPECT_EQ(kit->CheckTimeouts(99, mask), 0);
  EXPECT_EQ(mask, 12345);
  EXPECT_EQ(kit->CheckTimeouts(INT32_MAX, mask), 0);
  EXPECT_EQ(mask, 12345);
  // A record examined but not due leaves Mask at 0.
  SetAllTimers(3, 3600);
  EXPECT_EQ(kit->CheckTimeouts(1, mask), 0);
  EXPECT_EQ(mask, 0);
}

TEST_F(Timeouts, NoRecordInUseLeavesMask) {
  kit->Add(5);
  kit->CloseClient(1);
  int32_t mask = 777;
  EXPECT_EQ(kit->CheckTimeouts(0, mask), 0);
  EXPECT_EQ(mask, 777);
}

TEST_F(Timeouts, WalkFindsEveryDueClientInOrder) {
  for (int32_t s = 10; s < 20; ++s) kit->Add(s);
  for (int32_t h : {2, 5, 6, 9}) SetAllTimers(h, 3600);
  kit->CloseClient(3);
  std::vector<int32_t> due;
  int32_t mask = 0;
  for (int32_t h = kit->CheckTimeouts(0, mask); h != 0; h = kit->CheckTimeouts(h, mask)) {
    due.push_back(h);
  }
  EXPECT_EQ(due, (std::vector<int32_t>{1, 4, 7, 8, 10}));
}

TEST_F(Timeouts, TrafficRestartsTheIdleDeadline) {
  kit->Add(5);
  SetAllTimers(1, 3600);
  AdvanceSeconds(299);
  Deliver(5, "x\n");
  AdvanceSeconds(299);
  EXPECT_EQ(DueMask(), -1);
  AdvanceSeconds(2);
  EXPECT_EQ(DueMask(), 1);
}

// Deadlines follow the monotonic clock: a wall-clock step of an hour either
// way (daylight saving, a clock set by hand) neither idles a client out nor
// keeps one from idling out.
TEST_F(Timeouts, WallClockJumpsDoNotMoveDeadlines) {
  for (double jump : {1.0 / 24, -1.0 / 24}) {
    auto env = std::make_shared<FakeEnvironment>();
    kit::Clients kit(env);
    kit.Add(5);
    for (int i = 1; i <= kit::kSlotCount; ++i) kit.SetTimeout(1, i, 600);
    env->local_now += jump;
    int32_t mask = 0;
    EXPECT_EQ(kit.CheckTimeouts(0, mask), 0) << jump;
    env->monotonic_ns += 301 * kSecond;
    EXPECT_EQ(kit.CheckTimeouts(0, mask), 1) << jump;
    EXPECT_EQ(mask, 1) << jump;
    kit.Add(6);
    EXPECT_DOUBLE_EQ(kit.ClientCreate(2), 45000.5 + jump) << "creation time is local time";
  }
}

// CheckTimeouts answers from its index; the plain scan of every record is
// the model. Random clients come and go, send and receive (which restarts
// their idle deadlines), set timers to the past, the present and the future,
// and the clock moves forward and, now and then, back; after every step
// each kind of walk must give the scan's results and masks.
TEST_F(Timeouts, IndexAnswersAsThePlainScanDoes) {
  std::mt19937 random(2024);
  std::vector<int32_t> sockets;  // of the clients in use
  int32_t next_socket = 10;
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto compare = [&](int32_t start, int step) {
    const int32_t preset = static_cast<int32_t>(random() % 4) - 1;  // what the caller left in Mask
    int32_t indexed = preset, scanned = preset;
    ASSERT_EQ(kit->CheckTimeouts(start, indexed), KitPeer().CheckTimeoutsByScan(start, scanned))
        << "step " << step << ", Start " << start;
    ASSERT_EQ(indexed, scanned) << "step " << step << ", Start " << start;
  };
  for (int step = 0; step < 6000; ++step) {
    switch (pick(10)) {
      case 0:
      case 1:
        if (sockets.size() < 6) {
          sockets.push_back(next_socket);
          const int32_t handle = kit->Add(next_socket++);
          // Most get all their timers, so that often nothing at all is due.
          if (random() % 4 != 0) SetAllTimers(handle, static_cast<int32_t>(pick(900)) + 1);
        }
        break;
      case 2:
        if (!sockets.empty()) {
          size_t i = pick(sockets.size());
          kit->CloseClient(FindBySocket(sockets[i]));
          sockets.erase(sockets.begin() + static_cast<long>(i));
        }
        break;
      case 3:
      case 4: {
        // Handles outside the table and slot numbers outside 1 to 20 too.
        const int32_t handle =
            static_cast<int32_t>(pick(static_cast<size_t>(KitPeer().UpperBound()) + 3));
        const int32_t slot = static_cast<int32_t>(pick(22));
        // Often right at the present, where "due" turns on one nanosecond.
        const int32_t seconds = random() % 3 == 0 ? static_cast<int32_t>(pick(3)) - 1
                                                  : static_cast<int32_t>(pick(700)) - 100;
        kit->SetTimeout(handle, slot, seconds);
        break;
      }
      case 5:
        if (!sockets.empty()) {
          const int32_t socket = sockets[pick(sockets.size())];
          if (random() % 2 == 0) {
            Deliver(socket, "line\n");
          } else {
            OpenSend(socket);
          }
        }
        break;
      case 6:
        env->monotonic_ns += static_cast<int64_t>(pick(400)) * kSecond;
        break;
      case 7:
        env->monotonic_ns += static_cast<int64_t>(pick(3)) - 1;  // a deadline's own reading
        break;
      case 8:
        if (random() % 8 == 0) env->monotonic_ns -= static_cast<int64_t>(pick(200)) * kSecond;
        break;
      default:
        break;
    }
    compare(0, step);
    compare(-5, step);
    compare(static_cast<int32_t>(pick(static_cast<size_t>(KitPeer().UpperBound()) + 2)), step);
    compare(KitPeer().UpperBound(), step);
    compare(INT32_MAX, step);
    // A whole walk as the test service does it, one Mask for all of it.
    int32_t h = 0, indexed = 0, scanned = 0;
    std::vector<std::pair<int32_t, int32_t>> by_index, by_scan;
    do {
      h = kit->CheckTimeouts(h, indexed);
      by_index.emplace_back(h, indexed);
    } while (h > 0);
    do {
      h = KitPeer().CheckTimeoutsByScan(h, scanned);
      by_scan.emplace_back(h, scanned);
    } while (h > 0);
    ASSERT_EQ(by_index, by_scan) << "step " << step;
  }
}

}  // namespace
}  // namespace kittest
