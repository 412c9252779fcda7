// What one client can make the kit hold beyond its own bounds: the total of
// all output queues, and the input of a sender whose lines fill the queues of
// clients that read slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ByteCount, ReadsDigitsWithAnOptionalUnit) {
  const struct {
    const char* text;
    std::optional<size_t> bytes;
  } cases[] = {
      {"500000", 500000},
      {"64K", 64u << 10},
      {"128M", 128u << 20},
      {"1G", size_t{1} << 30},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"K", std::nullopt},
      {"12X", std::nullopt},
      {"12k", std::nullopt},
      {"-5", std::nullopt},
      {"1.5M", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::ParseByteCount(c.text), c.bytes) << c.text;
}

TEST(ByteCount, TheEnvironmentSetsTheTotalBound) {
  setenv("SVCKIT32_MAX_TOTAL_OUTPUT", "3M", 1);
  EXPECT_EQ(kit::MaxTotalOutputFromEnvironment(), 3u << 20);
  setenv("SVCKIT32_MAX_TOTAL_OUTPUT", "lots\n", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kit::MaxTotalOutputFromEnvironment(), kit::kDefaultMaxTotalOutput);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("\"lots\\x0A\" is not a byte count"));
  unsetenv("SVCKIT32_MAX_TOTAL_OUTPUT");
  EXPECT_EQ(kit::MaxTotalOutputFromEnvironment(), kit::kDefaultMaxTotalOutput);
}

class FlowControl : public KitFixture {
 protected:
  static constexpr int32_t kWindow = 77;

  void SetUp() override {
    ASSERT_EQ(kit->StartupService(u"S", u"V", 1, kWindow), env->service_port);
    for (int32_t socket : {5, 6, 7}) ASSERT_GT(kit->Add(socket), 0);
  }

  // Client 1's line is being handled (as in an echo), and the handler sends
  // to `to` until its queue holds more than `bytes`.
  void HandleLineAndSend(int32_t to, size_t bytes) {
    ASSERT_EQ(Deliver(5, "line\r\n"), 1);
    ASSERT_EQ(kit->ReadData(1), u"line");
    Fill(to, bytes);
  }
  void Fill(int32_t to, size_t bytes) {
    const std::u16string text(998, u'e');
    while (kit->PendingOutput(to) <= bytes) ASSERT_TRUE(kit->SendData(to, text));
  }
};

TEST_F(FlowControl, TotalBoundDropsTheLargestQueuesFirst) {
  kit->SetMaxTotalOutput(10'000);
  ASSERT_TRUE(kit->SendData(1, std::u16string(2998, u'a')));
  ASSERT_TRUE(kit->SendData(2, std::u16string(4998, u'b')));
  ASSERT_TRUE(kit->SendData(3, std::u16string(1498, u'c')));
  EXPECT_EQ(kit->TotalOutput(), 9'500u);
  EXPECT_TRUE(kit->SendData(3, std::u16string(998, u'c')));  // 10,500: client 2 goes
  EXPECT_TRUE(kit->IsDropped(2));
  EXPECT_FALSE(kit->IsDropped(1));
  EXPECT_FALSE(kit->IsDropped(3));
  EXPECT_EQ(kit->TotalOutput(), 5'500u);
  EXPECT_THAT(kit->DropReason(2), HasSubstr("total output"));
  EXPECT_THAT(env->warned, ElementsAre(HasSubstr("dropped client 2 (socket 6): total output")));
  EXPECT_EQ(Event(6, kRead), 4) << "reported gone, the caller's close path runs";

  // The one being sent to may be the largest: its SendData then fails.
  EXPECT_FALSE(kit->SendData(3, std::u16string(5000, u'c')));
  EXPECT_TRUE(kit->IsDropped(3));
  EXPECT_EQ(kit->TotalOutput(), 3'000u);
  // Sent and freed queues leave the total.
  EXPECT_EQ(OpenSend(5), 2);
  EXPECT_EQ(kit->TotalOutput(), 0u);
}

TEST_F(FlowControl, SlowReaderHoldsTheSenderUntilItCatchesUp) {
  env->sockets[6].refuse = true;
  OpenSend(6);  // the first flush is refused: client 2 reads slowly
  HandleLineAndSend(2, kit::kOutputHighWater);
  EXPECT_TRUE(kit->InputHeld(1));
  EXPECT_FALSE(kit->InputHeld(2));

  // The sender's next bytes wait in its socket.
  int recv_calls = env->sockets[5].recv_calls;
  EXPECT_EQ(Deliver(5, "more\r\n"), 1);
  EXPECT_EQ(env->sockets[5].recv_calls, recv_calls);
  EXPECT_FALSE(kit->DataReady(1));
  EXPECT_TRUE(env->posted.empty());

  // Client 2 drains below the low water mark: the sender gets a read event.
  env->sockets[6].send_script = {static_cast<int>(kit->PendingOutput(2) - kit::kOutputLowWater)};
  EXPECT_EQ(OpenSend(6), 2);
  EXPECT_TRUE(kit->InputHeld(1)) << "not below the low water mark yet";
  env->sockets[6].refuse = false;
  EXPECT_EQ(OpenSend(6), 2);
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));
  EXPECT_EQ(Event(5, kRead), 1);
  EXPECT_EQ(kit->ReadData(1), u"more");
  EXPECT_TRUE(env->warned.empty());
}

TEST_F(FlowControl, ReaderThatStaysBehindIsDroppedAndReleasesTheSender) {
  env->sockets[6].refuse = true;
  OpenSend(6);
  HandleLineAndSend(2, kit::kOutputHighWater);
  ASSERT_TRUE(kit->InputHeld(1));
  AdvanceSeconds(kit::kMaxLagSeconds);
  int32_t mask = 0;
  kit->CheckTimeouts(0, mask);
  EXPECT_FALSE(kit->IsDropped(2)) << "not longer than the grace time yet";
  AdvanceSeconds(1);
  kit->CheckTimeouts(0, mask);
  EXPECT_TRUE(kit->IsDropped(2));
  EXPECT_THAT(kit->DropReason(2), HasSubstr("for 10 s"));
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));
}

TEST_F(FlowControl, ClosingTheSlowReaderReleasesTheSender) {
  env->sockets[6].refuse = true;
  OpenSend(6);
  HandleLineAndSend(2, kit::kOutputHighWater);
  ASSERT_TRUE(kit->InputHeld(1));
  kit->CloseClient(2);
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_EQ(env->posted.size(), 1u);
  EXPECT_EQ(kit->TotalOutput(), 0u) << "a freed record gives its queue back";
}

// A reader whose connection failed (here a reset) will never catch up: its
// queue is given back and the sender is read again at once, not after the
// grace time; a held client whose own connection failed is read again too,
// so its close is noticed.
TEST_F(FlowControl, ConnectionThatFailedStopsLaggingAtOnce) {
  env->sockets[6].refuse = true;
  OpenSend(6);
  HandleLineAndSend(2, kit::kOutputHighWater);
  ASSERT_TRUE(kit->InputHeld(1));
  env->sockets[6].send_error = 10054;  // WSAECONNRESET
  EXPECT_EQ(OpenSend(6), 2);
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_EQ(kit->PendingOutput(2), 0u);
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));

  // Client 1 lags itself and is held by its own line; then its reset shows.
  env->posted.clear();
  env->sockets[5].refuse = true;
  OpenSend(5);
  HandleLineAndSend(1, kit::kOutputHighWater);
  ASSERT_TRUE(kit->InputHeld(1));
  env->sockets[5].send_error = 10054;
  OpenSend(5);
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_THAT(env->posted, ElementsAre(FakeEnvironment::Posted{kWindow, 1025, 5, kRead}));
}

TEST_F(FlowControl, EveryLaggingReaderMustCatchUp) {
  env->sockets[6].refuse = true;
  env->sockets[7].refuse = true;
  OpenSend(6);
  OpenSend(7);
  HandleLineAndSend(2, kit::kOutputHighWater);
  Fill(3, kit::kOutputHighWater);
  env->sockets[6].refuse = false;
  OpenSend(6);
  EXPECT_TRUE(kit->InputHeld(1)) << "client 3 still lags";
  EXPECT_TRUE(env->posted.empty());
  env->sockets[7].refuse = false;
  OpenSend(7);
  EXPECT_FALSE(kit->InputHeld(1));
  EXPECT_EQ(env->posted.size(), 1u);
}

// Output that no line caused (a greeting, a broadcast from a timer) holds
// nobody: the event that came since forgot the last sender.
TEST_F(FlowControl, OutputOutsideALineHoldsNobody) {
  env->sockets[6].refuse = true;
  OpenSend(6);
  ASSERT_EQ(Deliver(5, "line\r\n"), 1);
  ASSERT_EQ(kit->ReadData(1), u"line");
  EXPECT_EQ(Event(7, kWrite), 2);
  Fill(2, kit::kOutputHighWater);
  EXPECT_FALSE(kit->InputHeld(1));
}

}  // namespace
}  // namespace kittest
