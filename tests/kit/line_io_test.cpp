// Line input and output: the framing rule on LineBuffer and through
// ReadData, the byte queue, SendData and the flush on write events, the
// close after the last byte, and the code page at the socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kit/line_buffer.h"
#include "platform/codepage/codepage.h"
#include "tests/kit/kit_fixture.h"
#include "tests/support/line_model.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Bytes arrive in chunks; after each chunk every complete line is taken.
struct FramingCase {
  const char* what;
  // Each chunk is one Append on a LineBuffer, or one delivery with its own read event through the
  // kit. Where the cuts fall changes the result: "abc\r\ndef" in one chunk has one line end after
  // "abc", but cut between CR and LF it gives an extra empty line.
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::string rest;  // what stays in the buffer at the end
};

// Two tests run this table, one on LineBuffer alone and one through ReadData, so a change to the
// framing rule has to hold at both levels. A run of CR and LF in any mix counts as one end if it
// is there when the line is taken, so "abc\r\n\r\n\r\ndef\r\n" gives two lines.
const FramingCase kFramingCases[] = {
    {"CR LF ends", {"abc\r\ndef\r\n"}, {"abc", "def"}, ""},
    {"LF ends", {"abc\ndef\n"}, {"abc", "def"}, ""},
    {"CR alone ends, buffer left empty", {"abc\r"}, {"abc"}, ""},
    {"blank lines are not returned", {"abc\r\n\r\n\r\ndef\r\n"}, {"abc", "def"}, ""},
    {"a leading line end gives an empty line", {"\r\nabc\r\n"}, {"", "abc"}, ""},
    {"LF after a taken CR line is a new empty line",
     {"abc\r", "\ndef\r\n"},
     {"abc", "", "def"},
     ""},
    {"no line end waits", {"abc"}, {}, "abc"},
    {"the line end arrives later", {"abc", "\r\n"}, {"abc"}, ""},
    {"a line in pieces", {"a", "b", "c", "\n"}, {"abc"}, ""},
    {"an unterminated rest after lines", {"one\ntwo\nthr"}, {"one", "two"}, "thr"},
    {"LF CR is one line end", {"abc\n\rdef\n"}, {"abc", "def"}, ""},
    {"a run split across chunks", {"abc\r", "\r", "\ndef\r"}, {"abc", "", "", "def"}, ""},
    {"only line ends", {"\r\n\n\r"}, {""}, ""},
    {"nothing", {}, {}, ""},
};

TEST(LineFraming, LineBuffer) {
  for (const FramingCase& c : kFramingCases) {
    kit::LineBuffer buffer;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      buffer.Append(chunk);
      while (buffer.HasLine()) lines.push_back(testsupport::TakeLine(buffer));
    }
    EXPECT_THAT(lines, ElementsAreArray(c.lines)) << c.what;
    EXPECT_EQ(buffer.View(), c.rest) << c.what;
    EXPECT_EQ(buffer.UnterminatedLength(), c.rest.size()) << c.what;
    EXPECT_EQ(testsupport::TakeLine(buffer), "") << c.what;
    EXPECT_EQ(buffer.View(), c.rest) << c.what << ": no line, nothing taken";
  }
}

class LineIo : public KitFixture {
 protected:
  // The tests below use both numbers: 5 is the socket, for events and the fake's state, and 1 is
  // the handle that the kit's own methods take.
  void SetUp() override { ASSERT_EQ(kit->Add(5), 1); }
};

TEST_F(LineIo, FramingThroughReadData) {
  for (const FramingCase& c : kFramingCases) {
    kit->CloseClient(1);
    ASSERT_EQ(kit->Add(5), 1);
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      EXPECT_EQ(Deliver(5, chunk), 1) << c.what;
      while (kit->DataReady(1)) lines.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
    }
    EXPECT_THAT(lines, ElementsAreArray(c.lines)) << c.what;
    EXPECT_EQ(KitPeer().PendingInput(1), c.rest.size()) << c.what;
    EXPECT_EQ(kit->ReadData(1), u"") << c.what;
    EXPECT_EQ(KitPeer().PendingInput(1), c.rest.size()) << c.what << ": no line, nothing taken";
    Deliver(5, "\n");
    EXPECT_EQ(FakeEnvironment::Narrow(kit->ReadData(1)), c.rest) << c.what;
  }
}

// Random text cut at random places, read at random moments, against the rule:
// catches offsets that go stale when the front is consumed or compacted.
TEST(LineFraming, RandomChunksAgreeWithTheRule) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', 'c', 'd', 'e', '\r', '\n'};
  for (int round = 0; round < 200; ++round) {
    kit::LineBuffer buffer;
    testsupport::LineModel model;
    std::vector<std::string> got, want;
    for (int step = 0; step < 60; ++step) {
      std::string chunk(random() % 700, 'x');
      int line_end_odds = 2 + static_cast<int>(random() % 200);
      for (char& c : chunk) {
        c = random() % line_end_odds == 0 ? alphabet[5 + random() % 2] : alphabet[random() % 5];
      }
      buffer.Append(chunk);
      model.Append(chunk, kit::LineBuffer::kUnlimited);
      if (random() % 3 != 0) {
        while (buffer.HasLine()) got.push_back(testsupport::TakeLine(buffer));
        while (model.HasLine()) want.push_back(model.TakeLine());
        ASSERT_EQ(buffer.View(), model.View()) << "round " << round << " step " << step;
      }
      ASSERT_EQ(buffer.UnterminatedLength(), model.Unterminated())
          << "round " << round << " step " << step;
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// The read bound is for fairness only: a stream cut into random deliveries,
// each read in bounded portions by random recv sizes, gives exactly the lines
// that reading each delivery whole gives.
TEST_F(LineIo, ReadBoundChangesNoLine) {
  std::mt19937 random(2024);
  for (int round = 0; round < 40; ++round) {
    std::string stream;
    while (stream.size() < 200'000 + random() % 200'000) {
      // Short words and runs of line ends, so the bound often cuts a run.
      if (random() % 2 == 0) {
        stream.append(1 + random() % 20, static_cast<char>('a' + random() % 26));
      } else {
        for (size_t n = 1 + random() % 4; n > 0; --n) stream += random() % 2 ? '\r' : '\n';
      }
    }
    std::vector<size_t> cuts{0, stream.size()};
    for (size_t n = random() % 6; n > 0; --n) cuts.push_back(random() % stream.size());
    std::sort(cuts.begin(), cuts.end());

    kit->CloseClient(1);
    ASSERT_EQ(kit->Add(5), 1);
    env->sockets[5] = FakeSocket{};
    const int recv_sizes[] = {0, 700, 1024};
    env->sockets[5].recv_max = recv_sizes[random() % 3];
    testsupport::LineModel whole;  // the unbounded reader's buffer
    std::vector<std::string> got, want;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const std::string delivery = stream.substr(cuts[i], cuts[i + 1] - cuts[i]);
      whole.Append(delivery, kit::LineBuffer::kUnlimited);
      while (whole.HasLine()) want.push_back(whole.TakeLine());
      env->sockets[5].inbound = delivery;
      while (!env->sockets[5].inbound.empty()) {
        ASSERT_EQ(Event(5, kRead), 1) << "round " << round;
        while (kit->DataReady(1)) got.push_back(FakeEnvironment::Narrow(kit->ReadData(1)));
      }
    }
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    ASSERT_TRUE(got == want) << "round " << round;
    EXPECT_EQ(KitPeer().PendingInput(1), whole.View().size()) << "round " << round;
  }
}

TEST(LineFraming, DiscardUnterminatedKeepsCompleteLines) {
  kit::LineBuffer buffer;
  buffer.Append("one\r\ntwo\r\n");
  buffer.Append(std::string(10000, 'x'));
  EXPECT_EQ(buffer.UnterminatedLength(), 10000u);
  buffer.DiscardUnterminated();
  EXPECT_EQ(buffer.UnterminatedLength(), 0u);
  EXPECT_EQ(testsupport::TakeLine(buffer), "one");
  EXPECT_EQ(testsupport::TakeLine(buffer), "two");
  EXPECT_FALSE(buffer.HasLine());
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Append("three\n");
  EXPECT_EQ(testsupport::TakeLine(buffer), "three");
}

TEST(ByteQueue, ConsumesFromTheFrontInAnyPieces) {
  kit::ByteQueue queue;
  std::string model;
  std::mt19937 random(7);
  for (int step = 0; step < 2000; ++step) {
    std::string bytes(random() % 3000, static_cast<char>('a' + step % 26));
    queue.Append(bytes);
    model += bytes;
    // Up to 3999 bytes are consumed against at most 2999 appended, so the queue often runs empty
    // and Consume is often asked for more than it holds, which must simply empty it.
    size_t n = random() % 4000;
    queue.Consume(n);
    model.erase(0, std::min(n, model.size()));
    ASSERT_EQ(queue.View(), model) << "step " << step;
  }
  queue.Truncate(3);
  EXPECT_EQ(queue.View(), model.substr(0, 3));
  queue.Consume(100);
  EXPECT_TRUE(queue.Empty());
}

TEST_F(LineIo, SendDataQueuesTheLineWithCrLf) {
  OpenSend(5);
  EXPECT_TRUE(kit->SendData(1, u"hello"));
  EXPECT_TRUE(kit->SendData(1, u""));
  EXPECT_EQ(env->sockets[5].sent, "hello\r\n\r\n");
  EXPECT_EQ(KitPeer().PendingOutput(1), 0u);
  EXPECT_TRUE(KitPeer().CanSend(1));
}

// A line sent to client after client is encoded once and reused while the
// text is the same; a text changed in place (same storage, same length), a
// shorter one, one past the reuse limit or one with characters outside
// ASCII must each go out as its own bytes, to writable and waiting clients
// alike, and a socket that takes only part of a reused line keeps the rest.
TEST_F(LineIo, EveryClientGetsTheBytesOfTheTextItWasSent) {
  ASSERT_EQ(kit->Add(6), 2);
  ASSERT_EQ(kit->Add(7), 3);
  OpenSend(5);
  OpenSend(6);  // 7 waits for its write event
  std::u16string text = u"ECHO:abc";
  std::string expected;
  const std::u16string longer(kit::kEncodeOnceLimit + 1, u'L');
  struct Step {
    const char* what;
    std::u16string text;
    std::string bytes;
  };
  const Step steps[] = {
      {"first", u"ECHO:abc", "ECHO:abc\r\n"},
      {"same again", u"ECHO:abc", "ECHO:abc\r\n"},
      {"same length, other text", u"ECHO:abd", "ECHO:abd\r\n"},
      {"a prefix", u"ECHO:", "ECHO:\r\n"},
      {"empty", u"", "\r\n"},
      {"the code page", u"\u20ACx\u00E9\u4E00", "\x80x\xE9?\r\n"},
      {"past the reuse limit", longer, std::string(longer.size(), 'L') + "\r\n"},
      {"back to a reused one", u"ECHO:abd", "ECHO:abd\r\n"},
  };
  for (const Step& step : steps) {
    // One buffer, rewritten in place where it can be, as a caller reusing
    // its storage would.
    text.assign(step.text);
    for (int32_t handle = 1; handle <= 3; ++handle) {
      EXPECT_TRUE(kit->SendData(handle, text)) << step.what;
    }
    expected += step.bytes;
    EXPECT_EQ(env->sockets[5].sent, expected) << step.what;
    EXPECT_EQ(env->sockets[6].sent, expected) << step.what;
  }
  EXPECT_EQ(env->sockets[7].sent, "");
  EXPECT_EQ(OpenSend(7), 2);
  EXPECT_EQ(env->sockets[7].sent, expected);

  env->sockets[6].send_script = {4, 0};
  EXPECT_TRUE(kit->SendData(1, u"ECHO:abd"));
  EXPECT_TRUE(kit->SendData(2, u"ECHO:abd"));
  EXPECT_EQ(env->sockets[6].sent, expected + "ECHO");
  EXPECT_EQ(KitPeer().PendingOutput(2), 6u) << "the rest of the reused line stays queued";
  EXPECT_FALSE(KitPeer().CanSend(2));
  EXPECT_EQ(KitPeer().TotalOutput(), 6u);
  EXPECT_EQ(OpenSend(6), 2);
  EXPECT_EQ(env->sockets[6].sent, expected + "ECHO:abd\r\n");
  EXPECT_EQ(KitPeer().TotalOutput(), 0u);
}

TEST_F(LineIo, SendDataOutsideTheTableOrOnAFreeRecordFails) {
  EXPECT_FALSE(kit->SendData(-1, u"x"));
  EXPECT_FALSE(kit->SendData(2, u"x"));
  kit->CloseClient(1);
  EXPECT_FALSE(kit->SendData(1, u"x"));
  EXPECT_EQ(KitPeer().PendingOutput(1), 0u) << "nothing queued on a free record";
}

TEST_F(LineIo, SendWhileWaitingQueuesWithoutRestartingIdle) {
  AdvanceSeconds(200);
  EXPECT_TRUE(kit->SendData(1, u"first"));
  EXPECT_TRUE(kit->SendData(1, u"second"));
  EXPECT_EQ(env->sockets[5].sent, "");
  AdvanceSeconds(101);
  // 200 and 101 seconds make 301 since the client was added. Had queueing restarted the deadline,
  // only 101 would count.
  EXPECT_EQ(DueMask() & 1, 1) << "the idle deadline was not restarted";
  EXPECT_EQ(OpenSend(5), 2);
  EXPECT_EQ(env->sockets[5].sent, "first\r\nsecond\r\n");
  // DueMask gives -1 when nothing is due, and that has bit 1 set as well. A 0 here therefore needs
  // some other timeout of the client to be due.
  EXPECT_EQ(DueMask() & 1, 0) << "the write event restarted it";
}

TEST_F(LineIo, SendOnAnOpenPathRestartsIdle) {
  OpenSend(5);
  AdvanceSeconds(200);
  kit->SendData(1, u"x");
  AdvanceSeconds(200);
  EXPECT_EQ(DueMask() & 1, 0);
  AdvanceSeconds(101);
  EXPECT_EQ(DueMask() & 1, 1);
}

TEST_F(LineIo, PartialSendLeavesTheRestAtTheFrontInOrder) {
  OpenSend(5);
  env->sockets[5].send_script = {5, -1};
  EXPECT_TRUE(kit->SendData(1, u"hello world"));
  EXPECT_EQ(env->sockets[5].sent, "hello");
  EXPECT_FALSE(KitPeer().CanSend(1));
  EXPECT_EQ(KitPeer().PendingOutput(1), 8u);
  EXPECT_TRUE(kit->SendData(1, u"second"));
  EXPECT_EQ(env->sockets[5].sent, "hello");
  EXPECT_EQ(OpenSend(5), 2);
  EXPECT_EQ(env->sockets[5].sent, "hello world\r\nsecond\r\n");
  EXPECT_TRUE(KitPeer().CanSend(1));
  EXPECT_EQ(KitPeer().PendingOutput(1), 0u);
}

TEST_F(LineIo, PartialSendIsOfferedAgainAtOnce) {
  OpenSend(5);
  env->sockets[5].send_script = {3, 4, 1};
  EXPECT_TRUE(kit->SendData(1, u"abcdefghij"));
  EXPECT_EQ(env->sockets[5].sent, "abcdefghij\r\n");
  EXPECT_TRUE(KitPeer().CanSend(1));
}

TEST_F(LineIo, SendReturningZeroWaitsForTheWriteEvent) {
  OpenSend(5);
  env->sockets[5].send_script = {0};
  kit->SendData(1, u"x");
  EXPECT_FALSE(KitPeer().CanSend(1));
  EXPECT_EQ(KitPeer().PendingOutput(1), 3u);
}

TEST_F(LineIo, CloseWhenDoneClosesInsideTheSendThatDrains) {
  OpenSend(5);
  kit->CloseWhenDoneSending(1);
  EXPECT_THAT(env->calls, IsEmpty()) << "marking alone closes nothing";
  EXPECT_FALSE(KitPeer().IsFree(1));
  EXPECT_TRUE(kit->SendData(1, u"Bye!"));
  EXPECT_EQ(env->sockets[5].sent, "Bye!\r\n");
  EXPECT_THAT(env->calls, ElementsAre("closesocket 5"));
  EXPECT_TRUE(KitPeer().IsFree(1));
  EXPECT_EQ(kit->ClientCount(), 0);
  EXPECT_EQ(FindBySocket(5), -1);
}

TEST_F(LineIo, CloseWhenDoneWithAnEmptyQueueWaitsForTheNextWriteEvent) {
  OpenSend(5);
  kit->CloseWhenDoneSending(1);
  EXPECT_THAT(env->calls, IsEmpty());
  // 6 is the write bit 2 with the close bit 4. An empty queue counts as drained, but only a write
  // event or a send acts on the mark.
  EXPECT_EQ(OpenSend(5), 6);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 5"));
}

TEST_F(LineIo, CloseWhenDoneAfterAPartialSendClosesWhenTheRestGoesOut) {
  OpenSend(5);
  env->sockets[5].send_script = {2, -1};
  kit->CloseWhenDoneSending(1);
  kit->SendData(1, u"Bye!");
  EXPECT_THAT(env->calls, IsEmpty());
  EXPECT_FALSE(KitPeer().IsFree(1));
  EXPECT_EQ(OpenSend(5), 6);
  EXPECT_EQ(env->sockets[5].sent, "Bye!\r\n");
  EXPECT_THAT(env->calls, ElementsAre("closesocket 5"));
}

TEST_F(LineIo, EveryByteCrossesUnchangedBothWays) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string without_line_ends;
  for (char c : all) {
    // CR and LF are left out on the way in because they would end the line. On the way out
    // SendData passes them through inside a line, so all 256 bytes are sent.
    if (c != '\r' && c != '\n') without_line_ends.push_back(c);
  }

  Deliver(5, without_line_ends + "\r\n");
  std::u16string line = kit->ReadData(1);
  ASSERT_EQ(line.size(), without_line_ends.size());
  for (size_t i = 0; i < line.size(); ++i) {
    EXPECT_EQ(line[i], codepage::ToChar(static_cast<unsigned char>(without_line_ends[i])));
  }

  OpenSend(5);
  EXPECT_TRUE(kit->SendData(1, codepage::Decode(all)));
  EXPECT_EQ(env->sockets[5].sent, all + "\r\n");
}

TEST_F(LineIo, ACharacterWithoutAByteGoesOutAsQuestionMark) {
  OpenSend(5);
  kit->SendData(1, u"a\u4E2Db");
  EXPECT_EQ(env->sockets[5].sent, "a?b\r\n");
}

TEST_F(LineIo, ReceiveReadsInChunksUntilTheSocketIsEmpty) {
  EXPECT_EQ(Deliver(5, std::string(5000, 'x') + "\n"), 1);
  EXPECT_EQ(KitPeer().PendingInput(1), 5001u);
  EXPECT_EQ(env->sockets[5].largest_recv, kit::kReceiveChunk);
  EXPECT_EQ(env->sockets[5].recv_calls, 6) << "four full chunks, the rest, the empty read";
}

// The input members do not look at Free: lines that arrived before the
// client was closed, by the caller or by the kit after its last line went
// out, can still be taken.
TEST_F(LineIo, AFreeRecordStillGivesTheLinesItHolds) {
  Deliver(5, "one\r\ntwo");
  kit->CloseClient(1);
  ASSERT_TRUE(KitPeer().IsFree(1));
  EXPECT_TRUE(kit->DataReady(1));
  EXPECT_EQ(kit->ReadData(1), u"one");
  EXPECT_FALSE(kit->DataReady(1));
  EXPECT_EQ(KitPeer().PendingInput(1), 0u)
      << "the line still being received is given back: nothing "
         "can end it any more";

  ASSERT_EQ(kit->Add(6), 1);
  Deliver(6, "last\n");
  kit->CloseWhenDoneSending(1);
  EXPECT_EQ(OpenSend(6), 6);
  ASSERT_TRUE(KitPeer().IsFree(1));
  EXPECT_TRUE(kit->DataReady(1));
  EXPECT_EQ(kit->ReadData(1), u"last");
}

TEST_F(LineIo, OutsideTheTable) {
  EXPECT_FALSE(kit->DataReady(2));
  EXPECT_EQ(kit->ReadData(-1), u"");
  // There is no result to check; the call only has to return without touching a record.
  kit->CloseWhenDoneSending(2);
  EXPECT_FALSE(kit->DataReady(-1));
}

}  // namespace
}  // namespace kittest
