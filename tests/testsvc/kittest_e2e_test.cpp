// kittest end to end: the program runs headless as a child process with its
// own registry and host configuration, and real TCP clients on loopback talk
// to it; its console lines are read from its standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "service_harness.h"
#include "tests/support/temp_dir.h"

namespace {

using harness::Client;
using harness::Sandbox;
using harness::Service;
using testsupport::HeldPort;
using Lines = std::vector<std::string>;

constexpr const char* kConfig =
    "[service SVCKIT32 Test]\n"
    "port = 0\n"
    "[contexts]\n"
    "0 = Zero User\n"
    "2 = Two\n"
    "4 = Four\n"
    "12 = Jane Doe\n"
    "16 = Sixteen\n"
    "2147483647 = Max\n"
    "-2147483648 = Min\n";

class Kittest : public ::testing::Test {
 protected:
  Sandbox setup{kConfig};
  Service service{setup};
  int port = -1;

  void SetUp() override {
    port = service.Port();
    ASSERT_GT(port, 0) << "console: " << testing::PrintToString(service.Lines())
                       << "\nerrors: " << service.Errors();
  }

  // A client that has been welcomed.
  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(port);
    EXPECT_EQ(client->ReadLine(), "Welcome!");
    return client;
  }

  // The console lines from index `from` on, once there are `count` of them.
  Lines ConsoleFrom(size_t from, size_t count) {
    EXPECT_TRUE(service.WaitForLines(from + count)) << testing::PrintToString(service.Lines());
    const Lines& all = service.Lines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
};

TEST_F(Kittest, GreetsEachClientAndLogsIt) {
  EXPECT_EQ(service.Lines(),
            (Lines{"Starting service...", "Listening on port " + std::to_string(port)}));
  auto a = Connect();
  auto b = Connect();
  EXPECT_EQ(ConsoleFrom(2, 2), (Lines{"New client (1)", "New client (2)"}));
}

TEST_F(Kittest, EchoesEveryLineToAllClientsInHandleOrder) {
  auto c1 = Connect();
  auto c2 = Connect();
  auto c3 = Connect();
  c2->Send("Hello: World, as Sent \r\n");
  // The order of the sends (ascending handles) is pinned by the FakeWindow
  // tests: across sockets the socket layer may push bytes out in parallel,
  // so arrival times here would prove nothing.
  EXPECT_EQ(c1->ReadLine(), "ECHO:Hello: World, as Sent ");
  EXPECT_EQ(c2->ReadLine(), "ECHO:Hello: World, as Sent ");
  EXPECT_EQ(c3->ReadLine(), "ECHO:Hello: World, as Sent ");

  // The empty line has the empty command word and is echoed as "ECHO:".
  c3->Send("\r\n");
  EXPECT_EQ(c1->ReadLine(), "ECHO:");
  EXPECT_EQ(c2->ReadLine(), "ECHO:");
  EXPECT_EQ(c3->ReadLine(), "ECHO:");
  EXPECT_EQ(service.Lines().size(), 5u);  // no console line for an echo
}

TEST_F(Kittest, QuitIsRecognisedByItsCommandWord) {
  struct Case {
    const char* line;
    bool quits;
  } cases[] = {
      {"QUIT", true},      {"quit", true},          {"  QuIt  ", true},
      {"QUIT:", true},     {"quit: bye now", true}, {" Quit : x : y", true},
      {"QUIT now", false}, {"\tQUIT", false},       {"QUIT\t", false},
  };
  std::vector<std::unique_ptr<Client>> kept;  // clients whose line was echoed
  for (const Case& c : cases) {
    auto client = Connect();
    // Quitting clients leave their handle free again; kept ones hold theirs.
    const size_t handle = kept.size() + 1;
    const size_t before = service.Lines().size();
    client->Send(std::string(c.line) + "\r\n");
    if (c.quits) {
      EXPECT_EQ(client->ReadLine(), "Bye!") << c.line;
      EXPECT_TRUE(client->WaitClosed()) << c.line;
      EXPECT_EQ(client->Unread(), "") << c.line;
      const std::string closed = "Client (" + std::to_string(handle) + ") closed";
      EXPECT_TRUE(service.WaitForLine(closed, before)) << c.line;
    } else {
      EXPECT_EQ(client->ReadLine(), std::string("ECHO:") + c.line) << c.line;
      EXPECT_FALSE(client->Closed()) << c.line;
      kept.push_back(std::move(client));
    }
  }
}

TEST_F(Kittest, ContextLooksUpTheNumberAndAnswersOnTheConsoleOnly) {
  struct Case {
    const char* line;
    const char* user;
  } cases[] = {
      {"CONTEXT:12", "Jane Doe"},
      {"context:12", "Jane Doe"},
      {"Context : 12", "Jane Doe"},
      {"CONTEXT:1 2", "Jane Doe"},
      {"CONTEXT: 1\t2 ", "Jane Doe"},
      {"CONTEXT:12abc", "Jane Doe"},
      {"CONTEXT", "Zero User"},
      {"CONTEXT:", "Zero User"},
      {"CONTEXT:abc", "Zero User"},
      {"CONTEXT:2.5", "Two"},
      {"CONTEXT:3.5", "Four"},
      {"CONTEXT:&H10", "Sixteen"},
      {"CONTEXT:2147483647", "Max"},
      {"CONTEXT:-2147483648", "Min"},
      {"CONTEXT:99", ""},
      // Beyond 32 bits: no lookup, neither wrapped (to 12) nor clamped (to Max).
      {"CONTEXT:4294967308", ""},
      {"CONTEXT:2147483648", ""},
      {"CONTEXT:1E400", ""},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    const size_t before = service.Lines().size();
    client->Send(std::string(c.line) + "\r\n");
    EXPECT_EQ(ConsoleFrom(before, 2), (Lines{std::string("User Name: ") + c.user, ""})) << c.line;
  }
  // Nothing was sent for any of them: the next thing the client gets is this echo.
  client->Send("done\r\n");
  EXPECT_EQ(client->ReadLine(), "ECHO:done");
  EXPECT_EQ(service.Lines().size(), 3 + 2 * std::size(cases));
}

TEST_F(Kittest, ClientThatClosesIsLogged) {
  auto a = Connect();
  auto b = Connect();
  a.reset();
  EXPECT_TRUE(service.WaitForLine("Client (1) closed", 4));
  b->Send("still here\r\n");
  EXPECT_EQ(b->ReadLine(), "ECHO:still here");
}

// When "Bye!" cannot go out at once (the send path has not opened yet), the
// kit closes the client at its write event and reports it gone: a second
// "closed" line. The service is held stopped while the client connects and
// sends, so its first read and write events arrive together.
TEST_F(Kittest, ByeSentAtTheWriteEventLogsClosedTwice) {
  service.Signal(SIGSTOP);
  Client client(port);
  client.Send("QUIT\r\n");
  service.Signal(SIGCONT);
  EXPECT_EQ(client.ReadLine(), "Welcome!");
  EXPECT_EQ(client.ReadLine(), "Bye!");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(ConsoleFrom(2, 3), (Lines{"New client (1)", "Client (1) closed", "Client (1) closed"}));
}

// Input larger than the kit's per-event read bound, all of it waiting at one
// read event: the service is held stopped until the kernel has acknowledged
// every byte, then let go.
class KittestBigDelivery : public Kittest {
 protected:
  void DeliverWhileStopped(Client& client, const std::string& bytes) {
    service.Signal(SIGSTOP);
    client.Send(bytes);
    EXPECT_TRUE(client.WaitAcknowledged());
    service.Signal(SIGCONT);
  }
};

TEST_F(KittestBigDelivery, RunOfLineEndsCutByTheReadBoundGivesNoEmptyLine) {
  const struct {
    size_t length;
    const char* run;
  } cases[] = {{65534, "\r\n\r\n"}, {65535, "\r\r\n"}, {65535, "\r\n"}};
  auto sender = Connect();
  auto other = Connect();
  for (const auto& c : cases) {
    DeliverWhileStopped(*sender, std::string(c.length, 'a') + c.run + "next\r\n");
    for (Client* client : {sender.get(), other.get()}) {
      EXPECT_EQ(client->ReadLine(), "ECHO:" + std::string(c.length, 'a')) << c.length;
      EXPECT_EQ(client->ReadLine(), "ECHO:next") << c.length;
    }
  }
}

TEST_F(KittestBigDelivery, LinesAfterQuitAreAllHandledAndTheCloseIsOrderly) {
  auto quitter = Connect();
  auto other = Connect();
  std::string bytes = "QUIT\r\n";
  for (int i = 0; i < 12000; ++i) bytes += "l" + std::to_string(i) + "\r\n";
  ASSERT_GT(bytes.size(), 80'000u);
  DeliverWhileStopped(*quitter, bytes);
  EXPECT_EQ(quitter->ReadLine(), "Bye!");
  EXPECT_TRUE(quitter->WaitClosed());
  EXPECT_FALSE(quitter->WasReset());
  EXPECT_EQ(quitter->Unread(), "");
  for (int i = 0; i < 12000; ++i) {
    const std::string want = "ECHO:l" + std::to_string(i);
    std::optional<std::string> line = other->ReadLine();
    ASSERT_EQ(line, want) << "line " << i;
  }
  EXPECT_TRUE(service.WaitForLine("Client (1) closed"));
}

TEST_F(KittestBigDelivery, LineLimitIsExactWhateverTheSplit) {
  auto sender = Connect();
  auto other = Connect();
  const size_t max = 65536;
  DeliverWhileStopped(*sender, std::string(max, 'x') + "\r\n");
  EXPECT_EQ(other->ReadLine(), "ECHO:" + std::string(max, 'x'));
  // The bound takes all but the last byte of the line; the next recv brings
  // that byte and the line end together.
  DeliverWhileStopped(*sender, std::string(max + 1, 'y') + "\r\n");
  EXPECT_TRUE(sender->WaitClosed()) << "one byte over the limit drops the client";
  EXPECT_TRUE(service.WaitForLine("Client (1) closed"));
  EXPECT_TRUE(other->QuietFor(100)) << "the overlong line is not echoed";
  other->Send("still\r\n");
  EXPECT_EQ(other->ReadLine(), "ECHO:still");
}

// A burst far larger than a client's output bound while another client
// does not read for a while: the kit holds the sender's input instead of
// dropping the slow reader, and every line arrives in order.
TEST_F(Kittest, BurstIsHeldBackForASlowReaderInsteadOfDroppingIt) {
  constexpr int kLines = 400'000;  // about 3 MB in, 5 MB echoed to each
  // Longer than any pause in the echoes of a sender the kit goes on reading.
  constexpr auto kHeldFor = std::chrono::milliseconds(200);
  // The sender reads its own echoes whenever it waits.
  bool draining = false;
  std::atomic<int> sender_echoes = 0;
  std::string sender_rest;
  auto drain = [&](int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1);
    if (!draining) return;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      sender_rest.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = sender_rest.find("\r\n")) != std::string::npos;) {
        sender_rest.erase(0, end + 2);
        ++sender_echoes;
      }
    }
  };
  Client sender(port, drain);
  ASSERT_EQ(sender.ReadLine(), "Welcome!");
  // A small receive buffer, so that what the reader does not take waits at
  // the service rather than in the kernel.
  auto reader = std::make_unique<Client>(port, Client::Idle{}, 1400);
  ASSERT_EQ(reader->ReadLine(), "Welcome!");
  draining = true;

  std::atomic<int> in_order = 0;
  std::atomic<bool> done = false;
  bool held = false;
  std::thread slow([&] {
    // The reader starts once the kit holds the sender back: the sender's
    // echoes stop while most of its burst is still to come, which only the
    // reader's backlog at the kit can cause (the sender reads its own).
    const auto deadline = harness::Clock::now() + std::chrono::seconds(10);
    int last = sender_echoes;
    auto still_since = harness::Clock::now();
    while (!held && harness::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int now = sender_echoes;
      if (now != last || now == 0) {
        last = now;
        still_since = harness::Clock::now();
      }
      held = now < kLines / 2 && harness::Clock::now() - still_since >= kHeldFor;
    }
    while (in_order < kLines) {
      std::optional<std::string> line = reader->ReadLine(10000);
      if (line != "ECHO:" + std::to_string(in_order)) break;
      ++in_order;
    }
    done = true;
  });
  // LF alone ends each line: the burst reaches the service in several
  // deliveries (as the sender's socket takes it), and a CR LF cut between
  // two of them is an empty line by the framing rule.
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += std::to_string(i) + "\n";
  sender.Send(burst);
  while (!done) drain(sender.fd());
  slow.join();
  EXPECT_TRUE(held) << "the sender's echoes never stopped while the reader did not read ("
                    << sender_echoes.load() << " of " << kLines << ")";
  EXPECT_EQ(in_order, kLines) << testing::PrintToString(service.Lines()) << service.Errors();
  EXPECT_FALSE(reader->Closed());
  EXPECT_GT(sender_echoes.load(), 0);
  EXPECT_EQ(service.Lines().size(), 4u) << "nobody was dropped: " << service.Errors();
}

TEST_F(Kittest, TerminationSignalsEndItCleanly) {
  auto a = Connect();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Errors();
  EXPECT_TRUE(a->WaitClosed());  // the kit's teardown closed the connection
  EXPECT_EQ(service.Errors(), "");
}

TEST(KittestStart, SigintEndsItToo) {
  Sandbox setup{kConfig};
  Service service{setup};
  ASSERT_GT(service.Port(), 0);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// Headless, a start the host refuses is on the console, standard error says
// why (the host's line) and that the program ends, and it ends with status 1.
TEST(KittestStart, FailedHeadlessStartEndsTheProgramNamingTheCause) {
  HeldPort held;
  const std::string busy = std::to_string(held.port());
  const std::string refused = "mxhost: service \"SVCKIT32 Test\" not started: ";
  const std::string ending =
      "kittest: the service did not start (the reason is above); exiting with status 1\n";
  struct Case {
    const char* name;
    std::string config;
    std::string error;  // what the host says on standard error, after the file's path
  } cases[] = {
      {"malformed", "[service SVCKIT32 Test]\nport = 70000\n",
       ":2: bad port \"70000\" (0 to 65535)\n"},
      {"unbindable", "[service SVCKIT32 Test]\naddress = 192.0.2.1\n",
       "cannot bind 192.0.2.1:0: Cannot assign requested address (WSA error 10049)\n"},
      {"port in use", "[service SVCKIT32 Test]\nport = " + busy + "\n",
       "cannot bind 127.0.0.1:" + busy + ": Address already in use (WSA error 10048)\n"},
  };
  for (const Case& c : cases) {
    Sandbox setup{c.config};
    Service service{setup};
    EXPECT_EQ(service.Wait(), 1) << c.name;
    EXPECT_EQ(service.Lines(), (Lines{"Starting service...", "Could not start service!"}))
        << c.name;
    const std::string expected =
        refused + (c.error.front() == ':' ? setup.config().string() : "") + c.error + ending;
    EXPECT_EQ(service.Errors(), expected) << c.name;
  }
}

// With a window the refused start stays on its console and the program
// keeps running, as the window always has.
TEST(KittestStart, FailedStartInTheWindowKeepsTheProgramRunning) {
  std::string help;
  harness::Run({(harness::BinDir() / "kittest").string(), "--help"}, {}, &help);
  if (help.find("(Qt back end: built)") == std::string::npos)
    GTEST_SKIP() << "kittest is built without its window";
  HeldPort held;
  const std::string busy = std::to_string(held.port());
  Sandbox setup{"[service SVCKIT32 Test]\nport = " + busy + "\n"};
  Service service{setup, {}, {{"QT_QPA_PLATFORM", "offscreen"}}};
  const std::string refusal =
      "mxhost: service \"SVCKIT32 Test\" not started: cannot bind 127.0.0.1:" + busy +
      ": Address already in use (WSA error 10048)\n";
  const auto deadline = harness::Clock::now() + std::chrono::seconds(20);
  while (service.Errors().find(refusal) == std::string::npos && harness::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(service.Errors().find(refusal), std::string::npos) << service.Errors();
  // A second for the program to end, were it going to.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(waitpid(service.pid(), nullptr, WNOHANG), 0) << "ended: " << service.Errors();
  EXPECT_EQ(service.Errors().find("kittest:"), std::string::npos) << service.Errors();
  EXPECT_TRUE(service.Lines().empty()) << "the console is the window's";
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Errors();
}

// A DISPLAY naming a display that cannot be reached (one left over from
// another session, say): the program says so and runs headless instead of
// ending. The display is a loopback TCP port held bound and not listening,
// so every connection to it is refused.
TEST(KittestStart, UnreachableDisplayRunsHeadless) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int x_port = 0;
  for (int display = 100; display < 200 && x_port == 0;
       ++display) {  // X displays listen at 6000 + n
    addr.sin_port = htons(static_cast<uint16_t>(6000 + display));
    if (bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) x_port = 6000 + display;
  }
  ASSERT_NE(x_port, 0) << "no free port for a display";
  const std::string display = "127.0.0.1:" + std::to_string(x_port - 6000);

  Sandbox setup{kConfig};
  Service service{setup, {}, {{"DISPLAY", display}}};
  const int port = service.Port();
  ASSERT_GT(port, 0) << "console: " << testing::PrintToString(service.Lines())
                     << "\nerrors: " << service.Errors();
  Client client(port);
  EXPECT_EQ(client.ReadLine(), "Welcome!");
  EXPECT_TRUE(service.WaitForLine("New client (1)"));
  EXPECT_NE(service.Errors().find("running headless"), std::string::npos) << service.Errors();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Errors();
  close(held);
}

// A kit that cannot be created ends the program, and the message says which
// registry was read, which library it names and why that did not load, and
// gives the command that registers this tree's kit; run as printed, it lets
// the next start succeed.
TEST(KittestStart, KitThatCannotBeCreatedEndsTheProgramNamingTheCause) {
  const std::string bin = std::filesystem::canonical(harness::BinDir()).string();
  const std::string kit = std::filesystem::canonical(bin + "/libsvckit32.so");
  auto command = [&bin](const Sandbox& s) {
    return "AUTOMATION_REGISTRY=" + s.registry().string() + " " + bin + "/regsvr " + bin +
           "/libsvckit32.so.1";
  };
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> spoil;
    std::function<std::string(const Sandbox&)> expected;
  } cases[] = {
      {"no registry file", [](const Sandbox& s) { std::filesystem::remove(s.registry()); },
       [&command](const Sandbox& s) {
         return "kittest: cannot create SVCKIT32.Clients (0x80040154): class "
                "{6C0616F1-470E-43A2-8F84-3347748BE241} is not registered: registry " +
                s.registry().string() + " does not exist; register it with: " + command(s) + "\n";
       }},
      {"a registry without the class",
       [](const Sandbox& s) { harness::WriteFile(s.registry(), "[Unrelated]\n@=\"x\"\n"); },
       [&command](const Sandbox& s) {
         return "kittest: cannot create SVCKIT32.Clients (0x80040154): class "
                "{6C0616F1-470E-43A2-8F84-3347748BE241} is not registered in " +
                s.registry().string() + "; register it with: " + command(s) + "\n";
       }},
      {"registered library deleted since",
       [&kit](const Sandbox& s) {
         std::ifstream in(s.registry());
         std::string text{std::istreambuf_iterator<char>(in), {}};
         for (size_t at; (at = text.find(kit)) != std::string::npos;)
           text.replace(at, kit.size(), "/gone/libsvckit32.so");
         harness::WriteFile(s.registry(), text);
       },
       [&command](const Sandbox& s) {
         return "kittest: cannot create SVCKIT32.Clients (0x800401F8): class "
                "{6C0616F1-470E-43A2-8F84-3347748BE241}: registry " +
                s.registry().string() +
                " names /gone/libsvckit32.so, which cannot be loaded: /gone/libsvckit32.so: "
                "cannot open shared object file: No such file or directory; register it with: " +
                command(s) + "\n";
       }},
  };
  for (const Case& c : cases) {
    Sandbox setup{kConfig};
    c.spoil(setup);
    {
      Service service{setup};
      EXPECT_EQ(service.Wait(), 1) << c.name;
      EXPECT_EQ(service.Lines(), Lines{"Starting service..."}) << c.name;
      EXPECT_EQ(service.Errors(), c.expected(setup)) << c.name;
    }
    // The printed command, run by a shell that has no AUTOMATION_REGISTRY.
    std::string said;
    EXPECT_EQ(harness::Run({"/bin/sh", "-c", command(setup)}, {{"AUTOMATION_REGISTRY", ""}}, &said),
              0)
        << c.name << ": " << said;
    Service service{setup};
    EXPECT_GT(service.Port(), 0) << c.name << ": " << service.Errors();
    EXPECT_EQ(service.Stop(SIGTERM), 0) << c.name;
  }
}

// With AUTOMATION_REGISTRY unset, the kittest of a build tree creates the
// kit from the tree's own registry (never the per-user one, here an empty
// home), and so loads the tree's own libsvckit32.so.
TEST(KittestStart, ABuildTreesKittestUsesTheTreesOwnRegistry) {
  const std::string bin = harness::BinDir().string();
  testsupport::TempDir home;
  const harness::Env unset = {{"AUTOMATION_REGISTRY", ""},
                              {"HOME", home.path().string()},
                              {"XDG_DATA_HOME", home.path().string()}};
  std::string said;
  ASSERT_EQ(harness::Run({bin + "/regsvr", bin + "/libsvckit32.so"}, unset, &said), 0) << said;
  EXPECT_NE(said.find("(registry " BUILD_REGISTRY ")"), std::string::npos) << said;

  Sandbox setup{kConfig};
  harness::Env env = unset;
  env.emplace_back("MXHOST_CONF", setup.config().string());
  Service service{setup, {"--headless"}, env};
  ASSERT_GT(service.Port(), 0) << testing::PrintToString(service.Lines()) << service.Errors();
  std::ifstream maps("/proc/" + std::to_string(service.pid()) + "/maps");
  const std::string loaded{std::istreambuf_iterator<char>(maps), {}};
  const std::string kit = std::filesystem::canonical(bin + "/libsvckit32.so");
  EXPECT_NE(loaded.find(kit), std::string::npos) << loaded;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));  // no per-user registry was made
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

TEST(KittestStart, BadArgumentsAreRefused) {
  const std::string kittest = (harness::BinDir() / "kittest").string();
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--window"}, "kittest: unknown argument '--window'\n"},
      {{"--config"}, "kittest: --config needs a FILE\n"},
      {{"--headless", "--config", ""}, "kittest: --config needs a FILE\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kittest};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(harness::Run(argv, {}, &output), 2) << c.error;
    EXPECT_EQ(output, std::string(c.error) + "usage: kittest [--headless] [--config FILE]\n");
  }
}

// --help names every flag, the environment variables with the values in use
// now, and where to read more.
TEST(KittestStart, HelpNamesTheFlagsTheEnvironmentAndWhereToReadMore) {
  std::string output;
  EXPECT_EQ(
      harness::Run({(harness::BinDir() / "kittest").string(), "--help"},
                   {{"AUTOMATION_REGISTRY", "/some/registry"}, {"MXHOST_CONF", "/a/host.conf"}},
                   &output),
      0);
  for (const char* part :
       {"usage: kittest [--headless] [--config FILE]\n", "\n  --headless ", "\n  --config FILE ",
        "\n  -h, --help ", "\n  MXHOST_CONF ", "(now: /a/host.conf)", "\n  AUTOMATION_REGISTRY ",
        "(now: /some/registry)", "\n  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n", "README.md"})
    EXPECT_NE(output.find(part), std::string::npos) << part << " in:\n" << output;
}

// --config FILE is MXHOST_CONF=FILE, and wins over the variable.
TEST(KittestStart, ConfigFlagNamesTheHostConfiguration) {
  Sandbox setup{kConfig};
  Service service{setup,
                  {"--headless", "--config", setup.config().string()},
                  {{"MXHOST_CONF", "/nonexistent/host.conf"}}};
  const int port = service.Port();
  ASSERT_GT(port, 0) << testing::PrintToString(service.Lines()) << service.Errors();
  Client client(port);
  EXPECT_EQ(client.ReadLine(), "Welcome!");
  client.Send("CONTEXT:12\r\n");
  EXPECT_TRUE(service.WaitForLine("User Name: Jane Doe"))
      << testing::PrintToString(service.Lines());
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
