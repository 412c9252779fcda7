// The kit's limits: an overlong line and an output queue over its limit drop
// the connection; a flood is read in bounded portions without losing a byte
// or adding a line; the close after the last byte reads what had arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Limits : public KitFixture {
 protected:
  void SetUp() override { ASSERT_EQ(kit->Add(5), 1); }
};

// A line of exactly the limit passes and one byte more drops the client,
// wherever the stream is cut into recv calls and read events.
TEST_F(Limits, LineLimitIsExactForEverySplit) {
  const size_t max = kit::kMaxLineLength;
  for (size_t length : {max, max + 1}) {
    const std::string stream = "ok\r\n" + std::string(length, 'x') + "\r\nafter\r\n";
    const size_t line_end = 4 + length;
    for (int recv_max : {0, 1000, 1024, 3333}) {
      for (size_t cut :
           {size_t{0}, size_t{5}, line_end - 1, line_end, line_end + 1, line_end + 2}) {
        const std::string what = "length " + std::to_string(length) + ", recv at most " +
                                 std::to_string(recv_max) + ", delivery cut at " +
                                 std::to_string(cut);
        kit->CloseClient(1);
        ASSERT_EQ(kit->Add(5), 1);
        env->sockets[5] = FakeSocket{};
        env->sockets[5].recv_max = recv_max;
        std::vector<std::string> lines;  // long lines as their length, to keep failures short
        int32_t gone = 0;
        for (const std::string& delivery : {stream.substr(0, cut), stream.substr(cut)}) {
          env->sockets[5].inbound = delivery;
          while (!env->sockets[5].inbound.empty() && gone == 0) {
            gone = Event(5, kRead) & 4;
            while (kit->DataReady(1)) {
              std::string line = FakeEnvironment::Narrow(kit->ReadData(1));
              lines.push_back(line.size() > 10 ? std::to_string(line.size()) + " bytes" : line);
            }
          }
        }
        if (length == max) {
          EXPECT_EQ(gone, 0) << what;
          std::vector<std::string> want{"ok", std::to_string(max) + " bytes", "after"};
          // A CR LF that really arrives in two deliveries is two line ends.
          if (cut == line_end + 1) want.insert(want.begin() + 2, "");
          EXPECT_EQ(lines, want) << what;
        } else {
          EXPECT_EQ(gone, 4) << what;
          EXPECT_TRUE(KitPeer().IsDropped(1)) << what;
          EXPECT_EQ(lines, std::vector<std::string>{"ok"}) << what;
        }
      }
    }
  }
}

TEST_F(Limits, OverlongLineDropsTheClientAndKeepsEarlierLines) {
  env->sockets[5].inbound = "one\r\ntwo\r\n" + std::string(kit::kMaxLineLength - 10, 'x');
  EXPECT_EQ(Event(5, kRead), 1) << "not over the limit yet";
  // One byte more than the limit in the unterminated line.
  EXPECT_EQ(Deliver(5, std::string(11, 'x') + "more that is never read"), 1 | 4);
  EXPECT_TRUE(KitPeer().IsDropped(1));
  EXPECT_THAT(env->calls, ElementsAre("abort 5"));
  EXPECT_EQ(KitPeer().PendingInput(1), 10u) << "the overlong tail is discarded";
  EXPECT_EQ(kit->ReadData(1), u"one");
  EXPECT_EQ(kit->ReadData(1), u"two");
  EXPECT_FALSE(kit->DataReady(1));

  // Gone from now on: nothing read or sent, every event reports it.
  int recv_calls = env->sockets[5].recv_calls;
  EXPECT_EQ(Event(5, kRead), 4);
  EXPECT_EQ(Event(5, kWrite), 4);
  EXPECT_EQ(Event(5, kClose), 4);
  EXPECT_EQ(env->sockets[5].recv_calls, recv_calls);
  EXPECT_FALSE(kit->SendData(1, u"x"));
  EXPECT_EQ(env->sockets[5].sent, "");

  // The caller's close path, then the slot serves a new client normally.
  kit->CloseClient(1);
  EXPECT_THAT(env->calls, ElementsAre("abort 5", "closesocket 5"));
  ASSERT_EQ(kit->Add(6), 1);
  EXPECT_FALSE(KitPeer().IsDropped(1));
  EXPECT_EQ(Deliver(6, "hi\n"), 1);
  EXPECT_EQ(kit->ReadData(1), u"hi");
}

TEST_F(Limits, OverlongLineInOneEventGivesFiveAtOnce) {
  EXPECT_EQ(Deliver(5, "ok\n" + std::string(kit::kMaxLineLength + 1, 'x')), 1);
  EXPECT_FALSE(KitPeer().IsDropped(1)) << "the read limit stopped short of the line limit";
  // The caller takes the complete line; the next portion brings the tail over the limit.
  EXPECT_EQ(kit->ReadData(1), u"ok");
  EXPECT_EQ(Event(5, kRead), 5);
  EXPECT_EQ(KitPeer().PendingInput(1), 0u);
}

TEST_F(Limits, OutputQueueUpToTheLimitIsKept) {
  std::u16string line(kit::kMaxOutputQueue / 4 - 2, u'y');  // with CR LF, a quarter
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(kit->SendData(1, line)) << i;
  EXPECT_EQ(KitPeer().PendingOutput(1), kit::kMaxOutputQueue);
  EXPECT_EQ(OpenSend(5), 2);
  EXPECT_EQ(env->sockets[5].sent.size(), kit::kMaxOutputQueue);
}

TEST_F(Limits, OutputQueueOverTheLimitDropsTheClient) {
  std::u16string line(1000, u'y');
  size_t queued = 0;
  while (queued + line.size() + 2 <= kit::kMaxOutputQueue) {
    ASSERT_TRUE(kit->SendData(1, line));
    queued += line.size() + 2;
  }
  EXPECT_EQ(KitPeer().PendingOutput(1), queued);
  EXPECT_FALSE(kit->SendData(1, line));
  EXPECT_TRUE(KitPeer().IsDropped(1));
  EXPECT_EQ(KitPeer().PendingOutput(1), 0u) << "the queue is given back";
  EXPECT_THAT(env->calls, ElementsAre("abort 5"));
  EXPECT_FALSE(kit->SendData(1, u"short"));
  EXPECT_EQ(OpenSend(5), 4);
  EXPECT_EQ(env->sockets[5].sent, "") << "nothing of the discarded queue goes out";
}

TEST_F(Limits, OneLineLargerThanTheQueueDropsTheClient) {
  OpenSend(5);
  EXPECT_FALSE(kit->SendData(1, std::u16string(kit::kMaxOutputQueue, u'z')));
  EXPECT_TRUE(KitPeer().IsDropped(1));
  EXPECT_EQ(env->sockets[5].sent, "");
}

TEST_F(Limits, FloodIsReadInBoundedPortionsWithNothingLost) {
  ASSERT_EQ(kit->Add(6), 2);
  std::string flood;
  std::vector<std::string> expected;
  for (int i = 0; flood.size() < 5 * kit::kMaxReadPerEvent + 123; ++i) {
    expected.push_back("line " + std::to_string(i));
    flood += expected.back() + "\r\n";
  }
  env->sockets[5].inbound = flood;
  env->sockets[5].recv_max = 1000;  // short reads must not carry a portion past the limit

  std::vector<std::string> got;
  int events = 0;
  while (!env->sockets[5].inbound.empty()) {
    size_t before = env->sockets[5].inbound.size();
    ASSERT_EQ(Event(5, kRead), 1);
    ++events;
    size_t taken = before - env->sockets[5].inbound.size();
    EXPECT_LE(taken, kit::kMaxReadPerEvent + 1);
    EXPECT_LE(KitPeer().PendingInput(1), kit::kMaxReadPerEvent + expected.back().size());
    while (kit->DataReady(1)) got.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
    // The other client is served between the flood's portions.
    EXPECT_EQ(Deliver(6, "ping\n"), 1);
    EXPECT_EQ(kit->ReadData(2), u"ping");
  }
  EXPECT_EQ(events, 6);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(KitPeer().PendingInput(1), 0u);
}

// A run of line ends that the read bound cuts is still one line end; only a
// run that really arrives in two deliveries gives an empty line.
TEST_F(Limits, RunOfLineEndsCutByTheReadBoundStaysOne) {
  const size_t bound = kit::kMaxReadPerEvent;
  struct Case {
    const char* what;
    std::string first;   // the first delivery
    std::string second;  // what arrives after it was read
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF cut after the CR",
       std::string(bound - 1, 'a') + "\r\nnext\r\n",
       "",
       {std::string(bound - 1, 'a'), "next"}},
      {"CR LF CR LF cut after the first CR LF",
       std::string(bound - 2, 'a') + "\r\n\r\nnext\r\n",
       "",
       {std::string(bound - 2, 'a'), "next"}},
      {"CR CR LF cut after the first CR",
       std::string(bound - 1, 'a') + "\r\r\nnext\r\n",
       "",
       {std::string(bound - 1, 'a'), "next"}},
      {"a run longer than a recv",
       std::string(bound - 1, 'a') + std::string(3000, '\n') + "z\n",
       "",
       {std::string(bound - 1, 'a'), "z"}},
      {"the delivery ends at the bound, the LF comes later",
       std::string(bound - 1, 'a') + "\r",
       "\nnext\r\n",
       {std::string(bound - 1, 'a'), "", "next"}},
  };
  for (const Case& c : cases) {
    kit->CloseClient(1);
    ASSERT_EQ(kit->Add(5), 1);
    std::vector<std::string> lines;
    for (const std::string& delivery : {c.first, c.second}) {
      env->sockets[5].inbound = delivery;
      while (!env->sockets[5].inbound.empty()) {
        EXPECT_EQ(Event(5, kRead), 1) << c.what;
        EXPECT_LE(KitPeer().PendingInput(1), bound) << c.what;
        while (kit->DataReady(1)) lines.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
      }
    }
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// The close after CloseWhenDoneSending reads what had arrived first, past the
// per-event bound, so those lines are still handed out; no reset.
TEST_F(Limits, CloseAfterSendingReadsWhatArrivedFirst) {
  std::string waiting = "QUIT\r\n";
  std::vector<std::string> expected;
  for (int i = 0; waiting.size() < 3 * kit::kMaxReadPerEvent; ++i) {
    expected.push_back("line " + std::to_string(i));
    waiting += expected.back() + "\r\n";
  }
  env->sockets[5].inbound = waiting;
  OpenSend(5);
  ASSERT_EQ(Event(5, kRead), 1);
  ASSERT_EQ(kit->ReadData(1), u"QUIT");
  kit->CloseWhenDoneSending(1);
  EXPECT_TRUE(kit->SendData(1, u"Bye!"));
  EXPECT_TRUE(KitPeer().IsFree(1));
  EXPECT_THAT(env->calls, ElementsAre("closesocket 5")) << "an orderly close, no abort";
  EXPECT_EQ(env->sockets[5].inbound, "") << "nothing left unread";
  std::vector<std::string> got;
  while (kit->DataReady(1)) got.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
  EXPECT_EQ(got, expected);
}

TEST_F(Limits, CloseAfterSendingReadsAtMostItsBound) {
  const std::string line(99, 'x');
  std::string waiting;
  while (waiting.size() < kit::kMaxInputAtClose + 5000) waiting += line + "\n";
  env->sockets[5].inbound = waiting;
  OpenSend(5);
  kit->CloseWhenDoneSending(1);
  EXPECT_TRUE(kit->SendData(1, u"Bye!"));
  EXPECT_TRUE(KitPeer().IsFree(1));
  EXPECT_EQ(env->sockets[5].inbound.size(), waiting.size() - kit::kMaxInputAtClose);
  size_t lines = 0;
  while (kit->DataReady(1)) {
    EXPECT_EQ(FakeEnvironment::Narrow(kit->ReadData(1)), line);
    ++lines;
  }
  EXPECT_EQ(lines, kit::kMaxInputAtClose / 100) << "every complete line within the bound";
}

// "Bye!" went out whole before the close read an overlong line: it was
// queued and sent, so SendData says True although the read dropped the client.
TEST_F(Limits, LineSentBeforeTheCloseFoundAnOverlongLineWasQueued) {
  OpenSend(5);
  env->sockets[5].inbound = "ok\r\n" + std::string(kit::kMaxLineLength + 1, 'x');
  kit->CloseWhenDoneSending(1);
  EXPECT_TRUE(kit->SendData(1, u"Bye!"));
  EXPECT_EQ(env->sockets[5].sent, "Bye!\r\n");
  EXPECT_TRUE(KitPeer().IsFree(1));
  EXPECT_TRUE(KitPeer().IsDropped(1));
  EXPECT_EQ(kit->ReadData(1), u"ok");
}

TEST_F(Limits, WriteEventThatClosesReportsWhatItRead) {
  kit->SendData(1, u"Bye!");
  kit->CloseWhenDoneSending(1);
  env->sockets[5].inbound = "late\r\n";
  EXPECT_EQ(OpenSend(5), 1 | 2 | 4);
  EXPECT_EQ(kit->ReadData(1), u"late");
  ASSERT_EQ(kit->Add(6), 1);
  kit->SendData(1, u"Bye!");
  kit->CloseWhenDoneSending(1);
  EXPECT_EQ(OpenSend(6), 2 | 4) << "nothing waited";
}

}  // namespace
}  // namespace kittest
