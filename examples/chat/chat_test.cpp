// The chat end to end: the program as a child process, with the installed kit
// registered into a registry of the test's own, and TCP clients on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "../support/e2e_support.h"

namespace {

using examples::Clock;
using examples::Converse;
using examples::Sandbox;
using examples::User;
namespace fs = std::filesystem;

// The chat program, its log lines read from its standard output.
class ChatProgram : public examples::ServiceProgram {
 public:
  explicit ChatProgram(const Sandbox& sandbox, std::vector<std::string> args = {})
      : ServiceProgram(sandbox, CHAT_PATH, std::move(args)) {}
};

constexpr const char* kWelcome =
    "* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /help, /quit)";

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = chat_.Port();
    // A fatal failure in SetUp keeps the test body from running against a port that is not there;
    // the program's lines show why it did not start.
    ASSERT_GT(port_, 0) << testing::PrintToString(chat_.Lines());
  }

  // A user who has chosen `name` and is in the lobby.
  std::unique_ptr<User> Join(const std::string& name) {
    auto user = examples::Greeted(port_, kWelcome);
    user->Say("/nick " + name);
    EXPECT_EQ(user->Hear(), "* You are " + name + ", in lobby");
    return user;
  }

  // Must be declared before chat_, which is built from it; members are also destroyed in reverse
  // order, so the program goes first.
  Sandbox sandbox_;
  ChatProgram chat_{sandbox_};
  int port_ = -1;
};

TEST_F(ChatTest, NamesRoomsAndWho) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  // Only alice hears this, since Nick leaves the newcomer out of the announcement.
  EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 is bob"));

  bob->Say("hello, alice");
  EXPECT_EQ(alice->Hear(), "bob: hello, alice");
  EXPECT_EQ(bob->Hear(), "bob: hello, alice");

  bob->Say("/join dev");
  EXPECT_EQ(bob->Hear(), "* You are in dev");
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  bob->Say("anyone here?");
  EXPECT_EQ(bob->Hear(), "bob: anyone here?");
  // The silence shows that bob's line in dev did not reach the lobby.
  EXPECT_TRUE(alice->QuietFor(200));

  auto carol = Join("carol");
  carol->Say("/join dev");
  EXPECT_EQ(carol->Hear(), "* You are in dev");
  EXPECT_EQ(bob->Hear(), "* carol joined dev");
  // Carol passed through the lobby on her way to dev, so two lines wait for alice, in the order
  // they were sent.
  EXPECT_EQ(alice->Hear(), "* carol joined lobby");
  EXPECT_EQ(alice->Hear(), "* carol left lobby");
  carol->Say("/who");
  EXPECT_EQ(carol->Hear(), "* In dev: bob, carol");
  alice->Say("/who");
  EXPECT_EQ(alice->Hear(), "* In lobby: alice");

  bob->Say("/nick robert");
  EXPECT_EQ(bob->Hear(), "* You are now robert");
  // A new name is announced in the current room alone, so carol in dev is told and alice is not.
  EXPECT_EQ(carol->Hear(), "* bob is now robert");
  carol->Say("/join dev");
  EXPECT_EQ(carol->Hear(), "* You are in dev already");
}

TEST_F(ChatTest, RefusalsSayWhatIsWrong) {
  auto alice = Join("alice");
  User newcomer(port_);
  EXPECT_EQ(newcomer.Hear(), kWelcome);
  Converse({
      {&newcomer, "hello", "* Choose a name first: /nick NAME"},
      {&newcomer, "/join dev", "* Choose a name first: /nick NAME"},
      {&newcomer, "/who", "* Choose a name first: /nick NAME"},
      {&newcomer, "/nick ALICE", "* ALICE is taken"},
      {&newcomer, "/nick", "* A name is 1 to 16 letters, digits, - or _"},
      {&newcomer, "/nick two words", "* A name is 1 to 16 letters, digits, - or _"},
      {&newcomer, "/nick seventeen-letters", "* A name is 1 to 16 letters, digits, - or _"},
      {alice.get(), "/join no/slash", "* A room is 1 to 16 letters, digits, - or _"},
      {alice.get(), "/dance", "* Unknown command /dance (try /nick, /join, /who, /help, /quit)"},
      {alice.get(), "/\x1b[2J", "* Unknown command /^[[2J (try /nick, /join, /who, /help, /quit)"},
  });
  alice->Say("");  // an empty line says nothing
  EXPECT_TRUE(alice->QuietFor(200));
  newcomer.Say("/nick sixteen-letters");
  EXPECT_EQ(newcomer.Hear(), "* You are sixteen-letters, in lobby");
}

// Text crosses as one byte per character of the code page, both ways.
TEST_F(ChatTest, EightBitTextPassesThrough) {
  auto alice = Join("alice");
  // A hex escape takes in every hex digit that follows it, so the spaces also end each escape.
  // Chat text is not held to the ASCII rule for names.
  alice->Say("caf\xE9 \x80 \xFF");
  EXPECT_EQ(alice->Hear(), "alice: caf\xE9 \x80 \xFF");
}

// No line can work another's terminal: clear it, move its cursor, set its
// title, ring it. Every control character arrives written out, and the
// bytes on the wire hold none but the line ends.
TEST_F(ChatTest, ControlCharactersAreShownNotSent) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  const struct {
    std::string line;
    const char* shown;
  } cases[] = {
      {"\x1b[2J\x1b[H", "^[[2J^[[H"},
      {"ding\x07", "ding^G"},
      {"tab\there", "tab^Ihere"},
      {std::string("nul\0byte", 8), "nul^@byte"},
      {"back\x08\x08space\x7f", "back^H^Hspace^?"},
      {"\x9d"
       "0;title\x07",
       "\\x9D0;title^G"},  // C1 OSC: the code page's undefined 0x9D
      {"\x81\x8d\x8f\x90", "\\x81\\x8D\\x8F\\x90"},
      {"^[ typed as it is", "^[ typed as it is"},
      {"caf\xe9 \x80 \x9b", "caf\xe9 \x80 \x9b"},  // printable in the code page
  };
  for (const auto& c : cases) {
    alice->Say(c.line);
    EXPECT_EQ(bob->Hear(), std::string("alice: ") + c.shown) << c.shown;
    EXPECT_EQ(alice->Hear(), std::string("alice: ") + c.shown) << c.shown;
  }
}

TEST_F(ChatTest, HelpListsTheCommandsAndSaysControlsAreShown) {
  User newcomer(port_);
  EXPECT_EQ(newcomer.Hear(), kWelcome);
  newcomer.Say("/help");  // before a name as well
  std::vector<std::string> help;
  for (int i = 0; i < 7; ++i) help.push_back(newcomer.Hear().value_or("(nothing)"));
  EXPECT_EQ(help.front().rfind("* /nick NAME", 0), 0u) << help.front();
  const std::string all = testing::PrintToString(help);
  EXPECT_NE(all.find("ESC as ^["), std::string::npos) << all;
  EXPECT_NE(all.find("nobody can clear, move or ring another's terminal"), std::string::npos)
      << all;
  EXPECT_TRUE(newcomer.QuietFor(200));
}

TEST_F(ChatTest, QuitSaysByeClosesAndTellsTheRoom) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  bob->Say("/quit");
  // The farewell must arrive before the end of the connection, which is what CloseAfterSending is
  // used for.
  EXPECT_EQ(bob->Hear(), "* Bye, bob");
  EXPECT_TRUE(bob->HearsTheEnd());
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 quit"));
  alice->Say("/who");
  EXPECT_EQ(alice->Hear(), "* In lobby: alice");

  User shy(port_);  // takes record 2 again: nothing of bob's is left in it
  EXPECT_EQ(shy.Hear(), kWelcome);
  shy.Say("/quit");
  // Without a name the farewell is the bare "* Bye", and alice's silence below shows that an
  // unnamed client leaves without an announcement.
  EXPECT_EQ(shy.Hear(), "* Bye");
  EXPECT_TRUE(shy.HearsTheEnd());
  EXPECT_TRUE(alice->QuietFor(200));
}

TEST_F(ChatTest, APeerThatHangsUpLeavesTheRoom) {
  auto alice = Join("alice");
  {
    // The user is destroyed at the end of this scope, which hangs up without a /quit. The room
    // hears the same words as for /quit, but the log says "left" instead of "quit".
    auto bob = Join("bob");
    EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  }
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 left"));
}

// A user who sends no line is warned, then disconnected; another who keeps
// talking is not, though both hear the same traffic.
TEST(ChatIdle, WarnedThenDisconnected) {
  Sandbox sandbox;
  // With these values the warning comes 3 - 2 = 1 s after a client's last line, and the drop after
  // 3 s.
  ChatProgram chat{sandbox, {"--idle", "3", "--warn", "2"}};
  const int port = chat.Port();
  ASSERT_GT(port, 0) << testing::PrintToString(chat.Lines());
  // The members of this declaration are built left to right, so quiet is client 1, the number the
  // log line near the end names.
  User quiet(port), talker(port);
  EXPECT_EQ(quiet.Hear(), kWelcome);
  EXPECT_EQ(talker.Hear(), kWelcome);
  quiet.Say("/nick quiet");
  EXPECT_EQ(quiet.Hear(), "* You are quiet, in lobby");
  talker.Say("/nick talker");
  EXPECT_EQ(talker.Hear(), "* You are talker, in lobby");
  EXPECT_EQ(quiet.Hear(), "* talker joined lobby");

  // The talker, idle as long, may be warned as well; its line restarts its time.
  const std::string warning = "* Idle: send a line within 2 s or be disconnected";
  const auto start = Clock::now();
  EXPECT_EQ(quiet.Hear(), warning);
  talker.Say("still here");
  // Whether the talker's own warning comes before this line depends on timing, so it is passed
  // over wherever it may turn up.
  EXPECT_EQ(talker.HearBesides(warning), "talker: still here");
  EXPECT_EQ(quiet.Hear(), "talker: still here");
  EXPECT_EQ(quiet.Hear(), "* Disconnected: no line for 3 s");
  EXPECT_TRUE(quiet.HearsTheEnd());
  // The drop is due 3 s after quiet's last line, but start is taken later. A bound of 1 s leaves
  // up to 2 s for the steps in between on a slow machine.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));  // not before its time
  EXPECT_EQ(talker.HearBesides(warning), "* quiet idled out of lobby");
  talker.Say("/who");
  EXPECT_EQ(talker.HearBesides(warning), "* In lobby: talker");
  EXPECT_TRUE(chat.WaitForLog("chat: client 1 idled out"));
  EXPECT_EQ(chat.Stop(SIGTERM), 0);
}

TEST(ChatProgramStart, BadArgumentsAreRefused) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--loud"}, "chat: unknown argument '--loud'\n"},
      {{"--idle"}, "chat: --idle needs a number of seconds, 1 to 86400\n"},
      {{"--idle", "0"}, "chat: --idle needs a number of seconds, 1 to 86400\n"},
      {{"--warn", "5s"}, "chat: --warn needs a number of seconds, 1 to 86400\n"},
      {{"--idle", "60", "--warn", "60"}, "chat: --warn (60) must be less than --idle (60)\n"},
  };
  for (const Case& c : cases) {
    ChatProgram chat{sandbox, c.args};
    std::string errors;
    // Status 2 comes from ParseArguments, before any service is created.
    EXPECT_EQ(chat.Stop(0, &errors), 2) << c.error;
    // Only the first line is compared, as the usage text follows it. With no newline at all, npos
    // + 1 wraps to 0 and the comparison is with an empty string, so the test fails as it should.
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), c.error);
  }
}

// A start the host refuses ends the program, and the host's line says why.
TEST(ChatProgramStart, APortInUseIsNamed) {
  const examples::HeldPort held;
  const std::string port = std::to_string(held.port());

  Sandbox sandbox("[service SVCKIT32 Chat]\nport = " + port + "\n");
  ChatProgram chat{sandbox};
  std::string errors;
  EXPECT_EQ(chat.Stop(0, &errors), 1);
  EXPECT_EQ(errors, "mxhost: service \"SVCKIT32 Chat\" not started: cannot bind 127.0.0.1:" + port +
                        ": Address already in use (WSA error 10048)\n"
                        "chat: the host did not start the service (its reason is above)\n");
}

TEST(ChatProgramStart, AKitThatIsNotRegisteredIsNamed) {
  Sandbox sandbox;
  fs::remove(sandbox.registry());
  ChatProgram chat{sandbox};
  std::string errors;
  EXPECT_EQ(chat.Stop(0, &errors), 1);
  EXPECT_EQ(errors.rfind("chat: cannot create SVCKIT32.Clients (0x80040154): class "
                         "{6C0616F1-470E-43A2-8F84-3347748BE241} is not registered: registry " +
                             sandbox.registry().string() + " does not exist; register it with: ",
                         0),
            0u)
      << errors;
  EXPECT_NE(errors.find("/bin/regsvr "), std::string::npos) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
