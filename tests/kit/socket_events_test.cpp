// Service start, accept, and the routing of client events to result masks;
// what destruction does with the listening socket and the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The event's error code travels in the upper 16 bits of lp and the event bits in the lower 16.
// Rows that add this expect the same outcome as their plain twins, so routing must look at the
// event bits alone and not compare lp as a whole.
constexpr int32_t kErrorBits = 10054 << 16;  // WSAECONNRESET in the upper half

// How a routing case's client stands before its event.
enum Before : unsigned {
  kNothingBefore = 0,
  kClosing = 1,   // CloseWhenDoneSending was asked for
  kRefusing = 2,  // its socket refuses to send
};

// What an event did besides its result.
enum Work : unsigned {
  kNoWork = 0,
  kReadIn = 1,         // the pending data went into InBuffer
  kSentOut = 2,        // the queued line went out
  kCanSend = 4,        // the send path is open
  kIdleRestarted = 8,  // its idle time starts again
  kFreed = 16,         // the client's record is free and its socket closed
  kWrote = kSentOut | kCanSend | kIdleRestarted,
};

struct RoutingCase {
  const char* what;
  int32_t lp;
  unsigned before;
  int32_t result;
  unsigned work;
};

// A client with a line waiting in its socket and a line queued before its
// first write event; then one event, 200 seconds into its idle time.
const RoutingCase kRoutingCases[] = {
    {"read", kRead, kNothingBefore, 1, kReadIn | kIdleRestarted},
    {"write", kWrite, kNothingBefore, 2, kWrote},
    {"close", kClose, kNothingBefore, 4, kNoWork},
    {"read and write", kRead | kWrite, kNothingBefore, 3, kReadIn | kWrote},
    {"read and close", kRead | kClose, kNothingBefore, 5, kReadIn | kIdleRestarted},
    {"write and close", kWrite | kClose, kNothingBefore, 4, kNoWork},
    {"no bit of interest", 0, kNothingBefore, 0, kNoWork},
    {"other bits only", 4 | 8 | 16, kNothingBefore, 0, kNoWork},
    {"read with an error code", kRead | kErrorBits, kNothingBefore, 1, kReadIn | kIdleRestarted},
    {"write with an error code", kWrite | kErrorBits, kNothingBefore, 2, kWrote},
    {"close with an error code", kClose | kErrorBits, kNothingBefore, 4, kNoWork},
    {"every bit", -1, kNothingBefore, 5, kReadIn | kIdleRestarted},
    {"write that drains, reads what arrived, closes", kWrite, kClosing, 7,
     kReadIn | kWrote | kFreed},
    {"read, write, drain and close", kRead | kWrite, kClosing, 7, kReadIn | kWrote | kFreed},
    {"close wins over the closing write", kWrite | kClose, kClosing, 4, kNoWork},
    {"write while the socket refuses", kWrite, kRefusing, 2, kIdleRestarted},
    {"refused write does not close", kWrite, kClosing | kRefusing, 2, kIdleRestarted},
};

TEST(EventRouting, ResultMasksAndWork) {
  for (const RoutingCase& c : kRoutingCases) {
    SCOPED_TRACE(c.what);
    const bool freed = (c.work & kFreed) != 0;
    auto env = std::make_shared<FakeEnvironment>();
    kit::Clients kit(env);
    ASSERT_EQ(kit.Add(5), 1);
    ASSERT_TRUE(kit.SendData(1, u"queued"));
    env->sockets[5].inbound = "data\r\n";
    env->sockets[5].refuse = (c.before & kRefusing) != 0;
    if (c.before & kClosing) kit.CloseWhenDoneSending(1);
    env->monotonic_ns += 200 * kSecond;

    int32_t handle = 0;
    EXPECT_EQ(kit.ProcessMessage(5, c.lp, handle), c.result);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(kit::ClientsTestPeer(kit).PendingInput(1) == 6, (c.work & kReadIn) != 0);
    EXPECT_EQ(env->sockets[5].sent == "queued\r\n", (c.work & kSentOut) != 0);
    EXPECT_EQ(kit::ClientsTestPeer(kit).CanSend(1), (c.work & kCanSend) != 0);
    EXPECT_EQ(kit::ClientsTestPeer(kit).IsFree(1), freed);
    EXPECT_EQ(env->calls,
              freed ? std::vector<std::string>{"closesocket 5"} : std::vector<std::string>{});
    env->monotonic_ns += 200 * kSecond;
    int32_t mask = 0;
    kit.CheckTimeouts(0, mask);
    if (!freed) {
      EXPECT_EQ((mask & 1) == 0, (c.work & kIdleRestarted) != 0);
    }
  }
}

class SocketEvents : public KitFixture {};

TEST_F(SocketEvents, EventForASocketNoClientHoldsFindsNoClient) {
  kit->Add(5);
  kit->Add(6);
  kit->CloseClient(2);
  // 999 was never added and 6 belonged to the client just closed, as with an event still waiting
  // when its socket goes away. Neither 0 nor -1 may match the freed record.
  for (int32_t socket : {999, 6, 0, -1}) {
    // A preset other than -1 shows that the handle is really written when no client is found,
    // unlike in ProcessIncoming, which leaves it alone when nothing is accepted.
    int32_t handle = 42;
    EXPECT_EQ(kit->ProcessMessage(socket, kRead | kWrite, handle), 0) << socket;
    EXPECT_EQ(handle, -1) << socket;
  }
  EXPECT_EQ(env->sockets[6].recv_calls, 0);
}

class Service : public KitFixture {
 protected:
  int32_t Start() { return kit->StartupService(u"SVCKIT32 Test", u"Varrow Enterprises", 3, 77); }
};

TEST_F(Service, StartupStoresSocketPortAndWindow) {
  EXPECT_EQ(Start(), 4000);
  EXPECT_EQ(KitPeer().ListenSocket(), 100);
  EXPECT_EQ(KitPeer().NotifyWindow(), 77);
  EXPECT_THAT(env->calls,
              ElementsAre("DrmStartupService 77 SVCKIT32 Test Varrow Enterprises 3 1024",
                          "vbGetServiceByName SVCKIT32 Test port before 0"));
}

TEST_F(Service, StartupFailures) {
  struct Case {
    const char* what;
    int32_t host_result;
    bool missing_drm;
    bool missing_vb;
    std::vector<std::string> warned;  // a library that cannot be bound is named
  };
  const Case cases[] = {
      {"the host refuses", -1, false, false, {}},
      {"mxdrm32 missing", 100, true, false, {"svckit32: no mxdrm32"}},
      {"mxvb missing after the service started", 100, false, true, {"svckit32: no mxvb"}},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnvironment>();
    env->startup_result = c.host_result;
    env->missing_drm = c.missing_drm;
    env->missing_vb = c.missing_vb;
    kit::Clients kit(env);
    EXPECT_EQ(kit.StartupService(u"S", u"V", 1, 77), -1) << c.what;
    EXPECT_EQ(kit::ClientsTestPeer(kit).ListenSocket(), -1) << c.what;
    EXPECT_EQ(kit::ClientsTestPeer(kit).NotifyWindow(), -1) << c.what;
    EXPECT_EQ(env->warned, c.warned) << c.what;
    if (c.host_result == -1) {
      EXPECT_THAT(env->calls, ElementsAre("DrmStartupService 77 S V 1 1024")) << c.what;
    }
    // After a service was started, a failed start keeps what the first stored.
    env->startup_result = 200;
    env->missing_drm = env->missing_vb = false;
    ASSERT_EQ(kit.StartupService(u"S", u"V", 1, 78), 4000) << c.what;
    env->startup_result = c.host_result;
    env->missing_drm = c.missing_drm;
    env->missing_vb = c.missing_vb;
    EXPECT_EQ(kit.StartupService(u"S", u"V", 1, 79), -1) << c.what;
    EXPECT_EQ(kit::ClientsTestPeer(kit).ListenSocket(), 200) << c.what;
    EXPECT_EQ(kit::ClientsTestPeer(kit).NotifyWindow(), 78) << c.what;
  }
}

TEST_F(Service, SecondStartupOverwritesAndForgetsTheFirstSocket) {
  Start();
  env->startup_result = 200;
  env->service_port = 5000;
  EXPECT_EQ(kit->StartupService(u"S", u"V", 1, 78), 5000);
  EXPECT_EQ(KitPeer().ListenSocket(), 200);
  EXPECT_EQ(KitPeer().NotifyWindow(), 78);
  env->calls.clear();
  kit.reset();
  EXPECT_THAT(env->calls,
              ElementsAre("closesocket 200", "MarlixServerDeleteContext", "WSACleanup"));
}

TEST_F(Service, DestructionWithoutAServiceStillReleasesTheHost) {
  kit.reset();
  EXPECT_THAT(env->calls, ElementsAre("MarlixServerDeleteContext", "WSACleanup"));
}

// An accept needs both the accept bit in lp and a wp equal to the stored listening socket.
// Otherwise the result is 0, the host is not called and the handle keeps the caller's 99.
TEST_F(Service, AcceptCases) {
  struct Case {
    const char* what;
    int32_t wp;
    int32_t lp;
    int32_t result;
    int32_t handle;
  };
  const Case cases[] = {
      {"accept", 100, kAccept, 8, 1},
      {"accept with an error code", 100, kAccept | (10024 << 16), 8, 1},
      {"accept among other bits", 100, kAccept | kRead, 8, 1},
      {"no accept bit", 100, kClose, 0, 99},
      {"no bit at all", 100, 0, 0, 99},
      {"another socket", 101, kAccept, 0, 99},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnvironment>();
    kit::Clients kit(env);
    kit.StartupService(u"S", u"V", 1, 77);
    env->calls.clear();
    env->accept_results = {31};
    int32_t handle = 99;
    EXPECT_EQ(kit.ProcessIncoming(c.wp, c.lp, handle), c.result) << c.what;
    EXPECT_EQ(handle, c.handle) << c.what;
    if (c.result == 8) {
      // The listening socket and the window stored at startup are passed on to the host.
      EXPECT_THAT(env->calls, ElementsAre("DrmAcceptConnection 100 77 1025")) << c.what;
      EXPECT_EQ(kit.SocketHandle(1), 31) << c.what;
      EXPECT_EQ(kit.ClientCount(), 1) << c.what;
    } else {
      EXPECT_THAT(env->calls, IsEmpty()) << c.what;
      EXPECT_EQ(kit.ClientCount(), 0) << c.what;
    }
  }
}

// Only -1 counts as a failed accept, so 0 is a usable socket.
TEST_F(Service, AcceptedSocketIsAddedWhateverItsValue) {
  Start();
  env->accept_results = {0, 100};
  int32_t handle = 99;
  EXPECT_EQ(kit->ProcessIncoming(100, kAccept, handle), 8);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(kit->SocketHandle(1), 0);
  EXPECT_EQ(kit->ProcessIncoming(100, kAccept, handle), 8) << "even the listening socket's value";
  EXPECT_EQ(handle, 2);
  EXPECT_EQ(kit->SocketHandle(2), 100);
}

TEST_F(Service, FailedAcceptAddsNoClient) {
  Start();
  env->accept_results = {-1};
  int32_t handle = 99;
  EXPECT_EQ(kit->ProcessIncoming(100, kAccept, handle), 0);
  EXPECT_EQ(handle, 99);
  EXPECT_EQ(kit->ClientCount(), 0);
  EXPECT_TRUE(KitPeer().IsFree(1));
}

TEST_F(Service, AcceptWhoseAddFailsClosesTheSocketAndReportsZero) {
  Start();
  env->calls.clear();
  env->accept_results = {31};
  // Adding a client needs the local time for its creation stamp, so a failing clock makes the add
  // fail after the accept has succeeded.
  env->local_now_fails = true;
  int32_t handle = 99;
  // The result is still 8, so a caller must also check the handle: 0 means no client was made.
  // With no record to own socket 31, it has to be closed here or it would stay open.
  EXPECT_EQ(kit->ProcessIncoming(100, kAccept, handle), 8);
  EXPECT_EQ(handle, 0);
  EXPECT_THAT(env->calls, ElementsAre("DrmAcceptConnection 100 77 1025", "closesocket 31"));
  EXPECT_EQ(kit->ClientCount(), 0);
}

TEST_F(Service, AcceptWithoutTheHostLibraryLeavesTheHandle) {
  Start();
  // Set after a successful start, so it is the accept itself that must cope with the library being
  // absent.
  env->missing_drm = true;
  int32_t handle = 99;
  EXPECT_EQ(kit->ProcessIncoming(100, kAccept, handle), 0);
  EXPECT_EQ(handle, 99);
  EXPECT_EQ(kit->ClientCount(), 0);
}

TEST_F(Service, AcceptedClientsGetTheNextHandles) {
  Start();
  env->accept_results = {31, 32, 33};
  int32_t handle = 0;
  for (int32_t expected : {1, 2, 3}) {
    kit->ProcessIncoming(100, kAccept, handle);
    EXPECT_EQ(handle, expected);
  }
  EXPECT_EQ(FindBySocket(32), 2);
}

}  // namespace
}  // namespace kittest
