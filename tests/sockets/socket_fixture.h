// Shared fixture for the socket layer tests: a started layer, a window that
// records the asynchronous-select messages it gets, and loopback peers made
// with plain POSIX calls so each test controls the far end exactly.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/sockets/winsock.h"
#include "tests/support/pump.h"

namespace sockets_test {

using winsock::SOCKET;

constexpr win::UINT kSocketMessage = win::WM_USER + 25;

struct Event {
  SOCKET s;
  long event;  // low 16 bits of lp
  int error;   // high 16 bits of lp
  win::UINT msg;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Descriptors open in this process.
inline int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// A plain POSIX connection to a loopback port.
inline int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Closes with a reset instead of a FIN.
inline void RawReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsock::WSADATA data;
    ASSERT_EQ(winsock::WSAStartup(0x0101, &data), 0);
    window_ = win::CreateMessageWindow();
    win::AddMessageHandler(window_, [this](win::HWND, win::UINT msg, win::WPARAM wp,
                                           win::LPARAM lp) {
      uint32_t bits = static_cast<uint32_t>(lp);
      events_.push_back({wp, static_cast<long>(bits & 0xFFFF), static_cast<int>(bits >> 16), msg});
      return true;
    });
  }

  void TearDown() override {
    win::DestroyWindow(window_);
    winsock::WSACleanup();  // closes what a test left open
    for (int fd : raw_) ::close(fd);
  }

  win::HWND window() const { return window_; }

  // A listening layer socket on a free loopback port.
  SOCKET Listen(uint16_t* port) {
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, winsock::INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(winsock::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(winsock::listen(s, 16), 0);
    int len = sizeof a;
    EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    *port = ntohs(a.sin_port);
    return s;
  }

  // A connection: the layer's accepted socket and the POSIX peer. The layer
  // side is async-selected for read, write and close when `select` is set.
  // `before_select` runs on the accepted socket first (socket options).
  struct Pair {
    SOCKET s;
    int peer;
  };
  template <typename F>
  Pair Connect(bool select, F before_select) {
    uint16_t port;
    SOCKET listener = Listen(&port);
    int peer = Raw(RawConnect(port));
    SOCKET s = winsock::accept(listener, nullptr, nullptr);
    EXPECT_NE(s, winsock::INVALID_SOCKET);
    winsock::closesocket(listener);
    before_select(s);
    if (select) {
      EXPECT_EQ(winsock::WSAAsyncSelect(s, window_, kSocketMessage,
                                        winsock::FD_READ | winsock::FD_WRITE | winsock::FD_CLOSE),
                0);
    }
    return {s, peer};
  }
  Pair Connect(bool select = true) {
    return Connect(select, [](SOCKET) {});
  }

  int Raw(int fd) {
    raw_.push_back(fd);
    return fd;
  }
  // For a raw descriptor the test closes itself.
  void Forget(int fd) { std::erase(raw_, fd); }

  int Count(SOCKET s, long event) const {
    int n = 0;
    for (const auto& e : events_) n += e.s == s && e.event == event;
    return n;
  }
  const Event* Last(SOCKET s, long event) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->s == s && it->event == event) return &*it;
    }
    return nullptr;
  }
  bool PumpUntilCount(SOCKET s, long event, int n) {
    return testsupport::PumpUntil([&] { return Count(s, event) >= n; });
  }
  // Lets everything that is under way arrive; returns the number of pumps.
  static int Settle(int ms = 60) { return testsupport::PumpFor(ms); }

  // Runs `body` inside a dispatch of the loop, as a message handler would,
  // and returns once that pump has ended (so held output has gone out).
  void InDispatch(const std::function<void()>& body) {
    constexpr win::UINT kRun = kSocketMessage + 100;
    bool ran = false;
    win::HandlerId id =
        win::AddMessageHandler(window_, [&](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) {
          if (msg != kRun) return false;
          body();
          ran = true;
          return true;
        });
    win::PostMessage(window_, kRun, 0, 0);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return ran; }));
    win::RemoveMessageHandler(window_, id);
  }

  // Reads until the layer says it would block; returns what was read.
  std::string Drain(SOCKET s) {
    std::string all;
    char buf[4096];
    for (;;) {
      int n = winsock::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }

  std::vector<Event> events_;

  // The POSIX peer's side: what has arrived by now, without waiting.
  static std::string PeerReadNow(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // Waits up to timeout_ms for `want` more bytes to arrive, without pumping
  // the loop (as a blocking peer would); returns what arrived.
  static std::string PeerWaitFor(int fd, size_t want, int timeout_ms = 2000) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (all.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) all += PeerReadNow(fd);
    }
    return all;
  }
  // How the peer's stream ended.
  enum class End { kNone, kFin, kReset };
  struct PeerStream {
    std::string bytes;
    End end = End::kNone;
  };
  // Reads until the stream ends, pumping the loop meanwhile (the layer may
  // still be pushing bytes out); gives up after timeout_ms.
  static PeerStream PeerReadToEnd(int fd, int timeout_ms = 10000) {
    PeerStream got;
    char buf[65536];
    testsupport::PumpUntil(
        [&] {
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
              got.bytes.append(buf, static_cast<size_t>(n));
              continue;
            }
            if (n == 0) got.end = End::kFin;
            if (n < 0 && errno == ECONNRESET) got.end = End::kReset;
            return got.end != End::kNone;
          }
        },
        timeout_ms);
    return got;
  }

 private:
  win::HWND window_ = 0;
  std::vector<int> raw_;
};

}  // namespace sockets_test
