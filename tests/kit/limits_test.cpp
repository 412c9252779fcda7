// The kit's limits: an overlong line and an output queue over its limit drop
// the connection; a flood is read in bounded portions without losing a byte.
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

TEST_F(Limits, LineOfExactlyTheLimitIsKept) {
  EXPECT_EQ(Deliver(5, std::string(kit::kMaxLineLength, 'x')), 1);
  EXPECT_FALSE(kit->IsDropped(1));
  EXPECT_EQ(kit->PendingInput(1), kit::kMaxLineLength);
  EXPECT_EQ(Deliver(5, "\r\n"), 1);
  EXPECT_EQ(kit->ReadData(1).size(), kit::kMaxLineLength);
  EXPECT_THAT(env->calls, IsEmpty());
}

TEST_F(Limits, OverlongLineDropsTheClientAndKeepsEarlierLines) {
  env->sockets[5].inbound = "one\r\ntwo\r\n" + std::string(kit::kMaxLineLength - 10, 'x');
  EXPECT_EQ(Event(5, kRead), 1) << "not over the limit yet";
  // One byte more than the limit in the unterminated line.
  EXPECT_EQ(Deliver(5, std::string(11, 'x') + "more that is never read"), 1 | 4);
  EXPECT_TRUE(kit->IsDropped(1));
  EXPECT_THAT(env->calls, ElementsAre("abort 5"));
  EXPECT_EQ(kit->PendingInput(1), 10u) << "the overlong tail is discarded";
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
  EXPECT_FALSE(kit->IsDropped(1));
  EXPECT_EQ(Deliver(6, "hi\n"), 1);
  EXPECT_EQ(kit->ReadData(1), u"hi");
}

TEST_F(Limits, OverlongLineInOneEventGivesFiveAtOnce) {
  EXPECT_EQ(Deliver(5, "ok\n" + std::string(kit::kMaxLineLength + 1, 'x')), 1);
  EXPECT_FALSE(kit->IsDropped(1)) << "the read limit stopped short of the line limit";
  // The caller takes the complete line; the next portion brings the tail over the limit.
  EXPECT_EQ(kit->ReadData(1), u"ok");
  EXPECT_EQ(Event(5, kRead), 5);
  EXPECT_EQ(kit->PendingInput(1), 0u);
}

TEST_F(Limits, OutputQueueUpToTheLimitIsKept) {
  std::u16string line(kit::kMaxOutputQueue / 4 - 2, u'y');  // with CR LF, a quarter
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(kit->SendData(1, line)) << i;
  EXPECT_EQ(kit->PendingOutput(1), kit::kMaxOutputQueue);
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
  EXPECT_EQ(kit->PendingOutput(1), queued);
  EXPECT_FALSE(kit->SendData(1, line));
  EXPECT_TRUE(kit->IsDropped(1));
  EXPECT_EQ(kit->PendingOutput(1), 0u) << "the queue is given back";
  EXPECT_THAT(env->calls, ElementsAre("abort 5"));
  EXPECT_FALSE(kit->SendData(1, u"short"));
  EXPECT_EQ(OpenSend(5), 4);
  EXPECT_EQ(env->sockets[5].sent, "") << "nothing of the discarded queue goes out";
}

TEST_F(Limits, OneLineLargerThanTheQueueDropsTheClient) {
  OpenSend(5);
  EXPECT_FALSE(kit->SendData(1, std::u16string(kit::kMaxOutputQueue, u'z')));
  EXPECT_TRUE(kit->IsDropped(1));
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
    EXPECT_LE(kit->PendingInput(1), kit::kMaxReadPerEvent + expected.back().size());
    while (kit->DataReady(1)) got.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
    // The other client is served between the flood's portions.
    EXPECT_EQ(Deliver(6, "ping\n"), 1);
    EXPECT_EQ(kit->ReadData(2), u"ping");
  }
  EXPECT_EQ(events, 6);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(kit->PendingInput(1), 0u);
}

TEST_F(Limits, PortionEndingInCrTakesTheLfWithIt) {
  env->sockets[5].inbound = std::string(kit::kMaxReadPerEvent - 1, 'a') + "\r\nnext\r\n";
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(kit->PendingInput(1), kit::kMaxReadPerEvent + 1);
  EXPECT_EQ(kit->ReadData(1).size(), kit::kMaxReadPerEvent - 1);
  EXPECT_FALSE(kit->DataReady(1));
  EXPECT_EQ(env->sockets[5].inbound, "next\r\n");
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(kit->ReadData(1), u"next") << "no empty line from a split CR LF";
  EXPECT_FALSE(kit->DataReady(1));
}

TEST_F(Limits, PortionEndingInCrReadsOnlyOneByteMore) {
  env->sockets[5].inbound = std::string(kit::kMaxReadPerEvent - 1, 'a') + "\r\r\nnext\n";
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(kit->PendingInput(1), kit::kMaxReadPerEvent + 1);
  EXPECT_EQ(env->sockets[5].inbound, "\nnext\n");
}

}  // namespace
}  // namespace kittest
