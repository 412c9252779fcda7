// The service layer in process: a Service started on the build tree's kit,
// TCP clients on loopback, the loop pumped by the test. Each test service
// answers a few commands so that a test can make it close, set values and
// start timers, and it records every callback as a line of text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows.h"
#include "service/service.h"
#include "tests/support/loopback_client.h"
#include "tests/support/pump.h"

namespace {

using svckit32::Client;
using svckit32::GoneReason;
using svckit32::Index;
using testsupport::PumpFor;
using testsupport::PumpUntil;

// A loopback connection that never blocks the test's thread, which is also
// the service's: every wait pumps the loop.
class Peer {
 public:
  explicit Peer(int port) : client_(port, [](int) { win::PumpMessages(10); }) {}

  // Sends all of `bytes`, or what the service takes before it drops the
  // connection.
  void Say(const std::string& bytes) { client_.SendUnlessDropped(bytes); }
  void SayLine(const std::string& line) { Say(line + "\r\n"); }

  // The next line without CR LF; nothing when none came within 5 s or the
  // connection ended.
  std::optional<std::string> Hear() { return client_.ReadLine(); }
  bool HearsTheEnd() { return client_.WaitClosed() && client_.Unread().empty(); }

  void Reset() { client_.Reset(); }
  void Close() { client_.Close(); }

 private:
  testsupport::Client client_;
};

std::string Describe(Client c) {
  return std::to_string(c.Number());
}

// A service that greets, echoes, and obeys:
//   close          closes the client at once
//   bye            "bye!", then the close after sending
//   set            slot 1 = "kept", flag 1 = 7, timer 2 an hour ahead
//   values         replies with slot 1, flag 1 and the flags' sum
//   timer I S      timer I in S seconds; "stop I" stops it
//   slot TEXT      slot 2 = TEXT; "get" replies with slot 2
class LayerTest : public ::testing::Test {
 protected:
  // The service's end calls OnGone, which records into the fixture.
  void TearDown() override { service_.reset(); }

  void StartService(svckit32::ServiceOptions options = {}) {
    if (options.name == svckit32::ServiceOptions{}.name) options.name = "Layer Test";
    options.program = "service_layer_test";
    service_ = std::make_unique<svckit32::Service>(options);
    service_->OnConnect([this](Client c) {
      clients_.push_back(c);
      events_.push_back("connect " + Describe(c));
      if (close_at_connect_) return c.CloseAfterSending("go away");
      c.Send("hello " + Describe(c));
    });
    service_->OnLine([this](Client c, std::string_view line) { Command(c, std::string(line)); });
    service_->OnGone([this](Client c, GoneReason why) {
      events_.push_back("gone " + Describe(c) + " " + svckit32::ToString(why));
      // Still readable here, and the others still hear of it.
      if (service_) service_->SendToAll("left " + c.Slot(2), c);
      EXPECT_FALSE(c.IsOpen());
      EXPECT_FALSE(c.Send("too late"));
    });
    service_->OnTimer([this](Client c, Index timer) {
      events_.push_back("timer " + Describe(c) + " " + std::to_string(timer.value()));
    });
    ASSERT_TRUE(service_->Start());
    port_ = service_->Port();
    ASSERT_GT(port_, 0);
  }

  void Command(Client c, const std::string& line) {
    events_.push_back("line " + Describe(c) + " " + line);
    if (line == "close") return c.Close();
    if (line == "bye") return c.CloseAfterSending("bye!");
    if (line == "set") {
      c.SetSlot(1, "kept");
      c.SetFlag(1, 7);
      c.StartTimer(2, std::chrono::hours(1));
      return;
    }
    if (line == "values") {
      int32_t sum = 0;
      for (int i = 1; i <= svckit32::kClientValues; ++i) sum += c.Flag(Index::Of(i));
      c.Send("slot1=" + c.Slot(1) + " flag1=" + std::to_string(c.Flag(1)) +
             " sum=" + std::to_string(sum));
      return;
    }
    if (line.rfind("timer ", 0) == 0) {
      const size_t space = line.find(' ', 6);
      c.StartTimer(Index::Of(std::stoi(line.substr(6, space - 6))),
                   std::chrono::seconds(std::stoi(line.substr(space + 1))));
      return;
    }
    if (line.rfind("stop ", 0) == 0) return c.StopTimer(Index::Of(std::stoi(line.substr(5))));
    if (line.rfind("slot ", 0) == 0) return c.SetSlot(2, line.substr(5));
    if (line == "get") return (void)c.Send(c.Slot(2));
    c.Send("echo " + line);
  }

  // The events that begin with `prefix`.
  std::vector<std::string> Events(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  bool WaitFor(const std::string& event) {
    return PumpUntil([&] {
      for (const std::string& e : events_)
        if (e == event) return true;
      return false;
    });
  }

  // A client that has been greeted.
  std::unique_ptr<Peer> Connect() {
    auto peer = std::make_unique<Peer>(port_);
    const std::optional<std::string> hello = peer->Hear();
    EXPECT_TRUE(hello && hello->rfind("hello ", 0) == 0) << hello.value_or("(nothing)");
    return peer;
  }

  // Time passes for the kit's deadlines and the poll timer alike.
 public:
  void Advance(std::chrono::seconds by) {
    win::AdvanceTickCountForTesting(static_cast<uint64_t>(by.count()) * 1000);
    PumpFor(50);
  }

 protected:
  std::unique_ptr<svckit32::Service> service_;
  std::vector<std::string> events_;
  std::vector<Client> clients_;
  bool close_at_connect_ = false;
  int port_ = -1;
};

// Whatever ends a connection, OnGone comes exactly once, with its reason.
TEST_F(LayerTest, GoneExactlyOnceWhateverEndsIt) {
  StartService();
  struct Case {
    const char* what;
    void (*end)(LayerTest&, Peer&);
    const char* reason;
    const char* last_heard;  // what the peer hears before the end, if anything
  } cases[] = {
      {"the peer closes", [](LayerTest&, Peer& p) { p.Close(); }, "disconnected", nullptr},
      {"the peer resets", [](LayerTest&, Peer& p) { p.Reset(); }, "disconnected", nullptr},
      {"the service closes", [](LayerTest&, Peer& p) { p.SayLine("close"); }, "closed", nullptr},
      {"close after sending", [](LayerTest&, Peer& p) { p.SayLine("bye"); }, "closed after sending",
       "bye!"},
      {"the kit drops an overlong line",
       [](LayerTest&, Peer& p) { p.Say(std::string(64 * 1024 + 1, 'x')); }, "disconnected",
       nullptr},
      {"idle", [](LayerTest& t, Peer&) { t.Advance(std::chrono::seconds(301)); }, "idle", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    auto peer = Connect();
    const std::string number = Describe(clients_.back());
    c.end(*this, *peer);
    if (c.last_heard) {
      EXPECT_EQ(peer->Hear(), c.last_heard);
    }
    ASSERT_TRUE(WaitFor("gone " + number + " " + c.reason)) << testing::PrintToString(events_);
    PumpFor(100);
    Advance(std::chrono::seconds(2));
    EXPECT_EQ(Events("gone ").size(), 1u) << testing::PrintToString(events_);
    if (std::string(c.what).rfind("the peer", 0) != 0) {
      EXPECT_TRUE(peer->HearsTheEnd());
    }
    EXPECT_EQ(service_->ClientCount(), 0);
  }
}

// The kit closes a client itself at its first write event when the close was
// asked for before its send path opened; nothing but the layer says so.
TEST_F(LayerTest, CloseAfterSendingBeforeTheSendPathOpened) {
  close_at_connect_ = true;
  StartService();
  Peer peer(port_);
  EXPECT_EQ(peer.Hear(), "go away");
  EXPECT_TRUE(peer.HearsTheEnd());
  ASSERT_TRUE(WaitFor("gone 1 closed after sending")) << testing::PrintToString(events_);
  PumpFor(100);
  EXPECT_EQ(Events("gone ").size(), 1u);
}

TEST_F(LayerTest, TheServiceEndingTellsEveryClientGone) {
  StartService();
  auto a = Connect();
  auto b = Connect();
  service_.reset();
  EXPECT_EQ(Events("gone "),
            (std::vector<std::string>{"gone 1 service ended", "gone 2 service ended"}));
  EXPECT_TRUE(a->HearsTheEnd());
  EXPECT_TRUE(b->HearsTheEnd());
}

// A record the kit reuses comes back clean: no slot, flag or timer of its
// last client, and a record the kit has just grown has no timer due.
TEST_F(LayerTest, ANewcomerStartsClean) {
  StartService();
  auto first = Connect();
  first->SayLine("slot mine");
  first->SayLine("set");
  first->SayLine("values");
  EXPECT_EQ(first->Hear(), "slot1=kept flag1=7 sum=7");
  const Client old = clients_.back();
  const int32_t record = old.Number();
  first->SayLine("close");
  EXPECT_TRUE(first->HearsTheEnd());

  auto second = Connect();
  ASSERT_EQ(clients_.back().Number(), record);  // the same record
  EXPECT_NE(clients_.back(), old);
  second->SayLine("values");
  EXPECT_EQ(second->Hear(), "slot1= flag1=0 sum=0");
  second->SayLine("get");
  EXPECT_EQ(second->Hear(), "");
  auto third = Connect();  // a record grown for it
  Advance(std::chrono::seconds(5));
  Advance(std::chrono::seconds(4000));  // past the hour the first client set
  EXPECT_TRUE(Events("timer ").empty()) << testing::PrintToString(events_);
}

TEST_F(LayerTest, TimersFireOnceAtTheirTimeAndStop) {
  StartService();
  auto peer = Connect();
  peer->SayLine("timer 3 10");
  peer->SayLine("timer 20 10");
  peer->SayLine("timer 5 10");
  peer->SayLine("stop 5");
  ASSERT_TRUE(WaitFor("line 1 stop 5"));
  Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Events("timer ").empty());
  Advance(std::chrono::seconds(6));
  EXPECT_EQ(Events("timer "), (std::vector<std::string>{"timer 1 3", "timer 1 20"}));
  Advance(std::chrono::seconds(20));
  EXPECT_EQ(Events("timer ").size(), 2u);
}

// UTF-8 in, one code-page byte per character out, and back.
TEST_F(LayerTest, TextIsUtf8BothWays) {
  StartService();
  auto peer = Connect();
  struct Case {
    std::string wire_in;   // what the peer sends
    std::string line;      // what OnLine gets
    std::string wire_out;  // what the echo puts on the wire
  } cases[] = {
      {"plain", "plain", "echo plain"},
      {"caf\xE9 \x80 \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xC3\xBF", "echo caf\xE9 \x80 \xFF"},
      {"\x81", "\xC2\x81", "echo \x81"},  // a byte 1252 leaves undefined passes through
  };
  for (const Case& c : cases) {
    peer->SayLine(c.wire_in);
    EXPECT_EQ(peer->Hear(), c.wire_out) << c.wire_in;
    EXPECT_EQ(Events("line ").back(), "line 1 " + c.line);
  }
  // What has no byte in the code page, invalid UTF-8 included, is one '?'.
  const Client client = clients_.back();
  ASSERT_TRUE(client.Send("\xE2\x98\x83 \xF0\x9F\x98\x80 \xFF ok"));
  EXPECT_EQ(peer->Hear(), "? ? ? ok");
  // A slot keeps any valid UTF-8 as it is.
  const std::string text = "\xF0\x9F\x98\x80 \xE2\x98\x83 \xC3\xBC";
  client.SetSlot(3, text);
  EXPECT_EQ(client.Slot(3), text);
}

// A Client kept past its OnGone names nothing: it cannot reach the newcomer
// that the kit puts in the same record.
TEST_F(LayerTest, AHandleKeptPastItsGoneDoesNothing) {
  StartService();
  auto first = Connect();
  const Client stale = clients_.back();
  const int32_t record = stale.Number();
  first->SayLine("close");
  ASSERT_TRUE(WaitFor("gone 1 closed"));
  EXPECT_EQ(stale.Number(), 0);
  auto second = Connect();
  const Client fresh = clients_.back();
  ASSERT_EQ(fresh.Number(), record);

  EXPECT_FALSE(stale);
  EXPECT_FALSE(stale.IsOpen());
  EXPECT_FALSE(stale.Send("to nobody"));
  stale.SetSlot(1, "stale");
  stale.SetFlag(1, 9);
  stale.Close();
  EXPECT_EQ(stale.Slot(1), "");
  EXPECT_EQ(fresh.Slot(1), "");
  EXPECT_EQ(fresh.Flag(1), 0);
  EXPECT_TRUE(fresh.IsOpen());
  second->SayLine("still here");
  EXPECT_EQ(second->Hear(), "echo still here");

  const Client none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Send("x"));
  EXPECT_EQ(none.Number(), 0);
  EXPECT_EQ(none.Peer(), "?");
}

TEST_F(LayerTest, ClientsAreWalkedAndTold) {
  StartService();
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  EXPECT_EQ(service_->ClientCount(), 3);
  EXPECT_NE(clients_[0].Peer(), "?");
  b->SayLine("slot bob");
  b->SayLine("close");
  EXPECT_EQ(a->Hear(), "left bob");
  EXPECT_EQ(c->Hear(), "left bob");
  std::vector<int32_t> walked;
  service_->ForEachClient([&](Client k) { walked.push_back(k.Number()); });
  EXPECT_EQ(walked, (std::vector<int32_t>{1, 3}));
}

TEST(LayerIndex, OutsideOneToTwentyIsRefused) {
  for (int i : {0, -1, 21, 1000}) EXPECT_THROW(Index::Of(i), std::out_of_range) << i;
  for (int i : {1, 20}) EXPECT_EQ(Index::Of(i).value(), i);
}

// Named on one line: what the program gave is shown with its control bytes
// escaped.
TEST(LayerStart, AnAddressThatIsNotOneIsNamed) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1\nservice: forged\x1B[2K", "127.0.0.1\\nservice: forged\\x1B[2K"},
  };
  for (const auto& c : cases) {
    svckit32::ServiceOptions options;
    options.address = c.address;
    svckit32::Service service(options);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("service: bad address \"") + c.shown +
                  "\" (an IPv4 address in dotted form, as 127.0.0.1)\n");
    EXPECT_EQ(service.Port(), -1);
  }
}

// A port given by the program is the one the service gets.
TEST_F(LayerTest, APortGivenByTheProgramIsUsed) {
  const auto free_port = static_cast<uint16_t>(testsupport::FreePort());

  svckit32::ServiceOptions options;
  options.port = free_port;
  StartService(options);
  EXPECT_EQ(port_, free_port);
  auto peer = Connect();
  peer->SayLine("hi");
  EXPECT_EQ(peer->Hear(), "echo hi");
}

}  // namespace
