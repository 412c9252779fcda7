// The client table through the plain Clients class: handles, growth and
// reuse, the per-client values, bounds, lookups by socket, teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/kit/kit_fixture.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a Clients object through its public calls and checks two things: the values it returns
// and the log of closes and host calls that the fake environment keeps in order. Most tests clear
// that log just before the action they examine, so an exact match also proves that nothing else
// was closed. Handles start at 1, record 0 sits beside them without being a client, and a closed
// record stays readable until a later Add reuses it. The scripted tests pin single rules; the
// random one replays those rules on a simple model and compares both after each step.
class ClientTable : public KitFixture {};

TEST_F(ClientTable, NewObject) {
  EXPECT_EQ(KitPeer().UpperBound(), 1);
  EXPECT_EQ(kit->ClientCount(), 0);
  EXPECT_EQ(kit->IterateClients(0), -1);
  EXPECT_EQ(kit->SocketHandle(1), 0);   // record 1 exists, zero
  EXPECT_EQ(kit->SocketHandle(2), -1);  // outside the table
  EXPECT_TRUE(KitPeer().IsFree(1));
  EXPECT_FALSE(KitPeer().IsFree(0));
  EXPECT_EQ(KitPeer().ListenSocket(), -1);
  EXPECT_EQ(KitPeer().NotifyWindow(), -1);
}

// One scenario, then every probe of it: clients on sockets 11, 12, 13; client
// 2 given a status, a flag and a text, then closed.
struct Probe {
  const char* what;
  // Returns double so that counts, handles, booleans and the creation date fit one table. 32-bit
  // integers and 45000.5 are exact in a double, so comparing with EXPECT_EQ is sound; a true
  // boolean is expected as 1.
  std::function<double(kit::Clients&)> probe;
  double expected;
};

TEST_F(ClientTable, ProbesAfterCloseOfMiddleClient) {
  ASSERT_EQ(kit->Add(11), 1);
  ASSERT_EQ(kit->Add(12), 2);
  ASSERT_EQ(kit->Add(13), 3);
  kit->SetStatus(2, 9);
  kit->SetFlag(2, 5, 7);
  kit->SetMiscData(2, 1, u"kept");
  kit->SetStatus(3, -1);
  kit->SetFlag(1, 0, 5);
  kit->SetFlag(1, 21, 5);
  kit->SetFlag(4, 1, 5);
  kit->SetMiscData(1, 21, u"lost");
  kit->CloseClient(2);

  const Probe probes[] = {
      {"UpperBound", [](auto& k) { return kit::ClientsTestPeer(k).UpperBound(); }, 3},
      {"ClientCount drops by one", [](auto& k) { return k.ClientCount(); }, 2},
      {"SocketHandle keeps the old socket", [](auto& k) { return k.SocketHandle(2); }, 12},
      {"Status keeps the old status", [](auto& k) { return k.Status(2); }, 9},
      {"flags of a free record", [](auto& k) { return k.flags(2, 5); }, 7},
      {"IterateClients(0)", [](auto& k) { return k.IterateClients(0); }, 1},
      {"IterateClients skips the closed", [](auto& k) { return k.IterateClients(1); }, 3},
      {"IterateClients(-5) as from 0", [](auto& k) { return k.IterateClients(-5); }, 1},
      {"IterateClients at the upper bound", [](auto& k) { return k.IterateClients(3); }, -1},
      {"IterateClients above it", [](auto& k) { return k.IterateClients(4); }, -1},
      {"IterateClients(INT32_MAX)", [](auto& k) { return k.IterateClients(INT32_MAX); }, -1},
      {"Status(0)", [](auto& k) { return k.Status(0); }, 0},
      {"SocketHandle(0)", [](auto& k) { return k.SocketHandle(0); }, 0},
      {"ClientCreate(0) is the zero date", [](auto& k) { return k.ClientCreate(0); }, 0.0},
      {"ClientCreate of a client", [](auto& k) { return k.ClientCreate(1); }, 45000.5},
      {"Status(-1)", [](auto& k) { return k.Status(-1); }, -1},
      {"Status above the bound", [](auto& k) { return k.Status(4); }, -1},
      {"SocketHandle above the bound", [](auto& k) { return k.SocketHandle(4); }, -1},
      {"SocketHandle(-1)", [](auto& k) { return k.SocketHandle(-1); }, -1},
      {"ClientCreate above the bound", [](auto& k) { return k.ClientCreate(4); }, 0.0},
      {"flags index 0", [](auto& k) { return k.flags(1, 0); }, -1},
      {"flags index 21", [](auto& k) { return k.flags(1, 21); }, -1},
      {"flags index 20", [](auto& k) { return k.flags(1, 20); }, 0},
      {"flags above the bound", [](auto& k) { return k.flags(4, 1); }, -1},
      {"SetFlag outside 1 to 20 changes nothing",
       [](auto& k) {
         int sum = 0;
         for (int i = 1; i <= kit::kSlotCount; ++i) sum += k.flags(1, i);
         return sum;
       },
       0},
      {"SetStatus(-1) reads back as -1", [](auto& k) { return k.Status(3); }, -1},
      {"MiscData kept", [](auto& k) { return k.MiscData(2, 1) == u"kept"; }, 1},
      {"MiscData index 0 is empty", [](auto& k) { return k.MiscData(2, 0).empty(); }, 1},
      {"MiscData index 21 is empty", [](auto& k) { return k.MiscData(1, 21).empty(); }, 1},
      {"SetMiscData at 21 stored nowhere", [](auto& k) { return k.MiscData(1, 20).empty(); }, 1},
  };
  for (const Probe& p : probes) EXPECT_EQ(p.probe(*kit), p.expected) << p.what;
  EXPECT_EQ(FindBySocket(12), -1) << "a freed record never matches";
  EXPECT_EQ(FindBySocket(13), 3);
}

TEST_F(ClientTable, GrowsByOneOnlyWhenEverySlotIsTaken) {
  EXPECT_EQ(kit->Add(11), 1);
  EXPECT_EQ(KitPeer().UpperBound(), 1);
  EXPECT_EQ(kit->Add(12), 2);
  EXPECT_EQ(KitPeer().UpperBound(), 2);
  EXPECT_EQ(kit->Add(13), 3);
  kit->CloseClient(2);
  kit->CloseClient(1);
  EXPECT_EQ(kit->Add(21), 1) << "lowest free index first";
  EXPECT_EQ(kit->Add(22), 2);
  EXPECT_EQ(KitPeer().UpperBound(), 3) << "reuse does not grow";
  EXPECT_EQ(kit->Add(23), 4);
  EXPECT_EQ(KitPeer().UpperBound(), 4);
  EXPECT_EQ(kit->ClientCount(), 4);
}

TEST_F(ClientTable, ReuseKeepsFlagsTextsAndTimersAndRefillsTheRest) {
  kit->Add(11);
  kit->Add(12);
  kit->SetFlag(2, 5, 7);
  kit->SetMiscData(2, 1, u"left by the last client");
  kit->SetStatus(2, 3);
  for (int i = 1; i <= kit::kSlotCount; ++i) kit->SetTimeout(2, i, 3600);
  env->sockets[12].inbound = "partial";
  Event(12, kRead);
  OpenSend(12);
  kit->CloseWhenDoneSending(2);
  kit->CloseClient(2);

  env->local_now = 45001.25;
  ASSERT_EQ(kit->Add(42), 2);
  EXPECT_EQ(kit->flags(2, 5), 7);
  EXPECT_EQ(kit->MiscData(2, 1), u"left by the last client");
  EXPECT_EQ(kit->Status(2), 0);
  EXPECT_EQ(kit->SocketHandle(2), 42);
  EXPECT_EQ(kit->ClientCreate(2), 45001.25);
  EXPECT_FALSE(KitPeer().CanSend(2));
  EXPECT_EQ(KitPeer().PendingInput(2), 0u);
  EXPECT_EQ(FindBySocket(42), 2);
  // The timers left at an hour: only client 1, whose timers were never set, is due.
  int32_t mask = 0;
  EXPECT_EQ(kit->CheckTimeouts(1, mask), 0);
  // CloseWhenDone was cleared: an empty flush on the new client closes nothing.
  env->calls.clear();
  OpenSend(42);
  EXPECT_THAT(env->calls, IsEmpty());
  EXPECT_FALSE(KitPeer().IsFree(2));
}

TEST_F(ClientTable, AddPlacesAnySocketValue) {
  // Add does not validate the socket: -1 takes a record like any number, and SocketHandle then
  // returns the same -1 it gives for a handle outside the table.
  EXPECT_EQ(kit->Add(-1), 1);
  EXPECT_EQ(kit->SocketHandle(1), -1);
  EXPECT_EQ(kit->Add(7), 2);
  EXPECT_EQ(kit->Add(7), 3);
  EXPECT_EQ(FindBySocket(7), 2) << "two records in use with one socket: the lower";
  kit->CloseClient(2);
  EXPECT_EQ(FindBySocket(7), 3);
  kit->CloseClient(3);
  EXPECT_EQ(FindBySocket(7), -1);
  EXPECT_EQ(kit->Add(7), 2);
  EXPECT_EQ(FindBySocket(7), 2);
  // A lower slot reused for the same socket wins over a higher one.
  EXPECT_EQ(kit->Add(8), 3);
  EXPECT_EQ(kit->Add(7), 4);
  // Leaves socket 7 on record 4 alone. The next Add puts it on record 2 as well, and the lookup
  // must move back to 2 although 4 has held the socket longer.
  kit->CloseClient(2);
  EXPECT_EQ(FindBySocket(7), 4);
  EXPECT_EQ(kit->Add(7), 2);
  EXPECT_EQ(FindBySocket(7), 2);
}

TEST_F(ClientTable, AddThatFailsClosesTheSocketAndReturnsZero) {
  kit->Add(11);
  env->local_now_fails = true;
  env->calls.clear();
  EXPECT_EQ(kit->Add(12), 0);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 12"));
  EXPECT_EQ(KitPeer().UpperBound(), 1);
  EXPECT_EQ(kit->ClientCount(), 1);
  EXPECT_EQ(FindBySocket(12), -1);
}

TEST_F(ClientTable, CloseClientClosesOnlyAConnectionItHolds) {
  kit->Add(11);
  env->calls.clear();
  kit->CloseClient(1);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 11"));
  EXPECT_TRUE(KitPeer().IsFree(1));
  // Already free: socket 11 may be someone else's by now.
  kit->CloseClient(1);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 11"));
  EXPECT_TRUE(KitPeer().IsFree(1));
  // Outside the table: nothing.
  kit->CloseClient(-1);
  kit->CloseClient(2);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 11"));
  EXPECT_EQ(kit->ClientCount(), 0);
}

// Record 0 is acted on like any record but is no client slot. Closing it
// offers socket 0 to the socket layer, which holds no socket 0 and refuses.
TEST_F(ClientTable, RecordZeroIsNoClientSlot) {
  kit->SetStatus(0, 5);
  kit->SetFlag(0, 1, 6);
  EXPECT_EQ(kit->Status(0), 5);
  EXPECT_EQ(kit->flags(0, 1), 6);
  EXPECT_EQ(FindBySocket(0), -1);
  EXPECT_EQ(kit->ClientCount(), 0);
  kit->CloseClient(0);
  EXPECT_THAT(env->calls, ElementsAre("closesocket 0"));
  EXPECT_TRUE(KitPeer().IsFree(0));
  EXPECT_EQ(kit->Add(11), 1) << "record 0 is never handed out";
  EXPECT_EQ(kit->ClientCount(), 1);
}

// The table keeps free, in-use and by-socket indexes beside the records.
// Random adds (sockets from a small pool, so numbers repeat), closes by the
// caller and closes by the kit after a drain, against a model that does what
// the rules say with plain scans of the records.
TEST(ClientTableModel, AgreesWithLinearScans) {
  struct Model {
    bool free = false;
    int32_t socket = 0;
    bool close_when_done = false;
  };
  const int32_t kSockets[] = {-1, 0, 1, 2, 3, 4, 5};
  std::mt19937 random(2024);
  for (int round = 0; round < 20; ++round) {
    auto env = std::make_shared<FakeEnvironment>();
    auto kit = std::make_unique<kit::Clients>(env);
    std::vector<Model> model(2);
    model[1].free = true;
    auto find = [&](int32_t socket) {
      for (size_t h = 1; h < model.size(); ++h) {
        if (!model[h].free && model[h].socket == socket) return static_cast<int32_t>(h);
      }
      return -1;
    };
    for (int step = 0; step < 300; ++step) {
      const auto bound = static_cast<int32_t>(model.size()) - 1;
      const int32_t handle = static_cast<int32_t>(random() % (bound + 3)) - 1;
      const int32_t socket = kSockets[random() % std::size(kSockets)];
      std::vector<std::string> closes;
      env->calls.clear();
      switch (random() % 4) {
        case 0:
        case 1: {
          int32_t taken = -1;
          for (size_t h = 1; h < model.size() && taken == -1; ++h) {
            if (model[h].free) taken = static_cast<int32_t>(h);
          }
          if (taken == -1) {
            model.emplace_back();
            taken = static_cast<int32_t>(model.size()) - 1;
          }
          model[static_cast<size_t>(taken)] = {false, socket, false};
          ASSERT_EQ(kit->Add(socket), taken) << "round " << round << " step " << step;
          break;
        }
        case 2:
          if (handle >= 0 && handle <= bound && !model[static_cast<size_t>(handle)].free) {
            model[static_cast<size_t>(handle)].free = true;
            closes.push_back("closesocket " +
                             std::to_string(model[static_cast<size_t>(handle)].socket));
          }
          kit->CloseClient(handle);
          break;
        case 3: {
          if (handle >= 0 && handle <= bound) {
            model[static_cast<size_t>(handle)].close_when_done = true;
          }
          kit->CloseWhenDoneSending(handle);
          int32_t found = find(socket);
          int32_t expected = 0;
          if (found != -1) {
            expected = 2;
            if (model[static_cast<size_t>(found)].close_when_done) {
              model[static_cast<size_t>(found)].free = true;
              closes.push_back("closesocket " + std::to_string(socket));
              expected = 6;
            }
          }
          int32_t got_handle = 0;
          ASSERT_EQ(kit->ProcessMessage(socket, kWrite, got_handle), expected)
              << "round " << round << " step " << step;
          ASSERT_EQ(got_handle, found) << "round " << round << " step " << step;
          break;
        }
      }
      ASSERT_EQ(env->calls, closes) << "round " << round << " step " << step;

      const auto upper = static_cast<int32_t>(model.size()) - 1;
      ASSERT_EQ(kit::ClientsTestPeer(*kit).UpperBound(), upper);
      std::vector<int32_t> in_use;
      for (int32_t h = 1; h <= upper; ++h) {
        if (!model[static_cast<size_t>(h)].free) in_use.push_back(h);
      }
      ASSERT_EQ(kit->ClientCount(), static_cast<int32_t>(in_use.size()));
      for (int32_t start = -1; start <= upper + 1; ++start) {
        auto next = std::upper_bound(in_use.begin(), in_use.end(), start);
        ASSERT_EQ(kit->IterateClients(start), next == in_use.end() ? -1 : *next) << start;
      }
      for (int32_t s : kSockets) {
        int32_t got = 99;
        kit->ProcessMessage(s, 0, got);
        ASSERT_EQ(got, find(s)) << "socket " << s;
      }
      // No timer was ever set, so every client in use is due, in order.
      std::vector<int32_t> due;
      int32_t mask = 0;
      for (int32_t h = kit->CheckTimeouts(0, mask); h != 0; h = kit->CheckTimeouts(h, mask)) {
        due.push_back(h);
      }
      ASSERT_EQ(due, in_use);
      for (int32_t h = 0; h <= upper; ++h) {
        ASSERT_EQ(kit->SocketHandle(h), model[static_cast<size_t>(h)].socket) << h;
        ASSERT_EQ(kit::ClientsTestPeer(*kit).IsFree(h), model[static_cast<size_t>(h)].free) << h;
      }
    }
    std::vector<std::string> teardown;
    for (size_t h = 1; h < model.size(); ++h) {
      if (!model[h].free) teardown.push_back("closesocket " + std::to_string(model[h].socket));
    }
    teardown.push_back("MarlixServerDeleteContext");
    teardown.push_back("WSACleanup");
    env->calls.clear();
    kit.reset();
    EXPECT_EQ(env->calls, teardown) << "round " << round;
  }
}

TEST_F(ClientTable, TeardownClosesClientsInOrderThenListenerThenHost) {
  // This becomes the listening socket, which is why teardown later closes 100, after the clients.
  env->startup_result = 100;
  ASSERT_EQ(kit->StartupService(u"Svc", u"Vendor", 1, 77), 4000);
  kit->Add(11);
  kit->Add(12);
  kit->Add(13);
  kit->CloseClient(2);
  env->calls.clear();
  kit.reset();
  EXPECT_THAT(env->calls, ElementsAre("closesocket 11", "closesocket 13", "closesocket 100",
                                      "MarlixServerDeleteContext", "WSACleanup"));
}

TEST_F(ClientTable, TeardownStopsAtTheFirstFailingStep) {
  kit->Add(11);
  // The host call now throws before it logs anything. The missing WSACleanup entry shows that the
  // remaining steps are skipped, and the test going on shows that the exception does not leave the
  // destructor.
  env->missing_srv = true;
  kit.reset();
  EXPECT_THAT(env->calls, ElementsAre("closesocket 11"));
}

}  // namespace
}  // namespace kittest
