// What one client can make the kit hold beyond its own bounds: the total of
// all output queues, and the input of a sender whose lines fill the queues of
// clients that read slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

std::u16string Wide(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FlowControl : public KitFixture {
 protected:
  static constexpr int32_t kWindow = 77;
  static constexpr int64_t kMs = kSecond / 1000;

  void SetUp() override {
    ASSERT_EQ(kit->StartupService(u"S", u"V", 1, kWindow), env->service_port);
    for (int32_t socket : {5, 6, 7}) ASSERT_GT(kit->Add(socket), 0);
  }

  // A line of the client on `socket` is being handled (as in an echo).
  void HandleLine(int32_t socket) {
    ASSERT_EQ(Deliver(socket, "line\r\n") & 1, 1);
    ASSERT_EQ(kit->ReadData(kit->IterateClients(socket - 5)), u"line");
  }
  // Sends to `to` until its queue holds more than `bytes`.
  void Fill(int32_t to, size_t bytes) {
    const std::u16string text(998, u'e');
    while (KitPeer().PendingOutput(to) <= bytes) ASSERT_TRUE(kit->SendData(to, text));
  }
  // Client 2 reads slowly: its first flush is refused.
  void SlowReader() {
    env->sockets[6].refuse = true;
    OpenSend(6);
  }
  // Lets time pass with the tick's CheckTimeouts every 250 ms.
  void Pass(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 250) {
      env->monotonic_ns += 250 * kMs;
      int32_t mask = 0;
      kit->CheckTimeouts(0, mask);
    }
  }
  // Client 2's peer takes `bytes` more of its queue.
  void Take(size_t bytes) {
    env->sockets[6].refuse = false;
    env->sockets[6].send_script = {static_cast<int>(bytes), -1};
    OpenSend(6);
  }
  bool Posted(int32_t socket) const {
    for (const auto& p : env->posted) {
      if (p.wp == socket && p.lp == kRead) return true;
    }
    return false;
  }
};

// The total bounds the storage of every live client's buffers, input
// included, and drops the largest holder first.
TEST_F(FlowControl, TotalMemoryBoundDropsTheLargestHoldersFirst) {
  ASSERT_TRUE(kit->SendData(1, std::u16string(20'000, u'a')));
  ASSERT_TRUE(kit->SendData(3, std::u16string(5'000, u'c')));
  Deliver(6, std::string(40'000, 'x'));  // an unfinished line
  const size_t before = KitPeer().TotalMemory();
  EXPECT_GE(before, 65'000u);
  EXPECT_EQ(KitPeer().TotalOutput(), 25'004u) << "the bytes queued, for comparison";

  KitPeer().SetMaxTotalOutput(before - 1);
  EXPECT_TRUE(KitPeer().IsDropped(2)) << "its unfinished line is the largest";
  EXPECT_FALSE(KitPeer().IsDropped(1));
  EXPECT_FALSE(KitPeer().IsDropped(3));
  EXPECT_THAT(KitPeer().DropReason(2), HasSubstr("memory of all clients over"));
  EXPECT_THAT(env->warned, ElementsAre(HasSubstr("dropped client 2 (socket 6): memory")));
  EXPECT_EQ(Event(6, kRead), 4) << "reported gone, the caller's close path runs";
  EXPECT_LE(KitPeer().TotalMemory(), before - 1);

  // The one being sent to may be the largest: its SendData then fails.
  KitPeer().SetMaxTotalOutput(KitPeer().TotalMemory() + 1000);
  EXPECT_FALSE(kit->SendData(3, std::u16string(30'000, u'c')));
  EXPECT_TRUE(KitPeer().IsDropped(3));
  // Sent and freed queues leave the total.
  EXPECT_EQ(OpenSend(5), 2);
  EXPECT_EQ(KitPeer().TotalOutput(), 0u);
  for (int32_t h : {1, 2, 3}) kit->CloseClient(h);
  EXPECT_EQ(KitPeer().TotalMemory(), 0u);
}

// The hold falls on the sender whose lines fill a lagging queue, not on a
// client that sends a line now and then to the same reader.
TEST_F(FlowControl, OnlyTheSenderFillingALaggingQueueIsHeld) {
  SlowReader();
  HandleLine(7);  // client 3 sends a little to the reader while it lags
  Fill(2, kit::kOutputHighWater);
  HandleLine(7);
  ASSERT_TRUE(kit->SendData(2, u"now and then"));
  EXPECT_FALSE(KitPeer().InputHeld(3));

  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  EXPECT_TRUE(KitPeer().InputHeld(1));
  EXPECT_FALSE(KitPeer().InputHeld(3));
  EXPECT_FALSE(KitPeer().InputHeld(2));

  // The held sender's next bytes wait in its socket, its lines behind it too.
  int recv_calls = env->sockets[5].recv_calls;
  env->sockets[5].inbound += "more\r\n";
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(env->sockets[5].recv_calls, recv_calls);
  EXPECT_FALSE(kit->DataReady(1));
  EXPECT_FALSE(Posted(5));

  // The reader drains below the low water mark: the sender gets a read event.
  Take(KitPeer().PendingOutput(2) - kit::kOutputLowWater);
  EXPECT_TRUE(KitPeer().InputHeld(1)) << "not below the low water mark yet";
  Take(KitPeer().PendingOutput(2));
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(kit->ReadData(1), u"more");
  EXPECT_TRUE(env->warned.empty());
}

// A lagging reader whose peer takes (next to) nothing for a second holds
// nobody any more; after ten seconds of it, it is dropped.
TEST_F(FlowControl, StoppedReaderHoldsNobodyAndIsDropped) {
  SlowReader();
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  ASSERT_TRUE(KitPeer().InputHeld(1));
  Pass(500);
  EXPECT_TRUE(KitPeer().InputHeld(1)) << "not stalled long enough to count as stopped";
  Pass(1000);
  EXPECT_TRUE(KitPeer().StoppedReader(2));
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_TRUE(Posted(5));

  // Lines that reach the stopped reader now hold nobody.
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 3 * kit::kHoldCharge);
  EXPECT_FALSE(KitPeer().InputHeld(1));

  Pass(8000);
  EXPECT_FALSE(KitPeer().IsDropped(2)) << "under ten seconds stalled";
  Pass(1000);
  EXPECT_TRUE(KitPeer().IsDropped(2));
  EXPECT_THAT(KitPeer().DropReason(2), HasSubstr("for 10 s"));
}

// Progress is what the peer received, not what the socket took: a socket
// whose system buffer takes bytes that never reach the peer is stalled too.
TEST_F(FlowControl, ProgressIsMeasuredAtThePeer) {
  SlowReader();
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  env->sockets[6].in_flight = SIZE_MAX;
  for (int i = 0; i < 6; ++i) {
    Take(8 * 1024);  // 32 KiB a second into the socket, none to the peer
    Pass(250);
  }
  EXPECT_TRUE(KitPeer().StoppedReader(2));
}

// Readers that take at least the minimum rate stay however long they lag;
// one that stops and starts again keeps its stalled time and is dropped.
TEST_F(FlowControl, SteadyReaderStaysPulsingReaderGoes) {
  const struct {
    const char* name;
    size_t per_second;  // what the peer takes while it reads
    int64_t pause_ms;   // how long it stops between reads (0: never)
    bool dropped;
  } cases[] = {
      {"steady at the minimum rate", kit::kMinDrainRate + 1024, 0, false},
      {"steady at 100 kB/s", 100'000, 0, false},
      {"a byte a second", 1, 0, true},
      {"stops 4 s, catches up, again", 1'000'000, 4000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = std::make_shared<FakeEnvironment>();
    kit = std::make_unique<kit::Clients>(env);
    SetUp();
    SlowReader();
    HandleLine(5);
    for (int64_t ms = 0; ms < 30'000 && !KitPeer().IsDropped(2); ms += 250) {
      Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);  // the sender keeps it lagging
      const bool pausing = c.pause_ms > 0 && ms % (c.pause_ms + 1000) < c.pause_ms;
      if (!pausing) Take(std::max<size_t>(1, c.per_second / 4));
      if (c.pause_ms > 0 && !pausing) Take(KitPeer().PendingOutput(2));  // catches up whole
      Pass(250);
    }
    EXPECT_EQ(KitPeer().IsDropped(2), c.dropped);
  }
}

TEST_F(FlowControl, ClosingTheSlowReaderReleasesTheSender) {
  SlowReader();
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  ASSERT_TRUE(KitPeer().InputHeld(1));
  kit->CloseClient(2);
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_EQ(env->posted.size(), 1u);
  EXPECT_EQ(KitPeer().TotalOutput(), 0u) << "a freed record gives its queue back";
}

// A reader whose connection failed (here a reset) will never catch up: its
// queue is given back and the sender is read again at once; a held client
// whose own connection failed is read again too, so its close is noticed.
TEST_F(FlowControl, ConnectionThatFailedStopsLaggingAtOnce) {
  SlowReader();
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  ASSERT_TRUE(KitPeer().InputHeld(1));
  env->sockets[6].send_error = 10054;  // WSAECONNRESET
  EXPECT_EQ(OpenSend(6), 2);
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_EQ(KitPeer().PendingOutput(2), 0u);
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));

  // Client 1 lags itself and is held by its own lines; then its reset shows.
  env->posted.clear();
  env->sockets[5].refuse = true;
  OpenSend(5);
  HandleLine(5);
  Fill(1, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  ASSERT_TRUE(KitPeer().InputHeld(1));
  env->sockets[5].send_error = 10054;
  OpenSend(5);
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));
}

TEST_F(FlowControl, EveryLiveLaggingReaderMustCatchUp) {
  SlowReader();
  env->sockets[7].refuse = true;
  OpenSend(7);
  HandleLine(5);
  Fill(2, kit::kOutputHighWater + 2 * kit::kHoldCharge);
  Fill(3, kit::kOutputHighWater);
  Take(KitPeer().PendingOutput(2));
  EXPECT_TRUE(KitPeer().InputHeld(1)) << "client 3 still lags";
  EXPECT_TRUE(env->posted.empty());
  env->sockets[7].refuse = false;
  OpenSend(7);
  EXPECT_FALSE(KitPeer().InputHeld(1));
  EXPECT_EQ(env->posted.size(), 1u);
}

// Output that no line caused (a greeting, a broadcast from a timer) holds
// nobody: the event that came since forgot the last sender.
TEST_F(FlowControl, OutputOutsideALineHoldsNobody) {
  SlowReader();
  HandleLine(5);
  EXPECT_EQ(Event(7, kWrite), 2);
  Fill(2, kit::kOutputHighWater + 4 * kit::kHoldCharge);
  EXPECT_FALSE(KitPeer().InputHeld(1));
}

// One read event's lines cause at most kMaxWorkPerTurn units of work (a line
// handed out, a SendData they make); the rest waits for a read event the kit
// posts, so the others are served in between. A line costs what it costs.
TEST_F(FlowControl, ReadEventsWorkIsBounded) {
  const struct {
    const char* name;
    int sends_per_line;
    size_t lines_per_turn;
  } cases[] = {
      {"lines that send nothing", 0, kit::kMaxWorkPerTurn},
      {"an echo to three", 3, kit::kMaxWorkPerTurn / 4},
      {"a line dearer than the bound", static_cast<int>(kit::kMaxWorkPerTurn) * 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = std::make_shared<FakeEnvironment>();
    kit = std::make_unique<kit::Clients>(env);
    SetUp();
    std::string input;
    size_t lines = 2 * c.lines_per_turn + 1;
    if (lines > 10'000) lines = c.lines_per_turn + 5;  // within one read
    for (size_t i = 0; i < lines; ++i) input += std::to_string(i) + "\n";
    ASSERT_LT(input.size(), kit::kMaxReadPerEvent);
    ASSERT_EQ(Deliver(5, input), 1);
    size_t next = 0;
    for (int turn = 0; turn < 3; ++turn) {
      size_t in_turn = 0;
      while (kit->DataReady(1)) {
        ASSERT_EQ(kit->ReadData(1), Wide(std::to_string(next))) << "in order, none lost";
        ++next;
        ++in_turn;
        for (int k = 0; k < c.sends_per_line; ++k) kit->SendData(1 + k % 3, u"x");
      }
      EXPECT_EQ(in_turn, std::min(c.lines_per_turn, lines - (next - in_turn)));
      if (next == lines) break;
      ASSERT_TRUE(Posted(5)) << "a read event for the rest";
      env->posted.clear();
      EXPECT_FALSE(kit->DataReady(1)) << "until it comes";
      ASSERT_EQ(Event(5, kRead), 1);
    }
    EXPECT_EQ(next, lines);
    EXPECT_FALSE(Posted(5));
  }
}

// Complete lines waiting past the read bound leave the socket unread; the
// read it was owed comes once they are taken.
TEST_F(FlowControl, WaitingLinesPastTheReadBoundLeaveTheSocketUnread) {
  std::string input;
  while (input.size() < kit::kMaxReadPerEvent) input += "0123456789abcde\n";
  ASSERT_EQ(input.size(), kit::kMaxReadPerEvent);
  ASSERT_EQ(Deliver(5, input + "tail\n"), 1);
  const int recv_calls = env->sockets[5].recv_calls;
  ASSERT_EQ(Event(5, kRead), 1) << "the next read event, before any line was taken";
  EXPECT_EQ(env->sockets[5].recv_calls, recv_calls) << "lines past the bound still wait";
  EXPECT_EQ(KitPeer().PendingInput(1), kit::kMaxReadPerEvent);
  while (kit->DataReady(1)) EXPECT_EQ(kit->ReadData(1), u"0123456789abcde");
  EXPECT_TRUE(Posted(5)) << "the read it was owed";
  ASSERT_EQ(Event(5, kRead), 1);
  EXPECT_TRUE(kit->DataReady(1));
  EXPECT_EQ(kit->ReadData(1), u"tail");
}

}  // namespace
}  // namespace kittest
