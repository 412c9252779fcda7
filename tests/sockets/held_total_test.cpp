// The storage all open sockets hold back together, over real loopback
// connections: many sockets whose peers do not read fill their buffers past
// the total, which holds; the sockets the total has no room for are refused
// as by the system alone, and each refusal is followed by one FD_WRITE once
// the peer reads; nothing is lost or reordered; and a drained buffer keeps
// modest storage and gives large storage back. This program runs once with
// each flush (SVCKIT32_FLUSH=inline and parallel).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sockets/send_buffer.h"
#include "platform/sockets/socket_table.h"
#include "platform/sockets/write_out.h"
#include "socket_fixture.h"

namespace sockets_test {
namespace {

using namespace winsock;
using detail::HeldTotal;
using detail::SendBuffer;

constexpr size_t kChunk = 1024;
constexpr int kIdlePumps = 6;  // as in the asynchronous-select tests

std::string Numbered(size_t socket, size_t i) {
  std::string c = std::to_string(socket) + "." + std::to_string(i) + ":";
  c.resize(kChunk - 1, static_cast<char>('a' + (socket + i) % 26));
  return c + "\n";
}

const SendBuffer& Held(SOCKET s) {
  return detail::Sockets().Find(s)->unsent;
}

class HeldTotalTest : public SocketTest {
 protected:
  // One stream: what the layer took, what the peer read, the refusals.
  struct Stream {
    SOCKET s = INVALID_SOCKET;
    int peer = -1;
    std::string sent;
    std::string received;
    int refusals = 0;
    bool refused_while_empty = false;  // refused with nothing held for it
  };

  // Connections, with small system buffers on both sides when `small_buffers` is
  // set, so that the system refuses early and the layer's holding is what
  // fills.
  std::vector<Stream> Open(size_t count, bool small_buffers) {
    uint16_t port;
    SOCKET listener = Listen(&port);
    std::vector<Stream> streams;
    for (size_t i = 0; i < count; ++i) {
      int peer = Raw(RawConnect(port));
      int small = 4096;
      if (small_buffers) ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      SOCKET s = winsock::accept(listener, nullptr, nullptr);
      EXPECT_NE(s, INVALID_SOCKET);
      if (small_buffers) {
        winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small),
                            sizeof small);
      }
      EXPECT_EQ(winsock::WSAAsyncSelect(s, window(), kSocketMessage, FD_READ | FD_WRITE | FD_CLOSE),
                0);
      Stream& st = streams.emplace_back();
      st.s = s;
      st.peer = peer;
    }
    winsock::closesocket(listener);
    EXPECT_TRUE(testsupport::PumpUntil([&] {
      return std::all_of(streams.begin(), streams.end(),
                         [&](const Stream& st) { return Count(st.s, FD_WRITE) >= 1; });
    }));
    return streams;
  }

  // Sends numbered chunks until the layer refuses or `target` bytes are
  // taken, noting the largest total seen after each send.
  void Fill(Stream& st, size_t index, size_t target) {
    while (st.sent.size() < target) {
      std::string c = Numbered(index, st.sent.size() / kChunk);
      c.erase(0, st.sent.size() % kChunk);  // the rest of a chunk cut by a partial send
      int n = winsock::send(st.s, c.data(), static_cast<int>(c.size()), 0);
      most_held_ = std::max(most_held_, HeldTotal());
      if (n == SOCKET_ERROR) {
        ASSERT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);
        ++st.refusals;
        if (Held(st.s).empty()) st.refused_while_empty = true;
        return;
      }
      st.sent.append(c, 0, static_cast<size_t>(n));
    }
  }

  size_t most_held_ = 0;
};

// More sockets than the total holds at the layer's bound each.
constexpr size_t kSockets = detail::kMaxHeldTotal / SendBuffer::kBound + 64;

TEST_F(HeldTotalTest, ManyUnreadSocketsStayWithinTheTotalAndLoseNothing) {
  ASSERT_EQ(HeldTotal(), 0u);
  std::vector<Stream> streams = Open(kSockets, true);
  ASSERT_EQ(streams.size(), kSockets);

  // One round fills every socket until it is refused; nobody reads.
  InDispatch([&] {
    for (size_t i = 0; i < streams.size(); ++i) Fill(streams[i], i, SIZE_MAX);
  });
  EXPECT_LE(most_held_, detail::kMaxHeldTotal);
  EXPECT_GT(most_held_, detail::kMaxHeldTotal - SendBuffer::kBound) << "the test reached the total";
  EXPECT_LE(HeldTotal(), detail::kMaxHeldTotal) << "after the flush";
  size_t refused_while_empty = 0;
  for (const Stream& st : streams) {
    EXPECT_EQ(st.refusals, 1);
    if (!st.refused_while_empty) continue;
    ++refused_while_empty;
    // Refused by the system, not held back: it was given more than the
    // round's first piece, until it took no more.
    EXPECT_GT(st.sent.size(), kChunk) << "socket " << st.s;
  }
  EXPECT_GT(refused_while_empty, 0u) << "sockets the total had no room for were refused too";

  // Each stream gets a further kBound once written to again, at each
  // FD_WRITE, while the peers read.
  std::vector<size_t> target;
  for (const Stream& st : streams) target.push_back(st.sent.size() + SendBuffer::kBound);
  win::AddMessageHandler(window(), [&](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    if (msg != kSocketMessage || (lp & 0xFFFF) != FD_WRITE) return false;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].s == wp) Fill(streams[i], i, target[i]);
    }
    return false;  // the fixture's recorder counts it too
  });
  auto all_read = [&] {
    bool done = true;
    for (size_t i = 0; i < streams.size(); ++i) {
      Stream& st = streams[i];
      st.received += PeerReadNow(st.peer);
      done = done && st.sent.size() >= target[i] && st.received.size() >= st.sent.size();
    }
    most_held_ = std::max(most_held_, HeldTotal());
    return done;
  };
  ASSERT_TRUE(testsupport::PumpUntil(all_read, 120000));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_LE(most_held_, detail::kMaxHeldTotal);
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.s);
    EXPECT_TRUE(st.received == st.sent) << "every byte, in order";
    EXPECT_EQ(Count(st.s, FD_WRITE), st.refusals + 1) << "the first, then one per refusal";
  }

  // Drained, the sockets keep modest storage only, and not beyond their share.
  EXPECT_LE(HeldTotal(), detail::kMaxKeptTotal);
  for (const Stream& st : streams) EXPECT_LE(Held(st.s).capacity(), SendBuffer::kKeptStorage);
  for (const Stream& st : streams) ASSERT_EQ(winsock::closesocket(st.s), 0);
  EXPECT_EQ(HeldTotal(), 0u) << "closed sockets hold nothing";
}

// A round's held bytes drain before the loop waits; the buffer keeps its
// storage for the next round when it is modest and gives it back when large.
TEST_F(HeldTotalTest, DrainedBufferKeepsModestStorageAndGivesLargeBack) {
  struct Case {
    const char* name;
    size_t pieces;
    size_t size;
    bool kept;
  } cases[] = {{"a few lines", 6, 40, true},
               {"a round near the bound", SendBuffer::kBound / kChunk - 2, kChunk, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Stream> streams = Open(1, false);
    Stream& st = streams[0];
    for (int round = 0; round < 2; ++round) {
      size_t during_round = 0;
      InDispatch([&] {
        for (size_t i = 0; i < c.pieces; ++i) {
          std::string piece = Numbered(0, i).substr(kChunk - c.size);
          ASSERT_EQ(winsock::send(st.s, piece.data(), static_cast<int>(piece.size()), 0),
                    static_cast<int>(piece.size()));
          st.sent += piece;
        }
        during_round = Held(st.s).capacity();
      });
      EXPECT_GT(during_round, 0u) << "the round's bytes were held";
      ASSERT_TRUE(testsupport::PumpUntil([&] {
        st.received += PeerReadNow(st.peer);
        return st.received.size() >= st.sent.size();
      }));
      EXPECT_TRUE(Held(st.s).empty());
      EXPECT_EQ(Held(st.s).capacity(), c.kept ? during_round : 0);
      EXPECT_EQ(HeldTotal(), Held(st.s).capacity());
    }
    EXPECT_TRUE(st.received == st.sent);
    ASSERT_EQ(winsock::closesocket(st.s), 0);
    EXPECT_EQ(HeldTotal(), 0u);
  }
}

}  // namespace
}  // namespace sockets_test
