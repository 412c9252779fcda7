// A Clients object over a FakeEnvironment, with the few steps the kit's
// tests repeat: deliver bytes with a read event, open the send path with a
// write event, find a client by socket, move the monotonic clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/clients.h"
#include "tests/kit/clients_test_peer.h"
#include "tests/kit/fake_environment.h"

namespace kittest {

constexpr int32_t kRead = svckit32::kEventRead;
constexpr int32_t kWrite = svckit32::kEventWrite;
constexpr int32_t kAccept = svckit32::kEventAccept;
constexpr int32_t kClose = svckit32::kEventClose;

class KitFixture : public ::testing::Test {
 protected:
  // The result mask of one client event.
  int32_t Event(int32_t socket, int32_t lp) {
    int32_t handle = 0;
    return kit->ProcessMessage(socket, lp, handle);
  }
  // The handle ProcessMessage finds for a socket (-1 when no client in use holds it).
  int32_t FindBySocket(int32_t socket) {
    int32_t handle = 99;
    kit->ProcessMessage(socket, 0, handle);
    return handle;
  }
  int32_t Deliver(int32_t socket, const std::string& bytes) {
    env->sockets[socket].inbound += bytes;
    return Event(socket, kRead);
  }
  int32_t OpenSend(int32_t socket) { return Event(socket, kWrite); }
  void AdvanceSeconds(int64_t seconds) { env->monotonic_ns += seconds * kSecond; }
  // The due mask of the first due client from Start 0, or -1 when none is due.
  int32_t DueMask() {
    int32_t mask = -1;
    return kit->CheckTimeouts(0, mask) == 0 ? -1 : mask;
  }

  // The kit's state behind its members.
  kit::ClientsTestPeer KitPeer() { return kit::ClientsTestPeer(*kit); }

  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::unique_ptr<kit::Clients> kit = std::make_unique<kit::Clients>(env);
};

}  // namespace kittest
