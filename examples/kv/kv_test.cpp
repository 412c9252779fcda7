// kv: the store's commands as a table, and the service end to end, the
// program as a child process with the installed kit registered into a
// registry of the test's own and clients on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "../support/e2e_support.h"
#include "kv_store.h"

namespace {

using examples::Converse;
using examples::Sandbox;
using examples::ServiceProgram;
using examples::User;
using Clock = kv::Store::Clock;

// One store serves the whole table, so each row builds on the rows before it and their order
// matters. The time is passed to Execute, which lets expiries be tested without sleeping.
TEST(KvStore, CommandsAndTheirReplies) {
  kv::Store store;
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* line;
    const char* reply;
    // Counted from t0, not from the row before. After "EXPIRE a 10" at 0, "GET a" still finds the
    // value at 9 and gets NONE at 10, so a key is gone at the very second it expires.
    int at_seconds = 0;
  } cases[] = {
      {"GET a", "NONE"},
      {"SET a one", "OK"},
      {"GET a", "VALUE one"},
      {"set a two words", "OK"},  // command words in any case
      {"GET a", "VALUE two words"},
      {"SET b", "OK"},  // an empty value
      {"GET b", "VALUE "},
      {"COUNT", "COUNT 2"},
      {"DEL b", "DELETED"},
      {"DEL b", "NONE"},
      {"EXPIRE a 10", "OK"},
      {"GET a", "VALUE two words", 9},
      {"GET a", "NONE", 10},
      {"EXPIRE a 5", "NONE", 10},
      {"SET c 1", "OK", 10},
      {"EXPIRE c 5", "OK", 10},
      {"SET c 2", "OK", 11},  // a SET clears the expiry
      {"GET c", "VALUE 2", 100},
      {"EXPIRE c 0", "OK", 100},
      {"COUNT", "COUNT 0", 100},
      {"EXPIRE c x", "ERROR seconds: a whole number from 0 to 315360000"},
      {"EXPIRE c -1", "ERROR seconds: a whole number from 0 to 315360000"},
      {"EXPIRE c", "ERROR seconds: a whole number from 0 to 315360000"},
      {"GET", "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
      {"GET a b",
       "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
      {"COUNT x",
       "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
      {"FETCH a",
       "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
      {"", "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
  };
  for (const Case& c : cases) {
    const kv::Reply reply = store.Execute(c.line, t0 + std::chrono::seconds(c.at_seconds));
    EXPECT_EQ(reply.text, c.reply) << c.line;
    EXPECT_FALSE(reply.close) << c.line;
  }
  // Neither the recipient nor the close flag of these replies fits the table, which compares texts
  // and expects close to be false.
  EXPECT_EQ(store.Execute("COUNT").to, kv::Reply::To::kEveryone);
  const kv::Reply quit = store.Execute("quit");
  EXPECT_EQ(quit.text, "BYE");
  EXPECT_TRUE(quit.close);
}

TEST(KvStore, KeysAndTheTotalAreBounded) {
  kv::Store store;
  // 64 bytes, the longest key allowed. The SET after it adds one more "k" and must be refused at
  // 65.
  const std::string longest(kv::Store::kMaxKeyLength, 'k');
  EXPECT_EQ(store.Execute("SET " + longest + " v").text, "OK");
  EXPECT_EQ(store.Execute("SET " + longest + "k v").text.substr(0, 5), "ERROR");
  // Large values reach the byte limit after about a thousand keys, far below kMaxKeys, so it is
  // the total size that stops the loop.
  const std::string value(60 * 1024, 'v');
  size_t stored = 0;
  while (store.Execute("SET key" + std::to_string(stored) + " " + value).text == "OK") ++stored;
  // The 8 is an allowance for a key, whose real length here is 4 to 7 bytes. 67108864 / (61440 +
  // 8) gives 1092. The 64-byte key stored above fits in what is left over, but another value does
  // not.
  EXPECT_EQ(stored, kv::Store::kMaxBytes / (value.size() + 8));
  EXPECT_EQ(store.Execute("SET more " + value).text, "ERROR full");
  // Frees 4 + 61440 bytes, exactly what "more" and its value need, since "key0" and "more" are
  // equally long.
  EXPECT_EQ(store.Execute("DEL key0").text, "DELETED");
  EXPECT_EQ(store.Execute("SET more " + value).text, "OK");  // room again
}

// Each test gets a fresh fixture, hence its own service process and an empty store.
class KvService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = kv_.Port();
    // A fatal failure here keeps the test body from running without a port, and prints the
    // program's output.
    ASSERT_GT(port_, 0) << testing::PrintToString(kv_.Lines());
  }
  std::unique_ptr<User> Connect() { return examples::Greeted(port_, "READY"); }

  // Declared before kv_, which is built from it; members are destroyed in reverse, so the sandbox
  // outlives the program.
  Sandbox sandbox_;
  ServiceProgram kv_{sandbox_, KV_PATH};
  int port_ = -1;
};

TEST_F(KvService, SetGetDelAndCountToEveryone) {
  auto a = Connect();
  auto b = Connect();
  Converse({{a.get(), "SET greeting hello there", "OK"},
            {b.get(), "GET greeting", "VALUE hello there"},
            {b.get(), "COUNT", "COUNT 1"}});
  // Converse has read only b's copy of the COUNT reply. Left unread, a's copy would be taken for
  // the answer to the DEL that follows.
  EXPECT_EQ(a->Hear(), "COUNT 1");
  Converse({{a.get(), "DEL greeting", "DELETED"}, {b.get(), "GET greeting", "NONE"}});
  EXPECT_TRUE(a->QuietFor(100));
}

TEST_F(KvService, AKeyExpires) {
  auto a = Connect();
  Converse({{a.get(), "SET brief x", "OK"}});
  // Taken before EXPIRE is sent, so the service's second cannot start earlier and the lower bound
  // at the end holds however slow the exchange is.
  const auto asked = examples::Clock::now();
  Converse({{a.get(), "EXPIRE brief 1", "OK"}, {a.get(), "GET brief", "VALUE x"}});
  // Asked again until it is gone: never before its second is up.
  std::optional<std::string> got;
  // Ends the loop if the key never expires; the test then fails on "VALUE x" instead of hanging.
  const auto deadline = asked + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->Say("GET brief");
    got = a->Hear();
  } while (got == "VALUE x" && examples::Clock::now() < deadline);
  EXPECT_EQ(got, "NONE");
  EXPECT_GE(examples::Clock::now() - asked, std::chrono::seconds(1));
}

// Text is UTF-8 inside and one byte of the code page on the wire, both ways.
TEST_F(KvService, EightBitTextIsKept) {
  auto a = Connect();
  // The high bytes stand in the key as well as the value, so both the lookup and the echo must
  // keep them.
  Converse({{a.get(), "SET caf\xE9 \x80 \xFF", "OK"}, {a.get(), "GET caf\xE9", "VALUE \x80 \xFF"}});
}

TEST_F(KvService, QuitSaysByeAndCloses) {
  auto a = Connect();
  a->Say("QUIT");
  EXPECT_EQ(a->Hear(), "BYE");
  EXPECT_TRUE(a->HearsTheEnd());
  auto b = Connect();  // the record again, and the service goes on
  b->Say("COUNT");
  EXPECT_EQ(b->Hear(), "COUNT 0");
  EXPECT_EQ(kv_.Stop(SIGTERM), 0);
}

TEST(KvProgram, APortGivenOnTheCommandLineIsUsed) {
  const int port = examples::FreePort();
  // The host configuration names another port; the command line wins.
  Sandbox sandbox("[service SVCKIT32 KV]\nport = 1\n[contexts]\n1 = Sysop\n");
  ServiceProgram kv{sandbox, KV_PATH, {"--port", std::to_string(port)}};
  // Port() reads the number from the program's log; the greeting below shows that it really
  // answers there.
  EXPECT_EQ(kv.Port(), port) << testing::PrintToString(kv.Lines());
  User user(port);
  EXPECT_EQ(user.Hear(), "READY");
}

TEST(KvProgram, BadArgumentsAreRefused) {
  Sandbox sandbox;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port"}, {"--port", "70000"}, {"--port", "x"}, {"-v"}}) {
    ServiceProgram kv{sandbox, KV_PATH, args};
    std::string errors;
    // With signal 0, Stop only waits, so the program has to end by itself with status 2.
    EXPECT_EQ(kv.Stop(0, &errors), 2) << args[0];
    EXPECT_EQ(errors.substr(0, 4), "kv: ") << errors;
  }
}

}  // namespace
